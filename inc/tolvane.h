/*
 * tolvane: a small S3 client library (REST, signature versions 2 and 4).
 *
 * This is the library's only public header. It is plain C so that any C or
 * C++ program can use it. Every request operation reports through callbacks:
 * it calls the caller's completion callback exactly once, on the calling
 * thread, before it returns (given a request context, when the context is
 * run: see S3_create_request_context).
 */
#ifndef TOLVANE_H
#define TOLVANE_H

#include <stdint.h>
#include <stdio.h>
#include <sys/select.h>

/* The interface version. The major number changes whenever a public
 * structure's layout or what a call does changes, and names the shared
 * library (libtolvane.so.MAJOR); the minor number when calls or values are
 * added; the patch number for fixes that change neither. */
#define TOLVANE_VERSION_MAJOR 2
#define TOLVANE_VERSION_MINOR 1
#define TOLVANE_VERSION_PATCH 0

/* Marks the public calls, the only symbols the shared library exports (the
 * library is built with hidden visibility). */
#if defined(__GNUC__) && __GNUC__ >= 4
#define TOLVANE_API __attribute__((visibility("default")))
#else
#define TOLVANE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Limits callers meet (see each operation for what happens beyond them). */
#define S3_MAX_BUCKET_NAME_SIZE            255
#define S3_MAX_KEY_SIZE                    1024
#define S3_MAX_HOSTNAME_SIZE               255
#define S3_MAX_METADATA_SIZE               2048
#define S3_METADATA_HEADER_NAME_PREFIX     "x-amz-meta-"
#define S3_MAX_METADATA_COUNT              157
#define S3_MAX_ACL_GRANT_COUNT             100
#define S3_MAX_GRANTEE_EMAIL_ADDRESS_SIZE  128
#define S3_MAX_GRANTEE_USER_ID_SIZE        128
#define S3_MAX_GRANTEE_DISPLAY_NAME_SIZE   128
#define S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE 3469
/* Multipart uploads: an upload id has at most this many bytes (the service's
 * are far shorter); parts are numbered from 1 to S3_MAX_PART_COUNT. */
#define S3_MAX_UPLOAD_ID_SIZE              1024
#define S3_MAX_PART_COUNT                  10000

/* Bit 0 of S3_initialize's flags: start the platform socket library too. */
#define S3_INIT_WINSOCK                    1
#define S3_INIT_ALL                        (S3_INIT_WINSOCK)

