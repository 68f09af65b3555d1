// Multipart uploads: starting one, sending its parts, completing or aborting
// it, and listing an upload's parts and a bucket's uploads. Each call
// describes its request in a RequestParams and lets the engine run it; the
// answers are read with the element-path parser into bounded records.
#include <limits.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "error_parser.h"
#include "fuzz_hooks.h"
#include "request.h"
#include "sigv4.h"
#include "simplexml.h"
#include "tolvane.h"
#include "util.h"

namespace {

// Most capacities leave out the terminator, and the buffers made from them are declared one byte
// longer. uploadIdEncodedSize already includes it: percent-encoding turns a byte into at most
// three.
enum
{
    uploadIdEncodedSize = 3 * S3_MAX_UPLOAD_ID_SIZE + 1,
    partETagMax = 1024,       // bytes of an ETag the caller gives to complete
    eTagCapacity = 256,       // ETags in answers
    locationCapacity = 4096,
    numberCapacity = 24,
    timeCapacity = 64,
    truncatedCapacity = 64,
    batchSize = 32,
    // Three query texts of at most 1024 bytes each, percent-encoded, a
    // number and their names.
    queryCapacity = 3 * 3 * S3_MAX_KEY_SIZE + 128
};

// ---------------------------------------------------------------------------
// Pieces every call shares

// The sub-resource naming an upload (and a part of it), as sent, with the
// upload id percent-encoded, and as version 2 signs it, decoded.
struct UploadSubResource
{
    char sent[64 + uploadIdEncodedSize];
    char toSign[64 + S3_MAX_UPLOAD_ID_SIZE + 1];
};

// Fills both forms of the sub-resource. A partNumber of 0 leaves the part out; with 7 and the id
// "abc" both texts read "partNumber=7&uploadId=abc". They differ once the id holds a byte that has
// to be encoded.
S3Status composeUploadSubResource(UploadSubResource *out, const char *key, const char *uploadId,
                                  int partNumber)
{
    // Without a key the request would address the bucket itself: a DELETE
    // there is another operation altogether.
    if (!key || !*key || !uploadId || !*uploadId) {
        return S3StatusErrorInvalidArgument;
    }
    char encoded[uploadIdEncodedSize];
    // This also bounds the raw id, so neither text below can be cut: the 64 spare bytes hold both
    // names and the largest number.
    if (!urlEncode(encoded, uploadId, S3_MAX_UPLOAD_ID_SIZE)) {
        return S3StatusUploadIdTooLong;
    }
    char part[32] = "";
    // The part number goes in front of the upload id because version 2 signs sub-resources in
    // alphabetical order.
    if (partNumber) {
        snprintf(part, sizeof(part), "partNumber=%d&", partNumber);
    }
    snprintf(out->sent, sizeof(out->sent), "%suploadId=%s", part, encoded);
    snprintf(out->toSign, sizeof(out->toSign), "%suploadId=%s", part, uploadId);
    return S3StatusOK;
}

// Clears every field first, so a callback or text the caller does not set is null. The parameters
// keep pointers to the texts in sub, not copies, so sub must outlive their use. The bucket context
// is copied.
RequestParams uploadRequest(HttpRequestType type, const S3BucketContext *bucketContext,
                            const char *key, const UploadSubResource *sub)
{
    RequestParams params;
    memset(&params, 0, sizeof(params));
    params.httpRequestType = type;
    params.bucketContext = *bucketContext;
    params.key = key;
    if (sub) {
        params.subResource = sub->sent;
        params.subResourceToSign = sub->toSign;
    }
    return params;
}

// Appends "&name=" and the encoded value; false when the value is over
// maxValue bytes or the query is full.
bool appendQueryParam(char *query, int *len, const char *name, const char *value, int maxValue)
{
    char encoded[3 * S3_MAX_KEY_SIZE + 1];
    // The first test keeps the encoded value within the buffer, which is sized for S3_MAX_KEY_SIZE
    // bytes.
    if (maxValue > S3_MAX_KEY_SIZE || !urlEncode(encoded, value, maxValue)) {
        return false;
    }
    // The '&' is left out for the first parameter, when *len is still 0. query must have
    // queryCapacity + 1 bytes, the last for the terminator.
    int n = snprintf(query + *len, static_cast<size_t>(queryCapacity + 1 - *len), "%s%s=%s",
                     *len ? "&" : "", name, encoded);
    // snprintf returns the length it needed, not what it wrote, so a larger number than the room
    // left means a cut text. Ending the query at the old length takes the partial parameter away
    // again.
    if (n < 0 || n > queryCapacity - *len) {
        query[*len] = 0;
        return false;
    }
    *len += n;
    return true;
}

// A count or number of an answer: digits alone, blanks around them allowed,
// at most INT_MAX; -1 otherwise.
int parseCount(const char *text)
{
    // " 12 " gives 12; an empty text, "12a" and "-1" give -1. No valid count is negative, so the
    // callers can test the sign.
    while (is_blank(*text)) {
        text++;
    }
    if (*text < '0' || *text > '9') {
        return -1;
    }
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        value = value * 10 + (*text - '0');
        // Checked after every digit, so value never grows beyond about ten times INT_MAX and
        // cannot overflow a long long. "2147483648" stops here where int has 32 bits.
        if (value > INT_MAX) {
            return -1;
        }
    }
    while (is_blank(*text)) {
        text++;
    }
    // Anything left after the trailing blanks makes the whole text invalid.
    return *text ? -1 : static_cast<int>(value);
}

// As S3_list_bucket reads it: an answer that does not say may be truncated.
int truncatedFlag(const char *text, int len)
{
    return len == 0 || !strcmp(text, "true") || !strcmp(text, "1");
}

