// Whole-bucket operations: listing one page of a bucket in bounded batches,
// and testing, creating and deleting buckets.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "request.h"
#include "sigv4.h"
#include "simplexml.h"
#include "tolvane.h"
#include "util.h"

// ---------------------------------------------------------------------------
// Listing

enum
{
    // Capacities here count characters without the terminating zero, so each text array built from
    // them is declared one larger. The query limit covers the whole joined string, while
    // listParamMaxSize applies to a single value before encoding.
    listQueryCapacity = 4096,
    listParamMaxSize = 1024,
    // The two batch limits work independently: whichever list fills first triggers delivery of
    // both. With 5 objects pending, an eighth prefix hands over 5 objects and 8 prefixes together.
    listBatchContents = 32,
    listBatchPrefixes = 8,
    listKeyCapacity = 1024,
    listTextCapacity = 256,
    listSizeCapacity = 24,
    listTruncatedCapacity = 64,
    listPrefixCapacity = 1023
};

// Text of one object as it is parsed. Each array has a running length beside it so that successive
// pieces of element text can be appended; the date and size stay as text until deliverBatch
// converts them.
struct ListBucketContents
{
    char key[listKeyCapacity + 1];
    int keyLen;
    char lastModified[listTextCapacity + 1];
    int lastModifiedLen;
    char eTag[listTextCapacity + 1];
    int eTagLen;
    char size[listSizeCapacity + 1];
    int sizeLen;
    char ownerId[listTextCapacity + 1];
    int ownerIdLen;
    char ownerDisplayName[listTextCapacity + 1];
    int ownerDisplayNameLen;
};

// State of one listing, allocated when the request starts and freed by listBucketCompleteCallback.
// Between parser callbacks both counts stay below their batch limits, so contents[contentsCount]
// and commonPrefixes[commonPrefixesCount] are valid slots, already emptied and ready for the entry
// being read.
struct ListBucketData
{
    SimpleXml simpleXml;
    S3ResponsePropertiesCallback *responsePropertiesCallback;
    S3ListBucketCallback *listBucketCallback;
    S3ResponseCompleteCallback *responseCompleteCallback;
    void *callbackData;
    // The truncation flag and next marker belong to the whole response, not to a batch, so
    // clearBatch leaves them alone. A batch delivered before these elements were parsed carries
    // whatever they hold at that moment.
    char isTruncated[listTruncatedCapacity + 1];
    int isTruncatedLen;
    char nextMarker[listKeyCapacity + 1];
    int nextMarkerLen;
    int contentsCount;
    ListBucketContents contents[listBatchContents];
    int commonPrefixesCount;
    char commonPrefixes[listBatchPrefixes][listPrefixCapacity + 1];
    int commonPrefixLens[listBatchPrefixes];
};

// Emptying a slot means resetting both the first character and the length: the length decides
// where appended text lands, and the zero makes a field that never appears read as an empty
// string.
static void clearContents(ListBucketContents *c)
{
    c->key[0] = 0;
    c->keyLen = 0;
    c->lastModified[0] = 0;
    c->lastModifiedLen = 0;
    c->eTag[0] = 0;
    c->eTagLen = 0;
    c->size[0] = 0;
    c->sizeLen = 0;
    c->ownerId[0] = 0;
    c->ownerIdLen = 0;
    c->ownerDisplayName[0] = 0;
    c->ownerDisplayNameLen = 0;
}

// Only the first slot of each list is emptied. Later slots still hold old text and are cleared by
// listBucketXmlCallback when the count advances to them, which saves wiping the whole batch.
static void clearBatch(ListBucketData *lbd)
{
    lbd->contentsCount = 0;
    clearContents(&lbd->contents[0]);
    lbd->commonPrefixesCount = 0;
    lbd->commonPrefixes[0][0] = 0;
    lbd->commonPrefixLens[0] = 0;
}

