/*
 * tolvane: a small S3 client library (REST, signature versions 2 and 4).
 *
 * This is the library's only public header. It is plain C so that any C or
 * C++ program can use it. Every request operation reports through callbacks:
 * it calls the caller's completion callback exactly once, on the calling
 * thread, before it returns.
 */
#ifndef TOLVANE_H
#define TOLVANE_H

#include <stdint.h>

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
    S3StatusHttpErrorUnknown                            = 117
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
} S3ResponseProperties;

typedef struct S3ErrorDetails
{
    const char *message;
    const char *resource;
    const char *furtherDetails;
    int extraDetailsCount;
    const S3NameValue *extraDetails;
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

/* General functions: no state, usable before S3_initialize. */

const char *S3_get_status_name(S3Status status);

int S3_status_is_retryable(S3Status status);

S3Status S3_validate_bucket_name(const char *bucketName, S3UriStyle uriStyle);

/* Library set-up. Calls nest: only the outermost pair does the work. */

S3Status S3_initialize(const char *userAgentInfo, int flags,
                       const char *defaultS3HostName);

void S3_deinitialize(void);

/* Pre-signed GET URL: buffer must hold S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE
 * bytes; expires is the time (seconds since the epoch) when the URL stops
 * working. Version 2 clamps it to 2147483647 (a negative value too). Version 4
 * signs the URL now with X-Amz-Expires = expires - now, which must be from 1
 * second to 7 days (604800 s), else S3StatusErrorInvalidArgument. */
S3Status S3_generate_authenticated_query_string
    (char *buffer, const S3BucketContext *bucketContext,
     const char *key, int64_t expires, const char *resource);

/* Object operations */

void S3_put_object(const S3BucketContext *bucketContext, const char *key,
                   uint64_t contentLength,
                   const S3PutProperties *putProperties,
                   S3RequestContext *requestContext,
                   const S3PutObjectHandler *handler, void *callbackData);

void S3_copy_object(const S3BucketContext *bucketContext,
                    const char *key, const char *destinationBucket,
                    const char *destinationKey,
                    const S3PutProperties *putProperties,
                    int64_t *lastModifiedReturn, int eTagReturnSize,
                    char *eTagReturn, S3RequestContext *requestContext,
                    const S3ResponseHandler *handler, void *callbackData);

void S3_get_object(const S3BucketContext *bucketContext, const char *key,
                   const S3GetConditions *getConditions,
                   uint64_t startByte, uint64_t byteCount,
                   S3RequestContext *requestContext,
                   const S3GetObjectHandler *handler, void *callbackData);

void S3_head_object(const S3BucketContext *bucketContext, const char *key,
                    S3RequestContext *requestContext,
                    const S3ResponseHandler *handler, void *callbackData);

void S3_delete_object(const S3BucketContext *bucketContext, const char *key,
                      S3RequestContext *requestContext,
                      const S3ResponseHandler *handler, void *callbackData);

/* Bucket listing: one page per call. */

void S3_list_bucket(const S3BucketContext *bucketContext,
                    const char *prefix, const char *marker,
                    const char *delimiter, int maxkeys,
                    S3RequestContext *requestContext,
                    const S3ListBucketHandler *handler, void *callbackData);

/* Bucket administration */

void S3_test_bucket(S3Protocol protocol, S3UriStyle uriStyle,
                    const char *accessKeyId, const char *secretAccessKey,
                    const char *hostName, const char *bucketName,
                    int locationConstraintReturnSize,
                    char *locationConstraintReturn,
                    S3RequestContext *requestContext,
                    const S3ResponseHandler *handler, void *callbackData);

void S3_create_bucket(S3Protocol protocol, const char *accessKeyId,
                      const char *secretAccessKey, const char *hostName,
                      const char *bucketName, S3CannedAcl cannedAcl,
                      const char *locationConstraint,
                      S3RequestContext *requestContext,
                      const S3ResponseHandler *handler, void *callbackData);

void S3_delete_bucket(S3Protocol protocol, S3UriStyle uriStyle,
                      const char *accessKeyId, const char *secretAccessKey,
                      const char *hostName, const char *bucketName,
                      S3RequestContext *requestContext,
                      const S3ResponseHandler *handler, void *callbackData);

/* The same three bucket operations for a full bucket context (signature
 * version, region, security token, URI style of the context). Creation
 * always addresses the bucket path style. */

void S3_test_bucket_context(const S3BucketContext *bucketContext,
                            int locationConstraintReturnSize,
                            char *locationConstraintReturn,
                            S3RequestContext *requestContext,
                            const S3ResponseHandler *handler, void *callbackData);

void S3_create_bucket_context(const S3BucketContext *bucketContext,
                              S3CannedAcl cannedAcl, const char *locationConstraint,
                              S3RequestContext *requestContext,
                              const S3ResponseHandler *handler, void *callbackData);

void S3_delete_bucket_context(const S3BucketContext *bucketContext,
                              S3RequestContext *requestContext,
                              const S3ResponseHandler *handler, void *callbackData);

/* Access-control documents: ownerId and ownerDisplayName are 128 bytes each,
 * aclGrants has room for S3_MAX_ACL_GRANT_COUNT grants. */
S3Status S3_convert_acl(const char *aclXml, char *ownerId,
                        char *ownerDisplayName, int *aclGrantCountReturn,
                        S3AclGrant *aclGrants);

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_H */
