/*
 * Decides how requests are signed, addressed and authenticated, and copies the result into a
 * bucket context. loadRequestSettings needs the endpoint and bucket that loadSettings stores, and
 * replaces the endpoint by its bare host while keeping the scheme in protocolSetting. It then
 * checks signature, region, URI style and environment credentials in that order, stopping at the
 * first refusal. endpointWarning and applyRequestSettings only read the globals, so they come
 * after a successful load.
 */
#include "settings/requestSettings.h"

#include <cstdlib>
#include <cstring>

#include "settings/keyFile.h"
#include "settings/settings.h"

S3SignatureVersion signatureSetting = S3SignatureV2;
std::string regionSetting = "us-east-1";
S3UriStyle uriStyleSetting = S3UriStylePath;
S3Protocol protocolSetting = S3ProtocolHTTPS;
std::string sessionTokenSetting;

namespace {

// The variable's value, or empty when it is unset.
std::string variable(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

bool regionUsable(const std::string &region)
{
    if (region.empty() || region.size() > 63) {
        return false;
    }
    for (char c : region) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// A header value: printable ASCII without blanks.
bool tokenUsable(const std::string &token)
{
    // An empty token passes, since the loop has nothing to refuse; that is how an unset
    // AWS_SESSION_TOKEN gets through.
    for (char c : token) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f) {
            return false;
        }
    }
    return true;
}

bool checkEnvironmentCredentials(std::string &problem)
{
    if (!variable("PUBLISH_KEY_FILE").empty()) {
        return true;  // the key file wins; the AWS_* variables are not read
    }
    const std::string id = variable("AWS_ACCESS_KEY_ID");
    const std::string secret = variable("AWS_SECRET_ACCESS_KEY");
    // True when exactly one of the two is set. Past this test an empty id means that both are
    // empty, which is no error here.
    if (id.empty() != secret.empty()) {
        problem = id.empty() ? "AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not"
                             : "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not";
        return false;
    }
    if (id.empty()) {
        return true;
    }
    // The longest id accepted has accessKeyIdSize - 1 characters, the number the message gives.
    // The secret below follows the same pattern, and neither message quotes the value itself.
    if (id.size() >= accessKeyIdSize) {
        problem = "AWS_ACCESS_KEY_ID is longer than " + std::to_string(accessKeyIdSize - 1) +
                  " characters";
        return false;
    }
    if (secret.size() >= secretAccessKeySize) {
        problem = "AWS_SECRET_ACCESS_KEY is longer than " +
                  std::to_string(secretAccessKeySize - 1) + " characters";
        return false;
    }
    if (!tokenUsable(variable("AWS_SESSION_TOKEN"))) {
        problem = "AWS_SESSION_TOKEN holds blanks or characters outside printable ASCII";
        return false;
    }
    return true;
}

}  // namespace

std::string virtualHostBucketProblem(const std::string &bucket)
{
    if (bucket.size() < 3 || bucket.size() > 63) {
        return "a bucket in the host name has 3 to 63 characters";
    }
    for (char c : bucket) {
        if (c == '.') {
            return "a dot in a bucket name puts the host name outside the server "
                   "certificate's wildcard over HTTPS";
        }
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
            return "a bucket in the host name may hold only lower-case letters, digits and "
                   "hyphens";
        }
    }
    // front and back need a non-empty string, which the length check at the top guarantees.
    if (bucket.front() == '-' || bucket.back() == '-') {
        return "a bucket in the host name begins and ends with a letter or a digit";
    }
    // The library has the last word. It is asked after the checks above because those can name a
    // precise reason, while its status yields only a general one.
    if (S3_validate_bucket_name(bucket.c_str(), S3UriStyleVirtualHost) != S3StatusOK) {
        return "the name is not valid for virtual-hosted addressing";
    }
    return "";
}