// Hands the completed objects and prefixes to the caller and empties the
// batch whatever the caller answers.
static S3Status deliverBatch(ListBucketData *lbd)
{
    // An answer that does not say whether it is truncated may be: a batch
    // is delivered only when it holds something, so a caller that pages
    // while truncated then ends at the first empty page.
    int isTruncated = lbd->isTruncatedLen == 0 || !strcmp(lbd->isTruncated, "true") ||
                      !strcmp(lbd->isTruncated, "1");

    // The array handed to the caller lives on this stack frame and its strings point into lbd.
    // Both are good only during the callback, so a caller that wants to keep a key or prefix has
    // to copy it.
    S3ListBucketContent contents[listBatchContents];
    int contentsCount = lbd->contentsCount;
    for (int i = 0; i < contentsCount; i++) {
        const ListBucketContents *src = &lbd->contents[i];
        S3ListBucketContent *dst = &contents[i];
        dst->key = src->key;
        dst->lastModified = parseIso8601Time(src->lastModified);
        dst->eTag = src->eTag;
        dst->size = parseUnsignedInt(src->size);
        // A missing or empty owner field becomes a null pointer, whereas a missing key or ETag is
        // passed as an empty string.
        dst->ownerId = src->ownerId[0] ? src->ownerId : 0;
        dst->ownerDisplayName = src->ownerDisplayName[0] ? src->ownerDisplayName : 0;
    }

    const char *prefixes[listBatchPrefixes];
    int prefixesCount = lbd->commonPrefixesCount;
    for (int i = 0; i < prefixesCount; i++) {
        prefixes[i] = lbd->commonPrefixes[i];
    }

    // nextMarker is passed as an empty string, not null, when the response has given none so far.
    S3Status status = lbd->listBucketCallback(isTruncated, lbd->nextMarker,
                                              contentsCount, contents,
                                              prefixesCount, prefixes,
                                              lbd->callbackData);
    // Clearing must wait until the callback returns, because it overwrites the strings the
    // callback was given. It also resets the counts to 0, which keeps the next parsed entry within
    // the arrays after a full batch.
    clearBatch(lbd);
    return status;
}

// The field is the element path below Contents, so the owner's parts arrive as "Owner/ID" and
// "Owner/DisplayName". Other fields are ignored and still return OK, so extra elements in an entry
// do not stop the listing.
static S3Status listContentsText(ListBucketContents *c, const char *field,
                                 const char *data, int dataLen)
{
    if (!strcmp(field, "Key")) {
        appendText(c->key, &c->keyLen, listKeyCapacity, data, dataLen);
    }
    else if (!strcmp(field, "LastModified")) {
        appendText(c->lastModified, &c->lastModifiedLen, listTextCapacity, data, dataLen);
    }
    else if (!strcmp(field, "ETag")) {
        appendText(c->eTag, &c->eTagLen, listTextCapacity, data, dataLen);
    }
    else if (!strcmp(field, "Size")) {
        appendText(c->size, &c->sizeLen, listSizeCapacity, data, dataLen);
    }
    else if (!strcmp(field, "Owner/ID")) {
        appendText(c->ownerId, &c->ownerIdLen, listTextCapacity, data, dataLen);
    }
    else if (!strcmp(field, "Owner/DisplayName")) {
        appendText(c->ownerDisplayName, &c->ownerDisplayNameLen, listTextCapacity,
                   data, dataLen);
    }
    return S3StatusOK;
}

// Adds text to the prefix being read, and fails the parse rather than pass on a shortened prefix,
// which would stand for a different group of keys.
static S3Status listPrefixText(ListBucketData *lbd, const char *data, int dataLen)
{
    int i = lbd->commonPrefixesCount;
    int len = lbd->commonPrefixLens[i];
    // The test runs before the append and allows an exact fit: with 1000 characters held, a piece
    // of 23 is accepted and one of 24 is refused.
    if (dataLen > listPrefixCapacity - len) {
        return S3StatusXmlParseFailure;
    }
    appendText(lbd->commonPrefixes[i], &lbd->commonPrefixLens[i], listPrefixCapacity, data,
               dataLen);
    return S3StatusOK;
}

