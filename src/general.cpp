// Status names, the retryable set and bucket name rules: no state, callable
// before the library is initialised.
#include "tolvane.h"

static const char *const statusNames[] = {
    "OK",
    "InternalError",
    "OutOfMemory",
    "Interrupted",
    "InvalidBucketNameTooLong",
    "InvalidBucketNameFirstCharacter",
    "InvalidBucketNameCharacter",
    "InvalidBucketNameCharacterSequence",
    "InvalidBucketNameTooShort",
    "InvalidBucketNameDotQuadNotation",
    "QueryParamsTooLong",
    "FailedToInitializeRequest",
    "MetaDataHeadersTooLong",
    "BadMetaData",
    "BadContentType",
    "ContentTypeTooLong",
    "BadMD5",
    "MD5TooLong",
    "BadCacheControl",
    "CacheControlTooLong",
    "BadContentDispositionFilename",
    "ContentDispositionFilenameTooLong",
    "BadContentEncoding",
    "ContentEncodingTooLong",
    "BadIfMatchETag",
    "IfMatchETagTooLong",
    "BadIfNotMatchETag",
    "IfNotMatchETagTooLong",
    "HeadersTooLong",
    "KeyTooLong",
    "UriTooLong",
    "XmlParseFailure",
    "EmailAddressTooLong",
    "UserIdTooLong",
    "UserDisplayNameTooLong",
    "GroupUriTooLong",
    "PermissionTooLong",
    "TargetBucketTooLong",
    "TargetPrefixTooLong",
    "TooManyGrants",
    "BadGrantee",
    "BadPermission",
    "XmlDocumentTooLarge",
    "NameLookupError",
    "FailedToConnect",
    "ServerFailedVerification",
    "ConnectionFailed",
    "AbortedByCallback",
    "ErrorAccessDenied",
    "ErrorAccountProblem",
    "ErrorAmbiguousGrantByEmailAddress",
    "ErrorBadDigest",
    "ErrorBucketAlreadyExists",
    "ErrorBucketAlreadyOwnedByYou",
    "ErrorBucketNotEmpty",
    "ErrorCredentialsNotSupported",
    "ErrorCrossLocationLoggingProhibited",
    "ErrorEntityTooSmall",
    "ErrorEntityTooLarge",
    "ErrorExpiredToken",
    "ErrorIncompleteBody",
    "ErrorIncorrectNumberOfFilesInPostRequest",
    "ErrorInlineDataTooLarge",
    "ErrorInternalError",
    "ErrorInvalidAccessKeyId",
    "ErrorInvalidAddressingHeader",
    "ErrorInvalidArgument",
    "ErrorInvalidBucketName",
    "ErrorInvalidDigest",
    "ErrorInvalidLocationConstraint",
    "ErrorInvalidPayer",
    "ErrorInvalidPolicyDocument",
    "ErrorInvalidRange",
    "ErrorInvalidSecurity",
    "ErrorInvalidSOAPRequest",
    "ErrorInvalidStorageClass",
    "ErrorInvalidTargetBucketForLogging",
    "ErrorInvalidToken",
    "ErrorInvalidURI",
    "ErrorKeyTooLong",
    "ErrorMalformedACLError",
    "ErrorMalformedXML",
    "ErrorMaxMessageLengthExceeded",
    "ErrorMaxPostPreDataLengthExceededError",
    "ErrorMetadataTooLarge",
    "ErrorMethodNotAllowed",
    "ErrorMissingAttachment",
    "ErrorMissingContentLength",
    "ErrorMissingSecurityElement",
    "ErrorMissingSecurityHeader",
    "ErrorNoLoggingStatusForKey",
    "ErrorNoSuchBucket",
    "ErrorNoSuchKey",
    "ErrorNotImplemented",
    "ErrorNotSignedUp",
    "ErrorOperationAborted",
    "ErrorPermanentRedirect",
    "ErrorPreconditionFailed",
    "ErrorRedirect",
    "ErrorRequestIsNotMultiPartContent",
    "ErrorRequestTimeout",
    "ErrorRequestTimeTooSkewed",
    "ErrorRequestTorrentOfBucketError",
    "ErrorSignatureDoesNotMatch",
    "ErrorSlowDown",
    "ErrorTemporaryRedirect",
    "ErrorTokenRefreshRequired",
    "ErrorTooManyBuckets",
    "ErrorUnexpectedContent",
    "ErrorUnresolvableGrantByEmailAddress",
    "ErrorUserKeyMustBeSpecified",
    "ErrorUnknown",
    "HttpErrorMovedTemporarily",
    "HttpErrorBadRequest",
    "HttpErrorForbidden",
    "HttpErrorNotFound",
    "HttpErrorConflict",
    "HttpErrorUnknown",
};

