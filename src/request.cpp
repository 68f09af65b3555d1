// The request engine: library set-up, the pool of reusable request records,
// libcurl configuration, the transfer callbacks and the choice of the final
// status of every request.
#include "request.h"

#include <curl/curl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <atomic>

#include "error_parser.h"
#include "request_context.h"
#include "response_headers_handler.h"

#define USER_AGENT_SIZE 256
#define REQUEST_STACK_SIZE 32
#define DEFAULT_HOST_NAME "s3.amazonaws.com"
// Request bodies from this size on wait for the server's 100 Continue.
#define REQUEST_EXPECT_CONTINUE_MIN (1024 * 1024)
// A request body goes out in pieces of one TLS record at most: larger ones
// are cut into records anyway, and each upload in flight holds one piece.
#define REQUEST_UPLOAD_BUFFER_SIZE (16L * 1024)

namespace tolvane_internal {

// Atomic: a program that keeps the library started may start and stop it
// again around requests on several threads at once (the nested calls only
// count); the first start and the last stop are still for one thread alone.
static std::atomic<int> initializeCountG{0};
static char userAgentG[USER_AGENT_SIZE];

static pthread_mutex_t requestStackMutexG;
static Request *requestStackG[REQUEST_STACK_SIZE];
static int requestStackCountG = 0;

long request_connect_timeout_ms = 30000;
long request_low_speed_time_seconds = 15;
// A completion of many parts may take minutes (the service may keep the
// connection alive meanwhile with blanks, or send nothing at all).
long request_slow_answer_seconds = 600;

// ---------------------------------------------------------------------------
// Library set-up

static void compose_platform(char *platform, size_t size)
{
    struct utsname utsn;
    if (uname(&utsn) != 0) {
        snprintf(platform, size, "Unknown");
        return;
    }
    // Longer names are cut to the buffer.
    int written = utsn.machine[0]
        ? snprintf(platform, size, "%s %s", utsn.sysname, utsn.machine)
        : snprintf(platform, size, "%s", utsn.sysname);
    if (written < 0) {
        snprintf(platform, size, "Unknown");
    }
}

S3Status request_api_initialize(const char *userAgentInfo, int flags,
                                const char *defaultHostName)
{
    if (curl_global_init((flags & S3_INIT_WINSOCK) ? CURL_GLOBAL_ALL : CURL_GLOBAL_SSL)
        != CURLE_OK) {
        return S3StatusInternalError;
    }
    const char *host = defaultHostName ? defaultHostName : DEFAULT_HOST_NAME;
    if (strlen(host) > S3_MAX_HOSTNAME_SIZE - 1) {
        return S3StatusUriTooLong;
    }
    strcpy(defaultHostNameG, host);

    pthread_mutex_init(&requestStackMutexG, NULL);
    requestStackCountG = 0;

    if (!userAgentInfo || !*userAgentInfo) {
        userAgentInfo = "Unknown";
    }
    char platform[96];
    compose_platform(platform, sizeof(platform));
    snprintf(userAgentG, sizeof(userAgentG),
             "Mozilla/4.0 (Compatible; %s; tolvane %d.%d; %s)",
             userAgentInfo, TOLVANE_VERSION_MAJOR, TOLVANE_VERSION_MINOR, platform);
    return S3StatusOK;
}

static void request_destroy(Request *request);

void request_api_deinitialize(void)
{
    pthread_mutex_destroy(&requestStackMutexG);
    while (requestStackCountG--) {
        request_destroy(requestStackG[requestStackCountG]);
    }
    requestStackCountG = 0;
}

}  // namespace tolvane_internal

S3Status S3_initialize(const char *userAgentInfo, int flags,
                       const char *defaultS3HostName)
{
    if (initializeCountG++) {
        return S3StatusOK;
    }
    S3Status status = request_api_initialize(userAgentInfo, flags, defaultS3HostName);
    if (status != S3StatusOK) {
        // A failed first start leaves the library uninitialised, so a later
        // call tries again instead of pretending to be ready.
        initializeCountG = 0;
    }
    return status;
}

void S3_deinitialize(void)
{
    int count = initializeCountG.load();
    do {
        if (count <= 0) {
            return;
        }
    } while (!initializeCountG.compare_exchange_weak(count, count - 1));
    if (count == 1) {
        request_api_deinitialize();
    }
}

int S3_is_initialized(void)
{
    return initializeCountG > 0;
}

namespace tolvane_internal {

const char *request_user_agent(void)
{
    return userAgentG;
}

int request_pool_size(void)
{
    pthread_mutex_lock(&requestStackMutexG);
    int count = requestStackCountG;
    pthread_mutex_unlock(&requestStackMutexG);
    return count;
}

}  // namespace tolvane_internal

// ---------------------------------------------------------------------------
// The transfer trace: libcurl's verbose format, with request signatures masked.

