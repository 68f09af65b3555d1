/* Internal: the description of one request, its composed and signed texts,
 * and (below) the engine that performs it. Not part of the public interface. */
#ifndef TOLVANE_REQUEST_H
#define TOLVANE_REQUEST_H

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "tolvane.h"

/* Every internal name lives in this namespace (each internal header opens it),
 * so that a program linked with the static library keeps its own urlEncode,
 * request_perform... The library's tests use them unqualified. */
namespace tolvane_internal {

/* ---- Request description and composition ------------------------------ */

typedef enum
{
    HttpRequestTypeGET    = 0,
    HttpRequestTypeHEAD   = 1,
    HttpRequestTypePUT    = 2,
    HttpRequestTypeCOPY   = 3,   /* sent as PUT; differs only in its headers */
    HttpRequestTypeDELETE = 4,
    HttpRequestTypePOST   = 5    /* with a body, like PUT */
} HttpRequestType;

/* Every header line of every response as received (status lines included),
 * len bytes with the line end; anything but OK ends the request with it. */
typedef S3Status (RequestHeaderCallback)(const char *line, int len, void *callbackData);

typedef struct RequestParams
{
    HttpRequestType httpRequestType;
    S3BucketContext bucketContext;
    const char *key;                   /* null or empty for bucket requests */
    const char *queryParams;           /* already encoded; sent, not signed */
    const char *subResource;           /* sent and signed */
    /* Version 2 signs sub-resource values decoded ("uploadId=a/b" for
     * "uploadId=a%2Fb"): that form when it differs, else null. */
    const char *subResourceToSign;
    const char *copySourceBucketName;  /* COPY only */
    const char *copySourceKey;         /* COPY only */
    const S3GetConditions *getConditions;
    uint64_t startByte;
    uint64_t byteCount;                /* 0: up to the end */
    const S3PutProperties *putProperties;
    S3ResponsePropertiesCallback *propertiesCallback;
    S3PutObjectDataCallback *toS3Callback;
    int64_t toS3CallbackTotalSize;
    S3GetObjectDataCallback *fromS3Callback;
    S3ResponseCompleteCallback *completeCallback;
    void *callbackData;
    const char *payloadSha256;         /* version 4: hex SHA-256 of the body, or null */
    RequestHeaderCallback *headerCallback;  /* may be null; gets callbackData */
    /* The service may work a long while before its first answer byte (it
     * joins the parts of a large upload): the low-speed rule allows
     * request_slow_answer_seconds instead. */
    int slowAnswer;
} RequestParams;

/* Buffer sizes, terminators included. */
#define REQUEST_AMZ_HEADERS_MAX        159
#define REQUEST_AMZ_HEADERS_SORTED_MAX 157   /* lines a request may carry */
#define REQUEST_AMZ_HEADERS_RAW_SIZE   2769
#define REQUEST_METADATA_NAME_MAX      2043
#define REQUEST_URL_ENCODED_KEY_SIZE   (3 * S3_MAX_KEY_SIZE + 1)
#define REQUEST_RESOURCE_SIZE          3339
#define REQUEST_HEADER_LINE_SIZE       128
#define REQUEST_URI_SIZE               3602
/* Signed resource of a pre-signed URL: at most this many characters. */
#define REQUEST_QUERY_RESOURCE_MAX     3343
/* Version 4 lines: "Host: " with a virtual-host bucket and the longest host;
 * the Authorization line names every signed header. */
#define REQUEST_HOST_HEADER_SIZE       (6 + 64 + S3_MAX_HOSTNAME_SIZE)
#define REQUEST_V4_AUTHORIZATION_SIZE  (512 + REQUEST_AMZ_HEADERS_RAW_SIZE)

typedef struct RequestComputedValues
{
    char *amzHeaders[REQUEST_AMZ_HEADERS_MAX];   /* into amzHeadersRaw, composed order */
    int amzHeadersCount;
    char amzHeadersRaw[REQUEST_AMZ_HEADERS_RAW_SIZE];
    char canonicalizedAmzHeaders[REQUEST_AMZ_HEADERS_RAW_SIZE];
    char urlEncodedKey[REQUEST_URL_ENCODED_KEY_SIZE];
    char canonicalizedResource[REQUEST_RESOURCE_SIZE];
    /* Complete header lines without line end; empty means not sent. */
    char cacheControlHeader[REQUEST_HEADER_LINE_SIZE];
    char contentTypeHeader[REQUEST_HEADER_LINE_SIZE];
    char md5Header[REQUEST_HEADER_LINE_SIZE];
    char contentDispositionHeader[REQUEST_HEADER_LINE_SIZE];
    char contentEncodingHeader[REQUEST_HEADER_LINE_SIZE];
    char contentLanguageHeader[REQUEST_HEADER_LINE_SIZE];
    char expiresHeader[REQUEST_HEADER_LINE_SIZE];
    char ifModifiedSinceHeader[REQUEST_HEADER_LINE_SIZE];
    char ifUnmodifiedSinceHeader[REQUEST_HEADER_LINE_SIZE];
    char ifMatchHeader[REQUEST_HEADER_LINE_SIZE];
    char ifNoneMatchHeader[REQUEST_HEADER_LINE_SIZE];
    char rangeHeader[REQUEST_HEADER_LINE_SIZE];
    char authorizationHeader[REQUEST_HEADER_LINE_SIZE];
    /* Version 4 only, empty otherwise: the Host line that was signed (sent
     * instead of libcurl's own) and the Authorization line. */
    char hostHeader[REQUEST_HOST_HEADER_SIZE];
    char authorizationHeaderV4[REQUEST_V4_AUTHORIZATION_SIZE];
} RequestComputedValues;

/* Source of the x-amz-date time, read once per request at composition.
 * Defaults to the wall clock; tests point it at a fixed time. */
extern time_t (*request_clock_seconds)(void);

/* Default endpoint host, written by the library's initialisation before any
 * request and used when a bucket context names no host. */
extern char defaultHostNameG[S3_MAX_HOSTNAME_SIZE];

/* Composition steps, called in this order; each stops the request with its
 * status on failure. */
S3Status compose_amz_headers(const RequestParams *params, RequestComputedValues *values);
S3Status compose_standard_headers(const RequestParams *params, RequestComputedValues *values);
S3Status encode_key(const RequestParams *params, RequestComputedValues *values);
void canonicalize_amz_headers(RequestComputedValues *values);
/* Builds "/bucket/key?subResource" (pieces left out when absent) into buffer.
 * S3StatusUriTooLong, with the text cut, when it does not fit bufferSize. */
S3Status canonicalize_resource(const char *bucketName, const char *subResource,
                               const char *urlEncodedKey, char *buffer,
                               int bufferSize = REQUEST_RESOURCE_SIZE);
S3Status compose_auth_header(const RequestParams *params, RequestComputedValues *values);

/* The text that compose_auth_header signs; S3StatusHeadersTooLong if it does
 * not fit bufferSize (it always fits the engine's own buffer). */
S3Status compose_string_to_sign(const RequestParams *params,
                                const RequestComputedValues *values,
                                char *buffer, int bufferSize);

/* Scheme, host, "/" and key, then "?subResource" and "?"/"&" queryParams. */
S3Status compose_uri(char *buffer, int bufferSize,
                     const S3BucketContext *bucketContext,
                     const char *urlEncodedKey, const char *subResource,
                     const char *queryParams);

const char *http_request_type_to_verb(HttpRequestType requestType);

/* Nonzero when header1 may stay before header2 (names compared up to ':'). */
int headerle(const char *header1, const char *header2);
void header_gnome_sort(const char **headers, int size);

/* ---- Request execution ------------------------------------------------ */

/* ------------------------------------------------------------------------
 * The request engine
 */

}  // namespace tolvane_internal
using namespace tolvane_internal;