// Called with data for element text and with null data when an element ends. Text goes into the
// current slot; the end of Contents or of a prefix completes that slot and moves on to the next.
// The status returned is the caller's own answer when a batch is delivered from here.
static S3Status listBucketXmlCallback(const char *elementPath, const char *data,
                                      int dataLen, void *callbackData)
{
    ListBucketData *lbd = static_cast<ListBucketData *>(callbackData);
    // The trailing slash limits the match to elements inside Contents. Subtracting 1 from sizeof
    // drops the terminating zero, from both the comparison and the offset at which the field name
    // starts.
    static const char contentsPath[] = "ListBucketResult/Contents/";

    if (data) {
        if (!strcmp(elementPath, "ListBucketResult/IsTruncated")) {
            appendText(lbd->isTruncated, &lbd->isTruncatedLen, listTruncatedCapacity,
                       data, dataLen);
        }
        else if (!strcmp(elementPath, "ListBucketResult/NextMarker")) {
            appendText(lbd->nextMarker, &lbd->nextMarkerLen, listKeyCapacity,
                       data, dataLen);
        }
        else if (!strncmp(elementPath, contentsPath, sizeof(contentsPath) - 1)) {
            return listContentsText(&lbd->contents[lbd->contentsCount],
                                    elementPath + sizeof(contentsPath) - 1, data, dataLen);
        }
        else if (!strcmp(elementPath, "ListBucketResult/CommonPrefixes/Prefix")) {
            return listPrefixText(lbd, data, dataLen);
        }
        return S3StatusOK;
    }

    if (!strcmp(elementPath, "ListBucketResult/Contents")) {
        // The count is raised first, so the 32nd object makes it 32 and the batch goes out at
        // once. deliverBatch sets it back to 0 and empties slot 0; for lower counts the next slot
        // is cleared below. No index of 32 is ever used.
        if (++lbd->contentsCount == listBatchContents) {
            return deliverBatch(lbd);
        }
        clearContents(&lbd->contents[lbd->contentsCount]);
    }
    else if (!strcmp(elementPath, "ListBucketResult/CommonPrefixes/Prefix")) {
        // Same scheme as for objects, with 8 slots. It fires at the end of the Prefix element
        // rather than of CommonPrefixes, so several prefixes inside one CommonPrefixes element are
        // counted separately.
        if (++lbd->commonPrefixesCount == listBatchPrefixes) {
            return deliverBatch(lbd);
        }
        lbd->commonPrefixes[lbd->commonPrefixesCount][0] = 0;
        lbd->commonPrefixLens[lbd->commonPrefixesCount] = 0;
    }
    return S3StatusOK;
}

// The properties callback is optional; without one the response is accepted. The call is forwarded
// with the caller's callbackData in place of lbd, which is what the request was given.
static S3Status listBucketPropertiesCallback(const S3ResponseProperties *responseProperties,
                                             void *callbackData)
{
    ListBucketData *lbd = static_cast<ListBucketData *>(callbackData);
    if (!lbd->responsePropertiesCallback) {
        return S3StatusOK;
    }
    return lbd->responsePropertiesCallback(responseProperties, lbd->callbackData);
}

// Feeds each piece of the body to the parser, which calls listBucketXmlCallback as elements are
// recognised. Batches can therefore reach the caller while the body is still arriving.
static S3Status listBucketDataCallback(int bufferSize, const char *buffer, void *callbackData)
{
    ListBucketData *lbd = static_cast<ListBucketData *>(callbackData);
    return simplexml_add(&lbd->simpleXml, buffer, bufferSize);
}

// Ends the listing: the last, partly filled batch goes out first, then the caller's completion
// callback, then lbd is released. Nothing may use lbd after this.
static void listBucketCompleteCallback(S3Status requestStatus,
                                       const S3ErrorDetails *s3ErrorDetails,
                                       void *callbackData)
{
    ListBucketData *lbd = static_cast<ListBucketData *>(callbackData);
    // What was parsed before the end reaches the caller even when the
    // request failed afterwards.
    if (lbd->contentsCount || lbd->commonPrefixesCount) {
        // The caller's answer to this last batch is dropped; the completion callback reports
        // requestStatus either way.
        deliverBatch(lbd);
    }
    lbd->responseCompleteCallback(requestStatus, s3ErrorDetails, lbd->callbackData);
    simplexml_deinitialize(&lbd->simpleXml);
    free(lbd);
}

// Appends "&name=" and the encoded value to the query string. Returns 0
// when the value or the whole query does not fit.
static int appendQueryParam(char *query, int *queryLen, const char *name, const char *value)
{
    // Leaves room for a value in which every byte becomes a three-character percent escape: 3 *
    // 1024 + 1 = 3073 bytes with the terminating zero.
    char encoded[3 * listParamMaxSize + 1];
    if (!urlEncode(encoded, value, listParamMaxSize)) {
        return 0;
    }
    // The separator depends on whether anything has been written yet, so the first parameter gets
    // no "&". The size passed includes the terminating zero, hence the extra 1.
    int n = snprintf(query + *queryLen, listQueryCapacity + 1 - *queryLen, "%s%s=%s",
                     *queryLen ? "&" : "", name, encoded);
    // snprintf returns the length it wanted to write, which shows whether the text was cut. With
    // 4000 characters used, 96 more fit and 97 do not; in that case the query is put back to its
    // earlier end so no partial parameter remains.
    if (n < 0 || n > listQueryCapacity - *queryLen) {
        query[*queryLen] = 0;
        return 0;
    }
    *queryLen += n;
    return 1;
}

