// Request composition and signing: the x-amz and standard header lines, the
// encoded key, the two canonical texts, the Authorization line, the URI and
// pre-signed URLs. Everything is built in fixed buffers; nothing allocates.
#include "request.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "sigv4.h"
#include "util.h"

namespace tolvane_internal {

static time_t system_clock_seconds(void)
{
    return time(nullptr);
}

time_t (*request_clock_seconds)(void) = system_clock_seconds;

// Filled by the library's initialisation; empty until then.
char defaultHostNameG[S3_MAX_HOSTNAME_SIZE];

namespace {

const int kSignatureChars = 28;  // Base64 of a 20-byte HMAC-SHA1
const int64_t kLatestExpires = 2147483647;

// Room for the longest string-to-sign: verb, MD5 and type values, the empty
// date line, the canonical x-amz lines and the resource.
const int kStringToSignSize = 8 + 2 * REQUEST_HEADER_LINE_SIZE + REQUEST_AMZ_HEADERS_RAW_SIZE +
                              REQUEST_RESOURCE_SIZE;

const char *const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The HTTP date, "Tue, 27 Mar 2007 19:36:42 GMT", in English whatever the
// locale. False when the time has no broken-down form or does not fit.
bool format_http_time(char *out, int size, int64_t seconds)
{
    time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    if (!gmtime_r(&t, &tm)) {
        return false;
    }
    int n = snprintf(out, static_cast<size_t>(size), "%s, %02d %s %d %02d:%02d:%02d GMT",
                     kDayNames[tm.tm_wday], tm.tm_mday, kMonthNames[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return n >= 0 && n < size;
}

// The stored value of an enumeration field as an int. Callers in C may store
// any int there; reading it as the enumeration would not be defined in C++.
template <typename Enum>
int enum_value(const Enum &field)
{
    static_assert(sizeof(Enum) == sizeof(int), "enumeration stored as an int");
    int value;
    memcpy(&value, &field, sizeof(value));
    return value;
}

// A caller's header text that would break the request into further lines.
bool has_line_break(const char *text)
{
    return strpbrk(text, "\r\n") != nullptr;
}

// ---- x-amz lines -------------------------------------------------------

// Records the start of a new line at the running length. The sorted copy
// used for signing bounds how many lines a request may have.
S3Status amz_start_line(RequestComputedValues *values, int len)
{
    if (values->amzHeadersCount >= REQUEST_AMZ_HEADERS_SORTED_MAX) {
        return S3StatusMetaDataHeadersTooLong;
    }
    values->amzHeaders[values->amzHeadersCount++] = values->amzHeadersRaw + len;
    return S3StatusOK;
}

// Formats a piece onto the current line, drops its trailing blanks and
// terminates the line; *len counts every terminator so far.
__attribute__((format(printf, 3, 4)))
S3Status amz_append(RequestComputedValues *values, int *len, const char *format, ...)
{
    char *start = values->amzHeadersRaw + *len;
    size_t room = sizeof(values->amzHeadersRaw) - static_cast<size_t>(*len);
    va_list args;
    va_start(args, format);
    int n = vsnprintf(start, room, format, args);
    va_end(args);
    if (n < 0 || *len + n > REQUEST_AMZ_HEADERS_RAW_SIZE - 1) {
        return S3StatusMetaDataHeadersTooLong;
    }
    char *end = start + n;
    while (end > start && is_blank(end[-1])) {
        end--;
    }
    *end = 0;
    *len = static_cast<int>(end - values->amzHeadersRaw) + 1;
    return S3StatusOK;
}

// One metadata entry: its name lower-cased (no prefix added), ": ", its value
// without surrounding blanks, as servers read and sign it. CR and LF would
// start header lines of their own.
S3Status amz_metadata_line(RequestComputedValues *values, int *len, const S3NameValue *entry)
{
    const char *name = entry->name ? entry->name : "";
    const char *value = entry->value ? entry->value : "";
    if (has_line_break(name) || has_line_break(value)) {
        return S3StatusBadMetaData;
    }
    while (is_blank(*value)) {
        value++;
    }
    size_t nameLen = strnlen(name, REQUEST_METADATA_NAME_MAX + 1);
    if (nameLen > REQUEST_METADATA_NAME_MAX ||
        *len + static_cast<int>(nameLen) > REQUEST_AMZ_HEADERS_RAW_SIZE - 1) {
        return S3StatusMetaDataHeadersTooLong;
    }
    S3Status status = amz_start_line(values, *len);
    if (status != S3StatusOK) {
        return status;
    }
    char *out = values->amzHeadersRaw + *len;
    for (size_t i = 0; i < nameLen; i++) {
        char c = name[i];
        out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    *len += static_cast<int>(nameLen);
    return amz_append(values, len, ": %s", value);
}

const char *canned_acl_text(int acl)
{
    switch (acl) {
    case S3CannedAclPrivate:
        return nullptr;
    case S3CannedAclPublicRead:
        return "public-read";
    case S3CannedAclPublicReadWrite:
        return "public-read-write";
    default:
        return "authenticated-read";
    }
}

// A whole line of its own: record it, then format it.
__attribute__((format(printf, 3, 4)))
S3Status amz_line(RequestComputedValues *values, int *len, const char *format, ...)
{
    S3Status status = amz_start_line(values, *len);
    if (status != S3StatusOK) {
        return status;
    }
    char piece[REQUEST_AMZ_HEADERS_RAW_SIZE + 1];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(piece, sizeof(piece), format, args);
    va_end(args);
    if (n < 0 || n >= static_cast<int>(sizeof(piece))) {
        return S3StatusMetaDataHeadersTooLong;
    }
    return amz_append(values, len, "%s", piece);
}

bool is_present(const char *text)
{
    return text && *text;
}

// ---- standard headers --------------------------------------------------

// "<prefix><value><suffix>" with the value's leading blanks skipped and the
// line's trailing blanks removed; nothing when the value is absent. A value
// of blanks alone, or one with CR or LF in it, is bad.
S3Status compose_text_header(char *field, const char *value, const char *prefix,
                             const char *suffix, S3Status bad, S3Status tooLong)
{
    field[0] = 0;
    if (!is_present(value)) {
        return S3StatusOK;
    }
    while (is_blank(*value)) {
        value++;
    }
    if (!*value || has_line_break(value)) {
        return bad;
    }
    int n = snprintf(field, REQUEST_HEADER_LINE_SIZE, "%s%s%s", prefix, value, suffix);
    if (n < 0 || n >= REQUEST_HEADER_LINE_SIZE) {
        field[0] = 0;
        return tooLong;
    }
    while (n > 0 && is_blank(field[n - 1])) {
        n--;
    }
    field[n] = 0;
    return S3StatusOK;
}

// "<name>: <HTTP date>", or nothing for a negative time. Servers and caches
// read these as HTTP dates, which end in GMT.
void compose_time_header(char *field, const char *name, int64_t seconds)
{
    field[0] = 0;
    if (seconds < 0) {
        return;
    }
    char when[64];
    if (format_http_time(when, sizeof(when), seconds)) {
        snprintf(field, REQUEST_HEADER_LINE_SIZE, "%s: %s", name, when);
    }
}

void compose_range_header(char *field, uint64_t startByte, uint64_t byteCount)
{
    field[0] = 0;
    unsigned long long start = startByte;
    if (byteCount) {
        snprintf(field, REQUEST_HEADER_LINE_SIZE, "Range: bytes=%llu-%llu", start,
                 start + static_cast<unsigned long long>(byteCount) - 1);
    }
    else if (startByte) {
        snprintf(field, REQUEST_HEADER_LINE_SIZE, "Range: bytes=%llu-", start);
    }
}

S3Status compose_put_headers(const S3PutProperties *p, RequestComputedValues *v)
{
    // One Content-Disposition at most: two would leave the choice to the server.
    const bool rawDisposition = is_present(p->contentDisposition);
    if (rawDisposition && is_present(p->contentDispositionFilename)) {
        return S3StatusBadContentDispositionFilename;
    }
    struct TextHeader {
        char *field;
        const char *value;
        const char *prefix;
        const char *suffix;
        S3Status bad;
        S3Status tooLong;
    };
    const TextHeader headers[] = {
        {v->cacheControlHeader, p->cacheControl, "Cache-Control: ", "",
         S3StatusBadCacheControl, S3StatusCacheControlTooLong},
        {v->contentTypeHeader, p->contentType, "Content-Type: ", "",
         S3StatusBadContentType, S3StatusContentTypeTooLong},
        {v->md5Header, p->md5, "Content-MD5: ", "", S3StatusBadMD5, S3StatusMD5TooLong},
        {v->contentDispositionHeader,
         rawDisposition ? p->contentDisposition : p->contentDispositionFilename,
         rawDisposition ? "Content-Disposition: " : "Content-Disposition: attachment; filename=\"",
         rawDisposition ? "" : "\"", S3StatusBadContentDispositionFilename,
         S3StatusContentDispositionFilenameTooLong},
        {v->contentEncodingHeader, p->contentEncoding, "Content-Encoding: ", "",
         S3StatusBadContentEncoding, S3StatusContentEncodingTooLong},
        {v->contentLanguageHeader, p->contentLanguage, "Content-Language: ", "",
         S3StatusBadMetaData, S3StatusHeadersTooLong},
    };
    for (const TextHeader &h : headers) {
        S3Status status = compose_text_header(h.field, h.value, h.prefix, h.suffix, h.bad, h.tooLong);
        if (status != S3StatusOK) {
            return status;
        }
    }
    compose_time_header(v->expiresHeader, "Expires", p->expires);
    return S3StatusOK;
}

S3Status compose_get_headers(const S3GetConditions *c, RequestComputedValues *v)
{
    compose_time_header(v->ifModifiedSinceHeader, "If-Modified-Since", c->ifModifiedSince);
    compose_time_header(v->ifUnmodifiedSinceHeader, "If-Unmodified-Since", c->ifNotModifiedSince);
    S3Status status = compose_text_header(v->ifMatchHeader, c->ifMatchETag, "If-Match: ", "",
                                          S3StatusBadIfMatchETag, S3StatusIfMatchETagTooLong);
    if (status != S3StatusOK) {
        return status;
    }
    return compose_text_header(v->ifNoneMatchHeader, c->ifNotMatchETag, "If-None-Match: ", "",
                               S3StatusBadIfNotMatchETag, S3StatusIfNotMatchETagTooLong);
}

void clear_standard_headers(RequestComputedValues *v)
{
    char *fields[] = {v->cacheControlHeader, v->contentTypeHeader, v->md5Header,
                      v->contentDispositionHeader, v->contentEncodingHeader,
                      v->contentLanguageHeader, v->expiresHeader,
                      v->ifModifiedSinceHeader, v->ifUnmodifiedSinceHeader, v->ifMatchHeader,
                      v->ifNoneMatchHeader, v->rangeHeader, v->authorizationHeader};
    for (char *field : fields) {
        field[0] = 0;
    }
}

// ---- signing -----------------------------------------------------------

// Bounded text under construction: always terminated, remembers an overflow.
struct TextBuffer {
    char *data;
    int size;  // bytes, terminator included
    int len;
    bool overflow;
};

void text_add(TextBuffer *b, const char *text, int len)
{
    if (!appendText(b->data, &b->len, b->size - 1, text, len)) {
        b->overflow = true;
    }
}

void text_add(TextBuffer *b, const char *text)
{
    text_add(b, text, text ? static_cast<int>(strlen(text)) : 0);
}

// The value of a composed "Name: value" line, or "" when it is not sent.
const char *header_value(const char *field, const char *prefix)
{
    return field[0] ? field + strlen(prefix) : "";
}

// Base64 of HMAC-SHA1(secret, text): kSignatureChars characters and a terminator.
void sign_text(char *signature, const char *secretAccessKey, const char *text, int textLen)
{
    const char *secret = secretAccessKey ? secretAccessKey : "";
    unsigned char hmac[20];
    HMAC_SHA1(hmac, reinterpret_cast<const unsigned char *>(secret),
              static_cast<int>(strlen(secret)), reinterpret_cast<const unsigned char *>(text),
              textLen);
    int n = base64Encode(hmac, sizeof(hmac), signature);
    signature[n] = 0;
}

}  // namespace

S3Status compose_amz_headers(const RequestParams *params, RequestComputedValues *values)
{
    const S3PutProperties *put = params->putProperties;
    int len = 0;
    values->amzHeadersCount = 0;
    values->amzHeadersRaw[0] = 0;

    S3Status status = sigv4_check_context(&params->bucketContext);
    if (put && put->metaData) {
        for (int i = 0; i < put->metaDataCount && status == S3StatusOK; i++) {
            status = amz_metadata_line(values, &len, &put->metaData[i]);
        }
    }
    const char *acl = put ? canned_acl_text(enum_value(put->cannedAcl)) : nullptr;
    if (status == S3StatusOK && acl) {
        status = amz_line(values, &len, "x-amz-acl: %s", acl);
    }
    const bool v4 = sigv4_applies(&params->bucketContext);
    if (status == S3StatusOK) {
        char date[64];
        const int64_t now = static_cast<int64_t>(request_clock_seconds());
        // Version 4 dates a request in the form its signature scope uses.
        if (!(v4 ? sigv4_format_time(date, sizeof(date), now)
                 : format_http_time(date, sizeof(date), now))) {
            return S3StatusInternalError;
        }
        status = amz_line(values, &len, "x-amz-date: %s", date);
    }
    if (status == S3StatusOK && params->httpRequestType == HttpRequestTypeCOPY) {
        if (is_present(params->copySourceBucketName) && is_present(params->copySourceKey)) {
            // The service URL-decodes the source, so it is sent (and signed) encoded.
            char bucket[3 * S3_MAX_BUCKET_NAME_SIZE + 1];
            char key[3 * S3_MAX_KEY_SIZE + 1];
            if (!urlEncode(bucket, params->copySourceBucketName, S3_MAX_BUCKET_NAME_SIZE)) {
                return S3StatusInvalidBucketNameTooLong;
            }
            if (!urlEncode(key, params->copySourceKey, S3_MAX_KEY_SIZE)) {
                return S3StatusUriTooLong;
            }
            status = amz_line(values, &len, "x-amz-copy-source: /%s/%s", bucket, key);
        }
        if (status == S3StatusOK && put) {
            status = amz_line(values, &len, "x-amz-metadata-directive: REPLACE");
        }
    }
    // Temporary credentials (either version), and the body's hash (version 4).
    const char *token = params->bucketContext.securityToken;
    if (status == S3StatusOK && is_present(token)) {
        status = sigv4_check_token(token);
        if (status == S3StatusOK) {
            status = amz_line(values, &len, "x-amz-security-token: %s", token);
        }
    }
    if (status == S3StatusOK && v4) {
        char hash[SIGV4_HASH_SIZE];
        status = sigv4_payload_hash(params, hash);
        if (status == S3StatusOK) {
            status = amz_line(values, &len, "x-amz-content-sha256: %s", hash);
        }
    }
    return status;
}

S3Status compose_standard_headers(const RequestParams *params, RequestComputedValues *values)
{
    clear_standard_headers(values);
    if (params->putProperties) {
        S3Status status = compose_put_headers(params->putProperties, values);
        if (status != S3StatusOK) {
            return status;
        }
    }
    if (params->getConditions) {
        S3Status status = compose_get_headers(params->getConditions, values);
        if (status != S3StatusOK) {
            return status;
        }
    }
    compose_range_header(values->rangeHeader, params->startByte, params->byteCount);
    return S3StatusOK;
}

S3Status encode_key(const RequestParams *params, RequestComputedValues *values)
{
    if (sigv4_applies(&params->bucketContext)) {
        // Version 4 signs the path as sent, so it is sent in the strict form.
        return sigv4_encode_key(params->key, values->urlEncodedKey);
    }
    return urlEncode(values->urlEncodedKey, params->key, S3_MAX_KEY_SIZE) ? S3StatusOK
                                                                         : S3StatusUriTooLong;
}

int headerle(const char *header1, const char *header2)
{
    // A terminator ends a name like a colon, so a line without one is safe.
    for (;; header1++, header2++) {
        bool end1 = *header1 == ':' || !*header1;
        bool end2 = *header2 == ':' || !*header2;
        if (end1) {
            // Equal names keep their order: the sort is stable.
            return 1;
        }
        if (end2) {
            return 0;
        }
        signed char c1 = static_cast<signed char>(*header1);
        signed char c2 = static_cast<signed char>(*header2);
        if (c2 < c1) {
            return 0;
        }
        if (c2 > c1) {
            return 1;
        }
    }
}

void header_gnome_sort(const char **headers, int size)
{
    int i = 0;
    int highWater = 0;
    while (i < size) {
        if (i == 0 || headerle(headers[i - 1], headers[i])) {
            i = ++highWater;
        }
        else {
            const char *swap = headers[i - 1];
            headers[i - 1] = headers[i];
            headers[i] = swap;
            i--;
        }
    }
}

void canonicalize_amz_headers(RequestComputedValues *values)
{
    const char *sorted[REQUEST_AMZ_HEADERS_SORTED_MAX];
    int count = values->amzHeadersCount;
    if (count > REQUEST_AMZ_HEADERS_SORTED_MAX) {
        count = REQUEST_AMZ_HEADERS_SORTED_MAX;
    }
    for (int i = 0; i < count; i++) {
        sorted[i] = values->amzHeaders[i];
    }
    header_gnome_sort(sorted, count);

    // The result never outgrows the raw lines: each loses its blank after
    // the colon and trades its terminator for a newline.
    TextBuffer out = {values->canonicalizedAmzHeaders, sizeof(values->canonicalizedAmzHeaders), 0,
                      false};
    out.data[0] = 0;
    size_t nameLen = 0;
    for (int i = 0; i < count; i++) {
        const char *c = sorted[i];
        if (i > 0 && !strncmp(c, sorted[i - 1], nameLen)) {
            // Same name as the line before: join the values with a comma.
            if (out.len > 0) {
                out.data[out.len - 1] = ',';
            }
            c += nameLen;
        }
        else {
            while (*c && !is_blank(*c)) {
                text_add(&out, c++, 1);
            }
            nameLen = static_cast<size_t>(c - sorted[i]);
        }
        if (is_blank(*c)) {
            c++;
        }
        // Copy the value, unfolding continuation lines.
        int valueStart = out.len;
        while (*c) {
            if (c[0] == '\r' && c[1] == '\n' && is_blank(c[2])) {
                c += 2;
                while (is_blank(*c)) {
                    c++;
                }
                while (out.len > valueStart && is_blank(out.data[out.len - 1])) {
                    out.data[--out.len] = 0;
                }
            }
            else {
                text_add(&out, c++, 1);
            }
        }
        text_add(&out, "\n");
    }
}

S3Status canonicalize_resource(const char *bucketName, const char *subResource,
                               const char *urlEncodedKey, char *buffer, int bufferSize)
{
    TextBuffer out = {buffer, bufferSize, 0, false};
    buffer[0] = 0;
    if (is_present(bucketName)) {
        text_add(&out, "/");
        text_add(&out, bucketName);
    }
    text_add(&out, "/");
    text_add(&out, urlEncodedKey);
    if (is_present(subResource)) {
        text_add(&out, "?");
        text_add(&out, subResource);
    }
    return out.overflow ? S3StatusUriTooLong : S3StatusOK;
}

const char *http_request_type_to_verb(HttpRequestType requestType)
{
    switch (requestType) {
    case HttpRequestTypeGET:
        return "GET";
    case HttpRequestTypeHEAD:
        return "HEAD";
    case HttpRequestTypePUT:
    case HttpRequestTypeCOPY:
        return "PUT";
    case HttpRequestTypePOST:
        return "POST";
    default:
        return "DELETE";
    }
}

S3Status compose_string_to_sign(const RequestParams *params, const RequestComputedValues *values,
                                char *buffer, int bufferSize)
{
    TextBuffer out = {buffer, bufferSize, 0, false};
    buffer[0] = 0;
    text_add(&out, http_request_type_to_verb(params->httpRequestType));
    text_add(&out, "\n");
    text_add(&out, header_value(values->md5Header, "Content-MD5: "));
    text_add(&out, "\n");
    text_add(&out, header_value(values->contentTypeHeader, "Content-Type: "));
    text_add(&out, "\n");
    // The Date line stays empty: the date is signed as x-amz-date.
    text_add(&out, "\n");
    text_add(&out, values->canonicalizedAmzHeaders);
    text_add(&out, values->canonicalizedResource);
    return out.overflow ? S3StatusHeadersTooLong : S3StatusOK;
}

S3Status compose_auth_header(const RequestParams *params, RequestComputedValues *values)
{
    values->authorizationHeader[0] = 0;
    values->hostHeader[0] = 0;
    values->authorizationHeaderV4[0] = 0;
    if (sigv4_applies(&params->bucketContext)) {
        return sigv4_compose_auth_header(params, values);
    }
    char stringToSign[kStringToSignSize];
    S3Status status = compose_string_to_sign(params, values, stringToSign, sizeof(stringToSign));
    if (status != S3StatusOK) {
        return status;
    }
    char signature[kSignatureChars + 1];
    sign_text(signature, params->bucketContext.secretAccessKey, stringToSign,
              static_cast<int>(strlen(stringToSign)));
    const char *accessKeyId = params->bucketContext.accessKeyId;
    int n = snprintf(values->authorizationHeader, sizeof(values->authorizationHeader),
                     "Authorization: AWS %s:%s", accessKeyId ? accessKeyId : "", signature);
    if (n < 0 || n >= static_cast<int>(sizeof(values->authorizationHeader))) {
        // A cut line could only be refused by the server; say why here.
        values->authorizationHeader[0] = 0;
        return S3StatusHeadersTooLong;
    }
    return S3StatusOK;
}

namespace {

// Appends one formatted piece of a URI; false once the text reaches size.
__attribute__((format(printf, 4, 5)))
bool uri_append(char *buffer, int size, int *len, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer + *len, static_cast<size_t>(size - *len), format, args);
    va_end(args);
    if (n < 0 || n >= size - *len) {
        return false;
    }
    *len += n;
    return true;
}

}  // namespace

S3Status compose_uri(char *buffer, int bufferSize, const S3BucketContext *bucketContext,
                     const char *urlEncodedKey, const char *subResource, const char *queryParams)
{
    if (bufferSize <= 0) {
        return S3StatusUriTooLong;
    }
    buffer[0] = 0;
    int len = 0;
    const char *host = bucketContext->hostName ? bucketContext->hostName : defaultHostNameG;
    const char *bucket = bucketContext->bucketName;
    bool ok = uri_append(buffer, bufferSize, &len, "http%s://",
                         enum_value(bucketContext->protocol) == S3ProtocolHTTP ? "" : "s");
    if (ok && is_present(bucket)) {
        if (enum_value(bucketContext->uriStyle) == S3UriStyleVirtualHost) {
            ok = uri_append(buffer, bufferSize, &len, "%s.%s", bucket, host);
        }
        else {
            ok = uri_append(buffer, bufferSize, &len, "%s/%s", host, bucket);
        }
    }
    else if (ok) {
        ok = uri_append(buffer, bufferSize, &len, "%s", host);
    }
    ok = ok && uri_append(buffer, bufferSize, &len, "/%s", urlEncodedKey ? urlEncodedKey : "");
    bool hasSubResource = is_present(subResource);
    if (ok && hasSubResource) {
        ok = uri_append(buffer, bufferSize, &len, "?%s", subResource);
    }
    if (ok && queryParams) {
        ok = uri_append(buffer, bufferSize, &len, "%s%s", hasSubResource ? "&" : "?", queryParams);
    }
    return ok ? S3StatusOK : S3StatusUriTooLong;
}

}  // namespace tolvane_internal

S3Status S3_generate_authenticated_query_string(char *buffer, const S3BucketContext *bucketContext,
                                                const char *key, int64_t expires,
                                                const char *resource)
{
    buffer[0] = 0;
    if (sigv4_applies(bucketContext)) {
        return sigv4_generate_query_string(buffer, bucketContext, key, expires, resource);
    }
    if (expires < 0 || expires > kLatestExpires) {
        expires = kLatestExpires;
    }
    char urlEncodedKey[REQUEST_URL_ENCODED_KEY_SIZE];
    if (!urlEncode(urlEncodedKey, key, S3_MAX_KEY_SIZE)) {
        return S3StatusUriTooLong;
    }
    char signedResource[REQUEST_QUERY_RESOURCE_MAX + 1];
    if (canonicalize_resource(bucketContext->bucketName, resource, urlEncodedKey, signedResource,
                              sizeof(signedResource)) != S3StatusOK) {
        return S3StatusUriTooLong;
    }

    char stringToSign[sizeof(signedResource) + 32];
    int n = snprintf(stringToSign, sizeof(stringToSign), "GET\n\n\n%" PRIu64 "\n%s",
                     static_cast<uint64_t>(expires), signedResource);
    char signature[kSignatureChars + 1];
    sign_text(signature, bucketContext->secretAccessKey, stringToSign, n);
    char encodedSignature[3 * kSignatureChars + 1];
    urlEncode(encodedSignature, signature, kSignatureChars);

    char queryParams[S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE];
    const char *accessKeyId = bucketContext->accessKeyId ? bucketContext->accessKeyId : "";
    n = snprintf(queryParams, sizeof(queryParams), "AWSAccessKeyId=%s&Expires=%" PRId64
                 "&Signature=%s", accessKeyId, expires, encodedSignature);
    if (n < 0 || n >= static_cast<int>(sizeof(queryParams))) {
        return S3StatusUriTooLong;
    }
    return compose_uri(buffer, S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE, bucketContext,
                       urlEncodedKey, resource, queryParams);
}