typedef enum
{
    S3StatusOK                                          = 0,
    S3StatusInternalError                               = 1,
    S3StatusOutOfMemory                                 = 2,
    S3StatusInterrupted                                 = 3,
    S3StatusInvalidBucketNameTooLong                    = 4,
    S3StatusInvalidBucketNameFirstCharacter             = 5,
    S3StatusInvalidBucketNameCharacter                  = 6,
    S3StatusInvalidBucketNameCharacterSequence          = 7,
    S3StatusInvalidBucketNameTooShort                   = 8,
    S3StatusInvalidBucketNameDotQuadNotation            = 9,
    S3StatusQueryParamsTooLong                          = 10,
    S3StatusFailedToInitializeRequest                   = 11,
    S3StatusMetaDataHeadersTooLong                      = 12,
    S3StatusBadMetaData                                 = 13,
    S3StatusBadContentType                              = 14,
    S3StatusContentTypeTooLong                          = 15,
    S3StatusBadMD5                                      = 16,
    S3StatusMD5TooLong                                  = 17,
    S3StatusBadCacheControl                             = 18,
    S3StatusCacheControlTooLong                         = 19,
    S3StatusBadContentDispositionFilename               = 20,
    S3StatusContentDispositionFilenameTooLong           = 21,
    S3StatusBadContentEncoding                          = 22,
    S3StatusContentEncodingTooLong                      = 23,
    S3StatusBadIfMatchETag                              = 24,
    S3StatusIfMatchETagTooLong                          = 25,
    S3StatusBadIfNotMatchETag                           = 26,
    S3StatusIfNotMatchETagTooLong                       = 27,
    S3StatusHeadersTooLong                              = 28,
    S3StatusKeyTooLong                                  = 29,
    S3StatusUriTooLong                                  = 30,
    S3StatusXmlParseFailure                             = 31,
    S3StatusEmailAddressTooLong                         = 32,
    S3StatusUserIdTooLong                               = 33,
    S3StatusUserDisplayNameTooLong                      = 34,
    S3StatusGroupUriTooLong                             = 35,
    S3StatusPermissionTooLong                           = 36,
    S3StatusTargetBucketTooLong                         = 37,
    S3StatusTargetPrefixTooLong                         = 38,
    S3StatusTooManyGrants                               = 39,
    S3StatusBadGrantee                                  = 40,
    S3StatusBadPermission                               = 41,
    S3StatusXmlDocumentTooLarge                         = 42,
    S3StatusNameLookupError                             = 43,
    S3StatusFailedToConnect                             = 44,
    S3StatusServerFailedVerification                    = 45,
    S3StatusConnectionFailed                            = 46,
    S3StatusAbortedByCallback                           = 47,
    S3StatusErrorAccessDenied                           = 48,
    S3StatusErrorAccountProblem                         = 49,
    S3StatusErrorAmbiguousGrantByEmailAddress           = 50,
    S3StatusErrorBadDigest                              = 51,
    S3StatusErrorBucketAlreadyExists                    = 52,
    S3StatusErrorBucketAlreadyOwnedByYou                = 53,
    S3StatusErrorBucketNotEmpty                         = 54,
    S3StatusErrorCredentialsNotSupported                = 55,
    S3StatusErrorCrossLocationLoggingProhibited         = 56,
    S3StatusErrorEntityTooSmall                         = 57,
    S3StatusErrorEntityTooLarge                         = 58,
    S3StatusErrorExpiredToken                           = 59,
    S3StatusErrorIncompleteBody                         = 60,
    S3StatusErrorIncorrectNumberOfFilesInPostRequest    = 61,
    S3StatusErrorInlineDataTooLarge                     = 62,
    S3StatusErrorInternalError                          = 63,
    S3StatusErrorInvalidAccessKeyId                     = 64,
    S3StatusErrorInvalidAddressingHeader                = 65,
    S3StatusErrorInvalidArgument                        = 66,
    S3StatusErrorInvalidBucketName                      = 67,
    S3StatusErrorInvalidDigest                          = 68,
    S3StatusErrorInvalidLocationConstraint              = 69,
    S3StatusErrorInvalidPayer                           = 70,
    S3StatusErrorInvalidPolicyDocument                  = 71,
    S3StatusErrorInvalidRange                           = 72,
    S3StatusErrorInvalidSecurity                        = 73,
    S3StatusErrorInvalidSOAPRequest                     = 74,
    S3StatusErrorInvalidStorageClass                    = 75,
    S3StatusErrorInvalidTargetBucketForLogging          = 76,
    S3StatusErrorInvalidToken                           = 77,
    S3StatusErrorInvalidURI                             = 78,
    S3StatusErrorKeyTooLong                             = 79,
    S3StatusErrorMalformedACLError                      = 80,
    S3StatusErrorMalformedXML                           = 81,
    S3StatusErrorMaxMessageLengthExceeded               = 82,
    S3StatusErrorMaxPostPreDataLengthExceededError      = 83,
    S3StatusErrorMetadataTooLarge                       = 84,
    S3StatusErrorMethodNotAllowed                       = 85,
    S3StatusErrorMissingAttachment                      = 86,
    S3StatusErrorMissingContentLength                   = 87,
    S3StatusErrorMissingSecurityElement                 = 88,
    S3StatusErrorMissingSecurityHeader                  = 89,
    S3StatusErrorNoLoggingStatusForKey                  = 90,
    S3StatusErrorNoSuchBucket                           = 91,
    S3StatusErrorNoSuchKey                              = 92,
    S3StatusErrorNotImplemented                         = 93,
    S3StatusErrorNotSignedUp                            = 94,
    S3StatusErrorOperationAborted                       = 95,
    S3StatusErrorPermanentRedirect                      = 96,
    S3StatusErrorPreconditionFailed                     = 97,
    S3StatusErrorRedirect                               = 98,
    S3StatusErrorRequestIsNotMultiPartContent           = 99,
    S3StatusErrorRequestTimeout                         = 100,
    S3StatusErrorRequestTimeTooSkewed                   = 101,
    S3StatusErrorRequestTorrentOfBucketError            = 102,
    S3StatusErrorSignatureDoesNotMatch                  = 103,
    S3StatusErrorSlowDown                               = 104,
    S3StatusErrorTemporaryRedirect                      = 105,
    S3StatusErrorTokenRefreshRequired                   = 106,
    S3StatusErrorTooManyBuckets                         = 107,
    S3StatusErrorUnexpectedContent                      = 108,
    S3StatusErrorUnresolvableGrantByEmailAddress        = 109,
    S3StatusErrorUserKeyMustBeSpecified                 = 110,
    S3StatusErrorUnknown                                = 111,
    S3StatusHttpErrorMovedTemporarily                   = 112,
    S3StatusHttpErrorBadRequest                         = 113,
    S3StatusHttpErrorForbidden                          = 114,
    S3StatusHttpErrorNotFound                           = 115,
    S3StatusHttpErrorConflict                           = 116,
    S3StatusHttpErrorUnknown                            = 117,
    /* Added in 2.1, with bucket websites and multipart uploads. */
    S3StatusErrorNoSuchWebsiteConfiguration             = 118,
    S3StatusUploadIdTooLong                             = 119,
    S3StatusErrorNoSuchUpload                           = 120,
    S3StatusErrorInvalidPart                            = 121,
    S3StatusErrorInvalidPartOrder                       = 122
} S3Status;

typedef enum
{
    S3ProtocolHTTPS = 0,
    S3ProtocolHTTP  = 1
} S3Protocol;

typedef enum
{
    S3UriStyleVirtualHost = 0,
    S3UriStylePath        = 1
} S3UriStyle;

/* How requests are signed. Zero, the value of a zeroed record, is version 2. */
typedef enum
{
    S3SignatureDefault = 0,   /* version 2 */
    S3SignatureV2      = 2,   /* HMAC-SHA1 over the request ("AWS" Authorization) */
    S3SignatureV4      = 4    /* AWS4-HMAC-SHA256 with a region-scoped key */
} S3SignatureVersion;

typedef enum
{
    S3CannedAclPrivate           = 0,
    S3CannedAclPublicRead        = 1,
    S3CannedAclPublicReadWrite   = 2,
    S3CannedAclAuthenticatedRead = 3
} S3CannedAcl;

typedef enum
{
    S3GranteeTypeAmazonCustomerByEmail = 0,
    S3GranteeTypeCanonicalUser         = 1,
    S3GranteeTypeAllAwsUsers           = 2,
    S3GranteeTypeAllUsers              = 3,
    S3GranteeTypeLogDelivery           = 4
} S3GranteeType;

