/*
 * Reads the environment variables for the bucket's website documents and the CloudFront
 * invalidation, checks them and leaves the results in five global settings. The website variable
 * is handled first and the CloudFront ones after it; the first refusal ends the load, so problem
 * describes a single value. After a successful load a setting whose variable is unset holds its
 * default again, whatever an earlier load stored. The CloudFront endpoint passes through the
 * parser shared with the S3 endpoint and then through a stricter host check here.
 */
#include "settings/liveSettings.h"

#include <cstdlib>

#include "settings/requestSettings.h"
#include "settings/transferSettings.h"

std::string websiteIndexSetting;
std::string websiteErrorSetting;
std::string cloudFrontDistributionSetting;
std::string cloudFrontHostSetting = "cloudfront.amazonaws.com";
uint64_t invalidationMaxSetting = 500;

namespace {

const char *const defaultCloudFrontHost = "cloudfront.amazonaws.com";
const std::size_t maxDistributionId = 32;
// The service keeps at most 3000 paths in invalidations under way at once.
const int maxInvalidationPaths = 3000;

std::string variable(const char *name)
{
    const char *value = std::getenv(name);
    // getenv gives null for an unset variable, and building a std::string from null is undefined.
    return value ? value : "";
}

// A name the service takes as an index document: no "/" (it is a suffix of
// every folder's path), printable ASCII without blanks.
bool indexDocumentUsable(const std::string &name)
{
    if (name.empty() || name.size() > 255) {
        return false;
    }
    for (char c : name) {
        // The range kept is 0x21 to 0x7e. The cast makes a UTF-8 byte such as 0xC3 count as 195
        // whether or not char is signed, and the upper bound refuses it.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == '/') {
            return false;
        }
    }
    return true;
}

// A key the service takes as the error document: printable ASCII without
// blanks, not from "/", at most 1024 bytes.
bool errorDocumentUsable(const std::string &key)
{
    if (key.empty() || key.size() > 1024 || key[0] == '/') {
        return false;
    }
    for (char c : key) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f) {
            return false;
        }
    }
    return true;
}

// A host the library can sign for: letters, digits, '-', '.', '_', and a
// ":PORT" of digits at the end.
bool hostUsable(const std::string &host)
{
    // "localhost:8443" splits into "localhost" and "8443". Without a colon, npos makes substr take
    // the whole text. With a second colon, as in "a:1:2", the port is "1:2" and fails the digit
    // test.
    const std::string::size_type colon = host.find(':');
    const std::string name = host.substr(0, colon);
    if (name.empty() || name.size() > 253) {
        return false;
    }
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_')) {
            return false;
        }
    }
    if (colon == std::string::npos) {
        return true;
    }
    const std::string port = host.substr(colon + 1);
    // A colon with nothing after it gives an empty port and is refused here.
    if (port.empty() || port.size() > 5) {
        return false;
    }
    for (char c : port) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

bool readWebsite(std::string &problem)
{
    // The early return for an unset variable relies on this: empty strings mean that the bucket's
    // website settings stay as they are.
    websiteIndexSetting.clear();
    websiteErrorSetting.clear();
    const std::string value = variable("PUBLISH_WEBSITE");
    return value.empty() ||
           parseWebsiteSetting(value, websiteIndexSetting, websiteErrorSetting, problem);
}

bool readCloudFront(std::string &problem)
{
    cloudFrontDistributionSetting = variable("PUBLISH_CLOUDFRONT_DISTRIBUTION");
    if (!cloudFrontDistributionSetting.empty() &&
        !distributionIdUsable(cloudFrontDistributionSetting)) {
        problem = "PUBLISH_CLOUDFRONT_DISTRIBUTION \"" + cloudFrontDistributionSetting +
                  "\" is not a distribution id (capital letters and digits, at most " +
                  std::to_string(maxDistributionId) + ")";
        // Cleared only after the message has quoted it. Empty is the state that means no
        // invalidation, so a refused id is not left behind.
        cloudFrontDistributionSetting.clear();
        return false;
    }
    cloudFrontHostSetting = defaultCloudFrontHost;
    const std::string endpoint = variable("PUBLISH_CLOUDFRONT_ENDPOINT");
    if (!endpoint.empty()) {
        S3Protocol protocol = S3ProtocolHTTPS;
        if (!parseEndpoint(endpoint, cloudFrontHostSetting, protocol, problem,
                           "PUBLISH_CLOUDFRONT_ENDPOINT")) {
            return false;
        }
        if (protocol != S3ProtocolHTTPS) {
            problem = "PUBLISH_CLOUDFRONT_ENDPOINT \"" + endpoint +
                      "\" is plain http: CloudFront is reached over https only";
            return false;
        }
        // parseEndpoint refuses only "/", "?", "#" and "@" in the host, so a blank or a bad port
        // gets this far.
        if (!hostUsable(cloudFrontHostSetting)) {
            problem = "PUBLISH_CLOUDFRONT_ENDPOINT \"" + endpoint +
                      "\" is not a host name with an optional :PORT";
            return false;
        }
    }
    invalidationMaxSetting = 500;
    const std::string max = variable("PUBLISH_INVALIDATION_MAX");
    int paths = 0;
    if (!max.empty()) {
        if (!parseBoundedInt(max, 1, maxInvalidationPaths, paths)) {
            problem = "PUBLISH_INVALIDATION_MAX must be a whole number from 1 to " +
                      std::to_string(maxInvalidationPaths) + ", not \"" + max + "\"";
            return false;
        }
        invalidationMaxSetting = static_cast<uint64_t>(paths);
    }
    return true;
}

}  // namespace

bool parseWebsiteSetting(const std::string &value, std::string &index, std::string &error,
                         std::string &problem)
{
    // Only the first colon separates. "index.html:404.html" gives "index.html" and "404.html"; a
    // later colon would stay in the error key, where it is allowed.
    const std::string::size_type colon = value.find(':');
    index = value.substr(0, colon);
    error = colon == std::string::npos ? std::string() : value.substr(colon + 1);
    if (!indexDocumentUsable(index)) {
        problem = "PUBLISH_WEBSITE \"" + value + "\": the index document must be a name such as " +
                  "index.html (printable ASCII, no blank, no \"/\", at most 255)";
    } else if (colon != std::string::npos && !errorDocumentUsable(error)) {
        // "index.html:" ends here too: the colon, not the text after it, decides whether the error
        // key is checked, so an empty key is refused rather than taken as not given.
        problem = "PUBLISH_WEBSITE \"" + value + "\": the error document after \":\" must be a " +
                  "key such as 404.html (printable ASCII, no blank, not from \"/\", at most 1024)";
    } else {
        return true;
    }
    // Both outputs were filled before the checks, so a bad error key also takes back a good index
    // name.
    index.clear();
    error.clear();
    return false;
}

bool distributionIdUsable(const std::string &id)
{
    if (id.empty() || id.size() > maxDistributionId) {
        return false;
    }
    for (char c : id) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

bool loadLiveSettings(std::string &problem)
{
    return readWebsite(problem) && readCloudFront(problem);
}
