// Picks the reported response headers out of the delivered lines and copies
// their values into the handler's fixed stores.
#include "response_headers_handler.h"

#include <string.h>
#include <strings.h>
#include <time.h>

#include "util.h"

namespace tolvane_internal {

static const char metaDataPrefix[] = S3_METADATA_HEADER_NAME_PREFIX;
static const int metaDataPrefixLength = sizeof(metaDataPrefix) - 1;

// Appends len bytes of text and a terminator at the store's end. Text that
// does not fit whole is cut to the room left (still terminated) and the store
// counts as full. Returns the copy, null when not even a terminator fitted;
// *whole tells whether the text was stored uncut.
static const char *storeText(char *store, int capacity, int *size, const char *text, int len,
                             int *whole)
{
    if (*size >= capacity) {
        *whole = 0;
        return 0;
    }
    char *copy = store + *size;
    int kept = 0;
    *whole = appendText(copy, &kept, capacity - *size - 1, text, len);
    *size = *whole ? *size + kept + 1 : capacity;
    return copy;
}

enum { propertyRequestId, propertyRequestId2, propertyContentType, propertyServer, propertyETag };

// The value in the property's own store, cut to RESPONSE_PROPERTY_MAX
// characters; a later header of the same name replaces it.
static const char *storeProperty(ResponseHeadersHandler *handler, int property,
                                 const char *value, int len)
{
    char *store = handler->responsePropertyStrings[property];
    int kept = 0;
    appendText(store, &kept, RESPONSE_PROPERTY_MAX, value, len);
    return store;
}

enum { contentCacheControl, contentDisposition, contentLanguage, contentEncoding };

// The value in the content header's own store, cut to
// S3_MAX_RESPONSE_HEADER_VALUE_SIZE bytes (noted in the properties).
static const char *storeContentHeader(ResponseHeadersHandler *handler, int header,
                                      const char *value, int len)
{
    char *store = handler->responseContentHeaders[header];
    int kept = 0;
    if (!appendText(store, &kept, S3_MAX_RESPONSE_HEADER_VALUE_SIZE, value, len)) {
        handler->responseProperties.contentHeadersCut = 1;
    }
    return store;
}

// An HTTP date in any of its forms, in UTC; -1 when it is none.
static int64_t readHttpDate(const char *value, int len)
{
    if (len <= 0 || len > 64) {
        return -1;
    }
    char date[65];
    memcpy(date, value, len);
    date[len] = 0;
    return static_cast<int64_t>(curl_getdate(date, NULL));
}

// The received name selects a known name when it equals it or is a proper
// prefix of it.
static int selects(const char *name, int nameLength, const char *known)
{
    return nameLength <= static_cast<int>(strlen(known)) && !strncmp(name, known, nameLength);
}

static uint64_t readContentLength(const char *value, int len)
{
    uint64_t result = 0;
    for (int i = 0; i < len; i++) {
        result = result * 10 + static_cast<unsigned char>(value[i]) - '0';
    }
    return result;
}

static void addMetaData(ResponseHeadersHandler *handler, const char *name, int nameLength,
                        const char *value, int valueLength)
{
    S3ResponseProperties *properties = &handler->responseProperties;
    if (properties->metaDataCount == S3_MAX_METADATA_COUNT) {
        return;
    }
    int whole;
    const char *nameCopy = storeText(handler->responseMetaDataStrings, RESPONSE_META_DATA_STRINGS_SIZE,
                                      &handler->responseMetaDataStringsSize, name, nameLength, &whole);
    if (!whole) {
        return;
    }
    const char *valueCopy = storeText(handler->responseMetaDataStrings, RESPONSE_META_DATA_STRINGS_SIZE,
                                       &handler->responseMetaDataStringsSize, value, valueLength, &whole);
    if (!whole) {
        return;
    }
    S3NameValue *pair = &handler->responseMetaData[properties->metaDataCount++];
    pair->name = nameCopy;
    pair->value = valueCopy;
    properties->metaData = handler->responseMetaData;
}

// Retry-After holds either a whole number of seconds or an HTTP date; a
// date is counted from now (libcurl's parser reads every HTTP date form,
// in UTC, whatever the locale). Unreadable values count as none.
static int64_t readRetryAfter(const char *value, int len)
{
    if (len <= 0 || len > 64) {
        return -1;
    }
    int digits = 0;
    while (digits < len && value[digits] >= '0' && value[digits] <= '9') {
        digits++;
    }
    if (digits == len) {
        return digits > 9 ? 999999999 : static_cast<int64_t>(readContentLength(value, len));
    }
    char date[65];
    memcpy(date, value, len);
    date[len] = 0;
    const time_t when = curl_getdate(date, NULL);
    if (when == -1) {
        return -1;
    }
    const time_t now = time(NULL);
    return when > now ? static_cast<int64_t>(when - now) : 0;
}

void response_headers_handler_initialize(ResponseHeadersHandler *handler)
{
    S3ResponseProperties *properties = &handler->responseProperties;
    properties->requestId = 0;
    properties->requestId2 = 0;
    properties->contentType = 0;
    properties->contentLength = 0;
    properties->server = 0;
    properties->eTag = 0;
    properties->lastModified = -1;
    properties->metaDataCount = 0;
    properties->metaData = 0;
    properties->cacheControl = 0;
    properties->contentDisposition = 0;
    properties->contentLanguage = 0;
    properties->contentEncoding = 0;
    properties->expires = -1;
    properties->contentHeadersCut = 0;
    handler->done = 0;
    handler->responseMetaDataStringsSize = 0;
    handler->retryAfterSeconds = -1;
}

void response_headers_handler_add(ResponseHeadersHandler *handler, const char *header, int len)
{
    // Retry-After is read from every response, the final one of an upload
    // included (it comes after the header phase closed); each status line
    // starts a response of its own.
    if (len >= 5 && !memcmp(header, "HTTP/", 5)) {
        handler->retryAfterSeconds = -1;
    } else if (len > 12 && !strncasecmp(header, "Retry-After:", 12)) {
        const char *value = header + 12;
        const char *end = header + len;
        while (value < end && is_blank(*value)) {
            value++;
        }
        while (end > value && (end[-1] == '\n' || end[-1] == '\r' || is_blank(end[-1]))) {
            end--;
        }
        handler->retryAfterSeconds = readRetryAfter(value, static_cast<int>(end - value));
    }
    if (handler->done || len < 3) {
        return;
    }

    const char *begin = header;
    const char *end = header + len;
    while (begin < end && is_blank(*begin)) {
        begin++;
    }
    // The line's CR LF, then trailing blanks.
    if (end > begin && end[-1] == '\n') {
        end--;
    }
    if (end > begin && end[-1] == '\r') {
        end--;
    }
    while (end > begin && is_blank(end[-1])) {
        end--;
    }
    if (begin == end) {
        return;
    }

    const char *colon = static_cast<const char *>(memchr(begin, ':', end - begin));
    const char *nameEnd = colon ? colon : end;
    const char *value = colon ? colon + 1 : end;
    while (value < end && is_blank(*value)) {
        value++;
    }
    int nameLength = static_cast<int>(nameEnd - begin);
    int valueLength = static_cast<int>(end - value);

    S3ResponseProperties *properties = &handler->responseProperties;
    if (selects(begin, nameLength, "x-amz-request-id")) {
        properties->requestId = storeProperty(handler, propertyRequestId, value, valueLength);
    } else if (selects(begin, nameLength, "x-amz-id-2")) {
        properties->requestId2 = storeProperty(handler, propertyRequestId2, value, valueLength);
    } else if (selects(begin, nameLength, "Content-Type")) {
        properties->contentType = storeProperty(handler, propertyContentType, value, valueLength);
    } else if (selects(begin, nameLength, "Content-Length")) {
        properties->contentLength = readContentLength(value, valueLength);
    } else if (selects(begin, nameLength, "Server")) {
        properties->server = storeProperty(handler, propertyServer, value, valueLength);
    } else if (selects(begin, nameLength, "ETag")) {
        properties->eTag = storeProperty(handler, propertyETag, value, valueLength);
    } else if (nameLength == 13 && !strncasecmp(begin, "Cache-Control", 13)) {
        properties->cacheControl =
            storeContentHeader(handler, contentCacheControl, value, valueLength);
    } else if (nameLength == 19 && !strncasecmp(begin, "Content-Disposition", 19)) {
        properties->contentDisposition =
            storeContentHeader(handler, contentDisposition, value, valueLength);
    } else if (nameLength == 16 && !strncasecmp(begin, "Content-Language", 16)) {
        properties->contentLanguage =
            storeContentHeader(handler, contentLanguage, value, valueLength);
    } else if (nameLength == 16 && !strncasecmp(begin, "Content-Encoding", 16)) {
        properties->contentEncoding =
            storeContentHeader(handler, contentEncoding, value, valueLength);
    } else if (nameLength == 7 && !strncasecmp(begin, "Expires", 7)) {
        properties->expires = readHttpDate(value, valueLength);
    } else if (end - begin >= metaDataPrefixLength &&
               !memcmp(begin, metaDataPrefix, metaDataPrefixLength)) {
        addMetaData(handler, begin + metaDataPrefixLength, nameLength - metaDataPrefixLength,
                    value, valueLength);
    }
}

void response_headers_handler_done(ResponseHeadersHandler *handler, CURL *curl)
{
    // The 64-bit form of the file time, so dates after 2038 survive everywhere.
    curl_off_t fileTime = -1;
    if (curl_easy_getinfo(curl, CURLINFO_FILETIME_T, &fileTime) == CURLE_OK) {
        handler->responseProperties.lastModified = fileTime;
    }
    handler->done = 1;
}

}  // namespace tolvane_internal
