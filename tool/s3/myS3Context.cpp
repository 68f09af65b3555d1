/*
 * Hands credentials and settings to the S3 library and writes what comes back as labelled report
 * lines. MyS3Context::initialize fills a bucket context that points into two process-wide key
 * buffers, loaded beforehand by loadKeyFileChecked or on first use through readCredentials. The
 * response callbacks print to the stream chosen for the calling thread, and a completion other
 * than OK sets a failure flag shared by the whole process and may end with a hint.
 */
#include "s3/myS3Context.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "settings/keyFile.h"
#include "settings/requestSettings.h"
#include "settings/settings.h"

char secretKey[accessKeyIdSize];
char privateSecretKey[secretAccessKeySize];

bool MyS3Context::bKeyInitialized = false;

const char publishUserAgentInfo[] = "ubuntu 10.04";

// Atomic: a listing on a helper thread may note a failure while the main
// thread makes the local catalogue.
static std::atomic<bool> failureNoted{false};

// Every thread starts with null here, so redirecting one thread's report leaves the others on
// standard output.
static thread_local std::FILE *reportStreamOfThread = nullptr;

void setReportStream(std::FILE *stream)
{
    reportStreamOfThread = stream;
}

std::FILE *reportStream()
{
    return reportStreamOfThread ? reportStreamOfThread : stdout;
}

void publishNoteFailure()
{
    failureNoted = true;
}

bool publishHadFailure()
{
    return failureNoted;
}

void publishClearFailure()
{
    failureNoted = false;
}

namespace {

void printLine(const char *label, const char *value)
{
    std::FILE *out = reportStream();
    std::fprintf(out, "%s%s\n", label, value ? value : "");
    // Flushed line by line, so that a finished line does not wait in the buffer while a later
    // request runs.
    std::fflush(out);
}

void printNameValues(int count, const S3NameValue *entries)
{
    // A null array prints nothing whatever count says; a null value leaves the line ending at its
    // "=", as in "Region=".
    for (int i = 0; entries && i < count; ++i) {
        const char *name = entries[i].name ? entries[i].name : "";
        const char *value = entries[i].value ? entries[i].value : "";
        std::FILE *out = reportStream();
        std::fprintf(out, "%s=%s\n", name, value);
        std::fflush(out);
    }
}

}  // namespace

bool loadKeyFileChecked(std::string &reason)
{
    std::string id;
    std::string secret;
    if (!readCheckedKeyFile(keyFilePath, id, secret, reason)) {
        return false;
    }
    // The check has limited the id to 31 characters and the secret to 127, so each fits its buffer
    // together with the NUL that size() + 1 copies. The flag set afterwards makes a later
    // initialize use these keys instead of reading the source again.
    std::memcpy(secretKey, id.c_str(), id.size() + 1);
    std::memcpy(privateSecretKey, secret.c_str(), secret.size() + 1);
    MyS3Context::bKeyInitialized = true;
    return true;
}

bool readCredentials(char *accessKeyId, std::size_t idSize, char *secretAccessKey,
                     std::size_t secretSize)
{
    if (credentialSource() == CredentialSource::KeyFile) {
        return readKeyFile(keyFilePath.c_str(), accessKeyId, idSize, secretAccessKey, secretSize);
    }
    std::string id;
    std::string secret;
    environmentCredentials(id, secret);
    // Both lengths are tested before either copy, so a refusal cannot leave a new id beside an old
    // secret. The >= keeps room for the NUL: with a 32-byte id buffer, 31 characters pass and 32
    // are refused.
    if (id.size() >= idSize || secret.size() >= secretSize) {
        return false;
    }
    std::memcpy(accessKeyId, id.c_str(), id.size() + 1);
    std::memcpy(secretAccessKey, secret.c_str(), secret.size() + 1);
    return true;
}

MyS3Context::~MyS3Context()
{
    // Only a successful start is undone; a context whose initialize failed or was never called
    // leaves the library alone.
    if (initialized) {
        S3_deinitialize();
    }
}

