// What a default run does for the site as it is served, besides its objects:
// the bucket's website settings (PUBLISH_WEBSITE) and the CDN invalidation
// after a run that changed anything (PUBLISH_CLOUDFRONT_DISTRIBUTION,
// PUBLISH_CLOUDFRONT_ENDPOINT, PUBLISH_INVALIDATION_MAX). Read from the
// environment (an empty variable counts as unset) and checked before any
// request. The redirects of the site's _redirects file are a site setting
// (siteSettings.h).
#ifndef PUBLISH_LIVESETTINGS_H
#define PUBLISH_LIVESETTINGS_H

#include <cstdint>
#include <string>

#include "tolvane.h"

// PUBLISH_WEBSITE=INDEX[:ERROR]: the index document (a name without "/",
// "index.html") and, when given, the error document's key ("404.html").
// Empty index: the bucket's website settings are left alone. Empty error: the
// bucket keeps the error document it has, if any.
extern std::string websiteIndexSetting;
extern std::string websiteErrorSetting;

// PUBLISH_CLOUDFRONT_DISTRIBUTION: the id of the distribution to invalidate
// (capital letters and digits, at most 32); empty: no invalidation.
extern std::string cloudFrontDistributionSetting;
// PUBLISH_CLOUDFRONT_ENDPOINT: HOST[:PORT] or https://HOST[:PORT][/] of
// CloudFront's API; cloudfront.amazonaws.com when unset. Always HTTPS.
extern std::string cloudFrontHostSetting;
// PUBLISH_INVALIDATION_MAX: the most paths one invalidation names, 1 to
// 3000 (default 500); more become the single path "/*".
extern uint64_t invalidationMaxSetting;

// Reads the settings above over their defaults. False, with one line for the
// user in problem, when a value cannot be used.
bool loadLiveSettings(std::string &problem);

// The checks of loadLiveSettings, each on a value given: false, with one
// line in problem naming the setting, when it cannot be used.
bool parseWebsiteSetting(const std::string &value, std::string &index, std::string &error,
                         std::string &problem);
bool distributionIdUsable(const std::string &id);

#endif
