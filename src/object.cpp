// Operations on single objects: put, get, head, delete and copy. Each one
// describes its request in a RequestParams and lets the engine run it; copy
// also reads the small result document the server answers with.
#include <stdlib.h>
#include <string.h>

#include "error_parser.h"
#include "request.h"
#include "service.h"
#include "sigv4.h"
#include "simplexml.h"
#include "tolvane.h"
#include "util.h"

// A request on one object of the caller's bucket, everything else cleared.
static RequestParams objectRequest(HttpRequestType type,
                                   const S3BucketContext *bucketContext,
                                   const char *key,
                                   const S3ResponseHandler *handler,
                                   void *callbackData)
{
    // Built on the stack and returned by value. The bucket context is copied as a struct, while
    // the strings it points to, and the key, stay the caller's.
    RequestParams params;
    // Clearing first means each operation sets only the fields it needs; a callback or pointer it
    // leaves alone reaches the engine as zero.
    memset(&params, 0, sizeof(params));
    params.httpRequestType = type;
    params.bucketContext = *bucketContext;
    params.key = key;
    // The two callbacks are copied out of the handler, so the handler struct itself is not
    // referenced by the request. S3_head_object_header relies on this when it passes a handler
    // that lives on its own stack.
    params.propertiesCallback = handler->propertiesCallback;
    params.completeCallback = handler->completeCallback;
    params.callbackData = callbackData;
    return params;
}

void S3_put_object(const S3BucketContext *bucketContext, const char *key,
                   uint64_t contentLength,
                   const S3PutProperties *putProperties,
                   S3RequestContext *requestContext,
                   const S3PutObjectHandler *handler, void *callbackData)
{
    RequestParams params = objectRequest(HttpRequestTypePUT, bucketContext, key,
                                         &handler->responseHandler, callbackData);
    // Stored as a pointer, not copied, so the properties must remain in place while the request
    // uses them.
    params.putProperties = putProperties;
    params.toS3Callback = handler->putObjectDataCallback;
    params.toS3CallbackTotalSize = static_cast<int64_t>(contentLength);
    sigv4_request_perform(&params, requestContext);
}

void S3_get_object(const S3BucketContext *bucketContext, const char *key,
                   const S3GetConditions *getConditions,
                   uint64_t startByte, uint64_t byteCount,
                   S3RequestContext *requestContext,
                   const S3GetObjectHandler *handler, void *callbackData)
{
    RequestParams params = objectRequest(HttpRequestTypeGET, bucketContext, key,
                                         &handler->responseHandler, callbackData);
    params.getConditions = getConditions;
    // The range goes to the engine exactly as given; nothing here checks it against the object's
    // size.
    params.startByte = startByte;
    params.byteCount = byteCount;
    params.fromS3Callback = handler->getObjectDataCallback;
    request_perform(&params, requestContext);
}

void S3_head_object(const S3BucketContext *bucketContext, const char *key,
                    S3RequestContext *requestContext,
                    const S3ResponseHandler *handler, void *callbackData)
{
    RequestParams params = objectRequest(HttpRequestTypeHEAD, bucketContext, key,
                                         handler, callbackData);
    request_perform(&params, requestContext);
}

// ---------------------------------------------------------------------------
// Head with one header of the answer

struct HeadHeaderData
{
    ServiceAnswer answer;  // the one header asked for, gathered as lines arrive
    // The caller's own callbacks and data are parked here, because the request runs with
    // headHeaderProperties and headHeaderComplete in their place and this struct as its callback
    // data.
    S3ResponsePropertiesCallback *responsePropertiesCallback;
    S3ResponseCompleteCallback *responseCompleteCallback;
    void *callbackData;
    // Size of valueReturn in bytes, terminator included. S3_head_object_header lets nothing below
    // 1 through, so writing valueReturn[0] is always within bounds.
    int valueReturnSize;
    char *valueReturn;
};

// Receives header lines through params.headerCallback and feeds them to the answer; the value is
// not read out until headHeaderComplete.
static S3Status headHeaderLine(const char *line, int len, void *callbackData)
{
    return service_answer_add(&static_cast<HeadHeaderData *>(callbackData)->answer, line, len);
}

// Passes the properties on with the caller's data in place of hhd. The caller may leave this
// callback null, in which case the request simply carries on.
static S3Status headHeaderProperties(const S3ResponseProperties *responseProperties,
                                     void *callbackData)
{
    HeadHeaderData *hhd = static_cast<HeadHeaderData *>(callbackData);
    if (!hhd->responsePropertiesCallback) {
        return S3StatusOK;
    }
    return hhd->responsePropertiesCallback(responseProperties, hhd->callbackData);
}

