// Requests to other services' REST endpoints (CloudFront, for one), signed
// with signature version 4 for the service named. Unlike S3, those services
// sign the body's SHA-256 and encode the path a second time in the
// canonical request; nothing that only S3 needs is sent. Every answer is handed to
// the caller, as its status, the headers it asked for and its body.
#include <openssl/crypto.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "service.h"
#include "util.h"

namespace tolvane_internal {

namespace {

// Null and empty both count as not given, so optional texts such as the query, the region or the
// security token may be either.
bool present(const char *text)
{
    return text && *text;
}

// Folds ASCII letters by hand, so the result does not depend on the locale as tolower's would.
char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_hex(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True for 1 to maxLen characters that HTTP allows in a header name. With n at maxLen and a
// character still to come the text is too long, so an overlong name is refused without being read
// to its end.
bool is_token(const char *text, size_t maxLen)
{
    size_t n = 0;
    for (; text[n]; n++) {
        char c = text[n];
        if (n == maxLen || !(is_alpha(c) || is_digit(c) || strchr("!#$%&'*+-.^_`|~", c))) {
            return false;
        }
    }
    return n > 0;
}

// Compares without regard to case. a is a slice of aLen bytes with no terminator, b is terminated;
// they match when both end together. "ETag" against "ETags" gets through the loop and fails at the
// last test, because b has a character left.
bool same_name(const char *a, int aLen, const char *b)
{
    for (int i = 0; i < aLen; i++, b++) {
        if (!*b || lower(a[i]) != lower(*b)) {
            return false;
        }
    }
    return !*b;
}

// Characters a path or query may carry as sent: unreserved, sub-delims,
// ":" and "@", "/" (and "?" in a query), and "%" before two hex digits.
bool uri_part_ok(const char *text, bool query)
{
    for (const char *c = text; *c; c++) {
        if (*c == '%') {
            // A "%" near the end of the text stops here: the terminator is no hex digit, and ||
            // then keeps c[2] from being read.
            if (!is_hex(c[1]) || !is_hex(c[2])) {
                return false;
            }
            // Skips the two digits; the loop's own step moves past the last of them.
            c += 2;
            continue;
        }
        if (!(is_alpha(*c) || is_digit(*c) || strchr("-._~!$&'()*+,;=:@/", *c) ||
              (query && *c == '?'))) {
            return false;
        }
    }
    return true;
}

// The path's segments must stay as signed: no empty, "." or ".." segment,
// which the service would fold before it checks the signature.
bool path_ok(const char *path)
{
    if (path[0] != '/' || !uri_part_ok(path, false)) {
        return false;
    }
    // Walks the segments after the leading slash. "/" has none and passes; "/a/" passes too, since
    // the walk stops at the terminator after the last slash. "/a//b" fails on its empty segment,
    // and "/a/.." on its last one.
    const char *segment = path + 1;
    while (*segment) {
        const char *end = strchr(segment, '/');
        size_t len = end ? static_cast<size_t>(end - segment) : strlen(segment);
        if ((len == 0 && end) || (len == 1 && segment[0] == '.') ||
            (len == 2 && segment[0] == '.' && segment[1] == '.')) {
            return false;
        }
        if (!end) {
            break;
        }
        segment = end + 1;
    }
    return true;
}

bool host_ok(const char *host)
{
    // strnlen stops at the limit, so an overlong or unterminated text is not read further. The
    // longest name accepted is S3_MAX_HOSTNAME_SIZE - 1 characters, which leaves room for a
    // terminator in a buffer of that size.
    size_t len = strnlen(host, S3_MAX_HOSTNAME_SIZE);
    if (len == 0 || len >= S3_MAX_HOSTNAME_SIZE) {
        return false;
    }
    for (const char *c = host; *c; c++) {
        // The colon admits a port, and with the brackets an IPv6 address. A slash, "?" or "@" is
        // refused, as it would shift where the host ends in the composed URI.
        if (!(is_alpha(*c) || is_digit(*c) || strchr("-._:[]", *c))) {
            return false;
        }
    }
    return true;
}

bool service_name_ok(const char *service)
{
    // Looks one character past the maximum, so that a name of exactly SIGV4_SERVICE_MAX can be
    // told from a longer one.
    size_t len = strnlen(service, SIGV4_SERVICE_MAX + 1);
    if (len == 0 || len > SIGV4_SERVICE_MAX) {
        return false;
    }
    for (const char *c = service; *c; c++) {
        if (!((*c >= 'a' && *c <= 'z') || is_digit(*c) || *c == '-')) {
            return false;
        }
    }
    return true;
}

bool method_ok(const char *method)
{
    // One to sixteen capital letters; the bound of 17 tells sixteen from more.
    size_t len = strnlen(method, 17);
    if (len == 0 || len > 16) {
        return false;
    }
    for (const char *c = method; *c; c++) {
        if (*c < 'A' || *c > 'Z') {
            return false;
        }
    }
    return true;
}

// Header names the library writes itself, or that would change how the
// body goes.
bool reserved_header(const char *name)
{
    static const char *const reserved[] = {
        "host", "authorization", "content-length", "transfer-encoding", "expect", "connection",
        "x-amz-date", "x-amz-security-token", "x-amz-content-sha256",
    };
    for (const char *r : reserved) {
        if (same_name(name, static_cast<int>(strlen(name)), r)) {
            return true;
        }
    }
    return false;
}

bool header_value_ok(const char *value)
{
    // Read as unsigned, so bytes from 0x80 up, as in UTF-8 text, are not taken for negative values
    // below 0x20. CR and LF are refused because either would end the header line early; a tab may
    // stay.
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(value); *c; c++) {
        if ((*c < 0x20 && *c != '\t') || *c == 0x7f) {
            return false;
        }
    }
    return true;
}

// Appends one formatted line to the composed lines; false when it is longer
// than a line may be or does not fit.
__attribute__((format(printf, 2, 3)))
bool add_line(ServiceComposed *out, const char *format, ...)
{
    // The count is tested first because lines has no slot left at SERVICE_LINES_MAX. The
    // Authorization line needs a slot as well, after the others have taken theirs.
    if (out->lineCount == SERVICE_LINES_MAX) {
        return false;
    }
    char *at = out->lineStore + out->lineStoreUsed;
    size_t room = sizeof(out->lineStore) - static_cast<size_t>(out->lineStoreUsed);
    va_list args;
    va_start(args, format);
    int n = vsnprintf(at, room, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text needs without its terminator, so n equal to room
    // already means a cut line. lineStoreUsed has not moved, so a refused line takes up no space.
    if (n < 0 || static_cast<size_t>(n) >= room || n > SERVICE_LINE_MAX) {
        at[0] = 0;
        return false;
    }
    // lines points into the store of the same object, each text with its own terminator. A
    // ServiceComposed copied by value would still point into the old one, so it has to be filled
    // where it will stay.
    out->lines[out->lineCount++] = at;
    out->lineStoreUsed += n + 1;
    return true;
}

// The caller's header value without its surrounding blanks, as it is sent
// and signed.
void trimmed(const char *value, const char **start, int *len)
{
    // A value of blanks alone ends with start at its terminator and len 0. The text itself is not
    // changed, so trailing blanks still follow the slice and callers must honour len.
    while (*value == ' ' || *value == '\t') {
        value++;
    }
    int n = static_cast<int>(strlen(value));
    while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\t')) {
        n--;
    }
    *start = value;
    *len = n;
}

// Refuses whatever could make the sent request differ from the signed one or break its lines,
// before anything is composed. Query, region, token and headers may be missing; a body pointer is
// required once bodyLength is above zero.
S3Status check_request(const S3ServiceRequest *r)
{
    if (!present(r->method) || !method_ok(r->method) || !present(r->hostName) ||
        !host_ok(r->hostName) || !present(r->path) || !path_ok(r->path) ||
        (r->query && !uri_part_ok(r->query, true)) || !present(r->service) ||
        !service_name_ok(r->service) || (r->bodyLength > 0 && !r->body)) {
        return S3StatusErrorInvalidArgument;
    }
    // Compared as an int, since a caller may have stored a number that is no member of the enum.
    const int protocol = static_cast<int>(r->protocol);
    if (protocol != S3ProtocolHTTPS && protocol != S3ProtocolHTTP) {
        return S3StatusErrorInvalidArgument;
    }
    // The region is judged by the check that bucket requests use. It takes a bucket context, so
    // one is made with just the signature version and the region set, and the rest zero.
    S3BucketContext scope;
    memset(&scope, 0, sizeof(scope));
    scope.signatureVersion = S3SignatureV4;
    scope.region = r->region;
    if (sigv4_check_context(&scope) != S3StatusOK || !sigv4_access_key_usable(r->accessKeyId) ||
        (present(r->securityToken) && sigv4_check_token(r->securityToken) != S3StatusOK)) {
        return S3StatusErrorInvalidArgument;
    }
    if (r->headerCount < 0 || r->headerCount > S3_MAX_SERVICE_HEADER_COUNT ||
        (r->headerCount > 0 && !r->headers)) {
        return S3StatusErrorInvalidArgument;
    }
    for (int i = 0; i < r->headerCount; i++) {
        const S3NameValue &h = r->headers[i];
        // The name is checked for form before reserved_header measures it. An empty value is
        // accepted, a null one is not.
        if (!h.name || !is_token(h.name, SERVICE_NAME_MAX) || reserved_header(h.name) ||
            !h.value || !header_value_ok(h.value)) {
            return S3StatusErrorInvalidArgument;
        }
    }
    return S3StatusOK;
}

}  // namespace

// Builds the URI, the header lines and the signature in out. The order matters: the lines to be
// signed are written first, the signature is computed over them, and the Authorization line that
// carries it comes last and is then moved into place.
S3Status service_compose(const S3ServiceRequest *r, ServiceComposed *out)
{
    // Cleared before the checks, because the caller's memory comes from malloc and an early return
    // must leave empty texts behind.
    out->uri[0] = 0;
    out->lineCount = 0;
    out->lineStoreUsed = 0;
    out->canonicalRequest[0] = 0;
    out->signedHeaders[0] = 0;
    out->stringToSign[0] = 0;
    S3Status status = check_request(r);
    if (status != S3StatusOK) {
        return status;
    }
    const bool hasQuery = present(r->query);
    int n = snprintf(out->uri, sizeof(out->uri), "%s://%s%s%s%s",
                     static_cast<int>(r->protocol) == S3ProtocolHTTP ? "http" : "https",
                     r->hostName, r->path, hasQuery ? "?" : "", hasQuery ? r->query : "");
    // snprintf returns the full length needed, so a result as large as the buffer means the URI
    // was cut. A cut URI would name another resource, so it is emptied and refused.
    if (n < 0 || n >= static_cast<int>(sizeof(out->uri))) {
        out->uri[0] = 0;
        return S3StatusUriTooLong;
    }

    // The clock is read once. The x-amz-date line, the string to sign, the signing key and the
    // credential all use this text, so they agree even when midnight passes during the call.
    char amzTime[SIGV4_TIME_SIZE];
    if (!sigv4_format_time(amzTime, sizeof(amzTime),
                           static_cast<int64_t>(request_clock_seconds()))) {
        return S3StatusInternalError;
    }
    char payload[SIGV4_HASH_SIZE];
    sigv4_sha256_hex(r->body, static_cast<size_t>(r->bodyLength), payload);
    // S3 alone signs the path as sent and wants the body's hash as a header.
    const bool s3 = !strcmp(r->service, SIGV4_S3_SERVICE);

    bool fits = add_line(out, "Host: %s", r->hostName);
    for (int i = 0; fits && i < r->headerCount; i++) {
        const char *value;
        int len;
        trimmed(r->headers[i].value, &value, &len);
        // The precision stops the text at the trimmed length. An empty value gives "name:" with no
        // blank after the colon.
        fits = add_line(out, len ? "%s: %.*s" : "%s:%.*s", r->headers[i].name, len, value);
    }
    const int signedFrom = out->lineCount;  // Authorization goes here, once signed
    fits = fits && add_line(out, "x-amz-date: %s", amzTime);
    // Added before signing, so the token is among the lines handed to the canonical request.
    if (fits && present(r->securityToken)) {
        fits = add_line(out, "x-amz-security-token: %s", r->securityToken);
    }
    if (fits && s3) {
        fits = add_line(out, "x-amz-content-sha256: %s", payload);
    }
    if (!fits) {
        return S3StatusHeadersTooLong;
    }

    // Encoding can turn one byte into three, hence the size. A path sent as "/a%20b" is signed as
    // "/a%2520b" for services other than S3, while S3 signs it unchanged.
    char canonicalUri[3 * REQUEST_URI_SIZE];
    if (s3) {
        snprintf(canonicalUri, sizeof(canonicalUri), "%s", r->path);
    }
    else if (sigv4_uri_encode(canonicalUri, sizeof(canonicalUri), r->path,
                              static_cast<int>(strlen(r->path)), 1) < 0) {
        return S3StatusUriTooLong;
    }
    char canonicalQuery[3 * REQUEST_URI_SIZE];
    status = sigv4_canonical_query(hasQuery ? r->query : "", canonicalQuery,
                                   sizeof(canonicalQuery));
    if (status != S3StatusOK) {
        return status;
    }
    // Takes every line written so far, which is why Authorization must not be there yet: it cannot
    // cover its own signature. The list of signed names comes back in signedHeaders for that line.
    status = sigv4_canonical_request(r->method, canonicalUri, canonicalQuery, out->lines,
                                     out->lineCount, payload, out->canonicalRequest,
                                     sizeof(out->canonicalRequest), out->signedHeaders,
                                     sizeof(out->signedHeaders));
    if (status != S3StatusOK) {
        return status;
    }
    // The same region must go into the string to sign, the key and the credential, so the default
    // is chosen once here.
    const char *region = present(r->region) ? r->region : SIGV4_DEFAULT_REGION;
    status = sigv4_string_to_sign(amzTime, region, out->canonicalRequest, out->stringToSign,
                                  sizeof(out->stringToSign), r->service);
    if (status != S3StatusOK) {
        return status;
    }
    unsigned char key[32];
    sigv4_signing_key(key, r->secretAccessKey, amzTime, region, r->service);
    char signature[SIGV4_HASH_SIZE];
    sigv4_signature(signature, key, out->stringToSign);
    // Wiped as soon as the signature exists. A plain memset on a buffer that is not read again
    // could be optimised away.
    OPENSSL_cleanse(key, sizeof(key));
    // %.8s takes the day from the front of the time text, as the credential scope holds the date
    // without the time.
    if (!add_line(out, "Authorization: " SIGV4_ALGORITHM
                       " Credential=%s/%.8s/%s/%s/aws4_request, SignedHeaders=%s, Signature=%s",
                  r->accessKeyId, amzTime, region, r->service, out->signedHeaders, signature)) {
        return S3StatusHeadersTooLong;
    }
    // Sent before the x-amz lines, where S3 requests send it.
    const char *authorization = out->lines[out->lineCount - 1];
    // Shifts pointers, not text. With Host, one caller header and the date, signedFrom is 2 and
    // Authorization was added at 3; the date moves to 3 and Authorization goes to 2.
    for (int i = out->lineCount - 1; i > signedFrom; i--) {
        out->lines[i] = out->lines[i - 1];
    }
    out->lines[signedFrom] = authorization;
    return S3StatusOK;
}

// ---- the answer's headers ---------------------------------------------------

S3Status service_answer_initialize(ServiceAnswer *answer, int count, const char *const *names)
{
    answer->httpStatus = 0;
    // Stays 0 until every name has passed, so an answer that failed here holds no wanted headers.
    answer->wantedCount = 0;
    answer->last = -1;
    if (count < 0 || count > S3_MAX_SERVICE_RESPONSE_HEADERS || (count > 0 && !names)) {
        return S3StatusErrorInvalidArgument;
    }
    for (int i = 0; i < count; i++) {
        if (!names[i] || !is_token(names[i], SERVICE_NAME_MAX)) {
            return S3StatusErrorInvalidArgument;
        }
        // Copied, because answers can arrive after the caller's call has returned and its array of
        // names has gone.
        snprintf(answer->names[i], sizeof(answer->names[i]), "%s", names[i]);
        answer->values[i][0] = 0;
        answer->lens[i] = 0;
        answer->present[i] = 0;
    }
    answer->wantedCount = count;
    return S3StatusOK;
}

namespace {

// lens[i] is both where the text goes and what grows, so repeated calls build one value. Text that
// does not fit is reported as an error instead of passing as a shorter value.
S3Status answer_append(ServiceAnswer *answer, int i, const char *text, int len)
{
    if (!appendText(answer->values[i], &answer->lens[i], S3_MAX_SERVICE_HEADER_VALUE_SIZE, text,
                    len)) {
        return S3StatusHeadersTooLong;
    }
    return S3StatusOK;
}

}  // namespace

// Takes one header line, with or without its line end, and keeps it if it was asked for. State
// carries over between calls: last remembers which slot a folded line would continue, so lines
// must come in the order received.
S3Status service_answer_add(ServiceAnswer *answer, const char *line, int len)
{
    while (len > 0 && (line[len - 1] == '\r' || line[len - 1] == '\n')) {
        len--;
    }
    if (len >= 5 && !memcmp(line, "HTTP/", 5)) {
        // A new answer (after 100 Continue or a redirect): only the last counts.
        const char *space = static_cast<const char *>(memchr(line, ' ', static_cast<size_t>(len)));
        int code = 0;
        // The blank and three digits need four bytes: in "HTTP/1.1 200" the blank is at 8 of 12,
        // which just suffices. A status line without them gives 0.
        if (space && line + len - space >= 4 && is_digit(space[1]) && is_digit(space[2]) &&
            is_digit(space[3])) {
            code = (space[1] - '0') * 100 + (space[2] - '0') * 10 + (space[3] - '0');
        }
        answer->httpStatus = code;
        for (int i = 0; i < answer->wantedCount; i++) {
            answer->values[i][0] = 0;
            answer->lens[i] = 0;
            answer->present[i] = 0;
        }
        answer->last = -1;
        return S3StatusOK;
    }
    if (len == 0) {
        return S3StatusOK;
    }
    int start;
    int wanted = -1;
    if (line[0] == ' ' || line[0] == '\t') {
        // A folded line continues the header before it.
        wanted = answer->last;
        start = 0;
    }
    else {
        const char *colon = static_cast<const char *>(memchr(line, ':', static_cast<size_t>(len)));
        if (!colon) {
            // Forgets the header before, so that a folded line after this one is not joined to it.
            answer->last = -1;
            return S3StatusOK;
        }
        int nameLen = static_cast<int>(colon - line);
        // The search stops at the first match, so of two equal names asked for, the earlier slot
        // takes the value and the later one stays absent.
        for (int i = 0; i < answer->wantedCount && wanted < 0; i++) {
            if (same_name(line, nameLen, answer->names[i])) {
                wanted = i;
            }
        }
        // Also set to -1 for a header nobody asked for, which makes its folded lines be skipped
        // with it.
        answer->last = wanted;
        start = nameLen + 1;
    }
    if (wanted < 0) {
        return S3StatusOK;
    }
    while (start < len && (line[start] == ' ' || line[start] == '\t')) {
        start++;
    }
    int end = len;
    while (end > start && (line[end - 1] == ' ' || line[end - 1] == '\t')) {
        end--;
    }
    S3Status status = S3StatusOK;
    // A repeated header is joined with a comma, a folded line with a blank: "X: a", "X: b" and
    // then " c" give "a, b c". A folded line of blanks alone adds nothing.
    if (answer->present[wanted] && (line[0] == ' ' || line[0] == '\t')) {
        status = end > start ? answer_append(answer, wanted, " ", 1) : S3StatusOK;
    }
    else if (answer->present[wanted]) {
        status = answer_append(answer, wanted, ", ", 2);
    }
    // Marked even when the value is empty, which keeps a header sent empty apart from one not
    // sent.
    answer->present[wanted] = 1;
    if (status == S3StatusOK) {
        status = answer_append(answer, wanted, line + start, end - start);
    }
    return status;
}

// Fills wantedCount pairs, in the order the names were asked for. They point into the answer and
// hold as long as it does; an absent header has a null value, an empty one an empty text.
void service_answer_pairs(const ServiceAnswer *answer, S3NameValue *pairs)
{
    for (int i = 0; i < answer->wantedCount; i++) {
        pairs[i].name = answer->names[i];
        pairs[i].value = answer->present[i] ? answer->values[i] : nullptr;
    }
}

}  // namespace tolvane_internal