// Null strings and a maxkeys of 0 are left out, but an empty string is still sent as "name=". For
// example, prefix "a" with maxkeys 10 and nothing else gives "prefix=a&max-keys=10". Returns 0 as
// soon as one parameter does not fit.
static int composeListQuery(char *query, const char *prefix, const char *marker,
                            const char *delimiter, int maxkeys)
{
    int len = 0;
    query[0] = 0;
    if (prefix && !appendQueryParam(query, &len, "prefix", prefix)) {
        return 0;
    }
    if (marker && !appendQueryParam(query, &len, "marker", marker)) {
        return 0;
    }
    if (delimiter && !appendQueryParam(query, &len, "delimiter", delimiter)) {
        return 0;
    }
    if (maxkeys) {
        // Enough for any 32-bit int: the longest, "-2147483648", takes 11 characters and a
        // terminating zero.
        char number[16];
        snprintf(number, sizeof(number), "%d", maxkeys);
        if (!appendQueryParam(query, &len, "max-keys", number)) {
            return 0;
        }
    }
    return 1;
}

// Starts a listing of one page. maxkeys is sent to the server and does not change the batch size,
// so one page can reach listBucketCallback in several calls. Failures found before the request
// starts are reported through completeCallback alone, with null error details.
void S3_list_bucket(const S3BucketContext *bucketContext,
                    const char *prefix, const char *marker,
                    const char *delimiter, int maxkeys,
                    S3RequestContext *requestContext,
                    const S3ListBucketHandler *handler, void *callbackData)
{
    char query[listQueryCapacity + 1];
    if (!composeListQuery(query, prefix, marker, delimiter, maxkeys)) {
        handler->responseHandler.completeCallback(S3StatusQueryParamsTooLong, 0, callbackData);
        return;
    }

    // The state is on the heap because the callbacks own it until completion. It is also large,
    // about 68 KB for the objects alone with 4-byte ints.
    ListBucketData *lbd = static_cast<ListBucketData *>(malloc(sizeof(ListBucketData)));
    if (!lbd) {
        handler->responseHandler.completeCallback(S3StatusOutOfMemory, 0, callbackData);
        return;
    }
    // malloc leaves the memory unset, so every field the callbacks read before writing has to be
    // initialised here. lbd is registered as the parser's callback data, which is how
    // listBucketXmlCallback finds it again.
    simplexml_initialize(&lbd->simpleXml, listBucketXmlCallback, lbd);
    lbd->responsePropertiesCallback = handler->responseHandler.propertiesCallback;
    lbd->listBucketCallback = handler->listBucketCallback;
    lbd->responseCompleteCallback = handler->responseHandler.completeCallback;
    lbd->callbackData = callbackData;
    lbd->isTruncated[0] = 0;
    lbd->isTruncatedLen = 0;
    lbd->nextMarker[0] = 0;
    lbd->nextMarkerLen = 0;
    // Empties the first object and prefix slots; without this the first appended text would start
    // from an undefined length.
    clearBatch(lbd);

    RequestParams params;
    memset(&params, 0, sizeof(params));
    params.httpRequestType = HttpRequestTypeGET;
    params.bucketContext = *bucketContext;
    // With no parameters at all the request gets null rather than an empty query string.
    params.queryParams = query[0] ? query : 0;
    params.propertiesCallback = listBucketPropertiesCallback;
    params.fromS3Callback = listBucketDataCallback;
    params.completeCallback = listBucketCompleteCallback;
    // From here on lbd belongs to the request's callbacks, and it is freed in
    // listBucketCompleteCallback, not in this function.
    params.callbackData = lbd;
    request_perform(&params, requestContext);
}

// ---------------------------------------------------------------------------
// Bucket administration

static S3BucketContext adminBucketContext(S3Protocol protocol, S3UriStyle uriStyle,
                                          const char *accessKeyId,
                                          const char *secretAccessKey,
                                          const char *hostName, const char *bucketName)
{
    S3BucketContext context;
    memset(&context, 0, sizeof(context));
    context.hostName = hostName;
    context.bucketName = bucketName;
    context.protocol = protocol;
    context.uriStyle = uriStyle;
    context.accessKeyId = accessKeyId;
    context.secretAccessKey = secretAccessKey;
    return context;
}

