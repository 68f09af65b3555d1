// S3 error documents: the code decides the status, message, resource and
// further details are kept, every other child of Error becomes a name/value
// pair. All storage is inside the ErrorParser; over-long texts are cut.
#include "error_parser.h"

#include <string.h>

#include "util.h"

namespace tolvane_internal {

// In the order of their statuses, from S3StatusErrorAccessDenied on.
static const char *const errorCodesG[] = {
    "AccessDenied",
    "AccountProblem",
    "AmbiguousGrantByEmailAddress",
    "BadDigest",
    "BucketAlreadyExists",
    "BucketAlreadyOwnedByYou",
    "BucketNotEmpty",
    "CredentialsNotSupported",
    "CrossLocationLoggingProhibited",
    "EntityTooSmall",
    "EntityTooLarge",
    "ExpiredToken",
    "IncompleteBody",
    "IncorrectNumberOfFilesInPostRequest",
    "InlineDataTooLarge",
    "InternalError",
    "InvalidAccessKeyId",
    "InvalidAddressingHeader",
    "InvalidArgument",
    "InvalidBucketName",
    "InvalidDigest",
    "InvalidLocationConstraint",
    "InvalidPayer",
    "InvalidPolicyDocument",
    "InvalidRange",
    "InvalidSecurity",
    "InvalidSOAPRequest",
    "InvalidStorageClass",
    "InvalidTargetBucketForLogging",
    "InvalidToken",
    "InvalidURI",
    "KeyTooLong",
    "MalformedACLError",
    "MalformedXML",
    "MaxMessageLengthExceeded",
    "MaxPostPreDataLengthExceededError",
    "MetadataTooLarge",
    "MethodNotAllowed",
    "MissingAttachment",
    "MissingContentLength",
    "MissingSecurityElement",
    "MissingSecurityHeader",
    "NoLoggingStatusForKey",
    "NoSuchBucket",
    "NoSuchKey",
    "NotImplemented",
    "NotSignedUp",
    "OperationAborted",
    "PermanentRedirect",
    "PreconditionFailed",
    "Redirect",
    "RequestIsNotMultiPartContent",
    "RequestTimeout",
    "RequestTimeTooSkewed",
    "RequestTorrentOfBucketError",
    "SignatureDoesNotMatch",
    "SlowDown",
    "TemporaryRedirect",
    "TokenRefreshRequired",
    "TooManyBuckets",
    "UnexpectedContent",
    "UnresolvableGrantByEmailAddress",
    "UserKeyMustBeSpecified",
};

// error_parser_convert_status turns an index of the table into a status by addition, so the codes
// must match the statuses from S3StatusErrorAccessDenied up to, but not including,
// S3StatusErrorUnknown one for one. A code added without its status stops the build here; the
// order has to be kept by hand.
static_assert(sizeof(errorCodesG) / sizeof(errorCodesG[0])
                  == S3StatusErrorUnknown - S3StatusErrorAccessDenied,
              "one code per error status");

// Codes whose statuses came later, after the HTTP ones.
static const struct
{
    // Paired with its status, since these statuses do not continue the run above and cannot be
    // reached by adding an index.
    const char *code;
    S3Status status;
} laterErrorCodesG[] = {
    {"NoSuchWebsiteConfiguration", S3StatusErrorNoSuchWebsiteConfiguration},
    {"NoSuchUpload", S3StatusErrorNoSuchUpload},
    {"InvalidPart", S3StatusErrorInvalidPart},
    {"InvalidPartOrder", S3StatusErrorInvalidPartOrder},
};

// Writes data and a terminator at the end of the names/values store, cutting
// what does not fit. Returns 0 when the store overflowed.
static int storeAppend(ErrorParser *ep, const char *data, int dataLen)
{
    // The size counts terminators too, so it is also the offset of the next text. With 10 bytes
    // used, a text of 3 goes to offsets 10 to 12, its terminator to 13, and the size becomes 14.
    int size = ep->extraDetailsNamesValuesSize;
    if (size >= EXTRA_DETAILS_STORE_SIZE) {
        return 0;
    }
    int len = 0;
    // len starts at zero, so the free tail is filled like an empty buffer; the bound holds back
    // one byte for the terminator.
    if (!appendText(ep->extraDetailsNamesValues + size, &len, EXTRA_DETAILS_STORE_SIZE - size - 1,
                    data, dataLen)) {
        // Marking the store full makes every later append fail too, so no shorter text slips in
        // behind a cut one.
        ep->extraDetailsNamesValuesSize = EXTRA_DETAILS_STORE_SIZE;
        return 0;
    }
    ep->extraDetailsNamesValuesSize = size + len + 1;
    return 1;
}

// Whether the text continues the last stored detail: same name, and that
// value still ends the store (it does not after a dropped detail).
static int continuesLastDetail(const ErrorParser *ep, const char *name)
{
    // The text of one element can arrive in several pieces, and the name and the position are all
    // that tell a further piece from a new detail.
    int count = ep->s3ErrorDetails.extraDetailsCount;
    if (count == 0) {
        return 0;
    }
    const S3NameValue *last = &ep->extraDetails[count - 1];
    if (strcmp(last->name, name)) {
        return 0;
    }
    // One past the value's terminator. If the store ends there as well, nothing was written after
    // the value and it can grow in place.
    const char *valueEnd = last->value + strlen(last->value) + 1;
    return valueEnd == ep->extraDetailsNamesValues + ep->extraDetailsNamesValuesSize;
}

// Lengthens the last value when the text continues it, otherwise adds a pair. The pair is counted
// after both texts are stored, so a name whose value did not fit is never shown.
static void addExtraDetail(ErrorParser *ep, const char *name, const char *data, int dataLen)
{
    if (continuesLastDetail(ep, name)) {
        // "ab" followed by "cd" must read "abcd"; behind the old terminator the second piece would
        // be invisible.
        ep->extraDetailsNamesValuesSize--;  // over the value's terminator
        if (!storeAppend(ep, data, dataLen)) {
            // The value no longer fits whole, so its detail is withdrawn rather than shown cut. It
            // is the last one, so lowering the count removes just that.
            ep->s3ErrorDetails.extraDetailsCount--;
        }
        return;
    }
    int count = ep->s3ErrorDetails.extraDetailsCount;
    if (count == EXTRA_DETAILS_SIZE) {
        return;
    }
    // Taken before the append, which moves the size past the name.
    const char *storedName = ep->extraDetailsNamesValues + ep->extraDetailsNamesValuesSize;
    if (!storeAppend(ep, name, (int) strlen(name))) {
        return;
    }
    const char *storedValue = ep->extraDetailsNamesValues + ep->extraDetailsNamesValuesSize;
    if (!storeAppend(ep, data, dataLen)) {
        return;
    }
    ep->extraDetails[count].name = storedName;
    ep->extraDetails[count].value = storedValue;
    ep->s3ErrorDetails.extraDetailsCount = count + 1;
}

// callbackData must be an ErrorParser that error_parser_initialize has set up. A text may come in
// pieces over several calls: each length is kept in the parser, so the pieces join.
S3Status error_parser_element(const char *elementPath, const char *data, int dataLen,
                              void *callbackData)
{
    ErrorParser *ep = (ErrorParser *) callbackData;
    static const char prefix[] = "Error/";
    const int prefixLen = sizeof(prefix) - 1;
    // Services other than S3 (CloudFront, IAM, STS) wrap Error in ErrorResponse.
    static const char wrapped[] = "ErrorResponse/";
    const int wrappedLen = sizeof(wrapped) - 1;
    // After this step "ErrorResponse/Error/Code" and "Error/Code" are the same path to the tests
    // below.
    if (!strncmp(elementPath, wrapped, wrappedLen)) {
        elementPath += wrappedLen;
    }

    // End tags and anything outside the children of Error carry nothing.
    if (!data || strncmp(elementPath, prefix, prefixLen)) {
        return S3StatusOK;
    }
    const char *name = elementPath + prefixLen;
    if (!strcmp(name, "Code")) {
        // The length counts what arrived, up to the cap, so a cut code never
        // matches.
        appendText(ep->code, &ep->codeLen, ERROR_TEXT_MAX, data, dataLen);
    }
    else if (!strcmp(name, "Message")) {
        appendText(ep->message, &ep->messageLen, ERROR_TEXT_MAX, data, dataLen);
        // Set once text arrives, so the pointer stays null for a document without a Message, and
        // readerFinish can tell that the service described nothing.
        ep->s3ErrorDetails.message = ep->message;
    }
    else if (!strcmp(name, "Resource")) {
        appendText(ep->resource, &ep->resourceLen, ERROR_TEXT_MAX, data, dataLen);
        ep->s3ErrorDetails.resource = ep->resource;
    }
    else if (!strcmp(name, "FurtherDetails")) {
        appendText(ep->furtherDetails, &ep->furtherDetailsLen, ERROR_TEXT_MAX, data, dataLen);
        ep->s3ErrorDetails.furtherDetails = ep->furtherDetails;
    }
    else {
        addExtraDetail(ep, name, data, dataLen);
    }
    // Nothing in an error document is worth stopping the transfer for.
    return S3StatusOK;
}

// Has to run before the other functions here. The details point into the ErrorParser itself, so it
// must stay at its address while they are in use.
void error_parser_initialize(ErrorParser *errorParser)
{
    errorParser->s3ErrorDetails.message = 0;
    errorParser->s3ErrorDetails.resource = 0;
    errorParser->s3ErrorDetails.furtherDetails = 0;
    errorParser->s3ErrorDetails.extraDetailsCount = 0;
    errorParser->s3ErrorDetails.extraDetails = errorParser->extraDetails;
    errorParser->s3ErrorDetails.httpStatus = 0;
    errorParser->s3ErrorDetails.retryAfterSeconds = -1;
    // The XML parser is set up by the first error_parser_add; until then there is nothing to
    // finish or release.
    errorParser->errorXmlParserInitialized = 0;
    errorParser->code[0] = 0;
    errorParser->codeLen = 0;
    errorParser->message[0] = 0;
    errorParser->messageLen = 0;
    errorParser->resource[0] = 0;
    errorParser->resourceLen = 0;
    errorParser->furtherDetails[0] = 0;
    errorParser->furtherDetailsLen = 0;
    errorParser->extraDetailsNamesValues[0] = 0;
    errorParser->extraDetailsNamesValuesSize = 0;
}

S3Status error_parser_add(ErrorParser *errorParser, const char *buffer, int bufferSize)
{
    if (!errorParser->errorXmlParserInitialized) {
        simplexml_initialize(&errorParser->errorXmlParser, &error_parser_element, errorParser);
        errorParser->errorXmlParserInitialized = 1;
    }
    return simplexml_add(&errorParser->errorXmlParser, buffer, bufferSize);
}

// Leaves the status alone when no code arrived, so the caller chooses the fallback beforehand. A
// code found in neither table gives S3StatusErrorUnknown.
void error_parser_convert_status(ErrorParser *errorParser, S3Status *status)
{
    if (errorParser->codeLen == 0) {
        return;
    }
    const int codeCount = sizeof(errorCodesG) / sizeof(errorCodesG[0]);
    for (int i = 0; i < codeCount; i++) {
        // "BadDigest" is at index 3, so it gives S3StatusErrorAccessDenied + 3.
        if (!strcmp(errorParser->code, errorCodesG[i])) {
            *status = (S3Status) (S3StatusErrorAccessDenied + i);
            return;
        }
    }
    for (const auto &later : laterErrorCodesG) {
        if (!strcmp(errorParser->code, later.code)) {
            *status = later.status;
            return;
        }
    }
    *status = S3StatusErrorUnknown;
}

// True when a document was begun and its parser finishes without an error; false when no data ever
// came.
int error_parser_whole(ErrorParser *errorParser)
{
    return errorParser->errorXmlParserInitialized &&
           simplexml_finish(&errorParser->errorXmlParser) == S3StatusOK;
}

void error_parser_deinitialize(ErrorParser *errorParser)
{
    // The flag is checked because a parser that never received data was never initialised.
    if (errorParser->errorXmlParserInitialized) {
        simplexml_deinitialize(&errorParser->errorXmlParser);
    }
}

}  // namespace tolvane_internal
