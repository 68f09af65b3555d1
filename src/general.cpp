// Status names, the retryable set and bucket name rules: no state, callable
// before the library is initialised.
#include "tolvane.h"

// Indexed by the numeric value of the status, so the order is that of the enum: value 0 gives
// "OK", value 2 "OutOfMemory". A new status needs its name at the same position, since the
// assertion below compares the number of entries and not their order.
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
    "ErrorNoSuchWebsiteConfiguration",
    "UploadIdTooLong",
    "ErrorNoSuchUpload",
    "ErrorInvalidPart",
    "ErrorInvalidPartOrder",
};

// Signed, so that the range check compares it with a signed index and a negative value stays
// negative.
static const int statusCount = static_cast<int>(sizeof(statusNames) / sizeof(statusNames[0]));
// S3StatusErrorInvalidPartOrder is taken as the last status, so its value plus one is the number
// of names needed.
static_assert(sizeof(statusNames) / sizeof(statusNames[0]) == S3StatusErrorInvalidPartOrder + 1,
              "one name for every status");

// The result is a string constant: never null and not to be freed. "Unknown" stands for a value
// outside the table, while "ErrorUnknown" is the name of a real status.
const char *S3_get_status_name(S3Status status)
{
    // C callers may pass any int; compare as a plain integer.
    const long index = static_cast<long>(status);
    // Both ends are tested, as a negative index would read in front of the table.
    if (index < 0 || index >= statusCount) {
        return "Unknown";
    }
    return statusNames[index];
}

// Answers 1 for failures that may pass by themselves: trouble reaching the server, and the
// service's own temporary refusals. S3StatusErrorInternalError is the one the service reports; the
// library's own S3StatusInternalError falls to the default, as does S3StatusOK.
int S3_status_is_retryable(S3Status status)
{
    switch (status) {
    case S3StatusNameLookupError:
    case S3StatusFailedToConnect:
    case S3StatusConnectionFailed:
    case S3StatusErrorInternalError:
    case S3StatusErrorOperationAborted:
    case S3StatusErrorRequestTimeout:
    case S3StatusErrorSlowDown:  // the service asks for the same request later
        return 1;
    default:
        return 0;
    }
}

// Walks the name once and returns the first rule it breaks, so a name with several faults is
// reported by the leftmost. The rules that need the whole name, its minimum length and the dotted
// number, come after the loop.
S3Status S3_validate_bucket_name(const char *bucketName, S3UriStyle uriStyle)
{
    if (!bucketName) {
        // No name at all is treated like the empty name.
        return S3StatusInvalidBucketNameTooShort;
    }
    const bool virtualHostStyle = (uriStyle == S3UriStyleVirtualHost);
    // A virtual host name carries the bucket as a DNS label or labels, and a label holds at most
    // 63 bytes.
    const int maxLength = virtualHostStyle ? 63 : 255;

    int len = 0;
    bool sawDot = false;
    // Set by letters, '_' and '-', so it stays false for a name of digits and dots alone.
    bool sawNonDigit = false;
    for (const char *b = bucketName; *b; b++) {
        const char c = *b;
        // len counts the characters accepted so far. In virtual host style 63 characters pass and
        // the 64th is refused here, before its kind is looked at.
        if (len == maxLength) {
            return S3StatusInvalidBucketNameTooLong;
        }
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            sawNonDigit = true;
        }
        else if (c >= '0' && c <= '9') {
        }
        else if (len == 0) {
            // Letters and digits were handled above, so whatever reaches this branch may not begin
            // a name. It also guarantees that b[-1] exists in the branches below.
            return S3StatusInvalidBucketNameFirstCharacter;
        }
        else if (c == '_') {
            if (virtualHostStyle) {
                return S3StatusInvalidBucketNameCharacter;
            }
            sawNonDigit = true;
        }
        else if (c == '-') {
            // Together with the test under '.', this refuses "a.-b" and "a-.b", where a label
            // would begin or end with a hyphen.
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