// ---------------------------------------------------------------------------
// The call

namespace {

// Everything one request needs until it completes; freed there.
struct ServiceCall
{
    ServiceComposed composed;
    ServiceAnswer answer;
    // Owned copy of the caller's body, null when there is none.
    char *body;
    uint64_t bodyLength;
    // Offset in body of the next byte to send; it does not pass bodyLength.
    uint64_t bodySent;
    S3ServiceResponseCallback *responseCallback;
    S3GetObjectDataCallback *dataCallback;
    S3ResponseCompleteCallback *completeCallback;
    void *callbackData;
};

S3Status call_header(const char *line, int len, void *data)
{
    return service_answer_add(&static_cast<ServiceCall *>(data)->answer, line, len);
}

// The engine makes this once, for the final answer, before its body.
S3Status call_properties(const S3ResponseProperties *, void *data)
{
    ServiceCall *call = static_cast<ServiceCall *>(data);
    if (!call->responseCallback) {
        return S3StatusOK;
    }
    // The array lasts for the callback alone, so a receiver that keeps any of it has to copy.
    S3NameValue pairs[S3_MAX_SERVICE_RESPONSE_HEADERS];
    service_answer_pairs(&call->answer, pairs);
    return call->responseCallback(call->answer.httpStatus, call->answer.wantedCount, pairs,
                                  call->callbackData);
}

S3Status call_data(int bufferSize, const char *buffer, void *data)
{
    ServiceCall *call = static_cast<ServiceCall *>(data);
    // Without a data callback the body is dropped and the transfer goes on.
    return call->dataCallback ? call->dataCallback(bufferSize, buffer, call->callbackData)
                              : S3StatusOK;
}

int call_body(int bufferSize, char *buffer, void *data)
{
    ServiceCall *call = static_cast<ServiceCall *>(data);
    uint64_t left = call->bodyLength - call->bodySent;
    // Compared in 64 bits, and left is narrowed only when it is no larger than bufferSize. A body
    // of 10 bytes read through a buffer of 4 goes out as 4, 4 and 2, then 0 for the end.
    int n = static_cast<uint64_t>(bufferSize) < left ? bufferSize : static_cast<int>(left);
    memcpy(buffer, call->body + call->bodySent, static_cast<size_t>(n));
    call->bodySent += static_cast<uint64_t>(n);
    return n;
}

void call_complete(S3Status status, const S3ErrorDetails *details, void *data)
{
    ServiceCall *call = static_cast<ServiceCall *>(data);
    // The callback and its data are taken out before the call is freed. The caller is told last,
    // when nothing here needs the call any more, so it may start another request from the
    // callback.
    S3ResponseCompleteCallback *complete = call->completeCallback;
    void *callbackData = call->callbackData;
    free(call->body);
    free(call);
    complete(status, details, callbackData);
}

}  // namespace