// Fills in what the test, create and delete requests share. Everything else stays zero, so callers
// add only their own extras, such as a subresource or data callbacks, before performing the
// request.
static RequestParams adminRequest(HttpRequestType type, const S3BucketContext &context,
                                  S3ResponsePropertiesCallback *propertiesCallback,
                                  S3ResponseCompleteCallback *completeCallback,
                                  void *callbackData)
{
    RequestParams params;
    memset(&params, 0, sizeof(params));
    params.httpRequestType = type;
    params.bucketContext = context;
    params.propertiesCallback = propertiesCallback;
    params.completeCallback = completeCallback;
    params.callbackData = callbackData;
    return params;
}

// Test (location) --------------------------------------------------------------

enum { locationCapacity = 256 };

// State of one location query, freed by testBucketCompleteCallback. The location is gathered here
// and copied to the caller's buffer only at completion, so that buffer must stay valid until then.
struct TestBucketData
{
    SimpleXml simpleXml;
    S3ResponsePropertiesCallback *responsePropertiesCallback;
    S3ResponseCompleteCallback *responseCompleteCallback;
    void *callbackData;
    int locationConstraintReturnSize;
    char *locationConstraintReturn;
    char locationConstraint[locationCapacity + 1];
    int locationConstraintLen;
};

// Collects the text of the root LocationConstraint element, which may come in several pieces.
// Element ends, where data is null, and other paths are ignored; a response without that text
// leaves the location empty.
static S3Status testBucketXmlCallback(const char *elementPath, const char *data,
                                      int dataLen, void *callbackData)
{
    TestBucketData *tbd = static_cast<TestBucketData *>(callbackData);
    if (data && !strcmp(elementPath, "LocationConstraint")) {
        appendText(tbd->locationConstraint, &tbd->locationConstraintLen, locationCapacity,
                   data, dataLen);
    }
    return S3StatusOK;
}

static S3Status testBucketPropertiesCallback(const S3ResponseProperties *responseProperties,
                                             void *callbackData)
{
    TestBucketData *tbd = static_cast<TestBucketData *>(callbackData);
    if (!tbd->responsePropertiesCallback) {
        return S3StatusOK;
    }
    return tbd->responsePropertiesCallback(responseProperties, tbd->callbackData);
}

static S3Status testBucketDataCallback(int bufferSize, const char *buffer, void *callbackData)
{
    TestBucketData *tbd = static_cast<TestBucketData *>(callbackData);
    return simplexml_add(&tbd->simpleXml, buffer, bufferSize);
}

static void testBucketCompleteCallback(S3Status requestStatus,
                                       const S3ErrorDetails *s3ErrorDetails,
                                       void *callbackData)
{
    TestBucketData *tbd = static_cast<TestBucketData *>(callbackData);
    // A zero or negative size, or a null buffer, means the caller does not want the location.
    if (tbd->locationConstraintReturnSize > 0 && tbd->locationConstraintReturn) {
        // On failure the caller's buffer becomes an empty string, so it never shows a partly read
        // location or its previous content. snprintf ends the text with a zero and cuts a location
        // longer than the buffer.
        const char *location = requestStatus == S3StatusOK ? tbd->locationConstraint : "";
        snprintf(tbd->locationConstraintReturn, tbd->locationConstraintReturnSize, "%s",
                 location);
    }
    // The location is written before this call so that the caller's completion callback can
    // already read it.
    tbd->responseCompleteCallback(requestStatus, s3ErrorDetails, tbd->callbackData);
    simplexml_deinitialize(&tbd->simpleXml);
    free(tbd);
}

// Wraps the separate arguments in a context on this stack frame. That is enough because
// S3_test_bucket_context copies the structure into its request parameters.
void S3_test_bucket(S3Protocol protocol, S3UriStyle uriStyle,
                    const char *accessKeyId, const char *secretAccessKey,
                    const char *hostName, const char *bucketName,
                    int locationConstraintReturnSize,
                    char *locationConstraintReturn,
                    S3RequestContext *requestContext,
                    const S3ResponseHandler *handler, void *callbackData)
{
    S3BucketContext context = adminBucketContext(protocol, uriStyle, accessKeyId,
                                                 secretAccessKey, hostName, bucketName);
    S3_test_bucket_context(&context, locationConstraintReturnSize, locationConstraintReturn,
                           requestContext, handler, callbackData);
}