// What the readers of answers have in common; each reader's record starts
// with it, and the engine's callbacks get a pointer to it.
struct Reader
{
    // Keeps the parser's position between calls, as an answer arrives in pieces that may end
    // anywhere.
    SimpleXml simpleXml;
    SimpleXmlCallback *elementCallback;  // the reader's own
    S3ResponseCompleteCallback *finisher;  // the reader's completer
    // Handed to simplexml_add_document by address with each piece, so it has to last as long as
    // the record.
    int documentStarted;
    // The root element was closed: a document cut short, or one that only
    // began, is no answer.
    int documentEnded;
    // The caller's callbacks and data. They are kept apart because the engine is given the
    // reader's own functions and the reader itself.
    S3ResponsePropertiesCallback *propertiesCallback;
    S3ResponseCompleteCallback *completeCallback;
    void *callbackData;
};

// The path below the root element, whose name is not checked: servers
// differ in it ("ListPartsResult", "ListPartsResponse"). Null for the root.
const char *belowRoot(const char *elementPath)
{
    // "ListPartsResult/Part/ETag" gives "Part/ETag", and "ListPartsResult" alone gives null.
    const char *slash = strchr(elementPath, '/');
    return slash ? slash + 1 : nullptr;
}

// Stands between the XML parser and the reader's own element callback, so that the end of the root
// is noticed in one place for every kind of answer.
S3Status readerXml(const char *elementPath, const char *data, int dataLen, void *callbackData)
{
    Reader *reader = static_cast<Reader *>(callbackData);
    // Null data marks an end tag, and a path without a slash is the root.
    if (!data && !strchr(elementPath, '/')) {
        reader->documentEnded = 1;
    }
    return reader->elementCallback(elementPath, data, dataLen, callbackData);
}

// Allocates a record and fills its Reader part. The callbacks are copied out of the handler, which
// need not live on afterwards. Null means no memory, and then nothing has been reported to the
// caller yet. The record is released by readerFinish.
template <typename Record>
Record *readerNew(SimpleXmlCallback *xmlCallback, const S3ResponseHandler *handler,
                  void *callbackData)
{
    // Every field starts at zero: empty texts, no entries.
    Record *record = static_cast<Record *>(calloc(1, sizeof(Record)));
    if (!record) {
        return nullptr;
    }
    Reader *reader = record;
    simplexml_initialize(&reader->simpleXml, readerXml, reader);
    reader->elementCallback = xmlCallback;
    reader->propertiesCallback = handler->propertiesCallback;
    reader->completeCallback = handler->completeCallback;
    reader->callbackData = callbackData;
    return record;
}

// The engine and the parser carry the address of the Reader part, so the pointer goes back to
// Reader first and from there to the record. A direct cast from void would rely on both having the
// same address.
template <typename Record>
Record *recordOf(void *callbackData)
{
    return static_cast<Record *>(static_cast<Reader *>(callbackData));
}

// Passes the caller's own data on, not the reader that the engine knows. A caller without a
// properties callback accepts all properties.
S3Status readerProperties(const S3ResponseProperties *properties, void *callbackData)
{
    Reader *reader = static_cast<Reader *>(callbackData);
    if (!reader->propertiesCallback) {
        return S3StatusOK;
    }
    return reader->propertiesCallback(properties, reader->callbackData);
}

// Called for each piece of the answer. A status other than OK, from the parser or an element
// callback, goes back to the engine.
S3Status readerData(int bufferSize, const char *buffer, void *callbackData)
{
    Reader *reader = static_cast<Reader *>(callbackData);
    return simplexml_add_document(&reader->simpleXml, &reader->documentStarted, buffer,
                                  bufferSize);
}

// Calls the caller's completion callback and frees the record. A failure
// the reader found in a 2xx answer gets the engine's details with the
// status named, as the engine names failures the service did not describe.
template <typename Record>
void readerFinish(Record *record, S3Status status, const S3ErrorDetails *details)
{
    // The record must not be used after this call. named is local, which is enough because the
    // completion callback runs before the function ends.
    Reader *reader = record;
    S3ErrorDetails named;
    if (status != S3StatusOK && details && !details->message) {
        named = *details;
        named.message = S3_get_status_name(status);
        details = &named;
    }
    // The callback comes before the release, since details may point at texts inside the record,
    // as those of a failed complete do.
    reader->completeCallback(status, details, reader->callbackData);
    simplexml_deinitialize(&reader->simpleXml);
    free(record);
}

// Connects the engine to the reader. From here on the record belongs to the completer, which frees
// it, so the completer may run only once.
void readerParams(RequestParams *params, Reader *reader, S3ResponseCompleteCallback *completer)
{
    params->propertiesCallback = readerProperties;
    params->fromS3Callback = readerData;
    params->completeCallback = completer;
    params->callbackData = reader;
    reader->finisher = completer;
}

// ---------------------------------------------------------------------------
// Initiate

struct InitiateData : Reader
{
    // May be null; the id is then read and checked but not handed over.
    S3InitiateMultipartUploadCallback *initiateCallback;
    char uploadId[S3_MAX_UPLOAD_ID_SIZE + 1];
    int uploadIdLen;
};

// The id may come in pieces, which appendText joins in the record. Other elements are passed over,
// as is the end tag, whose data is null.
S3Status initiateXmlCallback(const char *elementPath, const char *data, int dataLen,
                             void *callbackData)
{
    InitiateData *d = recordOf<InitiateData>(callbackData);
    const char *field = belowRoot(elementPath);
    if (data && field && !strcmp(field, "UploadId") &&
        !appendText(d->uploadId, &d->uploadIdLen, S3_MAX_UPLOAD_ID_SIZE, data, dataLen)) {
        // A cut id would name another upload, or none.
        return S3StatusUploadIdTooLong;
    }
    return S3StatusOK;
}

void initiateCompleteCallback(S3Status status, const S3ErrorDetails *details, void *callbackData)
{
    InitiateData *d = recordOf<InitiateData>(callbackData);
    if (status == S3StatusOK) {
        // A 2xx status is not enough: the document must have been closed and must have named an
        // upload.
        if (!d->documentEnded || !d->uploadIdLen) {
            status = S3StatusXmlParseFailure;
        }
        else if (d->initiateCallback) {
            // What the caller answers becomes the final status, so its refusal reaches the
            // completion callback.
            status = d->initiateCallback(d->uploadId, d->callbackData);
        }
    }
    readerFinish(d, status, details);
}