typedef enum
{
    S3PermissionRead        = 0,
    S3PermissionWrite       = 1,
    S3PermissionReadACP     = 2,
    S3PermissionWriteACP    = 3,
    S3PermissionFullControl = 4
} S3Permission;

/* Opaque handle for running several requests at once. */
typedef struct S3RequestContext S3RequestContext;

/*
 * Request contexts: several requests in flight on one thread.
 *
 * A request operation given a context does not perform its request: it
 * composes and signs it and adds it to the context, and returns at once. The
 * request runs, together with the context's other requests, while the caller
 * runs the context, and it is finished there exactly as a request made
 * without a context is finished: the same callbacks in the same order (the
 * properties callback at most once and before any body byte, the completion
 * callback exactly once and last), the same final statuses, the same trace.
 * Every callback of a request in a context is called on the thread that runs
 * the context, inside S3_runall_request_context, S3_runonce_request_context
 * or S3_destroy_request_context. A request refused before anything is sent
 * (an invalid bucket name, an input over its limit) is completed at once,
 * inside the operation's call, as without a context.
 *
 * Every request in a context runs at once, on a connection of its own (one
 * left idle by an earlier request of the context when there is one): the
 * caller bounds how many are in flight by how many it adds. The context
 * keeps its connections open between requests, up to the most requests it
 * has held at once, and reuses them for later ones.
 *
 * A context belongs to one thread at a time: make its requests and run it on
 * that thread. Completion callbacks may add new requests to the context that
 * runs them; properties and data callbacks may not (such a request completes
 * at once with S3StatusInternalError). No callback may run or destroy the
 * context it is called from (such a run returns S3StatusInternalError, such
 * a destruction does nothing). Destroy every context before the last
 * S3_deinitialize. Each request records the calling thread's trace stream
 * when it is made and writes its trace there, wherever it runs.
 */

/* Makes an empty context; the library must be initialised. Otherwise
 * S3StatusInternalError, or S3StatusOutOfMemory, and *requestContextReturn
 * is left unchanged. */
TOLVANE_API
S3Status S3_create_request_context(S3RequestContext **requestContextReturn);

/* Ends every request still in the context, each completed exactly once with
 * S3StatusInterrupted (or the failure status it already had) and without a
 * properties callback, then closes the context's connections and frees it.
 * Requests that completion callbacks add meanwhile are ended the same way.
 * A null context is ignored. */
TOLVANE_API
void S3_destroy_request_context(S3RequestContext *requestContext);

/* Runs the context until every request in it has finished, including those
 * added by completion callbacks meanwhile; blocks, waiting on the network.
 * S3StatusOK when all are done; on a failure of the transfer library itself
 * (S3StatusOutOfMemory, S3StatusInternalError) the unfinished requests stay
 * in the context, to be run again or destroyed. */
TOLVANE_API
S3Status S3_runall_request_context(S3RequestContext *requestContext);

/* Moves every request in the context as far as it can go without waiting,
 * finishes those that are done, and stores in *requestsRemainingReturn (when
 * not null) how many are still in the context. For callers with their own
 * event loop: wait on the descriptors of S3_get_request_context_fdsets for at
 * most S3_get_request_context_timeout milliseconds, then call this again
 * while requests remain. Statuses as for S3_runall_request_context. */
TOLVANE_API
S3Status S3_runonce_request_context(S3RequestContext *requestContext,
                                    int *requestsRemainingReturn);

/* Adds to the three sets the descriptors the context's transfers wait on
 * (the caller clears the sets first and may add its own descriptors) and
 * sets *maxFd to the highest descriptor added, or -1 when there is none just
 * now. Descriptors from FD_SETSIZE up cannot be put in a set and are left
 * out: a process with that many files open should use
 * S3_runall_request_context instead. */
TOLVANE_API
S3Status S3_get_request_context_fdsets(S3RequestContext *requestContext,
                                       fd_set *readFdSet, fd_set *writeFdSet,
                                       fd_set *exceptFdSet, int *maxFd);

/* The longest the caller should wait on those descriptors before the next
 * S3_runonce_request_context, in milliseconds: 0 means call it now. At most
 * 100 while requests remain and the context has no descriptor to offer. */
TOLVANE_API
int64_t S3_get_request_context_timeout(S3RequestContext *requestContext);

typedef struct S3NameValue
{
    const char *name;
    const char *value;
} S3NameValue;

typedef struct S3BucketContext
{
    const char *hostName;         /* null: the default host of S3_initialize */
    const char *bucketName;       /* null for requests that name no bucket */
    S3Protocol protocol;
    S3UriStyle uriStyle;
    const char *accessKeyId;
    const char *secretAccessKey;  /* used only to sign; never sent */
    /* Fields below were added later; a record zeroed by the caller signs
     * with version 2, with no region and no security token, as before. */
    S3SignatureVersion signatureVersion;  /* 0 or 2: version 2; 4: version 4;
                                           * anything else is refused with
                                           * S3StatusErrorInvalidArgument */
    const char *region;           /* version 4 only: the region in the signing
                                   * scope; null or empty: "us-east-1". At most
                                   * 63 letters, digits, '-', '_' or '.' */
    const char *securityToken;    /* temporary credentials: sent (and signed) as
                                   * x-amz-security-token, in both versions;
                                   * null or empty: none */
} S3BucketContext;