// Ends the request started by S3_head_object_header: delivers the header value, frees hhd and then
// reports to the caller. It must run once per request, since hhd is gone afterwards.
static void headHeaderComplete(S3Status status, const S3ErrorDetails *errorDetails,
                               void *callbackData)
{
    HeadHeaderData *hhd = static_cast<HeadHeaderData *>(callbackData);
    // Emptied before the status is looked at, so after a failed request, a missing header or a
    // value that is too long the caller finds an empty string.
    hhd->valueReturn[0] = 0;
    if (status == S3StatusOK) {
        S3NameValue pair;
        service_answer_pairs(&hhd->answer, &pair);
        // A header that never came has a null value and counts as length 0. That passes the size
        // test below, so the status stays OK and the buffer stays empty.
        const size_t len = pair.value ? strlen(pair.value) : 0;
        // The comparison is >= to leave room for the terminator. With a buffer of 5, "abcd"
        // (length 4) fits and 5 bytes are copied, while "abcde" (length 5) is refused whole rather
        // than cut short.
        if (len >= static_cast<size_t>(hhd->valueReturnSize)) {
            status = S3StatusHeadersTooLong;
        } else if (pair.value) {
            memcpy(hhd->valueReturn, pair.value, len + 1);
        }
    }
    // Callback and data are saved in locals because hhd is freed before the call. The caller's
    // callback therefore runs with nothing of this request's state left allocated.
    S3ResponseCompleteCallback *complete = hhd->responseCompleteCallback;
    void *data = hhd->callbackData;
    free(hhd);
    (*complete)(status, errorDetails, data);
}

void S3_head_object_header(const S3BucketContext *bucketContext, const char *key,
                           const char *headerName, int valueReturnSize, char *valueReturn,
                           S3RequestContext *requestContext,
                           const S3ResponseHandler *handler, void *callbackData)
{
    // Each early exit here still reports through the complete callback, so the caller hears of the
    // outcome the same way whether or not a request was sent.
    if (!valueReturn || valueReturnSize < 1) {
        (*handler->completeCallback)(S3StatusErrorInvalidArgument, 0, callbackData);
        return;
    }
    valueReturn[0] = 0;
    HeadHeaderData *hhd = static_cast<HeadHeaderData *>(malloc(sizeof(HeadHeaderData)));
    if (!hhd) {
        (*handler->completeCallback)(S3StatusOutOfMemory, 0, callbackData);
        return;
    }
    const char *names[1] = {headerName};
    // The null test comes first so that a missing name never reaches service_answer_initialize.
    // Either failure is reported as an invalid argument.
    if (!headerName || service_answer_initialize(&hhd->answer, 1, names) != S3StatusOK) {
        free(hhd);
        (*handler->completeCallback)(S3StatusErrorInvalidArgument, 0, callbackData);
        return;
    }
    hhd->responsePropertiesCallback = handler->propertiesCallback;
    hhd->responseCompleteCallback = handler->completeCallback;
    hhd->callbackData = callbackData;
    hhd->valueReturnSize = valueReturnSize;
    hhd->valueReturn = valueReturn;

    // This handler may live on the stack because objectRequest copies its two pointers into
    // params.
    const S3ResponseHandler own = {&headHeaderProperties, &headHeaderComplete};
    RequestParams params = objectRequest(HttpRequestTypeHEAD, bucketContext, key, &own, hhd);
    params.headerCallback = &headHeaderLine;
    // From here hhd belongs to headHeaderComplete, which frees it, so it must not be touched after
    // this call.
    request_perform(&params, requestContext);
}

void S3_delete_object(const S3BucketContext *bucketContext, const char *key,
                      S3RequestContext *requestContext,
                      const S3ResponseHandler *handler, void *callbackData)
{
    RequestParams params = objectRequest(HttpRequestTypeDELETE, bucketContext, key,
                                         handler, callbackData);
    request_perform(&params, requestContext);
}

// ---------------------------------------------------------------------------
// Copy

enum { copyLastModifiedCapacity = 256 };