#include <curl/curl.h>

#include "error_parser.h"
#include "response_headers_handler.h"

namespace tolvane_internal {

#define REQUEST_LOCATION_SIZE      1024
#define REQUEST_ERROR_MESSAGE_SIZE (64 + CURL_ERROR_SIZE + REQUEST_LOCATION_SIZE)

/* One request in flight; allocated on the heap and reused through a pool. */
typedef struct Request
{
    struct Request *prev, *next;          /* ring of an S3RequestContext */
    S3Status status;                      /* OK until something fails */
    int httpResponseCode;                 /* recorded when the header phase closed */
    struct curl_slist *headers;
    CURL *curl;                           /* survives reuse of the record */
    char uri[3602];
    S3ResponsePropertiesCallback *propertiesCallback;
    S3PutObjectDataCallback *toS3Callback;
    uint64_t toS3CallbackBytesRemaining;
    S3GetObjectDataCallback *fromS3Callback;
    S3ResponseCompleteCallback *completeCallback;
    void *callbackData;
    ResponseHeadersHandler responseHeadersHandler;
    int propertiesCallbackMade;           /* the header phase is closed */
    ErrorParser errorParser;
    CURLcode transferResult;              /* what the transfer itself ended with */
    int transferFailed;                   /* the transfer's failure decided status */
    char curlErrorBuffer[CURL_ERROR_SIZE]; /* libcurl's own text of its failure */
    char location[REQUEST_LOCATION_SIZE];  /* Location of the latest response, cut */
    /* The details' message when the service sent none (see request_finish). */
    char errorMessage[REQUEST_ERROR_MESSAGE_SIZE];
    /* Where this request's transfer trace goes (null: standard error): the
     * calling thread's stream when the request was made, so that requests run
     * together in one context keep the streams they were made with. */
    FILE *traceStream;
    /* Prepared requests only (request_perform_prepared), zero otherwise. */
    int handsOverEveryAnswer;             /* see PreparedRequest */
    int errorBodyKind;                    /* 0 not seen yet, 1 XML, 2 something else */
    RequestHeaderCallback *headerCallback;
    char *errorCodeReturn;
    int errorCodeReturnSize;
} Request;

/* Time limits of every transfer. Tests shorten them; the library never
 * changes them. */
extern long request_connect_timeout_ms;      /* TCP and TLS set-up: 30 s */
extern long request_low_speed_time_seconds;  /* under 1024 bytes/s this long: 15 */
extern long request_slow_answer_seconds;     /* the same for a slow answer: 600 */

S3Status request_api_initialize(const char *userAgentInfo, int flags,
                                const char *defaultHostName);
void request_api_deinitialize(void);

/* Validates, composes, signs and performs one request; the outcome goes to
 * params->completeCallback, always exactly once. */
void request_perform(const RequestParams *params, S3RequestContext *context);

void request_finish(Request *request);

/* A request composed and signed outside the S3 composition (src/service.cpp):
 * its method, complete URI and header lines as they are sent. Redirects are
 * never followed. Unlike S3 requests, every final answer is handed over:
 * the properties callback is made for it whatever its status, and its body
 * goes to fromS3Callback; the body of a failure is also read as an error
 * document when it is XML, and used only when it is one whole document. */
typedef struct PreparedRequest
{
    const char *method;                /* an HTTP token: "GET", "POST"... */
    const char *uri;                   /* at most REQUEST_URI_SIZE - 1 characters */
    const char *const *headerLines;    /* "Name: value", Host and Authorization included */
    int headerCount;
    int64_t bodySize;                  /* asked from toS3Callback; sent with Content-Length */
    S3PutObjectDataCallback *toS3Callback;
    RequestHeaderCallback *headerCallback;           /* may be null */
    S3ResponsePropertiesCallback *propertiesCallback; /* may be null */
    S3GetObjectDataCallback *fromS3Callback;         /* may be null: the body is dropped */
    S3ResponseCompleteCallback *completeCallback;
    /* The error document's Code, written before the completion callback:
     * empty when there was none, or when it does not fit. May be null. */
    char *errorCodeReturn;
    int errorCodeReturnSize;
    void *callbackData;
} PreparedRequest;

void request_perform_prepared(const PreparedRequest *prepared, S3RequestContext *context);

/* Ends a request whose transfer libcurl has finished with code, on either
 * path: a failed transfer sets the status unless a callback already did,
 * then request_finish. */
void request_transfer_done(Request *request, CURLcode code);

S3Status request_curl_code_to_status(CURLcode code);

/* For tests: the User-Agent text and the number of pooled records. */
const char *request_user_agent(void);
int request_pool_size(void);

}  // namespace tolvane_internal
using namespace tolvane_internal;

#endif /* TOLVANE_REQUEST_H */
