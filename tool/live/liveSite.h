// What a default run does for the site as it is served, once its transfers
// have ended: the redirect objects of _redirects, the bucket's website
// settings (PUBLISH_WEBSITE), then one CDN invalidation of every path that
// changed (PUBLISH_CLOUDFRONT_DISTRIBUTION). Called by main with what sync
// did; each step reports its own lines and notes its failures.
#ifndef PUBLISH_LIVE_LIVESITE_H
#define PUBLISH_LIVE_LIVESITE_H

#include <string>
#include <vector>

#include "tolvane.h"

// changedKeys: the keys the run stored or deleted (or, in a dry run, would
// have). compared: the run compared the site with the bucket (the catalogue
// and the listing did not fail); without that, only the invalidation of what
// did change is made. failed: a transfer of the run failed, which in waves
// (PUBLISH_ORDER) holds back the redirect objects to be stored. aclFor: the
// canned ACL of a key (plan.h).
void publishLiveSite(const std::string &bucket, std::vector<std::string> changedKeys,
                     bool compared, bool failed, bool dryRun,
                     S3CannedAcl (*aclFor)(const std::string &key));

// Before the run: ignores the redirect rules whose source is a file of the
// site below root (live/redirects.h), with a warning each among the
// _redirects file's.
void checkRedirectSources(const std::string &root);

#endif
