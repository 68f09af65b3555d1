/*
 * Compares each redirect rule with what the bucket holds and stores the objects that are absent or
 * lead elsewhere. publishRedirects asks storedTarget for the current target and calls
 * storeRedirect where it differs; both send through makeLiveRequest. The keys it returns are meant
 * for the invalidation that follows. dropRedirectsOfSiteFiles works earlier, on the rules alone,
 * and never contacts the bucket.
 */
#include "live/redirects.h"

#include <sys/stat.h>

#include "index/myListTool.h"
#include "live/liveRequest.h"
#include "s3/myS3Context.h"
#include "settings/siteSettings.h"

const char *const websiteRedirectHeader = "x-amz-website-redirect-location";

namespace {

// Base64 of the MD5 of nothing: the body of every redirect object.
const char *const emptyMd5 = "1B2M2Y8AsgTpgAmY7PhCfg==";

// Returning 0 ends the data at once, in keeping with the content length of 0 given to
// S3_put_object.
int noBody(int, char *, void *)
{
    return 0;
}

// What the bucket holds at key: the target it redirects to ("" for an object
// that redirects nowhere); false when there is no object, or when the HEAD
// failed (reported under preface; *failed is then set).
bool storedTarget(S3BucketContext &context, const std::string &key, const std::string &preface,
                  std::string &target, bool *failed)
{
    char location[S3_MAX_SERVICE_HEADER_VALUE_SIZE + 1];
    LiveAttempt attempt;
    attempt.what = key;
    attempt.outcome = [&](S3Status status, const S3ErrorDetails *details) {
        // Absence is an ordinary answer here, not a failure. It has two forms because a HEAD
        // response has no body to carry an error code, leaving only the HTTP status.
        if (status != S3StatusOK && status != S3StatusHttpErrorNotFound &&
            status != S3StatusErrorNoSuchKey) {
            liveLine(preface);
            MyS3ResponseCompleteCallback(status, details, nullptr);
        }
    };
    const S3ResponseHandler handler = {nullptr, &liveRequestComplete};
    const S3Status status = makeLiveRequest(attempt, [&](LiveAttempt &a) {
        S3_head_object_header(&context, key.c_str(), websiteRedirectHeader, sizeof location,
                              location, nullptr, &handler, &a);
    });
    *failed = status != S3StatusOK && status != S3StatusHttpErrorNotFound &&
              status != S3StatusErrorNoSuchKey;
    target = status == S3StatusOK ? location : "";
    return status == S3StatusOK;
}

bool storeRedirect(S3BucketContext &context, const RedirectRule &rule, S3CannedAcl acl)
{
    std::vector<S3NameValue> metaData;
    if (!storageClassSetting.empty()) {
        metaData.push_back({"x-amz-storage-class", storageClassSetting.c_str()});
    }
    metaData.push_back({websiteRedirectHeader, rule.target.c_str()});
    S3PutProperties properties = {};
    properties.md5 = emptyMd5;
    properties.expires = -1;
    properties.cannedAcl = acl;
    properties.metaDataCount = static_cast<int>(metaData.size());
    // properties points into the vector, and its entries into rule and the setting, so nothing may
    // be added to metaData from here on.
    properties.metaData = metaData.data();
    LiveAttempt attempt;
    // No outcome is set, so liveRequestComplete gives the standard report, which also notes a
    // failure.
    attempt.what = rule.key;
    const S3PutObjectHandler handler = {{nullptr, &liveRequestComplete}, &noBody};
    return makeLiveRequest(attempt, [&](LiveAttempt &a) {
               S3_put_object(&context, rule.key.c_str(), 0, &properties, nullptr, &handler, &a);
           }) == S3StatusOK;
}

}  // namespace

void dropRedirectsOfSiteFiles(RedirectsFile &file, const std::string &root)
{
    const std::string base = !root.empty() && root.back() == '/' ? root : root + "/";
    file.dropSources([&base](const std::string &key) {
        struct stat st;
        // Generated index pages are recognised by their key, so they need not exist on disk yet.
        if (listtool::isIndexPageKey(key)) {
            return true;
        }
        // lstat looks at a link itself, so a link to a folder, or one whose target is missing,
        // still counts as a file of the site. Where nothing exists at the path the rule stays.
        return lstat((base + key).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    });
}

std::vector<std::string> publishRedirects(const std::string &bucket,
                                          const std::vector<RedirectRule> &rules,
                                          S3CannedAcl (*aclFor)(const std::string &key),
                                          bool dryRun, bool holdBack)
{
    std::vector<std::string> stored;
    if (rules.empty()) {
        return stored;
    }
    MyS3Context library;
    S3BucketContext context = {};
    if (!library.initialize(bucket.c_str(), context)) {
        publishNoteFailure();
        liveLine("redirect error: bucket: " + bucket);
        return stored;
    }
    for (const RedirectRule &rule : rules) {
        const std::string preface = "redirect:" + rule.key + " -> " + rule.target;
        std::string target;
        bool failed = false;
        // storedTarget has to run before failed is read, which the order of || ensures. An absent
        // object, another target, or an object without a redirect all go on to be stored.
        if ((storedTarget(context, rule.key, preface, target, &failed) && target == rule.target) ||
            failed) {
            continue;  // as it should be, or reported
        }
        // Tested after the HEAD, so only objects that really need storing are named. Their keys
        // are not returned, and so their paths are not invalidated.
        if (holdBack) {
            liveLine("held back:" + rule.key);
            continue;
        }
        liveLine(preface);
        if (dryRun) {
            liveLine("dry run");
            // Counted as stored, so that the invalidation of a dry run lists the paths a real run
            // would.
            stored.push_back(rule.key);
        } else if (storeRedirect(context, rule, aclFor(rule.key))) {
            stored.push_back(rule.key);
        }
    }
    return stored;
}