static const int statusCount = static_cast<int>(sizeof(statusNames) / sizeof(statusNames[0]));
static_assert(sizeof(statusNames) / sizeof(statusNames[0]) == S3StatusHttpErrorUnknown + 1,
              "one name for every status");

const char *S3_get_status_name(S3Status status)
{
    // C callers may pass any int; compare as a plain integer.
    const long index = static_cast<long>(status);
    if (index < 0 || index >= statusCount) {
        return "Unknown";
    }
    return statusNames[index];
}

int S3_status_is_retryable(S3Status status)
{
    switch (status) {
    case S3StatusNameLookupError:
    case S3StatusFailedToConnect:
    case S3StatusConnectionFailed:
    case S3StatusErrorInternalError:
    case S3StatusErrorOperationAborted:
    case S3StatusErrorRequestTimeout:
        return 1;
    default:
        return 0;
    }
}

S3Status S3_validate_bucket_name(const char *bucketName, S3UriStyle uriStyle)
{
    if (!bucketName) {
        // No name at all is treated like the empty name.
        return S3StatusInvalidBucketNameTooShort;
    }
    const bool virtualHostStyle = (uriStyle == S3UriStyleVirtualHost);
    const int maxLength = virtualHostStyle ? 63 : 255;

    int len = 0;
    bool sawDot = false;
    bool sawNonDigit = false;
    for (const char *b = bucketName; *b; b++) {
        const char c = *b;
        if (len == maxLength) {
            return S3StatusInvalidBucketNameTooLong;
        }
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            sawNonDigit = true;
        }
        else if (c >= '0' && c <= '9') {
        }
        else if (len == 0) {
            return S3StatusInvalidBucketNameFirstCharacter;
        }
        else if (c == '_') {
            if (virtualHostStyle) {
                return S3StatusInvalidBucketNameCharacter;
            }
            sawNonDigit = true;
        }
        else if (c == '-') {
            if (virtualHostStyle && b[-1] == '.') {
                return S3StatusInvalidBucketNameCharacterSequence;
            }
            sawNonDigit = true;
        }
        else if (c == '.') {
            if (virtualHostStyle && b[-1] == '-') {
                return S3StatusInvalidBucketNameCharacterSequence;
            }
            sawDot = true;
        }
        else {
            return S3StatusInvalidBucketNameCharacter;
        }
        len++;
    }
    if (len < 3) {
        return S3StatusInvalidBucketNameTooShort;
    }
    if (sawDot && !sawNonDigit) {
        return S3StatusInvalidBucketNameDotQuadNotation;
    }
    return S3StatusOK;
}

// ---------------------------------------------------------------------------
// Access control documents: an AccessControlPolicy read into the owner's
// texts and an array of grants.

#include <string.h>

#include "simplexml.h"

// Scheme and host of the service's group grantee URIs.
static const char aclGroupUriPrefixG[] = "http://acs.amazonaws.com";

enum
{
    aclTextCapacity = 127,       // fits a 128-byte public field with its terminator
    aclPermissionCapacity = 32
};

