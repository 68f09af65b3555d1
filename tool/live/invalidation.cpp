/*
 * Builds the invalidation request from the changed keys and sends it through the retry loop of
 * makeLiveRequest. invalidateChanges has invalidationPaths expand the keys, reports the count, and
 * in a dry run stops there. Otherwise it takes credentials from MyS3Context, has invalidationBatch
 * write the XML body, and sends that same body on every attempt. The error code of the response
 * lands in a buffer shared with the outcome callback, where hintForCode turns it into advice.
 */
#include "live/invalidation.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <set>

#include "live/liveRequest.h"
#include "s3/myS3Context.h"
#include "settings/liveSettings.h"

namespace {

// CloudFront's API version, the one every request names in its path.
const char *const apiPath = "/2020-05-31/distribution/";
// Names the vocabulary of the XML elements in the body; it is not the address the request goes to.
const char *const batchNamespace = "http://cloudfront.amazonaws.com/doc/2020-05-31/";

bool keptAsIs(unsigned char c)
{
    // strchr also finds the terminating NUL, so without the test for 0 a zero byte would be kept
    // unencoded. The "&" and "'" kept here are escaped later by xmlEscaped.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && std::strchr("-._~/!$&'()+,;=:@", c) != nullptr);
}

// One pass over the input, so the ampersand of an inserted entity is not escaped a second time.
// Paths need this because invalidationPath leaves "&" and "'" as they are.
std::string xmlEscaped(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// What the response says besides its status: the error code, for the hints.
struct InvalidationAnswer
{
    // Starts empty, so that hintForCode matches nothing when a response brings no code.
    char code[64] = {0};
};

// Codes are compared exactly; an unknown or empty one gives "", which invalidateChanges takes as
// no hint to print.
std::string hintForCode(const std::string &code, const std::string &distribution)
{
    if (code == "NoSuchDistribution") {
        return "CloudFront has no distribution " + distribution +
               " for these credentials: PUBLISH_CLOUDFRONT_DISTRIBUTION takes the id the "
               "console shows in its ID column";
    }
    if (code == "AccessDenied") {
        return "the credentials may not invalidate " + distribution +
               ": allow cloudfront:CreateInvalidation on the distribution's ARN (README, \"The "
               "site as it is served\")";
    }
    if (code == "TooManyInvalidationsInProgress") {
        return "CloudFront is still working on earlier invalidations of " + distribution +
               ": run again later, or lower PUBLISH_INVALIDATION_MAX so that \"/*\" is sent";
    }
    return "";
}

}  // namespace

std::string invalidationPath(const std::string &key)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string path = "/";
    for (char c : key) {
        // A plain char may be negative, and shifting it would index outside hex. With the
        // conversion a space, 0x20, becomes "%20", so "docs/a b.html" gives "/docs/a%20b.html".
        const unsigned char u = static_cast<unsigned char>(c);
        if (keptAsIs(u)) {
            path += c;
        } else {
            path += '%';
            path += hex[u >> 4];
            path += hex[u & 15];
        }
    }
    return path;
}

// With "index.html" as the index document, "docs/index.html" yields "/docs/index.html", "/docs/"
// and "/docs", while "index.html" itself yields "/index.html" and "/".
std::vector<std::string> invalidationPaths(const std::vector<std::string> &keys,
                                           const std::string &indexDocument, uint64_t max)
{
    std::vector<std::string> paths;
    std::set<std::string> named;
    const auto add = [&](const std::string &path) {
        // The set rejects repeats while the vector keeps the order of first appearance. Different
        // keys can meet in one path: "docs" and "docs/index.html" both name "/docs".
        if (named.insert(path).second) {
            paths.push_back(path);
        }
    };
    const std::string tail = "/" + indexDocument;
    for (const std::string &key : keys) {
        const std::string path = invalidationPath(key);
        add(path);
        if (key == indexDocument) {
            add("/");
        } else if (key.size() > tail.size() &&
                   key.compare(key.size() - tail.size(), tail.size(), tail) == 0) {
            const std::string folder = path.substr(0, path.size() - indexDocument.size());
            add(folder);                                       // "/docs/"
            add(folder.substr(0, folder.size() - 1));          // "/docs"
        }
    }
    // The limit applies to paths, not keys: a single "docs/index.html" counts as three. A list of
    // exactly max paths is still sent in full.
    if (paths.size() > max) {
        return {"/*"};
    }
    return paths;
}