// Shared by the call and the fuzzing seam, so both read with the same set-up.
InitiateData *initiateDataNew(const S3InitiateMultipartUploadHandler *handler, void *callbackData)
{
    InitiateData *d = readerNew<InitiateData>(initiateXmlCallback, &handler->responseHandler,
                                              callbackData);
    if (d) {
        d->initiateCallback = handler->initiateMultipartUploadCallback;
    }
    return d;
}

// ---------------------------------------------------------------------------
// Complete

struct CompleteData : Reader
{
    S3CompleteMultipartUploadCallback *resultCallback;
    // The request body, the parts list.
    char *doc;
    // docLen is the length of the body and docSent what the engine has taken of it; their
    // difference is what remains.
    int docLen;
    int docSent;
    // A complete that fails after it started is answered 200 with an Error
    // document, as a copy is.
    int errorDocument;
    // Fed by completeXmlCallback through error_parser_element. Its own XML parser is never
    // started, because the answer is already being parsed by the reader's.
    ErrorParser errorParser;
    char location[locationCapacity + 1];
    int locationLen;
    // Remembers that the address was too long, since the cut text in location would look like a
    // whole one.
    int locationCut;
    char eTag[eTagCapacity + 1];
    int eTagLen;
};

// Writes text into out (when not null) with XML's special characters
// escaped; returns the bytes it takes, or -1 for a byte other than
// printable ASCII, which no ETag has and XML may not carry.
int xmlEscaped(char *out, const char *text)
{
    // Called twice for each ETag, first with null to measure and then to write, so both passes
    // count alike. "ab" in its double quotes takes 6 + 2 + 6 = 14 bytes. No terminator is written.
    int len = 0;
    for (const char *c = text; *c; c++) {
        const char *piece;
        char single[2] = {*c, 0};
        switch (*c) {
        case '&': piece = "&amp;"; break;
        case '<': piece = "&lt;"; break;
        case '>': piece = "&gt;"; break;
        case '"': piece = "&quot;"; break;
        case '\'': piece = "&apos;"; break;
        default:
            // Where char is signed, bytes from 0x80 on are negative and fail the first test; where
            // it is unsigned they fail the second. Tabs and line ends are refused too.
            if (*c < 0x20 || *c > 0x7e) {
                return -1;
            }
            piece = single;
            break;
        }
        const int n = static_cast<int>(strlen(piece));
        if (out) {
            memcpy(out + len, piece, static_cast<size_t>(n));
        }
        len += n;
    }
    return len;
}

// Arrays rather than pointers, so that sizeof gives their length plus the terminator.
const char kDocHead[] = "<CompleteMultipartUpload>";
const char kDocTail[] = "</CompleteMultipartUpload>";

// The parts list; its length is checked before anything is written, so the
// document is never cut. Null with the status that refused it otherwise.
char *composeCompleteDoc(int partCount, const S3UploadedPart *parts, int *docLen,
                         S3Status *status)
{
    *status = S3StatusErrorInvalidArgument;
    if (partCount < 1 || partCount > S3_MAX_PART_COUNT || !parts) {
        return nullptr;
    }
    size_t total = sizeof(kDocHead) - 1 + sizeof(kDocTail) - 1;
    for (int i = 0; i < partCount; i++) {
        const S3UploadedPart &part = parts[i];
        // strnlen looks at no more than partETagMax + 1 bytes: an ETag of 1024 bytes passes, and
        // 1025 are enough to refuse a longer one without reading to its end.
        if (part.partNumber < 1 || part.partNumber > S3_MAX_PART_COUNT || !part.eTag ||
            strnlen(part.eTag, partETagMax + 1) > partETagMax) {
            return nullptr;
        }
        const int escaped = xmlEscaped(nullptr, part.eTag);
        if (escaped < 0) {
            return nullptr;
        }
        char number[numberCapacity];
        // The tags take 51 bytes. Part 12 with the quoted ETag "ab" adds 51 + 2 + 14 = 67. This
        // text must stay in step with the formats written below, or the buffer size is wrong.
        total += strlen("<Part><PartNumber></PartNumber><ETag></ETag></Part>") +
                 static_cast<size_t>(snprintf(number, sizeof(number), "%d", part.partNumber)) +
                 static_cast<size_t>(escaped);
    }
    // The extra byte takes the terminator that sprintf writes after the closing tag.
    char *doc = static_cast<char *>(malloc(total + 1));
    if (!doc) {
        *status = S3StatusOutOfMemory;
        return nullptr;
    }
    int len = sprintf(doc, "%s", kDocHead);
    // Writes the parts in the order given, without sorting them.
    for (int i = 0; i < partCount; i++) {
        len += sprintf(doc + len, "<Part><PartNumber>%d</PartNumber><ETag>", parts[i].partNumber);
        // Leaves the text without a terminator; the sprintf that follows starts exactly at its end
        // and supplies one.
        len += xmlEscaped(doc + len, parts[i].eTag);
        len += sprintf(doc + len, "</ETag></Part>");
    }
    len += sprintf(doc + len, "%s", kDocTail);
    *docLen = len;
    *status = S3StatusOK;
    return doc;
}

S3Status completeXmlCallback(const char *elementPath, const char *data, int dataLen,
                             void *callbackData)
{
    CompleteData *d = recordOf<CompleteData>(callbackData);
    // Takes "Error" and "Error/Code", but not a root whose name merely begins with Error. The
    // whole path is passed on, as error_parser_element looks for the "Error/" in front.
    if (!strncmp(elementPath, "Error", 5) && (!elementPath[5] || elementPath[5] == '/')) {
        d->errorDocument = 1;
        return error_parser_element(elementPath, data, dataLen, &d->errorParser);
    }
    const char *field = belowRoot(elementPath);
    // End tags and text directly in the root carry no result.
    if (!data || !field) {
        return S3StatusOK;
    }
    if (!strcmp(field, "Location")) {
        // The address is a courtesy: one too long to keep is given as empty.
        if (!appendText(d->location, &d->locationLen, locationCapacity, data, dataLen)) {
            d->locationCut = 1;
        }
    }
    else if (!strcmp(field, "ETag")) {
        if (!appendText(d->eTag, &d->eTagLen, eTagCapacity, data, dataLen)) {
            // The ETag is part of the result, so unlike the address a cut one is not acceptable.
            return S3StatusXmlParseFailure;
        }
    }
    return S3StatusOK;
}