typedef struct S3PutProperties
{
    const char *contentType;
    const char *md5;                         /* Base64 of the MD5 digest */
    const char *cacheControl;
    const char *contentDispositionFilename;
    const char *contentEncoding;
    int64_t expires;                         /* negative: none */
    S3CannedAcl cannedAcl;
    int metaDataCount;
    const S3NameValue *metaData;             /* sent as x-amz headers, names lower-cased */
    /* Version 4 over plain HTTP signs the body's SHA-256, which must be
     * known before the body is sent: 64 hexadecimal digits here, or null,
     * and the library reads the body through the data callback first,
     * hashing it and holding it (in memory, in a temporary file beyond
     * 8 MiB) until it is sent. Not used over HTTPS, where the body is sent
     * as UNSIGNED-PAYLOAD under its Content-MD5. */
    const char *payloadSha256;
    /* Added later, so last: a record zeroed before these existed sends
     * neither. Null or empty: not sent. CR or LF in either, or a value of
     * blanks alone, is refused before sending, as for the fields above;
     * each whole header line has room for 127 characters. */
    const char *contentLanguage;             /* Content-Language, as given; refused with
                                              * S3StatusBadMetaData, too long with
                                              * S3StatusHeadersTooLong */
    const char *contentDisposition;          /* Content-Disposition, sent as given
                                              * ("inline", "attachment; filename=..."),
                                              * with the statuses of
                                              * contentDispositionFilename. Setting both
                                              * is refused with
                                              * S3StatusBadContentDispositionFilename */
} S3PutProperties;

typedef struct S3GetConditions
{
    int64_t ifModifiedSince;      /* negative: none */
    int64_t ifNotModifiedSince;   /* negative: none */
    const char *ifMatchETag;      /* null or empty: none */
    const char *ifNotMatchETag;   /* null or empty: none */
} S3GetConditions;

typedef struct S3ResponseProperties
{
    const char *requestId;
    const char *requestId2;
    const char *contentType;
    uint64_t contentLength;
    const char *server;
    const char *eTag;             /* as received, quotes included */
    int64_t lastModified;         /* -1: none */
    int metaDataCount;
    const S3NameValue *metaData;  /* names without the x-amz-meta- prefix */
    /* Added in 2.1: the headers an object is served with, null when the
     * answer has none (each at most S3_MAX_RESPONSE_HEADER_VALUE_SIZE
     * bytes: a longer value is cut there and contentHeadersCut is 1). */
    const char *cacheControl;
    const char *contentDisposition;
    const char *contentLanguage;
    const char *contentEncoding;
    int64_t expires;              /* an HTTP date read; -1: none, or unreadable */
    int contentHeadersCut;
} S3ResponseProperties;

#define S3_MAX_RESPONSE_HEADER_VALUE_SIZE  1024

typedef struct S3ErrorDetails
{
    /* The service's error message. When the request failed and the service
     * gave none (no error document), the library's own account instead: the
     * status name (S3_get_status_name), then ": " and libcurl's error text
     * when the transfer itself failed, and "redirect to LOCATION not
     * followed" when the answer was a redirect the library did not take,
     * e.g. "FailedToConnect: Failed to connect to 127.0.0.1 port 4443 ...".
     * An HTTP failure without a body and without libcurl text gives just the
     * status name. Null on success unless the service sent a message. */
    const char *message;
    const char *resource;
    const char *furtherDetails;
    int extraDetailsCount;
    const S3NameValue *extraDetails;
    /* The HTTP status of the final response; 0 when none arrived. */
    int httpStatus;
    /* How long the service asked the caller to wait before trying again, in
     * seconds (its Retry-After header, as a number of seconds or as a date,
     * then counted from now and never negative); -1 when it sent none that
     * can be read. */
    int64_t retryAfterSeconds;
} S3ErrorDetails;

typedef struct S3AclGrant
{
    S3GranteeType granteeType;
    union
    {
        struct
        {
            char emailAddress[S3_MAX_GRANTEE_EMAIL_ADDRESS_SIZE];
        } amazonCustomerByEmail;
        struct
        {
            char id[S3_MAX_GRANTEE_USER_ID_SIZE];
            char displayName[S3_MAX_GRANTEE_DISPLAY_NAME_SIZE];
        } canonicalUser;
    } grantee;
    S3Permission permission;
} S3AclGrant;

typedef struct S3ListBucketContent
{
    const char *key;
    int64_t lastModified;           /* -1: missing or not understood */
    const char *eTag;               /* as listed, quotes kept */
    uint64_t size;
    const char *ownerId;            /* null when not listed */
    const char *ownerDisplayName;   /* null when not listed */
} S3ListBucketContent;

/* One part of a multipart upload, as S3_complete_multipart_upload sends it. */
typedef struct S3UploadedPart
{
    int partNumber;                 /* 1 to S3_MAX_PART_COUNT */
    const char *eTag;               /* the part's ETag, quotes kept or not */
} S3UploadedPart;

/* One part of a listing of an upload's parts. */
typedef struct S3ListPart
{
    int partNumber;
    int64_t lastModified;           /* -1: missing or not understood */
    const char *eTag;               /* as listed, quotes kept */
    uint64_t size;
} S3ListPart;

/* One incomplete upload of a bucket's listing of them. */
typedef struct S3ListMultipartUpload
{
    const char *key;
    const char *uploadId;
    int64_t initiated;              /* -1: missing or not understood */
} S3ListMultipartUpload;

/* Callback shapes */

typedef S3Status (S3ResponsePropertiesCallback)
    (const S3ResponseProperties *responseProperties, void *callbackData);

typedef void (S3ResponseCompleteCallback)
    (S3Status status, const S3ErrorDetails *errorDetails, void *callbackData);

