/*
 * Holds what the S3 requests share: the key pair, the library session, the response callbacks and
 * the record that something failed. The keys are read on first use or loaded beforehand by the
 * checked loader, and a flag then spares another read. A context fills the caller's bucket context
 * with pointers into this shared storage and opens the session its destructor closes. The
 * callbacks print to the report stream of the thread they run on, and a status other than OK also
 * sets the failure flag and may add a hint.
 */
#include "myS3Context.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "requestSettings.h"
#include "settings.h"

// The first line of the key file, the access key id, goes into secretKey and the second, the
// secret access key, into privateSecretKey. One byte of each is for the terminator, hence the
// limits of 31 and 127 characters.
char secretKey[32];
char privateSecretKey[128];

// Set only after both key buffers have been filled; initialize() then uses them as they are.
bool MyS3Context::bKeyInitialized = false;

const char publishUserAgentInfo[] = "ubuntu 10.04";

// Atomic: a listing on a helper thread may note a failure while the main
// thread makes the local catalogue.
static std::atomic<bool> failureNoted{false};

// Kept per thread, so diverting one thread's report leaves the output of the others where it was.
static thread_local std::FILE *reportStreamOfThread = nullptr;

// The stream is borrowed: it is not closed here and must stay open until it is replaced. Null goes
// back to stdout.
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

enum class LineEnd { Complete, Overflow };

// Reads one line into buf (size >= 1), always terminated. Stops after a line
// feed (dropped), at the end of the file, or when buf is full; a full buffer
// followed by a line feed or the end of the file still counts as complete.
LineEnd readLine(std::FILE *file, char *buf, std::size_t size)
{
    std::size_t n = 0;
    int c = EOF;
    // Room is tested before reading, so a full buffer leaves the next character for the check
    // below. With size 4, "abc" and a line feed is complete, while "abcd" overflows.
    while (n + 1 < size && (c = std::fgetc(file)) != EOF && c != '\n') {
        buf[n++] = static_cast<char>(c);
    }
    buf[n] = '\0';
    if (n + 1 < size) {
        return LineEnd::Complete;
    }
    c = std::fgetc(file);
    if (c == '\n' || c == EOF) {
        return LineEnd::Complete;
    }
    // The rest of the long line is still in the stream, so another read would not begin at a new
    // line.
    return LineEnd::Overflow;
}

// What is wrong with one line of the key file (which: "first" or "second"),
// or null when it is sound.
const char *keyLineFault(const std::string &line, std::size_t limit, bool first)
{
    if (line.empty()) {
        return first ? "first line empty" : "second line empty";
    }
    if (line.size() > limit) {
        return first ? "first line longer than 31 characters"
                     : "second line longer than 127 characters";
    }
    // Tested before the control characters, of which the carriage return is one, so that this
    // fault gets its own message. The length test comes earlier still: 31 characters plus a
    // carriage return count as too long.
    if (line.back() == '\r') {
        return "lines end in a carriage return; write it with Unix line ends";
    }
    for (const char c : line) {
        // As a signed char, a byte from 0x80 up would be negative and pass for a control
        // character.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return first ? "control character in the first line"
                         : "control character in the second line";
        }
    }
    return nullptr;
}

void printLine(const char *label, const char *value)
{
    std::FILE *out = reportStream();
    std::fprintf(out, "%s%s\n", label, value ? value : "");
    std::fflush(out);
}

void printNameValues(int count, const S3NameValue *entries)
{
    for (int i = 0; entries && i < count; ++i) {
        const char *name = entries[i].name ? entries[i].name : "";
        const char *value = entries[i].value ? entries[i].value : "";
        std::FILE *out = reportStream();
        std::fprintf(out, "%s=%s\n", name, value);
        std::fflush(out);
    }
}

}  // namespace