// Copies the next stretch of the body and returns its length. A body of 100 bytes and a buffer of
// 64 give 64, then 36, then 0, which ends the body.
int completeBodyCallback(int bufferSize, char *buffer, void *callbackData)
{
    CompleteData *d = recordOf<CompleteData>(callbackData);
    const int remaining = d->docLen - d->docSent;
    const int n = bufferSize < remaining ? bufferSize : remaining;
    if (n <= 0) {
        return 0;
    }
    memcpy(buffer, d->doc + d->docSent, static_cast<size_t>(n));
    d->docSent += n;
    return n;
}

void completeCompleteCallback(S3Status status, const S3ErrorDetails *details, void *callbackData)
{
    CompleteData *d = recordOf<CompleteData>(callbackData);
    S3ErrorDetails documentDetails;
    if (status == S3StatusOK && d->errorDocument) {
        // Set first, because error_parser_convert_status leaves the status alone when the document
        // held no Code. Otherwise such a failure would be reported as OK.
        status = S3StatusErrorUnknown;
        error_parser_convert_status(&d->errorParser, &status);
        // The engine's details are empty for a 2xx answer; the document's
        // own take their place, with the answer's status and Retry-After.
        if (details) {
            // This copies the structure, while its texts remain in the record's errorParser. They
            // are still there when readerFinish calls the caller.
            documentDetails = d->errorParser.s3ErrorDetails;
            documentDetails.httpStatus = details->httpStatus;
            documentDetails.retryAfterSeconds = details->retryAfterSeconds;
            details = &documentDetails;
        }
    }
    else if (status == S3StatusOK && (!d->documentEnded || !d->eTagLen)) {
        status = S3StatusXmlParseFailure;
    }
    else if (status == S3StatusOK && d->resultCallback) {
        // Reached for a closed document with an ETag alone, so the caller never gets an empty
        // ETag.
        status = d->resultCallback(d->locationCut ? "" : d->location, d->eTag, d->callbackData);
    }
    // Releases the error parser and the body while d is valid; readerFinish frees d itself. The
    // error texts are arrays within the record and stay readable until then.
    error_parser_deinitialize(&d->errorParser);
    free(d->doc);
    readerFinish(d, status, details);
}

// Leaves doc null, so a record that is never given a body, as in the fuzzing seam, sends nothing
// and frees a null pointer, which does nothing.
CompleteData *completeDataNew(const S3CompleteMultipartUploadHandler *handler, void *callbackData)
{
    CompleteData *d = readerNew<CompleteData>(completeXmlCallback, &handler->responseHandler,
                                              callbackData);
    if (d) {
        d->resultCallback = handler->completeMultipartUploadCallback;
        // A zeroed ErrorParser is not ready for use: its detail pointer must be set and its retry
        // time is -1, not 0.
        error_parser_initialize(&d->errorParser);
    }
    return d;
}

// Base64 of the MD5 digest and hexadecimal SHA-256 of a body held whole.
bool digestBody(const char *body, int len, char md5Base64[25], char sha256Hex[SIGV4_HASH_SIZE])
{
    unsigned char md5[EVP_MAX_MD_SIZE];
    unsigned char sha[EVP_MAX_MD_SIZE];
    unsigned int md5Len = 0;
    unsigned int shaLen = 0;
    // EVP_Digest returns 0 on failure. The lengths are checked as well, because the encoding below
    // relies on exactly 16 and 32 bytes.
    if (!EVP_Digest(body, static_cast<size_t>(len), md5, &md5Len, EVP_md5(), nullptr) ||
        !EVP_Digest(body, static_cast<size_t>(len), sha, &shaLen, EVP_sha256(), nullptr) ||
        md5Len != 16 || shaLen != 32) {
        return false;
    }
    // 16 bytes become 24 characters of Base64, and the terminator goes into the last of the 25.
    md5Base64[base64Encode(md5, 16, md5Base64)] = 0;
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 32; i++) {
        // Two digits for each byte, the high half first: 0xa7 gives 'a' and '7'. The 32 bytes fill
        // positions 0 to 63.
        sha256Hex[2 * i] = hex[sha[i] >> 4];
        sha256Hex[2 * i + 1] = hex[sha[i] & 15];
    }
    sha256Hex[64] = 0;
    return true;
}

// ---------------------------------------------------------------------------
// List parts

struct PartEntry
{
    // All fields are kept as text while the entry is read, because a text may arrive in pieces;
    // deliverParts converts them once the entry is complete.
    char partNumber[numberCapacity + 1];
    int partNumberLen;
    char lastModified[timeCapacity + 1];
    int lastModifiedLen;
    char eTag[eTagCapacity + 1];
    int eTagLen;
    char size[numberCapacity + 1];
    int sizeLen;
};

struct ListPartsData : Reader
{
    S3ListPartsCallback *listCallback;
    char isTruncated[truncatedCapacity + 1];
    int isTruncatedLen;
    char nextMarker[numberCapacity + 1];
    int nextMarkerLen;
    // The number of finished entries, and so also the index of the one being filled. It stays
    // below batchSize between callbacks, since a full batch is delivered at once.
    int count;
    PartEntry parts[batchSize];
};