// Asks for the bucket's "location" subresource and reports the outcome through the handler. If the
// state cannot be allocated, completeCallback runs before this function returns and the location
// buffer is left untouched.
void S3_test_bucket_context(const S3BucketContext *bucketContext,
                            int locationConstraintReturnSize,
                            char *locationConstraintReturn,
                            S3RequestContext *requestContext,
                            const S3ResponseHandler *handler, void *callbackData)
{
    TestBucketData *tbd = static_cast<TestBucketData *>(malloc(sizeof(TestBucketData)));
    if (!tbd) {
        handler->completeCallback(S3StatusOutOfMemory, 0, callbackData);
        return;
    }
    simplexml_initialize(&tbd->simpleXml, testBucketXmlCallback, tbd);
    tbd->responsePropertiesCallback = handler->propertiesCallback;
    tbd->responseCompleteCallback = handler->completeCallback;
    tbd->callbackData = callbackData;
    tbd->locationConstraintReturnSize = locationConstraintReturnSize;
    tbd->locationConstraintReturn = locationConstraintReturn;
    tbd->locationConstraint[0] = 0;
    tbd->locationConstraintLen = 0;

    RequestParams params = adminRequest(HttpRequestTypeGET, *bucketContext,
                                        testBucketPropertiesCallback,
                                        testBucketCompleteCallback, tbd);
    params.subResource = "location";
    params.fromS3Callback = testBucketDataCallback;
    request_perform(&params, requestContext);
}

// Create -----------------------------------------------------------------------

enum { createDocCapacity = 1023 };

// Holds the request body together with the callbacks, because the body is read in pieces by
// createBucketDataCallback after it has been composed. docBytesWritten stays between 0 and docLen.
struct CreateBucketData
{
    S3ResponsePropertiesCallback *responsePropertiesCallback;
    S3ResponseCompleteCallback *responseCompleteCallback;
    void *callbackData;
    char doc[createDocCapacity + 1];
    int docLen;
    int docBytesWritten;
};

// Writes text into doc at *len with the five XML special characters
// escaped. Returns 0 when it does not fit the document.
static int appendXmlEscaped(char *doc, int *len, const char *text)
{
    for (; *text; text++) {
        const char *piece;
        // Gives an ordinary character the form of a string, so that plain and escaped pieces go
        // through the same append. "a&b" becomes "a&amp;b", 7 characters instead of 3.
        char single[2] = {*text, 0};
        switch (*text) {
        case '&': piece = "&amp;"; break;
        case '<': piece = "&lt;"; break;
        case '>': piece = "&gt;"; break;
        case '"': piece = "&quot;"; break;
        case '\'': piece = "&apos;"; break;
        default: piece = single; break;
        }
        if (!appendText(doc, len, createDocCapacity, piece, static_cast<int>(strlen(piece)))) {
            return 0;
        }
    }
    return 1;
}

// Builds the complete body, stopping at the first part that does not fit and returning 0. The
// fixed tags take 47 + 49 = 96 characters, which leaves 927 of the 1023 for the escaped
// constraint. After a failure doc may hold a partial document and must not be sent.
static int composeCreateBucketDoc(char *doc, int *docLen, const char *locationConstraint)
{
    static const char head[] = "<CreateBucketConfiguration><LocationConstraint>";
    static const char tail[] = "</LocationConstraint></CreateBucketConfiguration>";
    *docLen = 0;
    doc[0] = 0;
    return appendText(doc, docLen, createDocCapacity, head, sizeof(head) - 1)
        && appendXmlEscaped(doc, docLen, locationConstraint)
        && appendText(doc, docLen, createDocCapacity, tail, sizeof(tail) - 1);
}

static S3Status createBucketPropertiesCallback(const S3ResponseProperties *responseProperties,
                                               void *callbackData)
{
    CreateBucketData *cbd = static_cast<CreateBucketData *>(callbackData);
    if (!cbd->responsePropertiesCallback) {
        return S3StatusOK;
    }
    return cbd->responsePropertiesCallback(responseProperties, cbd->callbackData);
}

// Copies the next part of the body into the buffer and returns its size, with 0 marking the end. A
// 98-byte document read through a 60-byte buffer gives 60, then 38, then 0. Without a constraint
// the first call already returns 0.
static int createBucketDataCallback(int bufferSize, char *buffer, void *callbackData)
{
    CreateBucketData *cbd = static_cast<CreateBucketData *>(callbackData);
    int remaining = cbd->docLen - cbd->docBytesWritten;
    int n = bufferSize < remaining ? bufferSize : remaining;
    if (n <= 0) {
        return 0;
    }
    memcpy(buffer, cbd->doc + cbd->docBytesWritten, n);
    // Advancing the position is what makes the next call continue where this one stopped.
    cbd->docBytesWritten += n;
    return n;
}