bool parseEndpoint(const std::string &value, std::string &host, S3Protocol &protocol,
                   std::string &problem, const char *name)
{
    static const std::string https = "https://";
    static const std::string http = "http://";
    // Works on a copy because value and host may be the same string: loadRequestSettings passes
    // s3Endpoint for both. Since host is assigned only on success, the messages can still quote
    // the value as given.
    std::string rest = value;
    protocol = S3ProtocolHTTPS;
    if (rest.compare(0, https.size(), https) == 0) {
        rest.erase(0, https.size());
    } else if (rest.compare(0, http.size(), http) == 0) {
        rest.erase(0, http.size());
        protocol = S3ProtocolHTTP;
    } else if (rest.find("://") != std::string::npos) {
        problem = std::string(name) + " \"" + value + "\" names a scheme other than https or http";
        return false;
    }
    if (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    if (rest.empty() || rest.find_first_of("/?#@") != std::string::npos) {
        problem = std::string(name) + " \"" + value +
                  "\" is not a host, HOST:PORT or https://HOST[:PORT] (no path, no user)";
        return false;
    }
    host = rest;
    return true;
}

std::string endpointWarning()
{
    if (protocolSetting != S3ProtocolHTTP) {
        return "";
    }
    return "warning: PUBLISH_ENDPOINT is plain http: the access key id, the signatures and "
           "every body travel unencrypted";
}

bool loadRequestSettings(std::string &problem)
{
    // An empty s3Endpoint skips the parser, so the default has to be set here.
    protocolSetting = S3ProtocolHTTPS;
    if (!s3Endpoint.empty() && !parseEndpoint(s3Endpoint, s3Endpoint, protocolSetting, problem)) {
        return false;
    }
    const std::string signature = variable("PUBLISH_SIGNATURE");
    if (signature.empty() || signature == "v2") {
        signatureSetting = S3SignatureV2;
    } else if (signature == "v4") {
        signatureSetting = S3SignatureV4;
    } else {
        problem = "PUBLISH_SIGNATURE must be v2 or v4, not \"" + signature + "\"";
        return false;
    }

    const std::string region = variable("PUBLISH_REGION");
    if (!region.empty() && !regionUsable(region)) {
        problem = "PUBLISH_REGION \"" + region +
                  "\" is not a region name (letters, digits, '-', '_' and '.'; at most 63)";
        return false;
    }
    regionSetting = region.empty() ? "us-east-1" : region;

    const std::string style = variable("PUBLISH_URI_STYLE");
    if (style.empty() || style == "path") {
        uriStyleSetting = S3UriStylePath;
    } else if (style == "virtual") {
        // Checked while loading because the bucket becomes part of the host name; path style has
        // no such rules, which is why the message offers it.
        const std::string why = virtualHostBucketProblem(siteBucket);
        if (!why.empty()) {
            problem = "bucket \"" + siteBucket + "\" cannot be addressed with PUBLISH_URI_STYLE=" +
                      "virtual: " + why + "; use PUBLISH_URI_STYLE=path";
            return false;
        }
        uriStyleSetting = S3UriStyleVirtualHost;
    } else {
        problem = "PUBLISH_URI_STYLE must be path or virtual, not \"" + style + "\"";
        return false;
    }
    if (!checkEnvironmentCredentials(problem)) {
        return false;
    }
    // A session token is valid only with the key pair it was issued for, so it is dropped when the
    // credentials come from elsewhere.
    sessionTokenSetting = credentialSource() == CredentialSource::Environment
                              ? variable("AWS_SESSION_TOKEN")
                              : std::string();
    return true;
}

void applyRequestSettings(S3BucketContext &bucketContext)
{
    bucketContext.protocol = protocolSetting;
    bucketContext.uriStyle = uriStyleSetting;
    bucketContext.signatureVersion = signatureSetting;
    // The context receives pointers into the global strings, not copies. Loading the settings
    // again or assigning to regionSetting or sessionTokenSetting can invalidate them, so the
    // strings must stay unchanged while the context is in use.
    bucketContext.region = regionSetting.c_str();
    // Null, not an empty string, stands for no token.
    bucketContext.securityToken =
        sessionTokenSetting.empty() ? nullptr : sessionTokenSetting.c_str();
}