// Hands the batch to the caller and empties it whatever the caller answers.
S3Status deliverParts(ListPartsData *d)
{
    S3ListPart parts[batchSize];
    S3Status status = S3StatusOK;
    // A missing marker counts as 0, while one that is not a number gives -1 and fails the batch.
    const int nextMarker = d->nextMarkerLen ? parseCount(d->nextMarker) : 0;
    if (nextMarker < 0) {
        status = S3StatusXmlParseFailure;
    }
    for (int i = 0; i < d->count && status == S3StatusOK; i++) {
        const PartEntry &src = d->parts[i];
        parts[i].partNumber = parseCount(src.partNumber);
        // A part without a number fails too, as parseCount answers -1 for an empty text. The
        // caller then sees nothing of this batch.
        if (parts[i].partNumber < 0) {
            status = S3StatusXmlParseFailure;
        }
        // -1 says that the answer gave no time.
        parts[i].lastModified = src.lastModifiedLen ? parseIso8601Time(src.lastModified) : -1;
        parts[i].eTag = src.eTag;
        parts[i].size = parseUnsignedInt(src.size);
    }
    if (status == S3StatusOK && d->listCallback) {
        // The ETags point into the record and are overwritten by the next batch, so the caller
        // must copy what it keeps. The flag and the marker are as far as the document has been
        // read; a flag not seen yet counts as truncated.
        status = d->listCallback(truncatedFlag(d->isTruncated, d->isTruncatedLen), nextMarker,
                                 d->count, parts, d->callbackData);
    }
    d->count = 0;
    // Clearing the first entry is enough, since listPartsXmlCallback clears each further one
    // before it is filled. Without this, appendText would continue the old texts.
    memset(&d->parts[0], 0, sizeof(d->parts[0]));
    return status;
}

S3Status partText(PartEntry *p, const char *field, const char *data, int dataLen)
{
    // Stays 1 for a field not listed here, so unknown elements are ignored.
    int ok = 1;
    if (!strcmp(field, "PartNumber")) {
        ok = appendText(p->partNumber, &p->partNumberLen, numberCapacity, data, dataLen);
    }
    else if (!strcmp(field, "LastModified")) {
        ok = appendText(p->lastModified, &p->lastModifiedLen, timeCapacity, data, dataLen);
    }
    else if (!strcmp(field, "ETag")) {
        ok = appendText(p->eTag, &p->eTagLen, eTagCapacity, data, dataLen);
    }
    else if (!strcmp(field, "Size")) {
        ok = appendText(p->size, &p->sizeLen, numberCapacity, data, dataLen);
    }
    // A cut ETag or number would misname the part.
    return ok ? S3StatusOK : S3StatusXmlParseFailure;
}

// Texts go into the entry at index count, and the end tag of a Part completes it. Paths deeper
// than a known field, such as "Part/Owner/ID", match nothing and are passed over.
S3Status listPartsXmlCallback(const char *elementPath, const char *data, int dataLen,
                              void *callbackData)
{
    ListPartsData *d = recordOf<ListPartsData>(callbackData);
    // The slash matters: without it "PartNumberMarker", a child of the root, would be taken for a
    // field of a part.
    static const char partPath[] = "Part/";
    const char *field = belowRoot(elementPath);
    if (!field) {
        return S3StatusOK;
    }
    if (data) {
        if (!strcmp(field, "IsTruncated")) {
            appendText(d->isTruncated, &d->isTruncatedLen, truncatedCapacity, data, dataLen);
        }
        else if (!strcmp(field, "NextPartNumberMarker")) {
            if (!appendText(d->nextMarker, &d->nextMarkerLen, numberCapacity, data, dataLen)) {
                return S3StatusXmlParseFailure;
            }
        }
        else if (!strncmp(field, partPath, sizeof(partPath) - 1)) {
            // "Part/ETag" moves on by 5 characters and leaves "ETag".
            return partText(&d->parts[d->count], field + sizeof(partPath) - 1, data, dataLen);
        }
        return S3StatusOK;
    }
    if (!strcmp(field, "Part")) {
        // The 32nd part triggers the delivery, so parts[count] is again a valid entry when the
        // next one begins.
        if (++d->count == batchSize) {
            return deliverParts(d);
        }
        // The entry may still hold texts of an earlier batch.
        memset(&d->parts[d->count], 0, sizeof(d->parts[d->count]));
    }
    return S3StatusOK;
}

void listPartsCompleteCallback(S3Status status, const S3ErrorDetails *details, void *callbackData)
{
    ListPartsData *d = recordOf<ListPartsData>(callbackData);
    // What was read before the end reaches the caller even when the request
    // failed afterwards, as a listing's does.
    if (d->count) {
        S3Status delivered = deliverParts(d);
        // An earlier failure keeps precedence over whatever the delivery answers.
        if (status == S3StatusOK) {
            status = delivered;
        }
    }
    // Entries may already have been handed over, but a listing without its closing root is still
    // reported as failed.
    if (status == S3StatusOK && !d->documentEnded) {
        status = S3StatusXmlParseFailure;
    }
    readerFinish(d, status, details);
}

// The record holds a whole batch, so it lives on the heap and long listings need no more memory
// than short ones.
ListPartsData *listPartsDataNew(const S3ListPartsHandler *handler, void *callbackData)
{
    ListPartsData *d = readerNew<ListPartsData>(listPartsXmlCallback, &handler->responseHandler,
                                                callbackData);
    if (d) {
        d->listCallback = handler->listPartsCallback;
    }
    return d;
}

// ---------------------------------------------------------------------------
// List uploads

struct UploadEntry
{
    // Sized for the longest key and id, as the caller needs both whole to address the upload.
    char key[S3_MAX_KEY_SIZE + 1];
    int keyLen;
    char uploadId[S3_MAX_UPLOAD_ID_SIZE + 1];
    int uploadIdLen;
    char initiated[timeCapacity + 1];
    int initiatedLen;
};

struct ListUploadsData : Reader
{
    S3ListMultipartUploadsCallback *listCallback;
    char isTruncated[truncatedCapacity + 1];
    int isTruncatedLen;
    char nextKeyMarker[S3_MAX_KEY_SIZE + 1];
    int nextKeyMarkerLen;
    char nextUploadIdMarker[S3_MAX_UPLOAD_ID_SIZE + 1];
    int nextUploadIdMarkerLen;
    // Used as in ListPartsData: finished entries, and the index of the one being read.
    int count;
    UploadEntry uploads[batchSize];
};