// Frees the state only after the caller has been told, since the callback pointer and its data are
// read from it.
static void createBucketCompleteCallback(S3Status requestStatus,
                                         const S3ErrorDetails *s3ErrorDetails,
                                         void *callbackData)
{
    CreateBucketData *cbd = static_cast<CreateBucketData *>(callbackData);
    cbd->responseCompleteCallback(requestStatus, s3ErrorDetails, cbd->callbackData);
    free(cbd);
}

void S3_create_bucket(S3Protocol protocol, const char *accessKeyId,
                      const char *secretAccessKey, const char *hostName,
                      const char *bucketName, S3CannedAcl cannedAcl,
                      const char *locationConstraint,
                      S3RequestContext *requestContext,
                      const S3ResponseHandler *handler, void *callbackData)
{
    S3BucketContext context = adminBucketContext(protocol, S3UriStylePath, accessKeyId,
                                                 secretAccessKey, hostName, bucketName);
    S3_create_bucket_context(&context, cannedAcl, locationConstraint, requestContext, handler,
                             callbackData);
}

// Sends a PUT for the bucket, with a body only when locationConstraint is not null. Allocation and
// document size failures are reported through completeCallback before any request is made.
void S3_create_bucket_context(const S3BucketContext *bucketContext,
                              S3CannedAcl cannedAcl, const char *locationConstraint,
                              S3RequestContext *requestContext,
                              const S3ResponseHandler *handler, void *callbackData)
{
    CreateBucketData *cbd = static_cast<CreateBucketData *>(malloc(sizeof(CreateBucketData)));
    if (!cbd) {
        handler->completeCallback(S3StatusOutOfMemory, 0, callbackData);
        return;
    }
    cbd->responsePropertiesCallback = handler->propertiesCallback;
    cbd->responseCompleteCallback = handler->completeCallback;
    cbd->callbackData = callbackData;
    cbd->docLen = 0;
    cbd->docBytesWritten = 0;
    // The defaults describe an empty body, which is what gets sent when there is no constraint.
    cbd->doc[0] = 0;
    if (locationConstraint && !composeCreateBucketDoc(cbd->doc, &cbd->docLen, locationConstraint)) {
        // Refused before anything is sent: a cut constraint would create
        // the bucket somewhere the caller did not ask for.
        free(cbd);
        handler->completeCallback(S3StatusXmlDocumentTooLarge, 0, callbackData);
        return;
    }

    S3PutProperties properties;
    memset(&properties, 0, sizeof(properties));
    properties.expires = 0;
    properties.cannedAcl = cannedAcl;

    // A new bucket is always addressed path style.
    S3BucketContext context = *bucketContext;
    // Set on the local copy, so the caller's context keeps its own style.
    context.uriStyle = S3UriStylePath;
    RequestParams params = adminRequest(HttpRequestTypePUT, context,
                                        createBucketPropertiesCallback,
                                        createBucketCompleteCallback, cbd);
    params.putProperties = &properties;
    params.toS3Callback = createBucketDataCallback;
    // The announced size has to equal what createBucketDataCallback supplies in total; both come
    // from docLen.
    params.toS3CallbackTotalSize = cbd->docLen;
    sigv4_request_perform(&params, requestContext);
}

// Delete -----------------------------------------------------------------------

struct DeleteBucketData
{
    S3ResponsePropertiesCallback *responsePropertiesCallback;
    S3ResponseCompleteCallback *responseCompleteCallback;
    void *callbackData;
};

static S3Status deleteBucketPropertiesCallback(const S3ResponseProperties *responseProperties,
                                               void *callbackData)
{
    DeleteBucketData *dbd = static_cast<DeleteBucketData *>(callbackData);
    if (!dbd->responsePropertiesCallback) {
        return S3StatusOK;
    }
    return dbd->responsePropertiesCallback(responseProperties, dbd->callbackData);
}

// Passes the result on and then releases the state allocated by S3_delete_bucket_context.
static void deleteBucketCompleteCallback(S3Status requestStatus,
                                         const S3ErrorDetails *s3ErrorDetails,
                                         void *callbackData)
{
    DeleteBucketData *dbd = static_cast<DeleteBucketData *>(callbackData);
    dbd->responseCompleteCallback(requestStatus, s3ErrorDetails, dbd->callbackData);
    free(dbd);
}