// Per thread, so that a helper thread's trace can be held back on its own.
static thread_local FILE *traceStreamG = NULL;

void S3_set_thread_trace_stream(FILE *out)
{
    traceStreamG = out;
}

namespace tolvane_internal {

// Writes line with every value of a "Signature=" query parameter (version
// 2's, and version 4's X-Amz-Signature) and of "X-Amz-Security-Token="
// replaced by ***, up to the next "&", blank or line end.
static void trace_masked_query(FILE *out, const char *line, size_t len)
{
    static const char *const names[] = {"Signature=", "X-Amz-Security-Token="};
    size_t pos = 0;
    while (pos < len) {
        size_t hit = len;
        size_t hitLen = 0;
        for (const char *name : names) {
            size_t n = strlen(name);
            for (size_t at = pos; at + n <= len; at++) {
                if (at < hit && strncasecmp(line + at, name, n) == 0) {
                    hit = at;
                    hitLen = n;
                    break;
                }
            }
        }
        if (hit == len) {
            fwrite(line + pos, 1, len - pos, out);
            return;
        }
        fwrite(line + pos, 1, hit + hitLen - pos, out);
        size_t end = hit + hitLen;
        while (end < len && !strchr("& \r\n'\"", line[end])) {
            end++;
        }
        if (end > hit + hitLen) {
            fputs("***", out);
        }
        pos = end;
    }
}

// Writes one block of outgoing header lines with the credentials masked: on
// an Authorization line the signature (after "AKID:" for version 2, after
// "Signature=" for version 4), the security token, and signatures carried
// in a URL.
static void trace_headers_out(FILE *out, const char *data, size_t size)
{
    static const char authName[] = "Authorization:";
    const size_t authLen = sizeof(authName) - 1;
    static const char tokenName[] = "x-amz-security-token:";
    const size_t tokenLen = sizeof(tokenName) - 1;
    size_t pos = 0;
    while (pos < size) {
        const char *line = data + pos;
        const char *nl = static_cast<const char *>(memchr(line, '\n', size - pos));
        size_t lineLen = nl ? static_cast<size_t>(nl - line) + 1 : size - pos;
        size_t eol = lineLen;
        while (eol > 0 && (line[eol - 1] == '\n' || line[eol - 1] == '\r')) {
            eol--;
        }
        size_t keep = 0;
        if (lineLen >= authLen && strncasecmp(line, authName, authLen) == 0) {
            static const char v4Mark[] = "Signature=";
            const char *v4 = NULL;
            for (size_t at = authLen; at + sizeof(v4Mark) - 1 <= eol && !v4; at++) {
                if (strncmp(line + at, v4Mark, sizeof(v4Mark) - 1) == 0) {
                    v4 = line + at;
                }
            }
            if (v4) {
                // Keep "Authorization: AWS4-HMAC-SHA256 Credential=..., Signature=".
                keep = static_cast<size_t>(v4 - line) + sizeof(v4Mark) - 1;
            }
            else {
                // Keep "Authorization: AWS AKID:" and mask the signature after it.
                const char *colon = static_cast<const char *>(
                    memchr(line + authLen, ':', lineLen - authLen));
                keep = colon ? static_cast<size_t>(colon - line) + 1 : authLen;
            }
        }
        else if (lineLen >= tokenLen && strncasecmp(line, tokenName, tokenLen) == 0) {
            keep = tokenLen;
            while (keep < eol && line[keep] == ' ') {
                keep++;
            }
        }
        if (keep) {
            fwrite(line, 1, keep, out);
            fputs("***", out);
            fwrite(line + eol, 1, lineLen - eol, out);
        }
        else {
            trace_masked_query(out, line, lineLen);
        }
        pos += lineLen;
    }
}

static int curl_debug_func(CURL *, curl_infotype type, char *data, size_t size, void *userp)
{
    const Request *request = static_cast<const Request *>(userp);
    FILE *out = request && request->traceStream ? request->traceStream : stderr;
    switch (type) {
    case CURLINFO_TEXT:
        fputs("* ", out);
        trace_masked_query(out, data, size);
        break;
    case CURLINFO_HEADER_IN:
        fputs("< ", out);
        trace_masked_query(out, data, size);  // a redirection may carry a signed URL
        break;
    case CURLINFO_HEADER_OUT:
        fputs("> ", out);
        trace_headers_out(out, data, size);
        break;
    default:
        break;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The header phase and the transfer callbacks

static void request_headers_done(Request *request, bool final = false)
{
    if (request->propertiesCallbackMade) {
        return;
    }

    long httpResponseCode = 0;
    request->httpResponseCode = 0;
    if (curl_easy_getinfo(request->curl, CURLINFO_RESPONSE_CODE, &httpResponseCode)
        != CURLE_OK) {
        request->propertiesCallbackMade = 1;
        request->status = S3StatusInternalError;
        return;
    }
    request->httpResponseCode = static_cast<int>(httpResponseCode);
    // An upload asks for its body before any answer has come (or after a
    // 100 Continue): the properties belong to the final answer, which is
    // awaited, unless the transfer is over.
    if (!final && httpResponseCode < 200) {
        return;
    }
    request->propertiesCallbackMade = 1;
    response_headers_handler_done(&request->responseHeadersHandler, request->curl);

    // After a failed transfer the headers may be cut short, and the failure
    // must stand: no properties are reported then.
    const bool handedOver = request->handsOverEveryAnswer ? httpResponseCode >= 200
                                                          : httpResponseCode <= 299;
    if (request->status == S3StatusOK && request->propertiesCallback &&
        httpResponseCode >= 200 && handedOver) {
        request->status = (*request->propertiesCallback)(
            &request->responseHeadersHandler.responseProperties, request->callbackData);
    }
}

// The code of the response that is arriving now. For an upload the header
// phase closes before the final response is known, so the recorded code can
// be 0 or 100 while the body that arrives belongs to the final response.
static int current_response_code(Request *request)
{
    if (request->httpResponseCode >= 200) {
        return request->httpResponseCode;
    }
    long code = 0;
    if (curl_easy_getinfo(request->curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code) {
        return static_cast<int>(code);
    }
    return request->httpResponseCode;
}

// Keeps the Location of the response now arriving, so that a redirect that
// is not followed can be reported with it. A status line starts a response.
static void note_location(Request *request, const char *line, size_t len)
{
    static const char name[] = "Location:";
    const size_t nameLen = sizeof(name) - 1;
    if (len >= 5 && memcmp(line, "HTTP/", 5) == 0) {
        request->location[0] = 0;
        return;
    }
    if (len < nameLen || strncasecmp(line, name, nameLen) != 0) {
        return;
    }
    size_t start = nameLen;
    while (start < len && (line[start] == ' ' || line[start] == '\t')) {
        start++;
    }
    size_t end = len;
    while (end > start && (line[end - 1] == '\r' || line[end - 1] == '\n' ||
                           line[end - 1] == ' ' || line[end - 1] == '\t')) {
        end--;
    }
    size_t copy = end - start;
    if (copy > sizeof(request->location) - 1) {
        copy = sizeof(request->location) - 1;
    }
    memcpy(request->location, line + start, copy);
    request->location[copy] = 0;
}

static size_t curl_header_func(void *ptr, size_t size, size_t nmemb, void *data)
{
    Request *request = static_cast<Request *>(data);
    size_t len = size * nmemb;
    note_location(request, static_cast<const char *>(ptr), len);
    response_headers_handler_add(&request->responseHeadersHandler,
                                 static_cast<char *>(ptr), static_cast<int>(len));
    if (request->headerCallback && request->status == S3StatusOK) {
        request->status = (*request->headerCallback)(static_cast<const char *>(ptr),
                                                     static_cast<int>(len),
                                                     request->callbackData);
        if (request->status != S3StatusOK) {
            return 0;
        }
    }
    return len;
}

static size_t curl_read_func(void *ptr, size_t size, size_t nmemb, void *data)
{
    Request *request = static_cast<Request *>(data);

    request_headers_done(request);
    if (request->status != S3StatusOK) {
        return CURL_READFUNC_ABORT;
    }
    if (!request->toS3Callback || !request->toS3CallbackBytesRemaining) {
        return 0;
    }
    // The smaller of libcurl's buffer and what remains, in unsigned terms so
    // that no size can turn negative; the callback takes an int.
    uint64_t offer = static_cast<uint64_t>(size) * nmemb;
    if (offer > request->toS3CallbackBytesRemaining) {
        offer = request->toS3CallbackBytesRemaining;
    }
    if (offer > static_cast<uint64_t>(INT_MAX)) {
        offer = INT_MAX;
    }
    int ret = (*request->toS3Callback)(static_cast<int>(offer), static_cast<char *>(ptr),
                                       request->callbackData);
    if (ret < 0) {
        request->status = S3StatusAbortedByCallback;
        return CURL_READFUNC_ABORT;
    }
    // Never more than was offered (itself at most what remains): libcurl
    // fails the transfer when told its buffer holds more than it does.
    uint64_t given = static_cast<uint64_t>(ret);
    if (given > offer) {
        given = offer;
    }
    request->toS3CallbackBytesRemaining -= given;
    return static_cast<size_t>(given);
}

// A prepared request's answer goes to the caller whatever its status; a
// failure's body is read as an error document too when it is XML. Nothing
// of a body that is not an error document may fail the request.
static void hand_over_body(Request *request, int code, const char *data, int len)
{
    if (code < 200 || code > 299) {
        // Blanks before the document would put its XML declaration out of place.
        int start = 0;
        if (request->errorBodyKind == 0) {
            while (start < len && (data[start] == ' ' || data[start] == '\t' ||
                                   data[start] == '\r' || data[start] == '\n')) {
                start++;
            }
            if (start < len) {
                request->errorBodyKind = data[start] == '<' ? 1 : 2;
            }
        }
        if (request->errorBodyKind == 1) {
            error_parser_add(&request->errorParser, data + start, len - start);
        }
    }
    if (request->fromS3Callback) {
        request->status = (*request->fromS3Callback)(len, data, request->callbackData);
    }
}

static size_t curl_write_func(void *ptr, size_t size, size_t nmemb, void *data)
{
    Request *request = static_cast<Request *>(data);
    int len = static_cast<int>(size * nmemb);

    request_headers_done(request);
    if (request->status != S3StatusOK) {
        return 0;
    }
    int code = current_response_code(request);
    if (request->handsOverEveryAnswer) {
        hand_over_body(request, code, static_cast<const char *>(ptr), len);
    }
    else if (code < 200 || code > 299) {
        request->status = error_parser_add(&request->errorParser,
                                           static_cast<char *>(ptr), len);
    }
    else if (request->fromS3Callback) {
        request->status = (*request->fromS3Callback)(len, static_cast<char *>(ptr),
                                                    request->callbackData);
    }
    else {
        request->status = S3StatusInternalError;
    }
    return (request->status == S3StatusOK) ? static_cast<size_t>(len) : 0;
}

// ---------------------------------------------------------------------------
// Setting up a transfer

static S3Status append_header(Request *request, const char *line)
{
    struct curl_slist *list = curl_slist_append(request->headers, line);
    if (!list) {
        return S3StatusOutOfMemory;
    }
    request->headers = list;
    return S3StatusOK;
}

// Adds one header line as it was signed. libcurl reads "Name:" as "remove
// Name"; "Name;" sends it with an empty value.
static S3Status append_signed_header(Request *request, const char *line)
{
    size_t len = strlen(line);
    char empty[REQUEST_METADATA_NAME_MAX + 2];
    if (len && line[len - 1] == ':' && len < sizeof(empty)) {
        memcpy(empty, line, len - 1);
        empty[len - 1] = ';';
        empty[len] = 0;
        line = empty;
    }
    return append_header(request, line);
}

static S3Status build_header_list(Request *request, const RequestParams *params,
                                  const RequestComputedValues *values)
{
    S3Status status = S3StatusOK;
    // A copy has no body, but the service refuses a PUT without a length.
    const bool sendsBody = params->httpRequestType == HttpRequestTypePUT ||
                           params->httpRequestType == HttpRequestTypeCOPY ||
                           params->httpRequestType == HttpRequestTypePOST;
    if (sendsBody) {
        char line[64];
        snprintf(line, sizeof(line), "Content-Length: %llu",
                 static_cast<unsigned long long>(params->toS3CallbackTotalSize));
        status = append_header(request, line);
    }
    if (status == S3StatusOK && sendsBody) {
        status = append_header(request, "Transfer-Encoding:");
    }
    // A small body goes at once: waiting for 100 Continue would cost a round
    // trip to save little. A large one still waits, so a refusal spares it.
    if (status == S3StatusOK && sendsBody &&
        params->toS3CallbackTotalSize < REQUEST_EXPECT_CONTINUE_MIN) {
        status = append_header(request, "Expect:");
    }
    // Version 4 sends the Host line it signed, in place of libcurl's own.
    const char *const standard[] = {
        values->hostHeader,
        values->cacheControlHeader, values->contentTypeHeader, values->md5Header,
        values->contentDispositionHeader, values->contentEncodingHeader,
        values->contentLanguageHeader, values->expiresHeader, values->ifModifiedSinceHeader,
        values->ifUnmodifiedSinceHeader, values->ifMatchHeader,
        values->ifNoneMatchHeader, values->rangeHeader, values->authorizationHeader,
        values->authorizationHeaderV4,
    };
    for (const char *header : standard) {
        if (status == S3StatusOK && header[0]) {
            status = append_header(request, header);
        }
    }
    for (int i = 0; status == S3StatusOK && i < values->amzHeadersCount; i++) {
        status = append_signed_header(request, values->amzHeaders[i]);
    }
    return status;
}

#define SETOPT(opt, val)                                            \
    do {                                                            \
        if (curl_easy_setopt(curl, opt, val) != CURLE_OK) {         \
            return S3StatusFailedToInitializeRequest;               \
        }                                                           \
    } while (0)

// The options of every transfer, however it was composed.
static S3Status setup_curl_common(Request *request)
{
    CURL *curl = request->curl;
    SETOPT(CURLOPT_VERBOSE, 1L);
    SETOPT(CURLOPT_DEBUGFUNCTION, curl_debug_func);
    SETOPT(CURLOPT_DEBUGDATA, request);
    SETOPT(CURLOPT_PRIVATE, request);
    SETOPT(CURLOPT_HEADERDATA, request);
    SETOPT(CURLOPT_HEADERFUNCTION, curl_header_func);
    SETOPT(CURLOPT_READFUNCTION, curl_read_func);
    SETOPT(CURLOPT_READDATA, request);
    SETOPT(CURLOPT_WRITEFUNCTION, curl_write_func);
    SETOPT(CURLOPT_WRITEDATA, request);
    SETOPT(CURLOPT_FILETIME, 1L);
    SETOPT(CURLOPT_NOSIGNAL, 1L);
    SETOPT(CURLOPT_NOPROGRESS, 1L);
    SETOPT(CURLOPT_TCP_NODELAY, 1L);
    SETOPT(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    SETOPT(CURLOPT_SSL_VERIFYPEER, 1L);
    const char *caBundle = getenv("CURL_CA_BUNDLE");
    struct stat st;
    if (caBundle && *caBundle && stat(caBundle, &st) == 0 && S_ISREG(st.st_mode)) {
        SETOPT(CURLOPT_CAINFO, caBundle);
    }
    SETOPT(CURLOPT_ERRORBUFFER, request->curlErrorBuffer);
    SETOPT(CURLOPT_USERAGENT, userAgentG);
    // An endpoint that takes the connection but never completes TLS would
    // otherwise hold the request for libcurl's default of 300 seconds; the
    // low-speed rule starts only once connected.
    SETOPT(CURLOPT_CONNECTTIMEOUT_MS, request_connect_timeout_ms);
    SETOPT(CURLOPT_LOW_SPEED_LIMIT, 1024L);
    SETOPT(CURLOPT_LOW_SPEED_TIME, request_low_speed_time_seconds);
    // The path goes as it was signed: "." and ".." are parts of a key, and
    // resolving them would send the request to another key or bucket.
    SETOPT(CURLOPT_PATH_AS_IS, 1L);
    return S3StatusOK;
}

static S3Status setup_curl(Request *request, const RequestParams *params,
                           const RequestComputedValues *values)
{
    CURL *curl = request->curl;
    S3Status status = setup_curl_common(request);
    if (status != S3StatusOK) {
        return status;
    }
    if (params->slowAnswer) {
        SETOPT(CURLOPT_LOW_SPEED_TIME, request_slow_answer_seconds);
    }
    // Redirects are followed only by requests that change nothing, and only
    // to https: a body or a signed change never goes to an address other
    // than the one the caller gave, nor in clear text. A redirect that is
    // not followed ends the request as a failure naming its Location.
    if (params->httpRequestType == HttpRequestTypeGET ||
        params->httpRequestType == HttpRequestTypeHEAD) {
        SETOPT(CURLOPT_FOLLOWLOCATION, 1L);
        SETOPT(CURLOPT_MAXREDIRS, 10L);
#if LIBCURL_VERSION_NUM >= 0x075500
        SETOPT(CURLOPT_REDIR_PROTOCOLS_STR, "https");
#else
        SETOPT(CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#endif
    }

    status = build_header_list(request, params, values);
    if (status != S3StatusOK) {
        return status;
    }
    SETOPT(CURLOPT_HTTPHEADER, request->headers);
    SETOPT(CURLOPT_URL, request->uri);

    switch (params->httpRequestType) {
    case HttpRequestTypeHEAD:
        SETOPT(CURLOPT_NOBODY, 1L);
        break;
    case HttpRequestTypePUT:
    case HttpRequestTypeCOPY:
        SETOPT(CURLOPT_UPLOAD, 1L);
        SETOPT(CURLOPT_UPLOAD_BUFFERSIZE, REQUEST_UPLOAD_BUFFER_SIZE);
        break;
    case HttpRequestTypePOST:
        // Sent as an upload renamed: libcurl's own POST would add a form
        // Content-Type that the signature does not cover.
        SETOPT(CURLOPT_UPLOAD, 1L);
        SETOPT(CURLOPT_UPLOAD_BUFFERSIZE, REQUEST_UPLOAD_BUFFER_SIZE);
        SETOPT(CURLOPT_CUSTOMREQUEST, "POST");
        break;
    case HttpRequestTypeDELETE:
        SETOPT(CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    default:
        break;
    }
    return S3StatusOK;
}

// A prepared request's lines as given, then those that keep libcurl from
// adding its own: a body goes with its length, neither chunked nor after a
// 100 Continue unless it is large.
static S3Status setup_curl_prepared(Request *request, const PreparedRequest *prepared)
{
    CURL *curl = request->curl;
    S3Status status = setup_curl_common(request);
    for (int i = 0; status == S3StatusOK && i < prepared->headerCount; i++) {
        status = append_signed_header(request, prepared->headerLines[i]);
    }
    const char *method = prepared->method;
    const bool get = !strcmp(method, "GET");
    const bool head = !strcmp(method, "HEAD");
    const bool withBody = prepared->bodySize > 0 || !strcmp(method, "POST") ||
                          !strcmp(method, "PUT") || !strcmp(method, "PATCH");
    if (status == S3StatusOK && withBody) {
        char line[64];
        snprintf(line, sizeof(line), "Content-Length: %llu",
                 static_cast<unsigned long long>(prepared->bodySize));
        status = append_header(request, line);
        if (status == S3StatusOK) {
            status = append_header(request, "Transfer-Encoding:");
        }
        if (status == S3StatusOK && prepared->bodySize < REQUEST_EXPECT_CONTINUE_MIN) {
            status = append_header(request, "Expect:");
        }
    }
    if (status != S3StatusOK) {
        return status;
    }
    SETOPT(CURLOPT_HTTPHEADER, request->headers);
    SETOPT(CURLOPT_URL, request->uri);
    if (withBody) {
        SETOPT(CURLOPT_UPLOAD, 1L);
        SETOPT(CURLOPT_UPLOAD_BUFFERSIZE, REQUEST_UPLOAD_BUFFER_SIZE);
        if (strcmp(method, "PUT")) {
            SETOPT(CURLOPT_CUSTOMREQUEST, method);
        }
    }
    else if (head) {
        SETOPT(CURLOPT_NOBODY, 1L);
    }
    else if (!get) {
        SETOPT(CURLOPT_CUSTOMREQUEST, method);
    }
    return S3StatusOK;
}
#undef SETOPT

// ---------------------------------------------------------------------------
// The pool

// Clears a record for reuse; the handle keeps its connections and caches.
static void request_deinitialize(Request *request)
{
    if (request->headers) {
        curl_slist_free_all(request->headers);
        request->headers = NULL;
    }
    error_parser_deinitialize(&request->errorParser);
    curl_easy_reset(request->curl);
}

static void request_destroy(Request *request)
{
    request_deinitialize(request);
    curl_easy_cleanup(request->curl);
    free(request);
}

static void request_release(Request *request)
{
    pthread_mutex_lock(&requestStackMutexG);
    if (requestStackCountG == REQUEST_STACK_SIZE) {
        pthread_mutex_unlock(&requestStackMutexG);
        request_destroy(request);
        return;
    }
    requestStackG[requestStackCountG++] = request;
    pthread_mutex_unlock(&requestStackMutexG);
}

// A record from the pool (or a new one), reset for a request.
static S3Status request_take(Request **reqReturn)
{
    Request *request = NULL;

    pthread_mutex_lock(&requestStackMutexG);
    if (requestStackCountG) {
        request = requestStackG[--requestStackCountG];
    }
    pthread_mutex_unlock(&requestStackMutexG);

    if (request) {
        request_deinitialize(request);
    }
    else {
        request = static_cast<Request *>(calloc(1, sizeof(Request)));
        if (!request) {
            return S3StatusOutOfMemory;
        }
        request->curl = curl_easy_init();
        if (!request->curl) {
            free(request);
            return S3StatusFailedToInitializeRequest;
        }
        // A fresh error parser so that deinitialising an unused record is safe.
        error_parser_initialize(&request->errorParser);
    }

    request->prev = NULL;
    request->next = NULL;
    request->status = S3StatusOK;
    request->headers = NULL;
    request->transferResult = CURLE_OK;
    request->transferFailed = 0;
    request->curlErrorBuffer[0] = 0;
    request->location[0] = 0;
    request->errorMessage[0] = 0;
    request->traceStream = traceStreamG;
    request->handsOverEveryAnswer = 0;
    request->errorBodyKind = 0;
    request->headerCallback = NULL;
    request->errorCodeReturn = NULL;
    request->errorCodeReturnSize = 0;
    *reqReturn = request;
    return S3StatusOK;
}

static S3Status request_get(const RequestParams *params,
                            const RequestComputedValues *values, Request **reqReturn)
{
    Request *request = NULL;
    S3Status status = request_take(&request);
    if (status != S3StatusOK) {
        return status;
    }
    status = compose_uri(request->uri, sizeof(request->uri), &params->bucketContext,
                         values->urlEncodedKey, params->subResource, params->queryParams);
    if (status == S3StatusOK) {
        status = setup_curl(request, params, values);
    }
    if (status != S3StatusOK) {
        request_destroy(request);
        return status;
    }

    request->propertiesCallback = params->propertiesCallback;
    request->toS3Callback = params->toS3Callback;
    request->toS3CallbackBytesRemaining =
        static_cast<uint64_t>(params->toS3CallbackTotalSize);
    request->fromS3Callback = params->fromS3Callback;
    request->completeCallback = params->completeCallback;
    request->callbackData = params->callbackData;
    request->headerCallback = params->headerCallback;

    response_headers_handler_initialize(&request->responseHeadersHandler);
    request->propertiesCallbackMade = 0;
    error_parser_initialize(&request->errorParser);

    *reqReturn = request;
    return S3StatusOK;
}

// ---------------------------------------------------------------------------
// Performing and finishing

static S3Status http_code_to_status(int code)
{
    switch (code) {
    case 0:   return S3StatusConnectionFailed;
    case 100: return S3StatusOK;
    case 301: return S3StatusErrorPermanentRedirect;
    case 307: return S3StatusHttpErrorMovedTemporarily;
    case 400: return S3StatusHttpErrorBadRequest;
    case 403: return S3StatusHttpErrorForbidden;
    case 404: return S3StatusHttpErrorNotFound;
    case 405: return S3StatusErrorMethodNotAllowed;
    case 409: return S3StatusHttpErrorConflict;
    case 411: return S3StatusErrorMissingContentLength;
    case 412: return S3StatusErrorPreconditionFailed;
    case 416: return S3StatusErrorInvalidRange;
    case 500: return S3StatusErrorInternalError;
    case 501: return S3StatusErrorNotImplemented;
    case 503: return S3StatusErrorSlowDown;
    default:  return S3StatusHttpErrorUnknown;
    }
}

// A failure the service did not describe gets the library's own words: the
// status name, libcurl's text when the transfer failed, and the Location of a
// redirect that was not followed, so that the caller can set the endpoint.
static void describe_failure(Request *request, int code)
{
    S3ErrorDetails *details = &request->errorParser.s3ErrorDetails;
    if (request->status == S3StatusOK || details->message) {
        return;
    }
    const char *curlText = request->transferFailed ? request->curlErrorBuffer : "";
    // The last response was a redirect that the transfer did not take (one
    // it took and that failed later ends with another failure).
    const CURLcode result = request->transferResult;
    const bool redirect = code >= 300 && code <= 399 && request->location[0] &&
        (result == CURLE_OK || result == CURLE_UNSUPPORTED_PROTOCOL ||
         result == CURLE_TOO_MANY_REDIRECTS);
    snprintf(request->errorMessage, sizeof(request->errorMessage), "%s%s%s%s%s%s",
             S3_get_status_name(request->status), (curlText[0] || redirect) ? ": " : "",
             curlText, (curlText[0] && redirect) ? "; " : "",
             redirect ? "redirect to " : "", redirect ? request->location : "");
    if (redirect) {
        size_t used = strlen(request->errorMessage);
        snprintf(request->errorMessage + used, sizeof(request->errorMessage) - used,
                 " not followed");
    }
    details->message = request->errorMessage;
}

// A prepared request's error document counts only when it came whole: a
// cut one could name a cut code. Its code is handed to the caller.
static void prepared_error_document(Request *request)
{
    ErrorParser *parser = &request->errorParser;
    if (request->errorBodyKind == 1 && !error_parser_whole(parser)) {
        error_parser_deinitialize(parser);
        error_parser_initialize(parser);
    }
    if (request->errorCodeReturn && request->errorCodeReturnSize > 0) {
        const bool fits = parser->codeLen < request->errorCodeReturnSize &&
                          parser->codeLen <= ERROR_TEXT_MAX;
        snprintf(request->errorCodeReturn, static_cast<size_t>(request->errorCodeReturnSize),
                 "%s", fits ? parser->code : "");
    }
}

void request_finish(Request *request)
{
    request_headers_done(request, true);

    if (request->handsOverEveryAnswer) {
        prepared_error_document(request);
    }
    if (request->status == S3StatusOK) {
        error_parser_convert_status(&request->errorParser, &request->status);
    }
    if (request->status == S3StatusOK) {
        // Decide by the final response: an upload's header phase closed
        // before it arrived.
        int code = current_response_code(request);
        if (code < 200 || code > 299) {
            request->status = http_code_to_status(code);
        }
    }
    describe_failure(request, current_response_code(request));
    request->errorParser.s3ErrorDetails.httpStatus = current_response_code(request);
    request->errorParser.s3ErrorDetails.retryAfterSeconds =
        request->responseHeadersHandler.retryAfterSeconds;
    (*request->completeCallback)(request->status,
                                 &request->errorParser.s3ErrorDetails,
                                 request->callbackData);
    request_release(request);
}

void request_transfer_done(Request *request, CURLcode code)
{
    request->transferResult = code;
    if (code != CURLE_OK && request->status == S3StatusOK) {
        long httpCode = 0;
        curl_easy_getinfo(request->curl, CURLINFO_RESPONSE_CODE, &httpCode);
        // A redirect to a scheme other than https was refused: the request
        // ends with the redirect's own HTTP status, as one not followed.
        if (!(code == CURLE_UNSUPPORTED_PROTOCOL && httpCode >= 300 && httpCode <= 399)) {
            request->transferFailed = 1;
            request->status = request_curl_code_to_status(code);
        }
    }
    request_finish(request);
}

S3Status request_curl_code_to_status(CURLcode code)
{
    switch (code) {
    case CURLE_OUT_OF_MEMORY:
        return S3StatusOutOfMemory;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
        return S3StatusNameLookupError;
    case CURLE_COULDNT_CONNECT:
        return S3StatusFailedToConnect;
    case CURLE_WRITE_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:  // a truncated body is a failed transfer, not success
    // Dropped or broken connections: worth trying again.
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
    // A kept-alive connection that the server closed instead of answering:
    // libcurl would send again on a new one but cannot rewind a streamed body.
    case CURLE_SEND_FAIL_REWIND:
        return S3StatusConnectionFailed;
    case CURLE_PEER_FAILED_VERIFICATION:
        return S3StatusServerFailedVerification;
    default:
        return S3StatusInternalError;
    }
}

// A request made and ready: added to the context, where it runs when the
// caller runs the context, or performed now.
static void request_run(Request *request, S3RequestContext *context)
{
    if (context) {
        S3Status added = request_context_add(context, request);
        if (added != S3StatusOK) {
            request->status = added;
            request_finish(request);
        }
        return;
    }
    request_transfer_done(request, curl_easy_perform(request->curl));
}

void request_perform(const RequestParams *params, S3RequestContext *context)
{
    Request *request = NULL;
    S3Status status = S3StatusOK;
    RequestComputedValues computed;

#define RETURN_ON_FAILURE(expr)                                          \
    do {                                                                 \
        if ((status = (expr)) != S3StatusOK) {                           \
            (*params->completeCallback)(status, NULL, params->callbackData); \
            return;                                                      \
        }                                                                \
    } while (0)

    if (params->bucketContext.bucketName) {
        RETURN_ON_FAILURE(S3_validate_bucket_name(params->bucketContext.bucketName,
                                                  params->bucketContext.uriStyle));
    }
    // A length of 2^63 bytes or more arrives here negative; no service
    // stores such an object.
    RETURN_ON_FAILURE(params->toS3CallbackTotalSize < 0 ? S3StatusErrorEntityTooLarge
                                                        : S3StatusOK);
    RETURN_ON_FAILURE(compose_amz_headers(params, &computed));
    RETURN_ON_FAILURE(compose_standard_headers(params, &computed));
    RETURN_ON_FAILURE(encode_key(params, &computed));
    canonicalize_amz_headers(&computed);
    RETURN_ON_FAILURE(canonicalize_resource(params->bucketContext.bucketName,
                                            params->subResourceToSign ? params->subResourceToSign
                                                                      : params->subResource,
                                            computed.urlEncodedKey,
                                            computed.canonicalizedResource));
    RETURN_ON_FAILURE(compose_auth_header(params, &computed));
    RETURN_ON_FAILURE(request_get(params, &computed, &request));
#undef RETURN_ON_FAILURE

    request_run(request, context);
}

void request_perform_prepared(const PreparedRequest *prepared, S3RequestContext *context)
{
    Request *request = NULL;
    S3Status status = S3StatusOK;
    if (prepared->bodySize < 0) {
        status = S3StatusErrorEntityTooLarge;
    }
    else if (strlen(prepared->uri) >= sizeof(request->uri)) {
        status = S3StatusUriTooLong;
    }
    if (status == S3StatusOK) {
        status = request_take(&request);
    }
    if (status != S3StatusOK) {
        (*prepared->completeCallback)(status, NULL, prepared->callbackData);
        return;
    }
    snprintf(request->uri, sizeof(request->uri), "%s", prepared->uri);
    status = setup_curl_prepared(request, prepared);
    if (status != S3StatusOK) {
        request_destroy(request);
        (*prepared->completeCallback)(status, NULL, prepared->callbackData);
        return;
    }
    request->handsOverEveryAnswer = 1;
    request->headerCallback = prepared->headerCallback;
    request->errorCodeReturn = prepared->errorCodeReturn;
    request->errorCodeReturnSize = prepared->errorCodeReturnSize;
    request->propertiesCallback = prepared->propertiesCallback;
    request->toS3Callback = prepared->toS3Callback;
    request->toS3CallbackBytesRemaining = static_cast<uint64_t>(prepared->bodySize);
    request->fromS3Callback = prepared->fromS3Callback;
    request->completeCallback = prepared->completeCallback;
    request->callbackData = prepared->callbackData;
    response_headers_handler_initialize(&request->responseHeadersHandler);
    request->propertiesCallbackMade = 0;
    error_parser_initialize(&request->errorParser);

    request_run(request, context);
}

}  // namespace tolvane_internal