S3Status deliverUploads(ListUploadsData *d)
{
    S3ListMultipartUpload uploads[batchSize];
    // Nothing here can fail: key and id are handed over as text, and a missing time becomes -1.
    for (int i = 0; i < d->count; i++) {
        const UploadEntry &src = d->uploads[i];
        uploads[i].key = src.key;
        uploads[i].uploadId = src.uploadId;
        uploads[i].initiated = src.initiatedLen ? parseIso8601Time(src.initiated) : -1;
    }
    S3Status status = S3StatusOK;
    if (d->listCallback) {
        // The markers are empty texts when the answer gave none. All texts point into the record
        // and last for this call only.
        status = d->listCallback(truncatedFlag(d->isTruncated, d->isTruncatedLen),
                                 d->nextKeyMarker, d->nextUploadIdMarker, d->count, uploads,
                                 d->callbackData);
    }
    // Emptied whatever the caller answered, so listUploadsCompleteCallback does not deliver the
    // same uploads again.
    d->count = 0;
    memset(&d->uploads[0], 0, sizeof(d->uploads[0]));
    return status;
}

S3Status uploadText(UploadEntry *u, const char *field, const char *data, int dataLen)
{
    if (!strcmp(field, "Key")) {
        // A cut key would name another object, and a cut id another upload, so both end the
        // reading. The id has a status of its own.
        return appendText(u->key, &u->keyLen, S3_MAX_KEY_SIZE, data, dataLen)
                   ? S3StatusOK
                   : S3StatusXmlParseFailure;
    }
    if (!strcmp(field, "UploadId")) {
        return appendText(u->uploadId, &u->uploadIdLen, S3_MAX_UPLOAD_ID_SIZE, data, dataLen)
                   ? S3StatusOK
                   : S3StatusUploadIdTooLong;
    }
    if (!strcmp(field, "Initiated")) {
        // The result is ignored, since the time does not identify the upload.
        appendText(u->initiated, &u->initiatedLen, timeCapacity, data, dataLen);
    }
    return S3StatusOK;
}

S3Status listUploadsXmlCallback(const char *elementPath, const char *data, int dataLen,
                                void *callbackData)
{
    ListUploadsData *d = recordOf<ListUploadsData>(callbackData);
    // With its slash it does not match "UploadIdMarker", which stands directly below the root.
    static const char uploadPath[] = "Upload/";
    const char *field = belowRoot(elementPath);
    if (!field) {
        return S3StatusOK;
    }
    if (data) {
        if (!strcmp(field, "IsTruncated")) {
            appendText(d->isTruncated, &d->isTruncatedLen, truncatedCapacity, data, dataLen);
        }
        else if (!strcmp(field, "NextKeyMarker")) {
            if (!appendText(d->nextKeyMarker, &d->nextKeyMarkerLen, S3_MAX_KEY_SIZE, data,
                            dataLen)) {
                return S3StatusXmlParseFailure;
            }
        }
        else if (!strcmp(field, "NextUploadIdMarker")) {
            if (!appendText(d->nextUploadIdMarker, &d->nextUploadIdMarkerLen,
                            S3_MAX_UPLOAD_ID_SIZE, data, dataLen)) {
                return S3StatusUploadIdTooLong;
            }
        }
        else if (!strncmp(field, uploadPath, sizeof(uploadPath) - 1)) {
            return uploadText(&d->uploads[d->count], field + sizeof(uploadPath) - 1, data,
                              dataLen);
        }
        return S3StatusOK;
    }
    if (!strcmp(field, "Upload")) {
        // Counts the finished upload and delivers at 32, after which the next one starts again in
        // entry 0.
        if (++d->count == batchSize) {
            return deliverUploads(d);
        }
        memset(&d->uploads[d->count], 0, sizeof(d->uploads[d->count]));
    }
    return S3StatusOK;
}

void listUploadsCompleteCallback(S3Status status, const S3ErrorDetails *details,
                                 void *callbackData)
{
    ListUploadsData *d = recordOf<ListUploadsData>(callbackData);
    // The uploads after the last full batch. An answer that lists none is reported through the
    // completion callback alone.
    if (d->count) {
        S3Status delivered = deliverUploads(d);
        if (status == S3StatusOK) {
            status = delivered;
        }
    }
    if (status == S3StatusOK && !d->documentEnded) {
        status = S3StatusXmlParseFailure;
    }
    readerFinish(d, status, details);
}

// Pairs the record with its element callback; its completer is chosen separately, by readerParams
// or the fuzzing seam.
ListUploadsData *listUploadsDataNew(const S3ListMultipartUploadsHandler *handler,
                                    void *callbackData)
{
    ListUploadsData *d = readerNew<ListUploadsData>(listUploadsXmlCallback,
                                                    &handler->responseHandler, callbackData);
    if (d) {
        d->listCallback = handler->listMultipartUploadsCallback;
    }
    return d;
}

}  // namespace

// ---------------------------------------------------------------------------
// The calls

void S3_initiate_multipart_upload(const S3BucketContext *bucketContext, const char *key,
                                  const S3PutProperties *putProperties,
                                  S3RequestContext *requestContext,
                                  const S3InitiateMultipartUploadHandler *handler,
                                  void *callbackData)
{
    // Without a key the request would address the bucket. Refusals made before a request exists
    // carry no details.
    if (!key || !*key) {
        handler->responseHandler.completeCallback(S3StatusErrorInvalidArgument, nullptr,
                                                  callbackData);
        return;
    }
    InitiateData *d = initiateDataNew(handler, callbackData);
    if (!d) {
        handler->responseHandler.completeCallback(S3StatusOutOfMemory, nullptr, callbackData);
        return;
    }
    RequestParams params = uploadRequest(HttpRequestTypePOST, bucketContext, key, nullptr);
    // Fixed text with nothing to encode, so subResourceToSign stays null.
    params.subResource = "uploads";
    // The object's own headers, but no body: its hash and MD5 would be
    // those of the empty body.
    S3PutProperties properties;
    if (putProperties) {
        // Works on a copy, so the caller's properties keep their hash and MD5. The copy is
        // declared outside the block because params points to it until the request is performed.
        properties = *putProperties;
        properties.md5 = nullptr;
        properties.payloadSha256 = nullptr;
        params.putProperties = &properties;
    }
    readerParams(&params, d, initiateCompleteCallback);
    // d is not touched after this; initiateCompleteCallback frees it.
    request_perform(&params, requestContext);
}

