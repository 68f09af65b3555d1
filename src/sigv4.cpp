// Signature version 4 (AWS4-HMAC-SHA256): the canonical request, the string
// to sign, the region-scoped signing key (cached), the Authorization and Host
// lines of a request, pre-signed URLs, and the body hash of uploads over
// plain HTTP. Composition works in fixed buffers on the stack, like the rest
// of request composition; only a body that must be hashed before it is sent
// is held on the heap (or in a temporary file).
#include "sigv4.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>

namespace tolvane_internal {

namespace {

// Lower-case digits spell hashes and signatures, and upper-case ones spell percent escapes. The
// signature covers the exact bytes, so swapping the tables would change every text that is hashed.
const char kHexLower[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";
// The end of the scope as it stands in a Credential, with the service written in.
// sigv4_string_to_sign builds its scope from a service argument and kScopeTerminator instead; the
// two spellings must agree, or the Credential names another scope than the signed one.
const char kScopeTail[] = "s3/aws4_request";
const char kScopeTerminator[] = "aws4_request";
// More parameters than any request of the library sends, and than fit a URI
// with room for their values.
const int kMaxQueryParams = 512;
// Header lines one request may sign: the x-amz lines, the standard ones, Host.
const int kMaxSignedLines = REQUEST_AMZ_HEADERS_MAX + 16;

// Copies the stored bytes into an int instead of loading the field as its enumeration, so a number
// outside the declared enumerators can still be compared. sigv4_check_context needs this to turn
// down unknown versions.
template <typename Enum>
int enum_value(const Enum &field)
{
    static_assert(sizeof(Enum) == sizeof(int), "enumeration stored as an int");
    int value;
    memcpy(&value, &field, sizeof(value));
    return value;
}

// Null and the empty string both count as absent; optional texts such as region, token and
// resource are tested this way.
bool is_present(const char *text)
{
    return text && *text;
}

// A fixed ASCII set, so trimming of header values does not depend on the locale.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Bounded appender: keeps the text terminated and remembers an overflow.
struct Text {
    // While size is positive, len counts the characters without the terminator, stays below size,
    // and data[len] is 0. The buffer belongs to the caller.
    char *data;
    int size;
    int len;
    bool overflow;
};

// A size of zero or less starts out overflowed and leaves the buffer untouched, so the caller's
// one check of overflow at the end covers that case too.
Text text_of(char *buffer, int size)
{
    Text t = {buffer, size, 0, size <= 0};
    if (size > 0) {
        buffer[0] = 0;
    }
    return t;
}

// One byte stays reserved for the terminator: with size 4 three characters fit and the fourth only
// sets overflow. As len never shrinks, later characters are dropped as well, and data remains a
// clean-cut prefix of the full text.
void put(Text *t, char c)
{
    if (t->len + 1 < t->size) {
        t->data[t->len++] = c;
        t->data[t->len] = 0;
    }
    else {
        t->overflow = true;
    }
}

// Null appends nothing, so optional texts need no test before the call.
void puts_(Text *t, const char *s)
{
    for (; s && *s; s++) {
        put(t, *s);
    }
}

// Writes 2 * n characters and a terminator, so out needs 2 * n + 1 bytes: 65 for a 32-byte digest.
void to_hex(const unsigned char *in, int n, char *out)
{
    for (int i = 0; i < n; i++) {
        out[2 * i] = kHexLower[in[i] >> 4];
        out[2 * i + 1] = kHexLower[in[i] & 15];
    }
    out[2 * n] = 0;
}

// Hashes in one call. A length of zero is hashed through an empty literal, so data may then be
// null. There is no status to return: a failed digest shows up as 64 "0" characters.
void sha256_hex(const void *data, size_t len, char out[SIGV4_HASH_SIZE])
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!EVP_Digest(len ? data : "", len, digest, &size, EVP_sha256(), nullptr) || size != 32) {
        memset(digest, 0, 32);
    }
    to_hex(digest, 32, out);
}

// The key may be the same memory as out, because HMAC has taken in the key before it writes the
// result; sigv4_signing_key chains its steps that way. An empty key or message is passed as a
// pointer to a real byte with length 0, never as null.
void hmac_sha256(unsigned char out[32], const void *key, size_t keyLen, const void *message,
                 size_t messageLen)
{
    static const unsigned char none[1] = {0};
    unsigned int outLen = 32;
    if (!HMAC(EVP_sha256(), keyLen ? key : none, static_cast<int>(keyLen),
              messageLen ? static_cast<const unsigned char *>(message) : none, messageLen, out,
              &outLen)) {
        memset(out, 0, 32);
    }
}

// Gives 0 to 15 for a digit of either case and -1 for anything else, the terminator included.
// sigv4_payload_hash relies on the -1 for the terminator to stop at the end of a short text.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Percent-decodes n bytes of src into dest (room for n bytes); a "%" not
// followed by two hexadecimal digits stays as it is. Returns the length.
int percent_decode(char *dest, const char *src, int n)
{
    int out = 0;
    for (int i = 0; i < n; i++) {
        // An escape must lie wholly inside the n bytes, because src goes on with other text after
        // them. "%2F" with n = 3 passes (0 + 2 < 3) and gives 2 * 16 + 15 = 47, a "/"; "%2" with n
        // = 2 is copied as it is. A "+" is not turned into a space.
        if (src[i] == '%' && i + 2 < n && hex_value(src[i + 1]) >= 0 &&
            hex_value(src[i + 2]) >= 0) {
            dest[out++] = static_cast<char>(hex_value(src[i + 1]) * 16 + hex_value(src[i + 2]));
            i += 2;
        }
        else {
            dest[out++] = src[i];
        }
    }
    return out;
}

// The access key id goes into the Credential of the signature: one token
// of printable ASCII without the separators of that field.
bool access_key_usable(const char *accessKeyId)
{
    // Null and the empty id pass: the loop has nothing to refuse.
    for (const char *c = accessKeyId; c && *c; c++) {
        // Unsigned, so that bytes from 0x80 up land above 0x7f instead of turning negative where
        // char is signed.
        unsigned char u = static_cast<unsigned char>(*c);
        if (u <= 0x20 || u >= 0x7f || u == '/' || u == ',' || u == '=') {
            return false;
        }
    }
    return true;
}

// ---- the signing key cache ----------------------------------------------

const int kKeyCacheSlots = 4;
// Longer secrets are not cached; sigv4_signing_key derives their key anew on each call.
const size_t kCachedSecretMax = 255;

// The key depends on nothing but the four texts, so an entry cannot go stale: a new day brings a
// new date and thus a miss. date holds the eight digits of the day and a terminator.
struct KeyCacheEntry {
    bool used;
    char secret[kCachedSecretMax + 1];
    char date[9];
    char region[SIGV4_REGION_MAX + 1];
    char service[SIGV4_SERVICE_MAX + 1];
    unsigned char key[32];
};

// The slots and keyCacheNextG, the slot to be overwritten next, are read and written only while
// keyCacheMutexG is held.
KeyCacheEntry keyCacheG[kKeyCacheSlots];
int keyCacheNextG = 0;
pthread_mutex_t keyCacheMutexG = PTHREAD_MUTEX_INITIALIZER;
// Atomic because sigv4_signing_key raises it outside the mutex.
std::atomic<unsigned long> keyDerivationsG{0};

// The key is copied out while the lock is held, since another thread may overwrite the slot as
// soon as it is released. All four texts must match exactly; on a miss key is left unchanged.
bool key_cache_find(const char *secret, const char *date, const char *region,
                    const char *service, unsigned char key[32])
{
    bool found = false;
    pthread_mutex_lock(&keyCacheMutexG);
    for (KeyCacheEntry &e : keyCacheG) {
        if (e.used && !strcmp(e.secret, secret) && !strcmp(e.date, date) &&
            !strcmp(e.region, region) && !strcmp(e.service, service)) {
            memcpy(key, e.key, 32);
            found = true;
            break;
        }
    }
    pthread_mutex_unlock(&keyCacheMutexG);
    return found;
}

// Replaces slots in turn (0, 1, 2, 3, 0, ...), however recently one was used. It does not look for
// an equal entry first, so two threads that miss together may store the same key twice;
// key_cache_find then takes the first.
void key_cache_store(const char *secret, const char *date, const char *region,
                     const char *service, const unsigned char key[32])
{
    pthread_mutex_lock(&keyCacheMutexG);
    KeyCacheEntry &e = keyCacheG[keyCacheNextG];
    keyCacheNextG = (keyCacheNextG + 1) % kKeyCacheSlots;
    // Wipes the old secret and key as a whole. Writing a shorter secret over a longer one would
    // leave the tail of the old one in memory.
    OPENSSL_cleanse(&e, sizeof(e));
    // The texts fit without being cut, because sigv4_signing_key checks their lengths before it
    // stores. A cut copy could match a different secret or region later.
    snprintf(e.secret, sizeof(e.secret), "%s", secret);
    snprintf(e.date, sizeof(e.date), "%s", date);
    snprintf(e.region, sizeof(e.region), "%s", region);
    snprintf(e.service, sizeof(e.service), "%s", service);
    memcpy(e.key, key, 32);
    e.used = true;
    pthread_mutex_unlock(&keyCacheMutexG);
}

// ---- the URI a request is sent to ------------------------------------------

// The parts of a composed URI: "scheme://authority/path?query".
struct UriParts {
    // The pointers lead into the string that was split and live only as long as it does. authority
    // and path are not terminated at their ends, so their lengths must be used.
    const char *authority;
    int authorityLen;
    const char *path;
    int pathLen;
    const char *query;  // after the "?", or "" when there is none
};

bool split_uri(const char *uri, UriParts *parts)
{
    const char *start = strstr(uri, "://");
    if (!start) {
        return false;
    }
    start += 3;
    const char *slash = strchr(start, '/');
    if (!slash) {
        return false;
    }
    const char *question = strchr(slash, '?');
    parts->authority = start;
    parts->authorityLen = static_cast<int>(slash - start);
    parts->path = slash;
    parts->pathLen = static_cast<int>(question ? question - slash : strlen(slash));
    parts->query = question ? question + 1 : "";
    return true;
}

// The value of the x-amz line named name (with its colon), or null.
const char *amz_value(const RequestComputedValues *values, const char *name)
{
    // The match is case-sensitive and the first line found wins. The result points into the line
    // itself, past the blanks that follow the colon.
    size_t n = strlen(name);
    for (int i = 0; i < values->amzHeadersCount; i++) {
        const char *line = values->amzHeaders[i];
        if (!strncmp(line, name, n)) {
            const char *v = line + n;
            while (*v == ' ') {
                v++;
            }
            return v;
        }
    }
    return nullptr;
}

// Everything one signing makes, kept together on the caller's stack.
struct Signing {
    char host[REQUEST_HOST_HEADER_SIZE];
    char canonicalRequest[SIGV4_CANONICAL_REQUEST_SIZE];
    char signedHeaders[SIGV4_SIGNED_HEADERS_SIZE];
    char stringToSign[SIGV4_STRING_TO_SIGN_SIZE];
    char amzTime[SIGV4_TIME_SIZE];
};

// Composes the URI again from the params and builds both texts to be signed from its parts. The
// x-amz-date and x-amz-content-sha256 lines must already be in values, because time and payload
// hash are taken from there and from nowhere else; without them the status is
// S3StatusInternalError.
S3Status sign_request(const RequestParams *params, const RequestComputedValues *values,
                      Signing *s)
{
    char uri[REQUEST_URI_SIZE];
    S3Status status = compose_uri(uri, sizeof(uri), &params->bucketContext,
                                  values->urlEncodedKey, params->subResource,
                                  params->queryParams);
    if (status != S3StatusOK) {
        return status;
    }
    UriParts parts;
    if (!split_uri(uri, &parts)) {
        return S3StatusInternalError;
    }
    // "Host: " takes 6 characters and the terminator one, hence 7.
    if (parts.authorityLen + 7 > static_cast<int>(sizeof(s->host))) {
        return S3StatusUriTooLong;
    }
    snprintf(s->host, sizeof(s->host), "Host: %.*s", parts.authorityLen, parts.authority);

    const char *amzTime = amz_value(values, "x-amz-date:");
    const char *payload = amz_value(values, "x-amz-content-sha256:");
    // The length must be exact: the memcpy below takes the terminator along, and the first eight
    // characters serve as the day of the scope.
    if (!amzTime || strlen(amzTime) != SIGV4_TIME_SIZE - 1 || !payload) {
        return S3StatusInternalError;
    }
    memcpy(s->amzTime, amzTime, SIGV4_TIME_SIZE);

    // sigv4_canonical_request takes terminated strings, and in uri the path may be followed
    // directly by "?".
    char path[REQUEST_URI_SIZE];
    snprintf(path, sizeof(path), "%.*s", parts.pathLen, parts.path);
    // Three times the URI, since re-encoding can turn one byte into "%XX".
    char query[3 * REQUEST_URI_SIZE];
    status = sigv4_canonical_query(parts.query, query, sizeof(query));
    if (status != S3StatusOK) {
        return status;
    }

    // Every line the request sends that the signature can cover: Host, the
    // standard headers and the x-amz lines, in sending order.
    const char *lines[kMaxSignedLines];
    int count = 0;
    lines[count++] = s->host;
    const char *const standard[] = {
        values->cacheControlHeader, values->contentTypeHeader, values->md5Header,
        values->contentDispositionHeader, values->contentEncodingHeader,
        values->contentLanguageHeader, values->expiresHeader, values->ifModifiedSinceHeader,
        values->ifUnmodifiedSinceHeader, values->ifMatchHeader,
        values->ifNoneMatchHeader, values->rangeHeader,
    };
    // An empty line stands for a header the request does not have; it is left out of the signed
    // names too.
    for (const char *line : standard) {
        if (line[0]) {
            lines[count++] = line;
        }
    }
    // Host and the twelve standard lines take at most 13 places, so at least
    // REQUEST_AMZ_HEADERS_MAX + 3 are left for the x-amz lines.
    for (int i = 0; i < values->amzHeadersCount && count < kMaxSignedLines; i++) {
        lines[count++] = values->amzHeaders[i];
    }
    status = sigv4_canonical_request(http_request_type_to_verb(params->httpRequestType), path,
                                     query, lines, count, payload, s->canonicalRequest,
                                     sizeof(s->canonicalRequest), s->signedHeaders,
                                     sizeof(s->signedHeaders));
    if (status != S3StatusOK) {
        return status;
    }
    return sigv4_string_to_sign(s->amzTime, sigv4_region(&params->bucketContext),
                                s->canonicalRequest, s->stringToSign, sizeof(s->stringToSign));
}

// ---- pre-signed URLs ---------------------------------------------------------

struct Presigning {
    // The stages of one pre-signed URL. encodedKey is kept because sigv4_generate_query_string
    // composes the final URL from it, and path later serves that function as a work buffer.
    char encodedKey[REQUEST_URL_ENCODED_KEY_SIZE];
    char host[REQUEST_HOST_HEADER_SIZE];
    char path[S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE];
    char query[3 * S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE];
    char canonicalRequest[SIGV4_CANONICAL_REQUEST_SIZE];
    char signedHeaders[SIGV4_SIGNED_HEADERS_SIZE];
    char stringToSign[SIGV4_STRING_TO_SIGN_SIZE];
};

// Does everything for a pre-signed URL except the signature, so that sigv4_generate_query_string
// and sigv4_query_texts work from the same texts. The secret is not used here.
S3Status presign(const S3BucketContext *context, const char *key, int64_t expires,
                 const char *resource, Presigning *p)
{
    S3Status status = sigv4_check_context(context);
    if (status != S3StatusOK) {
        return status;
    }
    // The clock is read once, and the range check, the X-Amz-Date and the lifetime below all start
    // from this value. A second reading could make them disagree.
    const int64_t now = static_cast<int64_t>(request_clock_seconds());
    // expires is a point in time, while the URL carries a duration. With now = 1000 the smallest
    // accepted value is 1001, which becomes X-Amz-Expires=1; the largest is 1000 +
    // SIGV4_MAX_EXPIRES.
    if (expires < now + 1 || expires > now + SIGV4_MAX_EXPIRES) {
        return S3StatusErrorInvalidArgument;
    }
    const char *accessKeyId = context->accessKeyId ? context->accessKeyId : "";
    const char *token = context->securityToken;
    if (!access_key_usable(accessKeyId) ||
        (is_present(token) && sigv4_check_token(token) != S3StatusOK)) {
        return S3StatusErrorInvalidArgument;
    }
    status = sigv4_encode_key(key, p->encodedKey);
    if (status != S3StatusOK) {
        return status;
    }
    char base[S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE];
    status = compose_uri(base, sizeof(base), context, p->encodedKey, nullptr, nullptr);
    if (status != S3StatusOK) {
        return status;
    }
    UriParts parts;
    if (!split_uri(base, &parts)) {
        return S3StatusInternalError;
    }
    // "host:" and the terminator make 6.
    if (parts.authorityLen + 6 > static_cast<int>(sizeof(p->host))) {
        return S3StatusUriTooLong;  // a virtual host longer than a host name may be
    }
    snprintf(p->host, sizeof(p->host), "host:%.*s", parts.authorityLen, parts.authority);
    snprintf(p->path, sizeof(p->path), "%.*s", parts.pathLen, parts.path);

    char amzTime[SIGV4_TIME_SIZE];
    if (!sigv4_format_time(amzTime, sizeof(amzTime), now)) {
        return S3StatusInternalError;
    }
    const char *region = sigv4_region(context);
    char credential[512];
    // "%.8s" takes the day from the front of the time. The scope written here has to equal the one
    // sigv4_string_to_sign builds from the same amzTime and region.
    int n = snprintf(credential, sizeof(credential), "%s/%.8s/%s/%s", accessKeyId, amzTime,
                     region, kScopeTail);
    if (n < 0 || n >= static_cast<int>(sizeof(credential))) {
        return S3StatusUriTooLong;
    }

    // The query as it would be sent unsorted; its canonical form is both
    // what is signed and what the URL carries.
    char raw[S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE];
    Text q = text_of(raw, sizeof(raw));
    // The resource can go first, as sigv4_canonical_query sorts the parameters afterwards.
    if (is_present(resource)) {
        puts_(&q, resource);
        put(&q, '&');
    }
    char encoded[3 * S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE];
    puts_(&q, "X-Amz-Algorithm=" SIGV4_ALGORITHM "&X-Amz-Credential=");
    // The values are encoded although sigv4_canonical_query encodes again: it splits at "&" and
    // decodes first, so a raw "&" or "%41" inside a value would be misread. Encoded, "a/b&c" goes
    // in as "a%2Fb%26c" and comes out the same.
    if (sigv4_uri_encode(encoded, sizeof(encoded), credential, n, 0) < 0) {
        return S3StatusUriTooLong;
    }
    puts_(&q, encoded);
    puts_(&q, "&X-Amz-Date=");
    puts_(&q, amzTime);
    char seconds[64];
    snprintf(seconds, sizeof(seconds), "&X-Amz-Expires=%lld",
             static_cast<long long>(expires - now));
    puts_(&q, seconds);
    // The token has to be part of the query before it is made canonical, so that the signature
    // covers it.
    if (is_present(token)) {
        puts_(&q, "&X-Amz-Security-Token=");
        if (sigv4_uri_encode(encoded, sizeof(encoded), token, static_cast<int>(strlen(token)), 0) <
            0) {
            return S3StatusUriTooLong;
        }
        puts_(&q, encoded);
    }
    // Must name exactly the lines given to sigv4_canonical_request below, which is the host line
    // alone.
    puts_(&q, "&X-Amz-SignedHeaders=host");
    // One check covers all the appends above, because the overflow flag is never reset.
    if (q.overflow) {
        return S3StatusUriTooLong;
    }
    status = sigv4_canonical_query(raw, p->query, sizeof(p->query));
    if (status != S3StatusOK) {
        return status;
    }
    const char *lines[1] = {p->host};
    // The method is part of the signed text, so the URL works for GET. The payload is declared
    // unsigned.
    status = sigv4_canonical_request("GET", p->path, p->query, lines, 1, SIGV4_UNSIGNED_PAYLOAD,
                                     p->canonicalRequest, sizeof(p->canonicalRequest),
                                     p->signedHeaders, sizeof(p->signedHeaders));
    if (status != S3StatusOK) {
        return status;
    }
    return sigv4_string_to_sign(amzTime, region, p->canonicalRequest, p->stringToSign,
                                sizeof(p->stringToSign));
}

// ---- a body hashed before it is sent ------------------------------------------

const int64_t kSpoolInMemoryMax = 8 << 20;
// The most asked of the caller's source in one call, and the size of the buffer a body passes
// through on its way to the file.
const int kSpoolChunk = 64 << 10;

// The body as read once from the caller's source, its hash, and the caller's
// callbacks that the request's own are forwarded to. On the heap, owned by
// the request: a request context runs it after sigv4_request_perform has
// returned, and its completion frees it.
struct Spool {
    // After a successful spool_fill one of memory and file holds the body and the other is null.
    // offset counts the bytes spool_read has handed out, and hash is the text that the request's
    // payloadSha256 points to.
    char *memory;
    FILE *file;
    int64_t size;
    int64_t offset;
    char hash[SIGV4_HASH_SIZE];
    S3ResponsePropertiesCallback *propertiesCallback;
    S3GetObjectDataCallback *fromS3Callback;
    S3ResponseCompleteCallback *completeCallback;
    void *callbackData;
};

// Works for a partly filled spool as well, since calloc set the pointers to null. Closing a file
// made by tmpfile also deletes it.
void spool_free(Spool *spool)
{
    free(spool->memory);
    if (spool->file) {
        fclose(spool->file);
    }
    free(spool);
}

// Takes the place of the caller's source while the request is sent. With size 100, offset 90 and a
// buffer of 64 it gives the last 10 bytes, and the next call returns 0. A short read of the file
// gives -1, as the hash already promises the whole body.
int spool_read(int bufferSize, char *buffer, void *data)
{
    Spool *spool = static_cast<Spool *>(data);
    int64_t left = spool->size - spool->offset;
    // Compared as 64-bit numbers; the smaller one never exceeds bufferSize, so the cast to int
    // loses nothing even for bodies of several gigabytes.
    int n = static_cast<int>(bufferSize < left ? bufferSize : left);
    if (n <= 0) {
        return 0;
    }
    if (spool->memory) {
        memcpy(buffer, spool->memory + spool->offset, static_cast<size_t>(n));
    }
    else if (fread(buffer, 1, static_cast<size_t>(n), spool->file) != static_cast<size_t>(n)) {
        return -1;
    }
    spool->offset += n;
    return n;
}

// data is the spool here, so the caller's function is given its own callbackData. Without such a
// function the properties are accepted.
S3Status spool_properties(const S3ResponseProperties *properties, void *data)
{
    const Spool *spool = static_cast<Spool *>(data);
    return spool->propertiesCallback ? spool->propertiesCallback(properties, spool->callbackData)
                                     : S3StatusOK;
}

// Response data for which the caller has no function is answered with an error rather than
// dropped.
S3Status spool_write(int bufferSize, const char *buffer, void *data)
{
    const Spool *spool = static_cast<Spool *>(data);
    return spool->fromS3Callback ? spool->fromS3Callback(bufferSize, buffer, spool->callbackData)
                                 : S3StatusInternalError;
}

// The engine completes every request exactly once, whatever ended it: the
// one place the spool goes.
void spool_complete(S3Status status, const S3ErrorDetails *details, void *data)
{
    Spool *spool = static_cast<Spool *>(data);
    // The callback and its data are copied out because spool_free releases the memory they lie in.
    // Freeing comes first, so the body's memory or file is gone before the caller's code runs,
    // which may start further requests.
    S3ResponseCompleteCallback *complete = spool->completeCallback;
    void *callbackData = spool->callbackData;
    spool_free(spool);
    complete(status, details, callbackData);
}

// Reads the whole body through the caller's source into the spool while
// hashing it.
S3Status spool_fill(const RequestParams *params, Spool *spool, char hash[SIGV4_HASH_SIZE])
{
    EVP_MD_CTX *sha = EVP_MD_CTX_new();
    if (!sha || !EVP_DigestInit_ex(sha, EVP_sha256(), nullptr)) {
        // EVP_MD_CTX_free accepts null, so both ways of failing share this branch.
        EVP_MD_CTX_free(sha);
        return S3StatusOutOfMemory;
    }
    char *chunk = nullptr;
    if (spool->size <= kSpoolInMemoryMax) {
        spool->memory = static_cast<char *>(malloc(static_cast<size_t>(spool->size)));
    }
    else {
        spool->file = tmpfile();
        chunk = static_cast<char *>(malloc(kSpoolChunk));
    }
    S3Status status = S3StatusOK;
    // A small body needs memory; a large one needs both the file and the chunk. If tmpfile failed
    // the status is S3StatusInternalError; in the other cases an allocation failed.
    if (!spool->memory && !(spool->file && chunk)) {
        status = spool->file || spool->size <= kSpoolInMemoryMax ? S3StatusOutOfMemory
                                                                 : S3StatusInternalError;
    }
    int64_t total = 0;
    // The source may return less than was asked for, so the loop counts what arrived. If it always
    // fills the request, a body of 150000 bytes is read as 65536, 65536 and 18928.
    while (status == S3StatusOK && total < spool->size) {
        int64_t left = spool->size - total;
        int want = static_cast<int>(left < kSpoolChunk ? left : kSpoolChunk);
        // A body kept in memory is read straight to its final place; only the file needs the chunk
        // in between.
        char *into = spool->memory ? spool->memory + total : chunk;
        int got = params->toS3Callback(want, into, params->callbackData);
        if (got < 0) {
            status = S3StatusAbortedByCallback;
        }
        else if (got == 0) {
            // The source ended before the announced size. Sending the rest would not be possible,
            // so the request is given up here.
            status = S3StatusErrorIncompleteBody;
        }
        else {
            // A count above want is cut, so that hash, file and total cover no more than the
            // buffer holds.
            if (got > want) {
                got = want;
            }
            EVP_DigestUpdate(sha, into, static_cast<size_t>(got));
            if (spool->file && fwrite(into, 1, static_cast<size_t>(got), spool->file) !=
                                   static_cast<size_t>(got)) {
                status = S3StatusInternalError;
            }
            total += got;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    if (status == S3StatusOK && (!EVP_DigestFinal_ex(sha, digest, &digestLen) || digestLen != 32)) {
        status = S3StatusInternalError;
    }
    // Reached after success and failure alike; chunk is null when the body went to memory.
    EVP_MD_CTX_free(sha);
    free(chunk);
    // Writing left the position at the end of the file, and spool_read starts from the beginning.
    // C also demands a repositioning or flush between writing and reading one stream.
    if (status == S3StatusOK && spool->file && fseek(spool->file, 0, SEEK_SET) != 0) {
        status = S3StatusInternalError;
    }
    if (status == S3StatusOK) {
        to_hex(digest, 32, hash);
    }
    return status;
}

}  // namespace

int sigv4_access_key_usable(const char *accessKeyId)
{
    return access_key_usable(accessKeyId);
}

void sigv4_sha256_hex(const void *data, size_t len, char out[SIGV4_HASH_SIZE])
{
    sha256_hex(data, len, out);
}

// Every number but the default and version 2 counts as version 4 here, unknown ones included;
// sigv4_check_context is the one that refuses those.
int sigv4_applies(const S3BucketContext *context)
{
    int version = enum_value(context->signatureVersion);
    return version != S3SignatureDefault && version != S3SignatureV2;
}

// The region is looked at only for version 4. A missing one is accepted, because sigv4_region then
// supplies the default.
S3Status sigv4_check_context(const S3BucketContext *context)
{
    int version = enum_value(context->signatureVersion);
    if (version == S3SignatureDefault || version == S3SignatureV2) {
        return S3StatusOK;
    }
    if (version != S3SignatureV4) {
        return S3StatusErrorInvalidArgument;
    }
    const char *region = context->region;
    if (!is_present(region)) {
        return S3StatusOK;
    }
    // Looks at one character more than allowed, which is enough to tell a region that is too long
    // without scanning to its end.
    size_t len = strnlen(region, SIGV4_REGION_MAX + 1);
    if (len > SIGV4_REGION_MAX) {
        return S3StatusErrorInvalidArgument;
    }
    for (size_t i = 0; i < len; i++) {
        char c = region[i];
        // The region stands between "/" in the scope and before a "," in the Authorization line,
        // so separators, blanks and control characters must not occur in it.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
        if (!ok) {
            return S3StatusErrorInvalidArgument;
        }
    }
    return S3StatusOK;
}

// Scope, Credential and signing key all take the region from here; if one read context->region
// directly, a missing region would make them differ. The result may point into the context and
// must not be freed.
const char *sigv4_region(const S3BucketContext *context)
{
    return is_present(context->region) ? context->region : SIGV4_DEFAULT_REGION;
}

// An absent token is an error here, so a caller for whom it is optional tests for that first, as
// presign does. Only printable ASCII without blanks passes.
S3Status sigv4_check_token(const char *token)
{
    if (!is_present(token)) {
        return S3StatusErrorInvalidArgument;
    }
    for (const char *c = token; *c; c++) {
        unsigned char u = static_cast<unsigned char>(*c);
        if (u <= 0x20 || u >= 0x7f) {
            return S3StatusErrorInvalidArgument;
        }
    }
    return S3StatusOK;
}

// Writes UTC as YYYYMMDDTHHMMSSZ and returns 1; on failure it returns 0.
int sigv4_format_time(char *out, int size, int64_t seconds)
{
    time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    if (size <= 0 || !gmtime_r(&t, &tm)) {
        return 0;
    }
    int n = snprintf(out, static_cast<size_t>(size), "%04d%02d%02dT%02d%02d%02dZ",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
    // A year above 9999 makes the text one character longer and is refused. Otherwise the first
    // eight characters, used elsewhere as the day, would no longer be the day.
    if (n != SIGV4_TIME_SIZE - 1 || n >= size) {
        out[0] = 0;
        return 0;
    }
    return 1;
}

// Returns the length without the terminator, or -1 when the result does not fit. keepSlash is set
// for object keys, where "/" separates path segments, and is 0 for query names and values, where
// it becomes "%2F".
int sigv4_uri_encode(char *dest, int destSize, const char *src, int srcLen, int keepSlash)
{
    if (destSize <= 0) {
        return -1;
    }
    int out = 0;
    for (int i = 0; i < srcLen; i++) {
        unsigned char c = static_cast<unsigned char>(src[i]);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/');
        int need = plain ? 1 : 3;
        // ">=" keeps room for the terminator. With destSize 4 one escape fits (0 + 3 < 4), but a
        // further character does not (3 + 1 >= 4). dest is then emptied, so no half-encoded text
        // is left behind.
        if (out + need >= destSize) {
            dest[0] = 0;
            return -1;
        }
        if (plain) {
            dest[out++] = static_cast<char>(c);
        }
        else {
            dest[out++] = '%';
            dest[out++] = kHexUpper[c >> 4];
            dest[out++] = kHexUpper[c & 15];
        }
    }
    dest[out] = 0;
    return out;
}

// "a b/c" becomes "a%20b/c". A null key gives an empty text and is no error. dest must have room
// for REQUEST_URL_ENCODED_KEY_SIZE bytes.
S3Status sigv4_encode_key(const char *key, char *dest)
{
    if (!key) {
        dest[0] = 0;
        return S3StatusOK;
    }
    size_t len = strnlen(key, S3_MAX_KEY_SIZE + 1);
    if (len > S3_MAX_KEY_SIZE) {
        dest[0] = 0;
        return S3StatusUriTooLong;
    }
    return sigv4_uri_encode(dest, REQUEST_URL_ENCODED_KEY_SIZE, key, static_cast<int>(len), 1) < 0
               ? S3StatusUriTooLong
               : S3StatusOK;
}

// Decodes each name and value and encodes it again, so that different spellings end up the same,
// then sorts: "b=x%2fy&a" becomes "a=&b=x%2Fy". sign_request and presign both pass their query
// through here.
S3Status sigv4_canonical_query(const char *query, char *out, int outSize)
{
    Text result = text_of(out, outSize);
    size_t queryLen = strnlen(query, S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE + REQUEST_URI_SIZE);
    // This limit is what the sizes of scratch and decoded are built on; no name or value can be
    // longer than the query it comes from.
    if (queryLen >= S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE + REQUEST_URI_SIZE - 1) {
        return S3StatusUriTooLong;
    }
    // Each parameter re-encoded as "name\0value\0" into scratch; every byte
    // grows to at most three.
    char scratch[3 * (S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE + REQUEST_URI_SIZE) + 2 * kMaxQueryParams];
    char decoded[S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE + REQUEST_URI_SIZE];
    const char *names[kMaxQueryParams];
    const char *valuesOf[kMaxQueryParams];
    int count = 0;
    int used = 0;
    const char *p = query;
    while (*p) {
        const char *end = strchr(p, '&');
        int itemLen = static_cast<int>(end ? end - p : strlen(p));
        // Empty items, as in "a&&b" or after a last "&", are skipped and do not count as
        // parameters.
        if (itemLen > 0) {
            if (count == kMaxQueryParams) {
                return S3StatusQueryParamsTooLong;
            }
            // Only the first "=" separates: "a=b=c" is the name "a" with the value "b=c", written
            // as "a=b%3Dc". Without any "=" the value is empty, and the "=" is still written in
            // the result.
            const char *eq = static_cast<const char *>(memchr(p, '=', static_cast<size_t>(itemLen)));
            int nameLen = static_cast<int>(eq ? eq - p : itemLen);
            const char *value = eq ? eq + 1 : p + itemLen;
            int valueLen = static_cast<int>(p + itemLen - value);
            int d = percent_decode(decoded, p, nameLen);
            // The pointer stays good for the sort and the output below, since scratch is a fixed
            // array whose filled part is not written again. Adding n + 1 steps over the
            // terminator.
            names[count] = scratch + used;
            int n = sigv4_uri_encode(scratch + used, static_cast<int>(sizeof(scratch)) - used,
                                     decoded, d, 0);
            if (n < 0) {
                return S3StatusUriTooLong;
            }
            used += n + 1;
            d = percent_decode(decoded, value, valueLen);
            valuesOf[count] = scratch + used;
            n = sigv4_uri_encode(scratch + used, static_cast<int>(sizeof(scratch)) - used, decoded,
                                 d, 0);
            if (n < 0) {
                return S3StatusUriTooLong;
            }
            used += n + 1;
            count++;
        }
        p += itemLen;
        if (*p == '&') {
            p++;
        }
    }
    // Insertion sort by name, then value: a handful of parameters.
    for (int i = 1; i < count; i++) {
        const char *name = names[i];
        const char *value = valuesOf[i];
        int j = i;
        while (j > 0) {
            // Names are compared in their encoded form, byte by byte, and equal names by their
            // values: "a=2&a=1" becomes "a=1&a=2". Equal pairs stop the loop and keep their order.
            int c = strcmp(names[j - 1], name);
            if (c < 0 || (c == 0 && strcmp(valuesOf[j - 1], value) <= 0)) {
                break;
            }
            names[j] = names[j - 1];
            valuesOf[j] = valuesOf[j - 1];
            j--;
        }
        names[j] = name;
        valuesOf[j] = value;
    }
    for (int i = 0; i < count; i++) {
        if (i) {
            put(&result, '&');
        }
        puts_(&result, names[i]);
        put(&result, '=');
        puts_(&result, valuesOf[i]);
    }
    return result.overflow ? S3StatusUriTooLong : S3StatusOK;
}

namespace {

// Compares the names of two header lines (up to their colons) without case.
int compare_names(const char *a, int aLen, const char *b, int bLen)
{
    // The common part decides first, then the length, so "x-amz-date" sorts before "x-amz-date-x".
    // The bytes are compared as unsigned, which gives the same order on every platform.
    int n = aLen < bLen ? aLen : bLen;
    for (int i = 0; i < n; i++) {
        unsigned char x = static_cast<unsigned char>(ascii_lower(a[i]));
        unsigned char y = static_cast<unsigned char>(ascii_lower(b[i]));
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return aLen == bLen ? 0 : (aLen < bLen ? -1 : 1);
}

// The value with blanks trimmed and every run of them made one space.
void put_trimmed(Text *t, const char *value)
{
    while (is_space(*value)) {
        value++;
    }
    // A blank is only remembered and gets written when another character follows. That drops
    // blanks at the end without looking ahead: "  a   b " becomes "a b".
    bool pendingSpace = false;
    for (; *value; value++) {
        if (is_space(*value)) {
            pendingSpace = true;
            continue;
        }
        if (pendingSpace) {
            put(t, ' ');
            pendingSpace = false;
        }
        put(t, *value);
    }
}

}  // namespace

// Writes method, path, query, one line for each header name, an empty line, the signed names and
// the payload hash. canonicalUri and canonicalQuery are copied as they are, so the caller must
// have encoded and sorted them already. signedHeaders gets the names joined by ";" for use in the
// Authorization line.
S3Status sigv4_canonical_request(const char *method, const char *canonicalUri,
                                 const char *canonicalQuery, const char *const *headerLines,
                                 int headerCount, const char *payloadHash, char *out,
                                 int outSize, char *signedHeaders, int signedHeadersSize)
{
    // The index arrays below have a fixed size, so a larger count must be refused before they are
    // filled.
    if (headerCount > kMaxSignedLines) {
        return S3StatusHeadersTooLong;
    }
    int order[kMaxSignedLines];
    int nameLen[kMaxSignedLines];
    for (int i = 0; i < headerCount; i++) {
        const char *colon = strchr(headerLines[i], ':');
        nameLen[i] = static_cast<int>(colon ? colon - headerLines[i] : strlen(headerLines[i]));
        order[i] = i;
    }
    // Stable insertion sort by name: lines of one name keep their sending order.
    for (int i = 1; i < headerCount; i++) {
        int line = order[i];
        int j = i;
        // Only a strictly greater name moves up; with ">=" lines of the same name would change
        // places and their joined values would come out reversed.
        while (j > 0 && compare_names(headerLines[order[j - 1]], nameLen[order[j - 1]],
                                      headerLines[line], nameLen[line]) > 0) {
            order[j] = order[j - 1];
            j--;
        }
        order[j] = line;
    }

    Text cr = text_of(out, outSize);
    Text sh = text_of(signedHeaders, signedHeadersSize);
    puts_(&cr, method);
    put(&cr, '\n');
    puts_(&cr, canonicalUri);
    put(&cr, '\n');
    puts_(&cr, canonicalQuery);
    put(&cr, '\n');
    for (int k = 0; k < headerCount; k++) {
        const char *line = headerLines[order[k]];
        int len = nameLen[order[k]];
        // After the sort equal names lie side by side, so a look at the line before is enough.
        bool sameName = k > 0 && !compare_names(headerLines[order[k - 1]], nameLen[order[k - 1]],
                                                line, len);
        if (sameName) {
            // Joined to the line before: its newline becomes a comma.
            if (cr.len > 0) {
                // "x-amz-meta-a: 1" followed by "X-Amz-Meta-A: 2" gives "x-amz-meta-a:1,2", and
                // the name appears once in signedHeaders.
                cr.data[cr.len - 1] = ',';
            }
        }
        else {
            if (k > 0) {
                put(&sh, ';');
            }
            for (int i = 0; i < len; i++) {
                put(&cr, ascii_lower(line[i]));
                put(&sh, ascii_lower(line[i]));
            }
            put(&cr, ':');
        }
        // In a line without a colon the name reaches to the end, and the value is the empty rest.
        put_trimmed(&cr, line[len] == ':' ? line + len + 1 : line + len);
        put(&cr, '\n');
    }
    // This second newline makes the empty line that ends the headers.
    put(&cr, '\n');
    // signedHeaders is filled by the loop above through sh, so it can be copied only now.
    puts_(&cr, signedHeaders);
    put(&cr, '\n');
    puts_(&cr, payloadHash);
    // A text that was cut anywhere would be signed as something other than the request, so either
    // overflow is an error.
    return cr.overflow || sh.overflow ? S3StatusHeadersTooLong : S3StatusOK;
}

// Gives four lines: the algorithm, the full time, the scope and the hash of the canonical request.
// The scope is the first eight characters of the time, then region, service and terminator, joined
// by "/". region and service must be those given to sigv4_signing_key, or the signature will not
// match.
S3Status sigv4_string_to_sign(const char *amzTime, const char *region,
                              const char *canonicalRequest, char *out, int outSize,
                              const char *service)
{
    char hash[SIGV4_HASH_SIZE];
    sha256_hex(canonicalRequest, strlen(canonicalRequest), hash);
    int n = snprintf(out, static_cast<size_t>(outSize), SIGV4_ALGORITHM "\n%s\n%.8s/%s/%s/%s\n%s",
                     amzTime, amzTime, region, service, kScopeTerminator, hash);
    return n < 0 || n >= outSize ? S3StatusHeadersTooLong : S3StatusOK;
}

// Chains four HMAC steps over day, region, service and terminator, each keyed with the result of
// the one before; the first is keyed with "AWS4" and the secret. Only the day of amzTime goes in,
// so one cached key serves all requests of that day with the same secret, region and service.
void sigv4_signing_key(unsigned char key[32], const char *secret, const char *amzTime,
                       const char *region, const char *service)
{
    char date[9];
    snprintf(date, sizeof(date), "%.8s", amzTime);
    if (!secret) {
        secret = "";
    }
    const size_t secretLen = strlen(secret);
    // The cache copies these texts into fixed fields, so anything longer goes around it, for the
    // lookup as well as for the store.
    const bool cacheable = secretLen <= kCachedSecretMax && strlen(region) <= SIGV4_REGION_MAX &&
                           strlen(service) <= SIGV4_SERVICE_MAX;
    if (cacheable && key_cache_find(secret, date, region, service, key)) {
        return;
    }
    // "AWS4" and the secret: on the stack unless the secret is unusually long.
    char onStack[4 + kCachedSecretMax + 1];
    std::string onHeap;
    char *first = onStack;
    if (secretLen > kCachedSecretMax) {
        onHeap.resize(4 + secretLen);
        first = &onHeap[0];
    }
    memcpy(first, "AWS4", 4);
    // No terminator is copied; the length is passed to the HMAC explicitly.
    memcpy(first + 4, secret, secretLen);
    unsigned char k[32];
    hmac_sha256(k, first, 4 + secretLen, date, strlen(date));
    // The copy of the secret is wiped as soon as the first step is done. This has to be explicit,
    // as neither leaving the function nor the string's destructor clears the bytes.
    OPENSSL_cleanse(first, 4 + secretLen);
    hmac_sha256(k, k, 32, region, strlen(region));
    hmac_sha256(k, k, 32, service, strlen(service));
    hmac_sha256(key, k, 32, kScopeTerminator, strlen(kScopeTerminator));
    OPENSSL_cleanse(k, sizeof(k));
    // Counts real derivations only; a cache hit has returned above.
    keyDerivationsG++;
    if (cacheable) {
        key_cache_store(secret, date, region, service, key);
    }
}

// The last step: HMAC of the string to sign under the derived key, as 64 lower-case hexadecimal
// digits.
void sigv4_signature(char hex[SIGV4_HASH_SIZE], const unsigned char key[32], const char *text)
{
    unsigned char mac[32];
    hmac_sha256(mac, key, 32, text, strlen(text));
    to_hex(mac, 32, hex);
}

unsigned long sigv4_key_derivations(void)
{
    return keyDerivationsG.load();
}

// Chooses the payload hash text by request type and protocol: the hash of nothing when no body is
// sent, the unsigned marker when the protocol is not plain HTTP, otherwise the hash the params
// bring along.
S3Status sigv4_payload_hash(const RequestParams *params, char out[SIGV4_HASH_SIZE])
{
    const bool body = params->httpRequestType == HttpRequestTypePUT ||
                      params->httpRequestType == HttpRequestTypePOST;
    if (!body || params->toS3CallbackTotalSize <= 0) {
        memcpy(out, SIGV4_EMPTY_SHA256, SIGV4_HASH_SIZE);
        return S3StatusOK;
    }
    if (enum_value(params->bucketContext.protocol) != S3ProtocolHTTP) {
        // TLS protects the body in transit and Content-MD5 its integrity.
        snprintf(out, SIGV4_HASH_SIZE, "%s", SIGV4_UNSIGNED_PAYLOAD);
        return S3StatusOK;
    }
    // The params' own hash goes before that of putProperties. sigv4_request_perform puts the hash
    // it computed into the former.
    const char *given = params->payloadSha256;
    if (!is_present(given) && params->putProperties) {
        given = params->putProperties->payloadSha256;
    }
    if (!is_present(given)) {
        // Only sigv4_request_perform knows the body; nothing hashed it.
        return S3StatusInternalError;
    }
    for (int i = 0; i < SIGV4_HASH_SIZE - 1; i++) {
        // The terminator is no hexadecimal digit either, so a short hash is refused here before
        // anything past its end is read. One that is too long is caught after the loop.
        if (hex_value(given[i]) < 0) {
            return S3StatusErrorInvalidArgument;
        }
        // Made lower-case, so that one hash always gives the same signed text however the caller
        // wrote it.
        out[i] = ascii_lower(given[i]);
    }
    if (given[SIGV4_HASH_SIZE - 1]) {
        return S3StatusErrorInvalidArgument;
    }
    out[SIGV4_HASH_SIZE - 1] = 0;
    return S3StatusOK;
}

// Needs the x-amz lines in values to be complete, since sign_request reads and signs them; a line
// added or changed later would not be covered. Both result lines are set together, and only on
// success.
S3Status sigv4_compose_auth_header(const RequestParams *params, RequestComputedValues *values)
{
    // Emptied first, so that no failure below leaves lines of an earlier composition in place.
    values->hostHeader[0] = 0;
    values->authorizationHeaderV4[0] = 0;
    const char *accessKeyId = params->bucketContext.accessKeyId;
    if (!accessKeyId) {
        accessKeyId = "";
    }
    if (!access_key_usable(accessKeyId)) {
        return S3StatusErrorInvalidArgument;
    }
    Signing s;
    S3Status status = sign_request(params, values, &s);
    if (status != S3StatusOK) {
        return status;
    }
    const char *region = sigv4_region(&params->bucketContext);
    unsigned char key[32];
    sigv4_signing_key(key, params->bucketContext.secretAccessKey, s.amzTime, region);
    char signature[SIGV4_HASH_SIZE];
    sigv4_signature(signature, key, s.stringToSign);
    OPENSSL_cleanse(key, sizeof(key));
    int n = snprintf(values->authorizationHeaderV4, sizeof(values->authorizationHeaderV4),
                     "Authorization: " SIGV4_ALGORITHM
                     " Credential=%s/%.8s/%s/%s, SignedHeaders=%s, Signature=%s",
                     accessKeyId, s.amzTime, region, kScopeTail, s.signedHeaders, signature);
    if (n < 0 || n >= static_cast<int>(sizeof(values->authorizationHeaderV4))) {
        // An Authorization line that was cut is useless, so it is emptied rather than left in
        // part.
        values->authorizationHeaderV4[0] = 0;
        return S3StatusHeadersTooLong;
    }
    // The text that was signed is the text that is sent, so the two cannot differ.
    memcpy(values->hostHeader, s.host, sizeof(values->hostHeader));
    return S3StatusOK;
}

// Runs the same steps as the real signing and hands out the two texts without deriving a key. On
// failure both buffers are left as they were.
S3Status sigv4_request_texts(const RequestParams *params, const RequestComputedValues *values,
                             char *canonicalRequest, int canonicalRequestSize,
                             char *stringToSign, int stringToSignSize)
{
    Signing s;
    S3Status status = sign_request(params, values, &s);
    if (status == S3StatusOK) {
        snprintf(canonicalRequest, static_cast<size_t>(canonicalRequestSize), "%s",
                 s.canonicalRequest);
        snprintf(stringToSign, static_cast<size_t>(stringToSignSize), "%s", s.stringToSign);
    }
    return status;
}

// buffer must have room for S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE bytes; it holds the empty
// string whenever the status is not S3StatusOK.
S3Status sigv4_generate_query_string(char *buffer, const S3BucketContext *bucketContext,
                                     const char *key, int64_t expires, const char *resource)
{
    buffer[0] = 0;
    Presigning p;
    S3Status status = presign(bucketContext, key, expires, resource, &p);
    if (status != S3StatusOK) {
        return status;
    }
    char amzTime[SIGV4_TIME_SIZE];
    // The time is taken from the string to sign, where its 16 characters follow the algorithm and
    // a newline. Asking the clock again could give the next day, and with it a key that does not
    // fit the signed scope.
    snprintf(amzTime, sizeof(amzTime), "%.16s", p.stringToSign + strlen(SIGV4_ALGORITHM) + 1);
    unsigned char signingKey[32];
    sigv4_signing_key(signingKey, bucketContext->secretAccessKey, amzTime,
                      sigv4_region(bucketContext));
    char signature[SIGV4_HASH_SIZE];
    sigv4_signature(signature, signingKey, p.stringToSign);
    OPENSSL_cleanse(signingKey, sizeof(signingKey));

    Text q = text_of(p.path, sizeof(p.path));  // the path is no longer needed
    // The URL carries the very query that was signed. The signature is added after it, as it
    // cannot be part of the text it is computed from.
    puts_(&q, p.query);
    puts_(&q, "&X-Amz-Signature=");
    puts_(&q, signature);
    if (q.overflow) {
        return S3StatusUriTooLong;
    }
    status = compose_uri(buffer, S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE, bucketContext,
                         p.encodedKey, nullptr, p.path);
    if (status != S3StatusOK) {
        buffer[0] = 0;
    }
    return status;
}

// The counterpart of sigv4_request_texts for pre-signed URLs: it shows what
// sigv4_generate_query_string would sign. presign reads the clock, so calls at different seconds
// give different texts.
S3Status sigv4_query_texts(const S3BucketContext *bucketContext, const char *key,
                           int64_t expires, const char *resource, char *canonicalRequest,
                           int canonicalRequestSize, char *stringToSign, int stringToSignSize)
{
    Presigning p;
    S3Status status = presign(bucketContext, key, expires, resource, &p);
    if (status == S3StatusOK) {
        snprintf(canonicalRequest, static_cast<size_t>(canonicalRequestSize), "%s",
                 p.canonicalRequest);
        snprintf(stringToSign, static_cast<size_t>(stringToSignSize), "%s", p.stringToSign);
    }
    return status;
}

// Stands in front of request_perform. The hash goes into a signed header, so it must be known
// before the first body byte is sent; a body without one is therefore read completely, then sent
// from the spool. Other requests pass straight through.
void sigv4_request_perform(const RequestParams *params, S3RequestContext *context)
{
    // A body is hashed only for version 4 over plain HTTP, and only if the caller gave no hash in
    // either place. These conditions mirror sigv4_payload_hash, which fails when a plain HTTP body
    // comes without a hash.
    const bool hashBody = enum_value(params->bucketContext.signatureVersion) == S3SignatureV4 &&
                          enum_value(params->bucketContext.protocol) == S3ProtocolHTTP &&
                          (params->httpRequestType == HttpRequestTypePUT ||
                           params->httpRequestType == HttpRequestTypePOST) &&
                          params->toS3CallbackTotalSize > 0 && params->toS3Callback &&
                          !is_present(params->payloadSha256) &&
                          !(params->putProperties && is_present(params->putProperties->payloadSha256));
    if (!hashBody) {
        request_perform(params, context);
        return;
    }
    // Zeroed, so that spool_free can be called at any stage of the filling.
    Spool *spool = static_cast<Spool *>(calloc(1, sizeof(Spool)));
    if (!spool) {
        // The request has not reached request_perform yet, so its completion must be reported from
        // here; otherwise the caller would wait for it in vain.
        params->completeCallback(S3StatusOutOfMemory, nullptr, params->callbackData);
        return;
    }
    spool->size = params->toS3CallbackTotalSize;
    spool->propertiesCallback = params->propertiesCallback;
    spool->fromS3Callback = params->fromS3Callback;
    spool->completeCallback = params->completeCallback;
    spool->callbackData = params->callbackData;
    S3Status status = spool_fill(params, spool, spool->hash);
    if (status != S3StatusOK) {
        spool_free(spool);
        params->completeCallback(status, nullptr, params->callbackData);
        return;
    }
    // A shallow copy, as the caller's params are const. The hash it points to lies in the spool on
    // the heap and so outlives this function, until spool_complete runs.
    RequestParams held = *params;
    held.payloadSha256 = spool->hash;
    held.toS3Callback = spool_read;
    held.propertiesCallback = spool_properties;
    held.fromS3Callback = spool_write;
    held.completeCallback = spool_complete;
    // callbackData is shared by all the callbacks, so they have to be replaced together with it;
    // one left as it was would get a Spool where it expects the caller's data.
    held.callbackData = spool;
    // spool must not be touched after this call: the completion may already have freed it.
    request_perform(&held, context);
}

}  // namespace tolvane_internal