typedef int (S3PutObjectDataCallback)
    (int bufferSize, char *buffer, void *callbackData);

typedef S3Status (S3GetObjectDataCallback)
    (int bufferSize, const char *buffer, void *callbackData);

typedef S3Status (S3ListBucketCallback)
    (int isTruncated, const char *nextMarker,
     int contentsCount, const S3ListBucketContent *contents,
     int commonPrefixesCount, const char **commonPrefixes,
     void *callbackData);

typedef S3Status (S3InitiateMultipartUploadCallback)
    (const char *uploadId, void *callbackData);

typedef S3Status (S3CompleteMultipartUploadCallback)
    (const char *location, const char *eTag, void *callbackData);

typedef S3Status (S3ListPartsCallback)
    (int isTruncated, int nextPartNumberMarker,
     int partsCount, const S3ListPart *parts, void *callbackData);

typedef S3Status (S3ListMultipartUploadsCallback)
    (int isTruncated, const char *nextKeyMarker, const char *nextUploadIdMarker,
     int uploadsCount, const S3ListMultipartUpload *uploads, void *callbackData);

typedef struct S3ResponseHandler
{
    S3ResponsePropertiesCallback *propertiesCallback;  /* may be null */
    S3ResponseCompleteCallback *completeCallback;      /* required */
} S3ResponseHandler;

typedef struct S3PutObjectHandler
{
    S3ResponseHandler responseHandler;
    S3PutObjectDataCallback *putObjectDataCallback;
} S3PutObjectHandler;

typedef struct S3GetObjectHandler
{
    S3ResponseHandler responseHandler;
    S3GetObjectDataCallback *getObjectDataCallback;
} S3GetObjectHandler;

typedef struct S3ListBucketHandler
{
    S3ResponseHandler responseHandler;
    S3ListBucketCallback *listBucketCallback;
} S3ListBucketHandler;

typedef struct S3InitiateMultipartUploadHandler
{
    S3ResponseHandler responseHandler;
    S3InitiateMultipartUploadCallback *initiateMultipartUploadCallback;
} S3InitiateMultipartUploadHandler;

typedef struct S3CompleteMultipartUploadHandler
{
    S3ResponseHandler responseHandler;
    S3CompleteMultipartUploadCallback *completeMultipartUploadCallback;  /* may be null */
} S3CompleteMultipartUploadHandler;

typedef struct S3ListPartsHandler
{
    S3ResponseHandler responseHandler;
    S3ListPartsCallback *listPartsCallback;
} S3ListPartsHandler;

typedef struct S3ListMultipartUploadsHandler
{
    S3ResponseHandler responseHandler;
    S3ListMultipartUploadsCallback *listMultipartUploadsCallback;
} S3ListMultipartUploadsHandler;

/* General functions: no state, usable before S3_initialize. */

/* The version of the library the program runs with, which may be newer than
 * the header it was built with: "MAJOR.MINOR.PATCH", and the three numbers in
 * those of majorReturn, minorReturn and patchReturn that are not null. */
TOLVANE_API
const char *S3_get_library_version(int *majorReturn, int *minorReturn, int *patchReturn);

TOLVANE_API
const char *S3_get_status_name(S3Status status);

/* Nonzero for a passing failure, worth sending the same request again: name
 * lookup, connecting, a broken connection, and the service's InternalError,
 * OperationAborted, RequestTimeout and SlowDown. */
TOLVANE_API
int S3_status_is_retryable(S3Status status);

TOLVANE_API
S3Status S3_validate_bucket_name(const char *bucketName, S3UriStyle uriStyle);

/* Library set-up. Calls nest: only the outermost pair does the work. */

TOLVANE_API
S3Status S3_initialize(const char *userAgentInfo, int flags,
                       const char *defaultS3HostName);

TOLVANE_API
void S3_deinitialize(void);

/* Threads and the transfer trace.
 *
 * S3_is_initialized: nonzero while the library is initialised, that is while
 * S3_initialize has succeeded more often than S3_deinitialize has undone it.
 * It is not synchronised: ask only while no other thread starts or stops the
 * library. A caller that wants to run requests on a second thread asks this
 * first, since only a library that stays initialised meanwhile may be used
 * from two threads (the first start and the last stop are not locked).
 *
 * S3_set_thread_trace_stream: libcurl's transfer trace of the requests made
 * on the calling thread goes to out from now on; null restores the default,
 * standard error. Other threads keep their own stream. So a caller that runs
 * a request on a helper thread can hold that thread's trace back and write it
 * later where it belongs. The stream must stay open while it is set. */
TOLVANE_API
int S3_is_initialized(void);

TOLVANE_API
void S3_set_thread_trace_stream(FILE *out);

/* Pre-signed GET URL: buffer must hold S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE
 * bytes; expires is the time (seconds since the epoch) when the URL stops
 * working. Version 2 clamps it to 2147483647 (a negative value too). Version 4
 * signs the URL now with X-Amz-Expires = expires - now, which must be from 1
 * second to 7 days (604800 s), else S3StatusErrorInvalidArgument. */
TOLVANE_API
S3Status S3_generate_authenticated_query_string
    (char *buffer, const S3BucketContext *bucketContext,
     const char *key, int64_t expires, const char *resource);

/* Object operations */