void S3_upload_part(const S3BucketContext *bucketContext, const char *key, const char *uploadId,
                    int partNumber, uint64_t partLength, const char *md5,
                    const S3PutProperties *putProperties, S3RequestContext *requestContext,
                    const S3PutObjectHandler *handler, void *callbackData)
{
    UploadSubResource sub;
    // The range is checked first, because composeUploadSubResource reads a part number of 0 as
    // none and would leave it out.
    S3Status status = partNumber < 1 || partNumber > S3_MAX_PART_COUNT
                          ? S3StatusErrorInvalidArgument
                          : composeUploadSubResource(&sub, key, uploadId, partNumber);
    if (status != S3StatusOK) {
        handler->responseHandler.completeCallback(status, nullptr, callbackData);
        return;
    }
    // A part has a body and nothing else of an object's headers.
    S3PutProperties properties;
    memset(&properties, 0, sizeof(properties));
    // The one cleared field that must not stay 0, which would be a time; -1 means none.
    properties.expires = -1;
    if (putProperties) {
        properties.md5 = putProperties->md5;
        properties.payloadSha256 = putProperties->payloadSha256;
    }
    // The separate argument wins over the MD5 in putProperties.
    if (md5) {
        properties.md5 = md5;
    }
    RequestParams params = uploadRequest(HttpRequestTypePUT, bucketContext, key, &sub);
    params.putProperties = &properties;
    // No reader is needed, as nothing has to be taken from a document. The caller's callbacks go
    // straight to the engine, with the caller's own data.
    params.propertiesCallback = handler->responseHandler.propertiesCallback;
    params.completeCallback = handler->responseHandler.completeCallback;
    params.callbackData = callbackData;
    params.toS3Callback = handler->putObjectDataCallback;
    params.toS3CallbackTotalSize = static_cast<int64_t>(partLength);
    sigv4_request_perform(&params, requestContext);
}

void S3_complete_multipart_upload(const S3BucketContext *bucketContext, const char *key,
                                  const char *uploadId, int partCount,
                                  const S3UploadedPart *parts, S3RequestContext *requestContext,
                                  const S3CompleteMultipartUploadHandler *handler,
                                  void *callbackData)
{
    UploadSubResource sub;
    // A part number of 0 leaves the upload id alone in the sub-resource.
    S3Status status = composeUploadSubResource(&sub, key, uploadId, 0);
    int docLen = 0;
    char *doc = nullptr;
    if (status == S3StatusOK) {
        doc = composeCompleteDoc(partCount, parts, &docLen, &status);
    }
    char md5[25];
    char sha256[SIGV4_HASH_SIZE];
    // The status is tested first, so digestBody never sees the null document of a refused list.
    if (status == S3StatusOK && !digestBody(doc, docLen, md5, sha256)) {
        status = S3StatusInternalError;
    }
    CompleteData *d = status == S3StatusOK ? completeDataNew(handler, callbackData) : nullptr;
    if (status == S3StatusOK && !d) {
        status = S3StatusOutOfMemory;
    }
    if (status != S3StatusOK) {
        // All early failures meet here. doc is null or still owned by this function, and there is
        // no record to free: d was either not allocated or failed to be.
        free(doc);
        handler->responseHandler.completeCallback(status, nullptr, callbackData);
        return;
    }
    // Hands the body over to the record; completeCompleteCallback frees it from now on.
    d->doc = doc;
    d->docLen = docLen;

    // The body is known whole: it goes with its MD5, and version 4 over
    // plain HTTP signs its hash.
    S3PutProperties properties;
    memset(&properties, 0, sizeof(properties));
    properties.expires = -1;
    // Like sha256, properties and sub, md5 is a local of this function that params only points to.
    properties.md5 = md5;
    RequestParams params = uploadRequest(HttpRequestTypePOST, bucketContext, key, &sub);
    params.putProperties = &properties;
    params.payloadSha256 = sha256;
    params.toS3Callback = completeBodyCallback;
    // The exact length of what completeBodyCallback will supply.
    params.toS3CallbackTotalSize = docLen;
    // Set by this call alone among those here: the service may need long to join the parts.
    params.slowAnswer = 1;
    readerParams(&params, d, completeCompleteCallback);
    request_perform(&params, requestContext);
}

void S3_abort_multipart_upload(const S3BucketContext *bucketContext, const char *key,
                               const char *uploadId, S3RequestContext *requestContext,
                               const S3ResponseHandler *handler, void *callbackData)
{
    UploadSubResource sub;
    // Refuses a missing key or id before anything is sent, which matters most here, as the request
    // is a DELETE.
    S3Status status = composeUploadSubResource(&sub, key, uploadId, 0);
    if (status != S3StatusOK) {
        handler->completeCallback(status, nullptr, callbackData);
        return;
    }
    RequestParams params = uploadRequest(HttpRequestTypeDELETE, bucketContext, key, &sub);
    // Success is known from the status alone, so no record is allocated and the caller's callbacks
    // are used directly.
    params.propertiesCallback = handler->propertiesCallback;
    params.completeCallback = handler->completeCallback;
    params.callbackData = callbackData;
    request_perform(&params, requestContext);
}