// Composes and signs the request, copies what must outlast this call, then hands over to the
// engine. A failure before the handover is reported from inside this function, through the
// complete callback with null details. That callback is called without a test, so handler must
// supply it; the other two may be null.
void S3_service_request(const S3ServiceRequest *request, int errorCodeReturnSize,
                        char *errorCodeReturn, S3RequestContext *requestContext,
                        const S3ServiceHandler *handler, void *callbackData)
{
    if (errorCodeReturn && errorCodeReturnSize > 0) {
        errorCodeReturn[0] = 0;
    }
    // On the heap, since a request in a context is still running when this function returns. From
    // the handover on, call_complete is what frees it.
    ServiceCall *call = static_cast<ServiceCall *>(malloc(sizeof(ServiceCall)));
    if (!call) {
        handler->completeCallback(S3StatusOutOfMemory, nullptr, callbackData);
        return;
    }
    // malloc leaves it undefined, and the failure path below frees it even when no body was
    // copied.
    call->body = nullptr;
    S3Status status = service_answer_initialize(&call->answer, request->responseHeaderCount,
                                                request->responseHeaders);
    if (status == S3StatusOK) {
        status = service_compose(request, &call->composed);
    }
    if (status == S3StatusOK && request->bodyLength > 0) {
        // The caller's body may go once the call returns; a context sends it later.
        if (request->bodyLength > static_cast<uint64_t>(INT64_MAX)) {
            status = S3StatusErrorEntityTooLarge;
        }
        else if (!(call->body = static_cast<char *>(malloc(static_cast<size_t>(request->bodyLength))))) {
            status = S3StatusOutOfMemory;
        }
        else {
            memcpy(call->body, request->body, static_cast<size_t>(request->bodyLength));
        }
    }
    if (status != S3StatusOK) {
        free(call->body);
        free(call);
        handler->completeCallback(status, nullptr, callbackData);
        return;
    }
    call->bodyLength = request->bodyLength;
    call->bodySent = 0;
    call->responseCallback = handler->responseCallback;
    call->dataCallback = handler->dataCallback;
    call->completeCallback = handler->completeCallback;
    call->callbackData = callbackData;

    PreparedRequest prepared;
    memset(&prepared, 0, sizeof(prepared));
    prepared.method = request->method;
    // The URI and the header lines stay inside the call, which lives until call_complete.
    prepared.uri = call->composed.uri;
    prepared.headerLines = call->composed.lines;
    prepared.headerCount = call->composed.lineCount;
    prepared.bodySize = static_cast<int64_t>(call->bodyLength);
    prepared.toS3Callback = call_body;
    prepared.headerCallback = call_header;
    prepared.propertiesCallback = call_properties;
    prepared.fromS3Callback = call_data;
    prepared.completeCallback = call_complete;
    prepared.errorCodeReturn = errorCodeReturn;
    prepared.errorCodeReturnSize = errorCodeReturn ? errorCodeReturnSize : 0;
    // The engine's callbacks get the call, not the caller's data; each passes the caller's own
    // pointer on from there.
    prepared.callbackData = call;
    // The request may be complete and the call freed when this returns, so nothing after it may
    // touch call.
    request_perform_prepared(&prepared, requestContext);
}
