// The redirect objects of the site's _redirects (site/redirectsFile.h): for
// each rule an empty object at the source's key whose
// x-amz-website-redirect-location is the target, stored only when the bucket
// lacks it or it redirects elsewhere (a HEAD of each rule's key tells; rules
// are few). Deleting a redirect object whose rule is gone is the deletion
// plan's (plan.h, PlanRules::redirectKeys).
#ifndef PUBLISH_LIVE_REDIRECTS_H
#define PUBLISH_LIVE_REDIRECTS_H

#include <string>
#include <vector>

#include "site/redirectsFile.h"
#include "tolvane.h"

// Ignores, with a warning each, the rules of file whose source is a file of
// the site below root (given with or without its trailing "/"): anything but
// a folder at that path (a file, a link), or a page the index generator
// writes. S3 keeps one object a key: the file's upload and the redirect
// object would replace each other on every run.
void dropRedirectsOfSiteFiles(RedirectsFile &file, const std::string &root);

// The header that makes an object a redirect.
extern const char *const websiteRedirectHeader;  // "x-amz-website-redirect-location"

// Stores the object of each rule whose key the bucket lacks or holds with
// another target: "redirect:KEY -> TARGET", then the response's lines (a dry
// run: "dry run"); a failed HEAD is reported under the same line and nothing
// is stored for it. holdBack (a transfer of the run failed, in waves): such
// an object is not stored but named, "held back:KEY", since its target may
// be one of the pages held back. aclFor gives each key's canned ACL. Returns
// the keys stored (in a dry run, those it would store).
std::vector<std::string> publishRedirects(const std::string &bucket,
                                          const std::vector<RedirectRule> &rules,
                                          S3CannedAcl (*aclFor)(const std::string &key),
                                          bool dryRun, bool holdBack = false);

#endif