void S3_list_parts(const S3BucketContext *bucketContext, const char *key, const char *uploadId,
                   int partNumberMarker, int maxParts, S3RequestContext *requestContext,
                   const S3ListPartsHandler *handler, void *callbackData)
{
    UploadSubResource sub;
    S3Status status = composeUploadSubResource(&sub, key, uploadId, 0);
    // Holds the longest case, both names with ten-digit numbers, which takes 50 bytes and a
    // terminator. Values of 0 or below are left out, leaving the choice to the service.
    char query[64] = "";
    if (maxParts > 0 && partNumberMarker > 0) {
        snprintf(query, sizeof(query), "max-parts=%d&part-number-marker=%d", maxParts,
                 partNumberMarker);
    }
    else if (maxParts > 0) {
        snprintf(query, sizeof(query), "max-parts=%d", maxParts);
    }
    else if (partNumberMarker > 0) {
        snprintf(query, sizeof(query), "part-number-marker=%d", partNumberMarker);
    }
    // Allocated after the arguments have been accepted, so the failure path below has no record to
    // free.
    ListPartsData *d = status == S3StatusOK ? listPartsDataNew(handler, callbackData) : nullptr;
    if (status == S3StatusOK && !d) {
        status = S3StatusOutOfMemory;
    }
    if (status != S3StatusOK) {
        handler->responseHandler.completeCallback(status, nullptr, callbackData);
        return;
    }
    RequestParams params = uploadRequest(HttpRequestTypeGET, bucketContext, key, &sub);
    // An empty query is passed as null, meaning no parameters.
    params.queryParams = query[0] ? query : nullptr;
    readerParams(&params, d, listPartsCompleteCallback);
    request_perform(&params, requestContext);
}

void S3_list_multipart_uploads(const S3BucketContext *bucketContext, const char *prefix,
                               const char *keyMarker, const char *uploadIdMarker,
                               int maxUploads, S3RequestContext *requestContext,
                               const S3ListMultipartUploadsHandler *handler, void *callbackData)
{
    char query[queryCapacity + 1] = "";
    int len = 0;
    S3Status status = S3StatusOK;
    // The conditions do the appending, so their order is that of the parameters in the query. A
    // failure stops the chain, and the null tests skip what the caller left out.
    if ((keyMarker && !appendQueryParam(query, &len, "key-marker", keyMarker, S3_MAX_KEY_SIZE)) ||
        (prefix && !appendQueryParam(query, &len, "prefix", prefix, S3_MAX_KEY_SIZE))) {
        status = S3StatusQueryParamsTooLong;
    }
    else if (uploadIdMarker && !appendQueryParam(query, &len, "upload-id-marker", uploadIdMarker,
                                                 S3_MAX_UPLOAD_ID_SIZE)) {
        status = S3StatusUploadIdTooLong;
    }
    else if (maxUploads > 0) {
        char number[numberCapacity];
        snprintf(number, sizeof(number), "%d", maxUploads);
        // The result needs no check: the names and the number take at most 60 of the 128 bytes
        // that queryCapacity has beyond the three encoded texts.
        appendQueryParam(query, &len, "max-uploads", number, numberCapacity);
    }
    ListUploadsData *d =
        status == S3StatusOK ? listUploadsDataNew(handler, callbackData) : nullptr;
    if (status == S3StatusOK && !d) {
        status = S3StatusOutOfMemory;
    }
    if (status != S3StatusOK) {
        handler->responseHandler.completeCallback(status, nullptr, callbackData);
        return;
    }
    // No key, since the request is about the bucket; with "uploads" a GET lists what the POST of
    // an initiate begins.
    RequestParams params = uploadRequest(HttpRequestTypeGET, bucketContext, nullptr, nullptr);
    params.subResource = "uploads";
    params.queryParams = query[0] ? query : nullptr;
    readerParams(&params, d, listUploadsCompleteCallback);
    request_perform(&params, requestContext);
}

// ---------------------------------------------------------------------------
// Seam for fuzzing the readers without a request (inc/fuzz_hooks.h); the
// set-up is that of each call.

namespace tolvane_internal {

// Builds the record a call would use: kind 0 is initiate, 1 complete, 2 the parts, and any other
// value the uploads. Null means no memory, and must not be passed to the two functions below.
void *multipart_reader_begin(int kind, const MultipartReaderCallbacks *callbacks,
                             void *callbackData)
{
    const S3ResponseHandler response = {nullptr, callbacks->complete};
    Reader *reader = nullptr;
    S3ResponseCompleteCallback *completer = nullptr;
    switch (kind) {
    case 0: {
        // A local handler is enough, because the callbacks are copied into the record.
        const S3InitiateMultipartUploadHandler handler = {response, callbacks->uploadId};
        reader = initiateDataNew(&handler, callbackData);
        completer = initiateCompleteCallback;
        break;
    }
    case 1: {
        const S3CompleteMultipartUploadHandler handler = {response, callbacks->result};
        reader = completeDataNew(&handler, callbackData);
        completer = completeCompleteCallback;
        break;
    }
    case 2: {
        const S3ListPartsHandler handler = {response, callbacks->parts};
        reader = listPartsDataNew(&handler, callbackData);
        completer = listPartsCompleteCallback;
        break;
    }
    default: {
        const S3ListMultipartUploadsHandler handler = {response, callbacks->uploads};
        reader = listUploadsDataNew(&handler, callbackData);
        completer = listUploadsCompleteCallback;
        break;
    }
    }
    if (reader) {
        // Stored by hand, as readerParams, which does this for a real call, is not used here.
        reader->finisher = completer;
    }
    // Returned as a Reader pointer, the form in which recordOf and the finisher expect it.
    return reader;
}

S3Status multipart_reader_add(void *reader, const char *data, int dataLen)
{
    // Same path as an answer from the engine; the size and the data only change places.
    return readerData(dataLen, data, reader);
}

void multipart_reader_end(void *reader, S3Status status)
{
    // Runs the completer of the kind chosen at the beginning, which calls back and frees the
    // record, so the reader must not be used again. Details are null here, so the callback gets a
    // status alone, even for an Error document.
    static_cast<Reader *>(reader)->finisher(status, nullptr, reader);
}

}  // namespace tolvane_internal