struct ConvertAclData
{
    char *ownerId;
    int ownerIdLen;
    char *ownerDisplayName;
    int ownerDisplayNameLen;
    int *aclGrantCountReturn;
    S3AclGrant *aclGrants;
    char emailAddress[aclTextCapacity + 1];
    int emailAddressLen;
    char userId[aclTextCapacity + 1];
    int userIdLen;
    char userDisplayName[aclTextCapacity + 1];
    int userDisplayNameLen;
    char groupUri[aclTextCapacity + 1];
    int groupUriLen;
    char permission[aclPermissionCapacity + 1];
    int permissionLen;
};

static void clearGrantTexts(ConvertAclData *cad)
{
    cad->emailAddress[0] = 0;
    cad->emailAddressLen = 0;
    cad->userId[0] = 0;
    cad->userIdLen = 0;
    cad->userDisplayName[0] = 0;
    cad->userDisplayNameLen = 0;
    cad->groupUri[0] = 0;
    cad->groupUriLen = 0;
    cad->permission[0] = 0;
    cad->permissionLen = 0;
}

// Appends a piece of text to a field of the given capacity; a text that
// grows past it ends the conversion with tooLong.
static S3Status appendAclText(char *field, int *len, int capacity, const char *data,
                              int dataLen, S3Status tooLong)
{
    if (dataLen > capacity - *len) {
        return tooLong;
    }
    memcpy(field + *len, data, dataLen);
    *len += dataLen;
    field[*len] = 0;
    return S3StatusOK;
}

static int groupGranteeType(const char *uri, S3GranteeType *type)
{
    static const struct
    {
        const char *path;
        S3GranteeType type;
    } groups[] = {
        {"/groups/global/AuthenticatedUsers", S3GranteeTypeAllAwsUsers},
        {"/groups/global/AllUsers", S3GranteeTypeAllUsers},
        {"/groups/s3/LogDelivery", S3GranteeTypeLogDelivery},
    };
    size_t prefixLen = sizeof(aclGroupUriPrefixG) - 1;
    if (strncmp(uri, aclGroupUriPrefixG, prefixLen)) {
        return 0;
    }
    for (const auto &group : groups) {
        if (!strcmp(uri + prefixLen, group.path)) {
            *type = group.type;
            return 1;
        }
    }
    return 0;
}

static int permissionFromName(const char *name, S3Permission *permission)
{
    static const struct
    {
        const char *name;
        S3Permission permission;
    } permissions[] = {
        {"READ", S3PermissionRead},
        {"WRITE", S3PermissionWrite},
        {"READ_ACP", S3PermissionReadACP},
        {"WRITE_ACP", S3PermissionWriteACP},
        {"FULL_CONTROL", S3PermissionFullControl},
    };
    for (const auto &entry : permissions) {
        if (!strcmp(name, entry.name)) {
            *permission = entry.permission;
            return 1;
        }
    }
    return 0;
}

// Copies a text known to hold at most aclTextCapacity characters.
static void copyAclText(char *dest, const char *src)
{
    size_t n = strlen(src);
    memcpy(dest, src, n + 1);
}

static S3Status finishGrant(ConvertAclData *cad)
{
    if (*cad->aclGrantCountReturn == S3_MAX_ACL_GRANT_COUNT) {
        return S3StatusTooManyGrants;
    }
    S3AclGrant *grant = &cad->aclGrants[*cad->aclGrantCountReturn];
    if (cad->emailAddress[0]) {
        grant->granteeType = S3GranteeTypeAmazonCustomerByEmail;
        copyAclText(grant->grantee.amazonCustomerByEmail.emailAddress, cad->emailAddress);
    }
    else if (cad->userId[0]) {
        // Servers no longer send DisplayName: an ID alone names the user.
        grant->granteeType = S3GranteeTypeCanonicalUser;
        copyAclText(grant->grantee.canonicalUser.id, cad->userId);
        copyAclText(grant->grantee.canonicalUser.displayName, cad->userDisplayName);
    }
    else if (!cad->groupUri[0] || !groupGranteeType(cad->groupUri, &grant->granteeType)) {
        return S3StatusBadGrantee;
    }
    if (!permissionFromName(cad->permission, &grant->permission)) {
        return S3StatusBadPermission;
    }
    (*cad->aclGrantCountReturn)++;
    clearGrantTexts(cad);
    return S3StatusOK;
}