// True says only that the file could be opened, not that it holds two usable lines. Both sizes
// must be at least 1, since a terminator is stored in each buffer.
bool readKeyFile(const char *path, char *accessKeyId, std::size_t idSize,
                 char *secretAccessKey, std::size_t secretSize)
{
    std::FILE *file = std::fopen(path, "r");
    if (!file) {
        return false;
    }
    if (readLine(file, accessKeyId, idSize) == LineEnd::Complete) {
        readLine(file, secretAccessKey, secretSize);
    } else {
        // Reading on would take the tail of the overlong first line for the secret, so the secret
        // is left empty.
        secretAccessKey[0] = '\0';
    }
    std::fclose(file);
    return true;
}

// Checks both lines before touching the shared buffers, so a refusal leaves keys loaded earlier as
// they were and puts its cause in reason.
bool loadKeyFileChecked(std::string &reason)
{
    static_assert(sizeof secretKey == 32 && sizeof privateSecretKey == 128, "key limits");
    std::FILE *file = std::fopen(keyFilePath.c_str(), "r");
    if (!file) {
        reason = std::strerror(errno);
        return false;
    }
    // Room for both lines at their limits with their line feeds, and more:
    // whatever does not fit makes a line too long.
    char buffer[sizeof secretKey + sizeof privateSecretKey + 8];
    // The buffer holds 168 bytes. After a first line of 31 characters and its line feed, 136
    // remain, so a second line cut off here still exceeds 127 and is refused.
    const std::size_t size = std::fread(buffer, 1, sizeof buffer, file);
    // errno is saved now because fclose may change it.
    const int error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (error != 0) {
        reason = std::strerror(error);  // a directory, for one
        return false;
    }
    const std::string text(buffer, size);
    if (text.empty()) {
        reason = "empty";
        return false;
    }
    const std::string::size_type end1 = text.find('\n');
    // Without a line feed end1 is npos and the whole text is the first line, so its own faults are
    // reported before the missing second line.
    const std::string first = text.substr(0, end1);
    const char *fault = keyLineFault(first, sizeof secretKey - 1, true);
    if (!fault && (end1 == std::string::npos || end1 + 1 == text.size())) {
        fault = "no second line";
    }
    std::string second;
    if (!fault) {
        const std::string::size_type end2 = text.find('\n', end1 + 1);
        // For "ID", "SECRET" and their line feeds, end1 is 2 and end2 is 9, which takes 6
        // characters from position 3. A last line without a line feed runs to the end.
        second = text.substr(end1 + 1, end2 == std::string::npos ? std::string::npos : end2 - end1 - 1);
        fault = keyLineFault(second, sizeof privateSecretKey - 1, false);
    }
    if (fault) {
        reason = fault;
        return false;
    }
    // The size checks guarantee room for the terminator copied along, and a zero byte inside a
    // line has been refused as a control character.
    std::memcpy(secretKey, first.c_str(), first.size() + 1);
    std::memcpy(privateSecretKey, second.c_str(), second.size() + 1);
    MyS3Context::bKeyInitialized = true;
    return true;
}

MyS3Context::~MyS3Context()
{
    if (initialized) {
        S3_deinitialize();
    }
}

// The bucket context only borrows its strings: bucketName must outlive its use, and s3Endpoint
// must not change meanwhile.
bool MyS3Context::initialize(const char *bucketName, S3BucketContext &bucketContext)
{
    if (!bKeyInitialized) {
        if (!readCredentials(secretKey, sizeof secretKey, privateSecretKey,
                             sizeof privateSecretKey)) {
            return false;
        }
        bKeyInitialized = true;
    }
    // A null host name selects the library's default host.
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
        // A status other than OK makes the library give up the request.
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

// errorDetails may be null; the labels are then printed with empty values.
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
    if (status != S3StatusErrorUnknown || !details || details->httpStatus != 400) {
        return false;
    }
    const char *message = details->message ? details->message : "";
    return hasExtraDetail(details, "Region") ||
           std::strstr(message, "authorization header is malformed") != nullptr;
}

}  // namespace

// Statuses with advice of their own are answered first. The region test needs the details as well,
// so it follows the switch. An empty result means there is no advice, and no hint line is printed.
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
    default:
        break;
    }
    if (looksLikeRegionRefusal(status, errorDetails)) {
        return "PUBLISH_REGION is not the bucket's region: set it to the region the service "
               "expects (see the message)";
    }
    return "";
}