void S3_delete_bucket(S3Protocol protocol, S3UriStyle uriStyle,
                      const char *accessKeyId, const char *secretAccessKey,
                      const char *hostName, const char *bucketName,
                      S3RequestContext *requestContext,
                      const S3ResponseHandler *handler, void *callbackData)
{
    S3BucketContext context = adminBucketContext(protocol, uriStyle, accessKeyId,
                                                 secretAccessKey, hostName, bucketName);
    S3_delete_bucket_context(&context, requestContext, handler, callbackData);
}

// Sends a DELETE with neither a body nor a subresource. Success or failure is known only through
// completeCallback, which is also how a failed allocation is reported.
void S3_delete_bucket_context(const S3BucketContext *bucketContext,
                              S3RequestContext *requestContext,
                              const S3ResponseHandler *handler, void *callbackData)
{
    DeleteBucketData *dbd = static_cast<DeleteBucketData *>(malloc(sizeof(DeleteBucketData)));
    if (!dbd) {
        handler->completeCallback(S3StatusOutOfMemory, 0, callbackData);
        return;
    }
    dbd->responsePropertiesCallback = handler->propertiesCallback;
    dbd->responseCompleteCallback = handler->completeCallback;
    dbd->callbackData = callbackData;

    RequestParams params = adminRequest(HttpRequestTypeDELETE, *bucketContext,
                                        deleteBucketPropertiesCallback,
                                        deleteBucketCompleteCallback, dbd);
    request_perform(&params, requestContext);
}

// ---------------------------------------------------------------------------
// Seams for fuzzing the listing and location readers without a request
// (inc/fuzz_hooks.h); the set-up mirrors S3_list_bucket and S3_test_bucket.

#include "fuzz_hooks.h"

namespace tolvane_internal {

// Returns the listing state as an opaque reader. Unlike S3_list_bucket, a failed allocation gives
// null and does not call completeCallback. A reader is passed to the add function any number of
// times and then once to the end function.
void *list_bucket_reader_begin(const S3ListBucketHandler *handler, void *callbackData)
{
    ListBucketData *lbd = static_cast<ListBucketData *>(malloc(sizeof(ListBucketData)));
    if (!lbd) {
        return 0;
    }
    simplexml_initialize(&lbd->simpleXml, listBucketXmlCallback, lbd);
    lbd->responsePropertiesCallback = handler->responseHandler.propertiesCallback;
    lbd->listBucketCallback = handler->listBucketCallback;
    lbd->responseCompleteCallback = handler->responseHandler.completeCallback;
    lbd->callbackData = callbackData;
    lbd->isTruncated[0] = 0;
    lbd->isTruncatedLen = 0;
    lbd->nextMarker[0] = 0;
    lbd->nextMarkerLen = 0;
    clearBatch(lbd);
    return lbd;
}

// Runs the same path as a received body piece, so batches are delivered from inside this call.
// Note that the length and data change places in the call below.
S3Status list_bucket_reader_add(void *reader, const char *data, int dataLen)
{
    return listBucketDataCallback(dataLen, data, reader);
}

// Delivers what is still pending, reports the given status with null error details, and frees the
// reader, which must not be used again.
void list_bucket_reader_end(void *reader, S3Status status)
{
    listBucketCompleteCallback(status, 0, reader);
}

// Location counterpart of list_bucket_reader_begin, also returning null without a callback when
// allocation fails. The return buffer is kept by pointer and written only by
// test_bucket_reader_end.
void *test_bucket_reader_begin(const S3ResponseHandler *handler,
                               int locationConstraintReturnSize,
                               char *locationConstraintReturn, void *callbackData)
{
    TestBucketData *tbd = static_cast<TestBucketData *>(malloc(sizeof(TestBucketData)));
    if (!tbd) {
        return 0;
    }
    simplexml_initialize(&tbd->simpleXml, testBucketXmlCallback, tbd);
    tbd->responsePropertiesCallback = handler->propertiesCallback;
    tbd->responseCompleteCallback = handler->completeCallback;
    tbd->callbackData = callbackData;
    tbd->locationConstraintReturnSize = locationConstraintReturnSize;
    tbd->locationConstraintReturn = locationConstraintReturn;
    tbd->locationConstraint[0] = 0;
    tbd->locationConstraintLen = 0;
    return tbd;
}

S3Status test_bucket_reader_add(void *reader, const char *data, int dataLen)
{
    return testBucketDataCallback(dataLen, data, reader);
}

// The status decides what the return buffer receives: the parsed location for S3StatusOK, an empty
// string otherwise. The reader is freed here.
void test_bucket_reader_end(void *reader, S3Status status)
{
    testBucketCompleteCallback(status, 0, reader);
}

}  // namespace tolvane_internal