std::string invalidationBatch(const std::vector<std::string> &paths,
                              const std::string &callerReference)
{
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InvalidationBatch xmlns=\"";
    body += batchNamespace;
    // The quantity and the items come from the same vector, so the stated number always agrees
    // with the elements that follow.
    body += "\"><Paths><Quantity>" + std::to_string(paths.size()) + "</Quantity><Items>";
    for (const std::string &path : paths) {
        body += "<Path>" + xmlEscaped(path) + "</Path>";
    }
    body += "</Items></Paths><CallerReference>" + xmlEscaped(callerReference) +
            "</CallerReference></InvalidationBatch>";
    return body;
}

std::string newCallerReference()
{
    std::random_device random;
    // The longest text is 58 characters: 8 for "publish-", 20 for each of the two numbers, 8 hex
    // digits and two dashes.
    char text[96];
    // Time and process id alone could coincide on two machines; the random part keeps their
    // references apart.
    std::snprintf(text, sizeof text, "publish-%lld-%ld-%08x",
                  static_cast<long long>(std::time(nullptr)), static_cast<long>(getpid()),
                  static_cast<unsigned>(random()));
    return text;
}

void invalidateChanges(const std::vector<std::string> &keys, const std::string &bucket,
                       bool dryRun)
{
    if (cloudFrontDistributionSetting.empty() || keys.empty()) {
        return;
    }
    const std::string index = websiteIndexSetting.empty() ? "index.html" : websiteIndexSetting;
    const std::vector<std::string> all = invalidationPaths(keys, index, UINT64_MAX);
    const std::vector<std::string> paths = invalidationPaths(keys, index, invalidationMaxSetting);
    std::string line = "invalidate:" + std::to_string(paths.size()) + " paths";
    if (paths.size() < all.size()) {
        line += " (/* for " + std::to_string(all.size()) + ", more than PUBLISH_INVALIDATION_MAX " +
                std::to_string(invalidationMaxSetting) + ")";
    }
    liveLine(line);
    // Leaves before the credentials are loaded, so a dry run of this step does not need them.
    if (dryRun) {
        for (const std::string &path : paths) {
            liveLine("invalidate path:" + path);
        }
        liveLine("dry run");
        return;
    }
    // The credentials of the run's S3 requests.
    MyS3Context library;
    S3BucketContext context = {};
    if (!library.initialize(bucket.c_str(), context)) {
        publishNoteFailure();
        liveLine("invalidate error: distribution " + cloudFrontDistributionSetting);
        return;
    }
    const std::string path = apiPath + cloudFrontDistributionSetting + "/invalidation";
    // One reference for every attempt: the service takes a request made
    // again with the same reference and paths for the same invalidation.
    const std::string body = invalidationBatch(paths, newCallerReference());
    const S3NameValue contentType = {"Content-Type", "text/xml"};
    // The request holds pointers into path, body, contentType and context, so these must stay
    // alive and unchanged until makeLiveRequest returns.
    S3ServiceRequest request = {};
    request.method = "POST";
    request.hostName = cloudFrontHostSetting.c_str();
    request.protocol = S3ProtocolHTTPS;
    request.path = path.c_str();
    request.headerCount = 1;
    request.headers = &contentType;
    request.body = body.data();
    request.bodyLength = body.size();
    request.service = "cloudfront";
    request.region = "us-east-1";
    request.accessKeyId = context.accessKeyId;
    request.secretAccessKey = context.secretAccessKey;
    request.securityToken = context.securityToken;

    InvalidationAnswer answer;
    LiveAttempt attempt;
    attempt.what = "(invalidation)";
    // Runs once, after the last attempt, since liveRequestComplete does not call it for an attempt
    // that will be repeated.
    attempt.outcome = [&](S3Status status, const S3ErrorDetails *details) {
        MyS3ResponseCompleteCallback(status, details, nullptr);
        const std::string hint = status == S3StatusOK
                                     ? std::string()
                                     : hintForCode(answer.code, cloudFrontDistributionSetting);
        // The hint for the code is printed only when hintFor has none for this status, so a
        // failure does not get two.
        if (!hint.empty() && hintFor(status, details).empty()) {
            reportHint(hint);
        }
    };
    const S3ServiceHandler handler = {nullptr, nullptr, &liveRequestComplete};
    makeLiveRequest(attempt, [&](LiveAttempt &a) {
        // Cleared for each attempt, or the code of an earlier failure could pick the hint for a
        // later one that brought none.
        answer.code[0] = 0;
        S3_service_request(&request, sizeof answer.code, answer.code, nullptr, &handler, &a);
    });
}