// State of one copy request, from copyObjectDataNew until copyObjectCompleteCallback frees it. It
// holds the caller's callbacks and output pointers next to the two parsers that read the answer's
// body.
struct CopyObjectData
{
    SimpleXml simpleXml;
    S3ResponsePropertiesCallback *responsePropertiesCallback;
    S3ResponseCompleteCallback *responseCompleteCallback;
    void *callbackData;
    int64_t *lastModifiedReturn;
    int eTagReturnSize;
    char *eTagReturn;
    // Characters gathered so far. Text of one element can arrive in several pieces, and the
    // running length lets each be appended after the last; lastModifiedLen does the same for the
    // date.
    int eTagReturnLen;
    // The extra byte holds the terminator, as the capacity given to appendText counts text only.
    char lastModified[copyLastModifiedCapacity + 1];
    int lastModifiedLen;
    // A copy that fails after it started is answered 200 with an Error
    // document, often after whitespace that kept the connection open.
    int documentStarted;
    // Set once an Error element is seen and never cleared; copyObjectCompleteCallback uses it to
    // turn an OK status into a failure.
    int errorDocument;
    ErrorParser errorParser;
};

// Called by the XML parser with the path of the current element. It sorts what it gets into error
// details, the date and the ETag, and ignores other paths.
static S3Status copyObjectXmlCallback(const char *elementPath, const char *data,
                                      int dataLen, void *callbackData)
{
    CopyObjectData *cod = static_cast<CopyObjectData *>(callbackData);
    // Matches "Error" itself and anything below it, such as "Error/Code", but not a longer name
    // such as "Errors", whose sixth character is neither the end nor a slash.
    if (!strncmp(elementPath, "Error", 5) && (!elementPath[5] || elementPath[5] == '/')) {
        cod->errorDocument = 1;
        return error_parser_element(elementPath, data, dataLen, &cod->errorParser);
    }
    // Calls without text matter only to the error parser, so this test has to come after the Error
    // branch.
    if (!data) {
        return S3StatusOK;
    }
    if (!strcmp(elementPath, "CopyObjectResult/LastModified")) {
        appendText(cod->lastModified, &cod->lastModifiedLen, copyLastModifiedCapacity, data,
                   dataLen);
    }
    else if (!strcmp(elementPath, "CopyObjectResult/ETag")) {
        // An ETag that does not fit the caller's buffer with its terminator
        // is unusable.
        if (cod->eTagReturnSize && cod->eTagReturn &&
            !appendText(cod->eTagReturn, &cod->eTagReturnLen, cod->eTagReturnSize - 1, data,
                        dataLen)) {
            return S3StatusXmlParseFailure;
        }
    }
    return S3StatusOK;
}

static S3Status copyObjectPropertiesCallback(const S3ResponseProperties *responseProperties,
                                             void *callbackData)
{
    CopyObjectData *cod = static_cast<CopyObjectData *>(callbackData);
    if (!cod->responsePropertiesCallback) {
        return S3StatusOK;
    }
    return cod->responsePropertiesCallback(responseProperties, cod->callbackData);
}

// Feeds one piece of the body to the parser. The documentStarted flag lives in cod so that it
// carries over from one piece to the next.
static S3Status copyObjectDataCallback(int bufferSize, const char *buffer, void *callbackData)
{
    CopyObjectData *cod = static_cast<CopyObjectData *>(callbackData);
    return simplexml_add_document(&cod->simpleXml, &cod->documentStarted, buffer, bufferSize);
}

// Settles the final status, fills the date, tells the caller and only then releases everything.
static void copyObjectCompleteCallback(S3Status requestStatus,
                                       const S3ErrorDetails *s3ErrorDetails,
                                       void *callbackData)
{
    CopyObjectData *cod = static_cast<CopyObjectData *>(callbackData);
    // Only an OK status is replaced. A request that already failed keeps its own, more direct
    // reason.
    if (requestStatus == S3StatusOK && cod->errorDocument) {
        // The unknown error is the starting value, which error_parser_convert_status may then
        // replace through the pointer.
        requestStatus = S3StatusErrorUnknown;
        error_parser_convert_status(&cod->errorParser, &requestStatus);
        // The engine's details are empty for a 2xx answer; the document's
        // own take their place.
        if (s3ErrorDetails) {
            s3ErrorDetails = &cod->errorParser.s3ErrorDetails;
        }
    }
    // Written before the caller's callback runs, so the callback can already read it. The value is
    // -1 when no date text arrived.
    if (cod->lastModifiedReturn) {
        *cod->lastModifiedReturn =
            cod->lastModifiedLen ? parseIso8601Time(cod->lastModified) : -1;
    }
    cod->responseCompleteCallback(requestStatus, s3ErrorDetails, cod->callbackData);
    // Clean-up has to follow the callback, because s3ErrorDetails may point into cod->errorParser.
    simplexml_deinitialize(&cod->simpleXml);
    error_parser_deinitialize(&cod->errorParser);
    free(cod);
}