/* Stores contentLength bytes, asked from putObjectDataCallback in pieces of
 * at most libcurl's buffer and never more than remain. A contentLength of
 * 2^63 or more is refused before anything is sent, with
 * S3StatusErrorEntityTooLarge and null error details. Redirects of a PUT (and
 * of a copy or a delete) are never followed, so that a body goes nowhere but
 * to the host addressed; GET and HEAD follow up to 10 redirects, to https
 * only. A redirect not followed ends the request as a failure whose details
 * name the service's Endpoint (from its error document) or the Location. */
TOLVANE_API
void S3_put_object(const S3BucketContext *bucketContext, const char *key,
                   uint64_t contentLength,
                   const S3PutProperties *putProperties,
                   S3RequestContext *requestContext,
                   const S3PutObjectHandler *handler, void *callbackData);

TOLVANE_API
void S3_copy_object(const S3BucketContext *bucketContext,
                    const char *key, const char *destinationBucket,
                    const char *destinationKey,
                    const S3PutProperties *putProperties,
                    int64_t *lastModifiedReturn, int eTagReturnSize,
                    char *eTagReturn, S3RequestContext *requestContext,
                    const S3ResponseHandler *handler, void *callbackData);

TOLVANE_API
void S3_get_object(const S3BucketContext *bucketContext, const char *key,
                   const S3GetConditions *getConditions,
                   uint64_t startByte, uint64_t byteCount,
                   S3RequestContext *requestContext,
                   const S3GetObjectHandler *handler, void *callbackData);

TOLVANE_API
void S3_head_object(const S3BucketContext *bucketContext, const char *key,
                    S3RequestContext *requestContext,
                    const S3ResponseHandler *handler, void *callbackData);

/* Examines the object as S3_head_object does, and writes the value of the
 * answer's header headerName (an HTTP token of at most 128 characters,
 * matched whatever the case of its letters, such as
 * "x-amz-website-redirect-location") to valueReturn (valueReturnSize bytes)
 * just before the completion callback: empty when the answer has no such
 * header or the request failed; several lines of the name joined by ", ".
 * A value that does not fit valueReturnSize with its terminator, or is over
 * S3_MAX_SERVICE_HEADER_VALUE_SIZE bytes, ends the request with
 * S3StatusHeadersTooLong. Refused before sending with
 * S3StatusErrorInvalidArgument: a name that is no such token, a null
 * valueReturn, a valueReturnSize under 1. valueReturn must stay valid until
 * the completion callback. Added in 2.1. */
TOLVANE_API
void S3_head_object_header(const S3BucketContext *bucketContext, const char *key,
                           const char *headerName, int valueReturnSize, char *valueReturn,
                           S3RequestContext *requestContext,
                           const S3ResponseHandler *handler, void *callbackData);

TOLVANE_API
void S3_delete_object(const S3BucketContext *bucketContext, const char *key,
                      S3RequestContext *requestContext,
                      const S3ResponseHandler *handler, void *callbackData);

/* Bucket listing: one page per call. The callback gets the page's keys and
 * prefixes in batches (none for an empty page); isTruncated is 1 when the
 * answer says more follow, and also when it does not say (IsTruncated
 * missing or empty), 0 when it says none follow. A caller that asks again,
 * after the last key, while a page is truncated thus ends at the first page
 * the service marks complete, or at the first empty page of a service that
 * does not mark them. */

TOLVANE_API
void S3_list_bucket(const S3BucketContext *bucketContext,
                    const char *prefix, const char *marker,
                    const char *delimiter, int maxkeys,
                    S3RequestContext *requestContext,
                    const S3ListBucketHandler *handler, void *callbackData);

/* Multipart uploads: an object stored in parts, each sent (and sent again
 * when it failed) on its own, from 5 MiB each but the last, up to
 * S3_MAX_PART_COUNT of them. An upload is started, its parts are uploaded in
 * any order, then it is completed with the list of its parts, or aborted;
 * until then the service keeps (and bills) the parts.
 *
 * An upload id over S3_MAX_UPLOAD_ID_SIZE bytes, given by the caller or in an
 * answer, ends the request with S3StatusUploadIdTooLong (before sending, for
 * the caller's). Listings come in batches as S3_list_bucket's do, with the
 * same rule for isTruncated. */

/* Starts an upload of key with the headers of putProperties (content type,
 * canned ACL, metadata, cache control...: those of the object it makes).
 * The callback gets the upload id once the answer has been read, before the
 * completion callback; an answer without one is S3StatusXmlParseFailure. */
TOLVANE_API
void S3_initiate_multipart_upload(const S3BucketContext *bucketContext, const char *key,
                                  const S3PutProperties *putProperties,
                                  S3RequestContext *requestContext,
                                  const S3InitiateMultipartUploadHandler *handler,
                                  void *callbackData);

/* Uploads part partNumber (1 to S3_MAX_PART_COUNT, else
 * S3StatusErrorInvalidArgument before sending) of partLength bytes, asked
 * from putObjectDataCallback as S3_put_object asks. Of putProperties (may
 * be null) only md5 and payloadSha256 are used; md5, when not null, takes
 * the place of putProperties->md5. The properties callback gets the part's
 * ETag, which S3_complete_multipart_upload needs. */
TOLVANE_API
void S3_upload_part(const S3BucketContext *bucketContext, const char *key,
                    const char *uploadId, int partNumber, uint64_t partLength,
                    const char *md5, const S3PutProperties *putProperties,
                    S3RequestContext *requestContext,
                    const S3PutObjectHandler *handler, void *callbackData);

