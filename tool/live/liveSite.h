// What a default run does for the site as it is served, once its transfers
// have ended: the redirect objects of _redirects, the bucket's website
// settings (PUBLISH_WEBSITE), then one CDN invalidation of every path that
// changed (PUBLISH_CLOUDFRONT_DISTRIBUTION). Called by main with what sync
// did; each step reports its own lines and notes its failures.
#ifndef PUBLISH_LIVE_LIVESITE_H
#define PUBLISH_LIVE_LIVESITE_H

#include <string>
#include <vector>

// changedKeys: the keys the run stored or deleted (or, in a dry run, would
// have). compared: the run compared the site with the bucket (the catalogue
// and the listing did not fail); without that, only the invalidation of what
// did change is made.
void publishLiveSite(const std::string &bucket, const std::string &root,
                     const std::vector<std::string> &changedKeys, bool compared, bool dryRun);

#endif
