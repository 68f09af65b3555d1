#include "live/liveSite.h"

#include "live/invalidation.h"
#include "live/website.h"

void publishLiveSite(const std::string &bucket, const std::string &root,
                     const std::vector<std::string> &changedKeys, bool compared, bool dryRun)
{
    (void)root;
    if (compared) {
        publishWebsite(bucket, dryRun);
    }
    invalidateChanges(changedKeys, bucket, dryRun);
}