/* Makes the object of the upload from its parts: partCount (1 to
 * S3_MAX_PART_COUNT) parts in ascending order of number, each with the ETag
 * its upload gave. A part number out of range, a null ETag, one over 1024
 * bytes or with control characters: S3StatusErrorInvalidArgument before
 * sending. The callback gets the object's location and ETag ("MD5-N") once
 * the answer has been read. An answer of 200 carrying an Error document (the
 * service's way to report a failure after it started) is that error. */
TOLVANE_API
void S3_complete_multipart_upload(const S3BucketContext *bucketContext, const char *key,
                                  const char *uploadId, int partCount,
                                  const S3UploadedPart *parts,
                                  S3RequestContext *requestContext,
                                  const S3CompleteMultipartUploadHandler *handler,
                                  void *callbackData);

/* Ends the upload and frees its parts. */
TOLVANE_API
void S3_abort_multipart_upload(const S3BucketContext *bucketContext, const char *key,
                               const char *uploadId, S3RequestContext *requestContext,
                               const S3ResponseHandler *handler, void *callbackData);

/* One page of the parts uploaded so far: those numbered above
 * partNumberMarker (0: from the first), at most maxParts (0: the service's
 * default, 1000). nextPartNumberMarker is the marker of the next page, 0
 * when the answer gave none. */
TOLVANE_API
void S3_list_parts(const S3BucketContext *bucketContext, const char *key,
                   const char *uploadId, int partNumberMarker, int maxParts,
                   S3RequestContext *requestContext,
                   const S3ListPartsHandler *handler, void *callbackData);

/* One page of the bucket's uploads not yet completed or aborted, in order
 * of key, then of start: those whose keys begin with prefix (null: all),
 * after keyMarker (and with it, after uploadIdMarker), at most maxUploads
 * (0: the service's default, 1000). The next page starts at nextKeyMarker
 * and nextUploadIdMarker, empty when the answer gave none. */
TOLVANE_API
void S3_list_multipart_uploads(const S3BucketContext *bucketContext, const char *prefix,
                               const char *keyMarker, const char *uploadIdMarker,
                               int maxUploads, S3RequestContext *requestContext,
                               const S3ListMultipartUploadsHandler *handler,
                               void *callbackData);

/* Bucket administration */

TOLVANE_API
void S3_test_bucket(S3Protocol protocol, S3UriStyle uriStyle,
                    const char *accessKeyId, const char *secretAccessKey,
                    const char *hostName, const char *bucketName,
                    int locationConstraintReturnSize,
                    char *locationConstraintReturn,
                    S3RequestContext *requestContext,
                    const S3ResponseHandler *handler, void *callbackData);

TOLVANE_API
void S3_create_bucket(S3Protocol protocol, const char *accessKeyId,
                      const char *secretAccessKey, const char *hostName,
                      const char *bucketName, S3CannedAcl cannedAcl,
                      const char *locationConstraint,
                      S3RequestContext *requestContext,
                      const S3ResponseHandler *handler, void *callbackData);

TOLVANE_API
void S3_delete_bucket(S3Protocol protocol, S3UriStyle uriStyle,
                      const char *accessKeyId, const char *secretAccessKey,
                      const char *hostName, const char *bucketName,
                      S3RequestContext *requestContext,
                      const S3ResponseHandler *handler, void *callbackData);

/* The same three bucket operations for a full bucket context (signature
 * version, region, security token, URI style of the context). Creation
 * always addresses the bucket path style. */

TOLVANE_API
void S3_test_bucket_context(const S3BucketContext *bucketContext,
                            int locationConstraintReturnSize,
                            char *locationConstraintReturn,
                            S3RequestContext *requestContext,
                            const S3ResponseHandler *handler, void *callbackData);

TOLVANE_API
void S3_create_bucket_context(const S3BucketContext *bucketContext,
                              S3CannedAcl cannedAcl, const char *locationConstraint,
                              S3RequestContext *requestContext,
                              const S3ResponseHandler *handler, void *callbackData);

TOLVANE_API
void S3_delete_bucket_context(const S3BucketContext *bucketContext,
                              S3RequestContext *requestContext,
                              const S3ResponseHandler *handler, void *callbackData);

/* Access-control documents: ownerId and ownerDisplayName are 128 bytes each,
 * aclGrants has room for S3_MAX_ACL_GRANT_COUNT grants. */
TOLVANE_API
S3Status S3_convert_acl(const char *aclXml, char *ownerId,
                        char *ownerDisplayName, int *aclGrantCountReturn,
                        S3AclGrant *aclGrants);

/* ------------------------------------------------------------------------
 * Bucket websites and signed requests to other services (added in 2.1)
 */

/* A website configuration's texts have at most S3_MAX_WEBSITE_TEXT_SIZE
 * bytes each, its routing rules at most S3_MAX_ROUTING_RULES_SIZE, the
 * terminator not counted. */
#define S3_MAX_WEBSITE_TEXT_SIZE           1024
#define S3_MAX_ROUTING_RULES_SIZE          65536

/* How a bucket serves itself as a website. Read: null for an element the
 * configuration lacks, "" for an empty one. Written: null or empty leaves the
 * element out. */
typedef struct S3WebsiteConfiguration
{
    const char *indexDocumentSuffix;  /* IndexDocument/Suffix: "index.html" */
    const char *errorDocumentKey;     /* ErrorDocument/Key: "404.html" */
    const char *redirectHostName;     /* RedirectAllRequestsTo/HostName */
    const char *redirectProtocol;     /* RedirectAllRequestsTo/Protocol: "http" or "https" */
    /* The content of RoutingRules as XML ("<RoutingRule>...</RoutingRule>"),
     * carried through untouched: what was read can be written back. */
    const char *routingRules;
} S3WebsiteConfiguration;

