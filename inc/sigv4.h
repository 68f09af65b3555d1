/* Internal: signature version 4 (AWS4-HMAC-SHA256) for requests and
 * pre-signed URLs, and the pieces it is made of. Not part of the public
 * interface. */
#ifndef TOLVANE_SIGV4_H
#define TOLVANE_SIGV4_H

#include <stddef.h>
#include <stdint.h>

#include "request.h"

namespace tolvane_internal {

#define SIGV4_ALGORITHM        "AWS4-HMAC-SHA256"
#define SIGV4_EMPTY_SHA256     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
#define SIGV4_UNSIGNED_PAYLOAD "UNSIGNED-PAYLOAD"
#define SIGV4_DEFAULT_REGION   "us-east-1"
#define SIGV4_HASH_SIZE        65       /* 64 hexadecimal digits and a terminator */
#define SIGV4_TIME_SIZE        17       /* "20130524T000000Z" and a terminator */
#define SIGV4_REGION_MAX       63
#define SIGV4_SERVICE_MAX      63
#define SIGV4_S3_SERVICE       "s3"
#define SIGV4_MAX_EXPIRES      604800   /* seven days */
/* A canonical request: the path and query re-encoded (each at most three
 * times the request URI), every signed header, their names, the hash. */
#define SIGV4_CANONICAL_REQUEST_SIZE (8 * REQUEST_URI_SIZE + 2 * REQUEST_AMZ_HEADERS_RAW_SIZE + \
                                      16 * REQUEST_HEADER_LINE_SIZE)
#define SIGV4_STRING_TO_SIGN_SIZE    256
#define SIGV4_SIGNED_HEADERS_SIZE    (REQUEST_AMZ_HEADERS_RAW_SIZE + 256)

/* Nonzero when the access key id can stand in a signature's Credential:
 * printable ASCII without blanks, "/", "," or "=". */
int sigv4_access_key_usable(const char *accessKeyId);

/* Lower-case hexadecimal SHA-256 of len bytes. */
void sigv4_sha256_hex(const void *data, size_t len, char out[SIGV4_HASH_SIZE]);

/* Nonzero when the context is not plain version 2: version 4, or a version
 * the library does not know, which sigv4_check_context refuses. */
int sigv4_applies(const S3BucketContext *context);

/* OK for versions 0, 2 and 4 with a usable region (version 4);
 * S3StatusErrorInvalidArgument otherwise. */
S3Status sigv4_check_context(const S3BucketContext *context);

/* The context's region, or SIGV4_DEFAULT_REGION when it names none. */
const char *sigv4_region(const S3BucketContext *context);

/* A security token is sent as a header value: printable ASCII without
 * blanks, else S3StatusErrorInvalidArgument. */
S3Status sigv4_check_token(const char *token);

/* "20130524T000000Z" into size bytes; 0 when the time has no UTC form. */
int sigv4_format_time(char *out, int size, int64_t seconds);

/* Percent-encodes srcLen bytes of src as the signature's canonical forms
 * do: every byte but A-Z a-z 0-9 - _ . ~ (and "/" when keepSlash) becomes
 * %XX with upper-case digits. Returns the length written (terminated), or
 * -1 when it does not fit destSize. */
int sigv4_uri_encode(char *dest, int destSize, const char *src, int srcLen, int keepSlash);

/* The object key as a version 4 request sends it in its path:
 * sigv4_uri_encode with "/" kept, into REQUEST_URL_ENCODED_KEY_SIZE bytes.
 * S3StatusUriTooLong beyond S3_MAX_KEY_SIZE bytes. */
S3Status sigv4_encode_key(const char *key, char *dest);

/* The canonical query of a query string as sent ("a=1&b&c=x%2Fy", without
 * the "?"): each parameter percent-decoded and re-encoded, "name=value"
 * (an absent value is empty), sorted by name, then value, joined by "&".
 * "+" is a literal plus. S3StatusUriTooLong when it does not fit. */
S3Status sigv4_canonical_query(const char *query, char *out, int outSize);

/* The canonical request for header lines "Name: value" (or "name:value"),
 * in sending order: names lower-cased and sorted, values trimmed with
 * runs of blanks made one space, values of one name joined by commas in
 * sending order. signedHeaders receives "host;range;...". */
S3Status sigv4_canonical_request(const char *method, const char *canonicalUri,
                                 const char *canonicalQuery, const char *const *headerLines,
                                 int headerCount, const char *payloadHash,
                                 char *out, int outSize,
                                 char *signedHeaders, int signedHeadersSize);

/* "AWS4-HMAC-SHA256\n<time>\n<date>/<region>/<service>/aws4_request\n<hash>". */
S3Status sigv4_string_to_sign(const char *amzTime, const char *region,
                              const char *canonicalRequest, char *out, int outSize,
                              const char *service = SIGV4_S3_SERVICE);

/* The signing key of (secret, the date of amzTime, region, service), derived
 * once and then served from a small cache shared by all threads. */
void sigv4_signing_key(unsigned char key[32], const char *secret, const char *amzTime,
                       const char *region, const char *service = SIGV4_S3_SERVICE);

/* Lower-case hexadecimal HMAC-SHA256 of text under the signing key. */
void sigv4_signature(char hex[SIGV4_HASH_SIZE], const unsigned char key[32], const char *text);

/* Number of signing keys derived (not taken from the cache) so far. */
unsigned long sigv4_key_derivations(void);

/* The x-amz-content-sha256 value of a version 4 request: the SHA-256 of
 * the empty body for requests without one, UNSIGNED-PAYLOAD for a body
 * over HTTPS, the given hash (lower-cased) for a body over plain HTTP. */
S3Status sigv4_payload_hash(const RequestParams *params, char out[SIGV4_HASH_SIZE]);

/* Signs a composed request: fills hostHeader and authorizationHeaderV4 of
 * values from the URI the engine will send, the composed header lines and
 * the x-amz-date line. */
S3Status sigv4_compose_auth_header(const RequestParams *params, RequestComputedValues *values);

/* Texts of the last signing, for tests and the signing suite. */
S3Status sigv4_request_texts(const RequestParams *params, const RequestComputedValues *values,
                             char *canonicalRequest, int canonicalRequestSize,
                             char *stringToSign, int stringToSignSize);

/* Pre-signed GET URL in version 4; see S3_generate_authenticated_query_string. */
S3Status sigv4_generate_query_string(char *buffer, const S3BucketContext *bucketContext,
                                     const char *key, int64_t expires, const char *resource);

/* The canonical request and string-to-sign of the URL that the call above
 * would make now, for tests and the signing suite. */
S3Status sigv4_query_texts(const S3BucketContext *bucketContext, const char *key,
                           int64_t expires, const char *resource,
                           char *canonicalRequest, int canonicalRequestSize,
                           char *stringToSign, int stringToSignSize);

/* request_perform for a request that may carry a body: a version 4 body
 * over plain HTTP whose hash nobody gave is read once through the caller's
 * source, hashed and held (in memory, or a temporary file when large),
 * then sent from there; what is held lives until the request completes, so
 * a request context may run it later. Everything else goes straight to
 * request_perform. */
void sigv4_request_perform(const RequestParams *params, S3RequestContext *context);

}  // namespace tolvane_internal
using namespace tolvane_internal;

#endif /* TOLVANE_SIGV4_H */