bool MyS3Context::initialize(const char *bucketName, S3BucketContext &bucketContext)
{
    // A failed read leaves the flag false, so the next context tries the source again.
    if (!bKeyInitialized) {
        if (!readCredentials(secretKey, sizeof secretKey, privateSecretKey,
                             sizeof privateSecretKey)) {
            return false;
        }
        bKeyInitialized = true;
    }
    // The context keeps pointers into this string and the key buffers, so s3Endpoint must not
    // change while requests use it. Null selects the library's default host.
    bucketContext.hostName = s3Endpoint.empty() ? nullptr : s3Endpoint.c_str();
    bucketContext.bucketName = bucketName;
    bucketContext.protocol = S3ProtocolHTTPS;
    bucketContext.uriStyle = S3UriStylePath;
    bucketContext.accessKeyId = secretKey;
    bucketContext.secretAccessKey = privateSecretKey;
    applyRequestSettings(bucketContext);

    initialized = S3_initialize(publishUserAgentInfo, 0, nullptr) == S3StatusOK;
    return initialized;
}

S3Status MyS3ResponsePropertiesCallback(const S3ResponseProperties *properties, void *)
{
    if (!properties) {
        return S3StatusHttpErrorBadRequest;
    }
    char number[32];
    printLine("requestId:", properties->requestId);
    printLine("requestId2: ", properties->requestId2);
    printLine("contentType:", properties->contentType);
    std::snprintf(number, sizeof number, "%" PRIu64, properties->contentLength);
    printLine("contentLength:", number);
    printLine("server: ", properties->server);
    printLine("eTag:", properties->eTag);
    std::snprintf(number, sizeof number, "%" PRId64, properties->lastModified);
    printLine("lastModified:", number);
    std::snprintf(number, sizeof number, "%d", properties->metaDataCount);
    printLine("metaDataCount:", number);
    printNameValues(properties->metaDataCount, properties->metaData);
    return S3StatusOK;
}

void MyS3ResponseCompleteCallback(S3Status status, const S3ErrorDetails *errorDetails, void *)
{
    if (status == S3StatusOK) {
        printLine("succeed", nullptr);
        return;
    }
    publishNoteFailure();
    char number[16];
    std::snprintf(number, sizeof number, "%d", static_cast<int>(status));
    printLine("status:", number);
    // Without error details the labels are still printed, with nothing after them, so every
    // failure gives the same first four lines.
    printLine("resource:", errorDetails ? errorDetails->resource : nullptr);
    printLine("message:", errorDetails ? errorDetails->message : nullptr);
    printLine("furtherDetails:", errorDetails ? errorDetails->furtherDetails : nullptr);
    if (errorDetails) {
        printNameValues(errorDetails->extraDetailsCount, errorDetails->extraDetails);
    }
    const std::string hint = hintFor(status, errorDetails);
    if (!hint.empty()) {
        reportHint(hint);
    }
}

void reportHint(const std::string &text)
{
    printLine("hint: ", text.c_str());
}

namespace {

bool hasExtraDetail(const S3ErrorDetails *details, const char *name)
{
    for (int i = 0; details && i < details->extraDetailsCount; ++i) {
        if (details->extraDetails[i].name && std::strcmp(details->extraDetails[i].name, name) == 0) {
            return true;
        }
    }
    return false;
}

// The service's AuthorizationHeaderMalformed has no status of its own: it
// comes as a 400 whose document names the region the bucket expects, or
// whose message says the header is malformed.
bool looksLikeRegionRefusal(S3Status status, const S3ErrorDetails *details)
{
    // An unknown status with HTTP 400 and an extra detail named "Region" passes, for example; the
    // same details with HTTP 403 do not.
    if (status != S3StatusErrorUnknown || !details || details->httpStatus != 400) {
        return false;
    }
    const char *message = details->message ? details->message : "";
    return hasExtraDetail(details, "Region") ||
           std::strstr(message, "authorization header is malformed") != nullptr;
}

}  // namespace

std::string hintFor(S3Status status, const S3ErrorDetails *errorDetails)
{
    switch (status) {
    case S3StatusErrorSignatureDoesNotMatch:
        return "the service computed another signature: usually the secret access key is wrong, "
               "or with PUBLISH_SIGNATURE=v4 PUBLISH_REGION is not the bucket's region, or this "
               "machine's clock is off";
    case S3StatusErrorRequestTimeTooSkewed:
        return "this machine's clock is too far from the service's: set it right (NTP)";
    case S3StatusErrorPermanentRedirect:
        return "the bucket answers at another endpoint: set PUBLISH_ENDPOINT to the Endpoint the "
               "details name (and PUBLISH_REGION to its region)";
    // An unlisted status goes on to the region test below, which needs the error details as well
    // as the status.
    default:
        break;
    }
    if (looksLikeRegionRefusal(status, errorDetails)) {
        return "PUBLISH_REGION is not the bucket's region: set it to the region the service "
               "expects (see the message)";
    }
    return "";
}
