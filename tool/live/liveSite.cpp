#include "live/liveSite.h"

#include "live/invalidation.h"
#include "live/redirects.h"
#include "live/website.h"
#include "settings/siteSettings.h"
#include "settings/transferSettings.h"

void publishLiveSite(const std::string &bucket, std::vector<std::string> changedKeys,
                     bool compared, bool failed, bool dryRun,
                     S3CannedAcl (*aclFor)(const std::string &key))
{
    if (compared) {
        // The pages a redirect leads to were uploaded before it; after a
        // failure, in waves, they may have been held back.
        const bool holdBack = failed && orderSetting == UploadOrder::Waves;
        const std::vector<std::string> redirected =
            publishRedirects(bucket, siteRedirects.rules(), aclFor, dryRun, holdBack);
        changedKeys.insert(changedKeys.end(), redirected.begin(), redirected.end());
        publishWebsite(bucket, dryRun);
    }
    invalidateChanges(changedKeys, bucket, dryRun);
}

void checkRedirectSources(const std::string &root)
{
    dropRedirectsOfSiteFiles(siteRedirects, root);
}