static S3Status convertAclXmlCallback(const char *elementPath, const char *data,
                                      int dataLen, void *callbackData)
{
    ConvertAclData *cad = static_cast<ConvertAclData *>(callbackData);
    static const char granteePath[] = "AccessControlPolicy/AccessControlList/Grant/Grantee/";

    if (!data) {
        if (!strcmp(elementPath, "AccessControlPolicy/AccessControlList/Grant")) {
            return finishGrant(cad);
        }
        return S3StatusOK;
    }
    if (!strcmp(elementPath, "AccessControlPolicy/Owner/ID")) {
        return appendAclText(cad->ownerId, &cad->ownerIdLen, aclTextCapacity, data, dataLen,
                             S3StatusUserIdTooLong);
    }
    if (!strcmp(elementPath, "AccessControlPolicy/Owner/DisplayName")) {
        return appendAclText(cad->ownerDisplayName, &cad->ownerDisplayNameLen,
                             aclTextCapacity, data, dataLen, S3StatusUserDisplayNameTooLong);
    }
    if (!strcmp(elementPath, "AccessControlPolicy/AccessControlList/Grant/Permission")) {
        return appendAclText(cad->permission, &cad->permissionLen, aclPermissionCapacity,
                             data, dataLen, S3StatusPermissionTooLong);
    }
    if (strncmp(elementPath, granteePath, sizeof(granteePath) - 1)) {
        return S3StatusOK;
    }
    const char *field = elementPath + sizeof(granteePath) - 1;
    if (!strcmp(field, "EmailAddress")) {
        return appendAclText(cad->emailAddress, &cad->emailAddressLen, aclTextCapacity,
                             data, dataLen, S3StatusEmailAddressTooLong);
    }
    if (!strcmp(field, "ID")) {
        return appendAclText(cad->userId, &cad->userIdLen, aclTextCapacity, data, dataLen,
                             S3StatusUserIdTooLong);
    }
    if (!strcmp(field, "DisplayName")) {
        return appendAclText(cad->userDisplayName, &cad->userDisplayNameLen,
                             aclTextCapacity, data, dataLen, S3StatusUserDisplayNameTooLong);
    }
    if (!strcmp(field, "URI")) {
        return appendAclText(cad->groupUri, &cad->groupUriLen, aclTextCapacity, data,
                             dataLen, S3StatusGroupUriTooLong);
    }
    return S3StatusOK;
}

S3Status S3_convert_acl(const char *aclXml, char *ownerId, char *ownerDisplayName,
                        int *aclGrantCountReturn, S3AclGrant *aclGrants)
{
    ConvertAclData cad;
    cad.ownerId = ownerId;
    cad.ownerIdLen = 0;
    cad.ownerId[0] = 0;
    cad.ownerDisplayName = ownerDisplayName;
    cad.ownerDisplayNameLen = 0;
    cad.ownerDisplayName[0] = 0;
    cad.aclGrantCountReturn = aclGrantCountReturn;
    *aclGrantCountReturn = 0;
    cad.aclGrants = aclGrants;
    clearGrantTexts(&cad);

    SimpleXml simpleXml;
    simplexml_initialize(&simpleXml, convertAclXmlCallback, &cad);
    S3Status status = simplexml_add(&simpleXml, aclXml, static_cast<int>(strlen(aclXml)));
    simplexml_deinitialize(&simpleXml);
    return status;
}