// Allocates and fills the state for one copy, or returns null when memory runs out. The memory
// comes from malloc uncleared, so a field added to the struct needs its starting value set here.
static CopyObjectData *copyObjectDataNew(const S3ResponseHandler *handler,
                                         int64_t *lastModifiedReturn, int eTagReturnSize,
                                         char *eTagReturn, void *callbackData)
{
    CopyObjectData *cod = static_cast<CopyObjectData *>(malloc(sizeof(CopyObjectData)));
    if (!cod) {
        return 0;
    }
    // Passing cod as the parser's callback data is what lets copyObjectXmlCallback find this state
    // again.
    simplexml_initialize(&cod->simpleXml, copyObjectXmlCallback, cod);
    cod->responsePropertiesCallback = handler->propertiesCallback;
    cod->responseCompleteCallback = handler->completeCallback;
    cod->callbackData = callbackData;
    cod->lastModifiedReturn = lastModifiedReturn;
    cod->eTagReturnSize = eTagReturnSize;
    cod->eTagReturn = eTagReturn;
    // Starts the caller's ETag as an empty string, which is what remains if the answer has none. A
    // zero size or null buffer means the ETag is not wanted.
    if (cod->eTagReturnSize && cod->eTagReturn) {
        cod->eTagReturn[0] = 0;
    }
    cod->eTagReturnLen = 0;
    cod->lastModified[0] = 0;
    cod->lastModifiedLen = 0;
    cod->documentStarted = 0;
    cod->errorDocument = 0;
    error_parser_initialize(&cod->errorParser);
    return cod;
}

void S3_copy_object(const S3BucketContext *bucketContext,
                    const char *key, const char *destinationBucket,
                    const char *destinationKey,
                    const S3PutProperties *putProperties,
                    int64_t *lastModifiedReturn, int eTagReturnSize,
                    char *eTagReturn, S3RequestContext *requestContext,
                    const S3ResponseHandler *handler, void *callbackData)
{
    CopyObjectData *cod = copyObjectDataNew(handler, lastModifiedReturn, eTagReturnSize,
                                            eTagReturn, callbackData);
    if (!cod) {
        handler->completeCallback(S3StatusOutOfMemory, 0, callbackData);
        return;
    }

    RequestParams params;
    memset(&params, 0, sizeof(params));
    params.httpRequestType = HttpRequestTypeCOPY;
    params.bucketContext = *bucketContext;
    // Changes only the copy of the context inside params. With bucket "a", key "k", no destination
    // bucket and destination key "k2", the request copies a/k to a/k2.
    if (destinationBucket) {
        params.bucketContext.bucketName = destinationBucket;
    }
    params.key = destinationKey ? destinationKey : key;
    // Taken from the caller's context, not from params, whose bucket name may by now be the
    // destination's.
    params.copySourceBucketName = bucketContext->bucketName;
    params.copySourceKey = key;
    params.putProperties = putProperties;
    params.propertiesCallback = copyObjectPropertiesCallback;
    params.fromS3Callback = copyObjectDataCallback;
    params.completeCallback = copyObjectCompleteCallback;
    params.callbackData = cod;
    // Hands cod over to copyObjectCompleteCallback, which frees it.
    request_perform(&params, requestContext);
}

// ---------------------------------------------------------------------------
// Seam for fuzzing the copy result reader without a request
// (inc/fuzz_hooks.h); the set-up is that of S3_copy_object.

#include "fuzz_hooks.h"

namespace tolvane_internal {

// Returns null when memory runs out, without calling the handler. Otherwise the reader must be
// closed with copy_object_reader_end.
void *copy_object_reader_begin(const S3ResponseHandler *handler,
                               int64_t *lastModifiedReturn, int eTagReturnSize,
                               char *eTagReturn, void *callbackData)
{
    return copyObjectDataNew(handler, lastModifiedReturn, eTagReturnSize, eTagReturn,
                             callbackData);
}

S3Status copy_object_reader_add(void *reader, const char *data, int dataLen)
{
    return copyObjectDataCallback(dataLen, data, reader);
}

// Calls the handler's complete callback and frees the reader, so it may be called only once. As
// the details passed are null, they stay null even when an Error document was read; only the
// status tells of it.
void copy_object_reader_end(void *reader, S3Status status)
{
    copyObjectCompleteCallback(status, 0, reader);
}

}  // namespace tolvane_internal