typedef S3Status (S3WebsiteConfigurationCallback)
    (const S3WebsiteConfiguration *configuration, void *callbackData);

typedef struct S3WebsiteConfigurationHandler
{
    S3ResponseHandler responseHandler;
    S3WebsiteConfigurationCallback *websiteConfigurationCallback;  /* required */
} S3WebsiteConfigurationHandler;

/* Reads the bucket's website configuration (GET ?website). The callback gets
 * it once the whole answer has been read, before the completion callback,
 * and its result other than S3StatusOK ends the request with it. A bucket
 * without one: S3StatusErrorNoSuchWebsiteConfiguration. An answer that is not
 * one whole WebsiteConfiguration document, or has an element twice:
 * S3StatusXmlParseFailure; a text over its limit: S3StatusXmlDocumentTooLarge
 * (the callback is not called then). */
TOLVANE_API
void S3_get_website_configuration(const S3BucketContext *bucketContext,
                                  S3RequestContext *requestContext,
                                  const S3WebsiteConfigurationHandler *handler,
                                  void *callbackData);

/* Replaces the bucket's website configuration (PUT ?website) with the one
 * given, every text escaped and the routing rules as given. Refused before
 * sending: a text over its limit (S3StatusXmlDocumentTooLarge), a control
 * character other than tab, LF or CR (S3StatusErrorInvalidArgument), routing
 * rules that are not well-formed XML content (S3StatusXmlParseFailure). */
TOLVANE_API
void S3_set_website_configuration(const S3BucketContext *bucketContext,
                                  const S3WebsiteConfiguration *configuration,
                                  S3RequestContext *requestContext,
                                  const S3ResponseHandler *handler, void *callbackData);

/* Removes the bucket's website configuration (DELETE ?website); removing
 * none that is there succeeds. */
TOLVANE_API
void S3_delete_website_configuration(const S3BucketContext *bucketContext,
                                     S3RequestContext *requestContext,
                                     const S3ResponseHandler *handler, void *callbackData);

/* A request to another service's REST endpoint, signed with signature
 * version 4 for that service, e.g. CloudFront: method "POST", host
 * "cloudfront.amazonaws.com", path "/2020-05-31/distribution/ID/invalidation",
 * service "cloudfront", region "us-east-1", an XML body. */
#define S3_MAX_SERVICE_HEADER_COUNT        32   /* further request headers */
#define S3_MAX_SERVICE_RESPONSE_HEADERS    16   /* response headers asked for */
#define S3_MAX_SERVICE_HEADER_VALUE_SIZE   2048 /* one response header's value */

typedef struct S3ServiceRequest
{
    const char *method;           /* "GET", "POST", "PUT", "DELETE", "HEAD", "PATCH" */
    const char *hostName;         /* "cloudfront.amazonaws.com", optionally ":port" */
    S3Protocol protocol;          /* HTTPS; HTTP only for a local test server */
    const char *path;             /* as sent, percent-encoded, from "/" */
    const char *query;            /* as sent, without "?"; null or empty: none */
    int headerCount;              /* up to S3_MAX_SERVICE_HEADER_COUNT */
    const S3NameValue *headers;   /* sent and signed: "Content-Type"... */
    const char *body;             /* bodyLength bytes, copied by the call */
    uint64_t bodyLength;
    const char *service;          /* the signing name: "cloudfront" */
    const char *region;           /* null or empty: "us-east-1" */
    const char *accessKeyId;
    const char *secretAccessKey;
    const char *securityToken;    /* null or empty: none */
    int responseHeaderCount;      /* up to S3_MAX_SERVICE_RESPONSE_HEADERS */
    const char *const *responseHeaders;  /* names of the response headers wanted */
} S3ServiceRequest;

/* The final answer's HTTP status and, for each name of responseHeaders in
 * its order, the value received (several lines of one name joined by ", "),
 * or a null value when it did not come. Called at most once, before any body
 * byte, for any final status; its result other than S3StatusOK ends the
 * request with it. */
typedef S3Status (S3ServiceResponseCallback)
    (int httpStatus, int headerCount, const S3NameValue *headers, void *callbackData);

typedef struct S3ServiceHandler
{
    S3ServiceResponseCallback *responseCallback;   /* may be null */
    S3GetObjectDataCallback *dataCallback;         /* every answer's body; may be null */
    S3ResponseCompleteCallback *completeCallback;  /* required */
} S3ServiceHandler;

/* Sends the request; redirects are never followed. The body of any final
 * answer goes to the data callback in pieces of at most 16 KiB. An answer
 * outside 2xx fails: an XML error document's Code gives the status (as for
 * S3; S3StatusErrorUnknown for a code the library does not know) and its
 * Message the details' message; without one, the HTTP status decides. The
 * Code is written to errorCodeReturn (errorCodeReturnSize bytes, or null and
 * 0) just before the completion callback: empty without one, or when it does
 * not fit. Refused before sending (S3StatusErrorInvalidArgument): a method,
 * host, path, query, header, service, region or credential the request could
 * not carry or sign as given. A response header over
 * S3_MAX_SERVICE_HEADER_VALUE_SIZE bytes ends the request with
 * S3StatusHeadersTooLong. */
TOLVANE_API
void S3_service_request(const S3ServiceRequest *request, int errorCodeReturnSize,
                        char *errorCodeReturn, S3RequestContext *requestContext,
                        const S3ServiceHandler *handler, void *callbackData);

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_H */
