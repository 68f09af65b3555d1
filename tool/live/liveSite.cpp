#include "live/liveSite.h"

#include "live/website.h"

void publishLiveSite(const std::string &bucket, const std::string &root,
                     const std::vector<std::string> &changedKeys, bool compared, bool dryRun)
{
    (void)root;
    (void)changedKeys;
    if (compared) {
        publishWebsite(bucket, dryRun);
    }
}
