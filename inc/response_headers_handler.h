/* Collects the response headers that the library reports, in fixed stores
 * inside the request record: no allocation. */
#ifndef TOLVANE_RESPONSE_HEADERS_HANDLER_H
#define TOLVANE_RESPONSE_HEADERS_HANDLER_H

#include <curl/curl.h>

#include "tolvane.h"

namespace tolvane_internal {

/* Each of the five text properties has a store of its own, so that one long
 * header cannot crowd out the others; longer values are cut. */
#define RESPONSE_PROPERTY_COUNT          5
#define RESPONSE_PROPERTY_MAX            128
/* The headers an object is served with (Cache-Control, Content-Disposition,
 * Content-Language, Content-Encoding), each in a store of its own. */
#define RESPONSE_CONTENT_HEADER_COUNT    4
/* Names and values of the collected x-amz-meta- headers, with terminators. */
#define RESPONSE_META_DATA_STRINGS_SIZE  2512

typedef struct ResponseHeadersHandler
{
    /* The result; its texts point into the stores below. */
    S3ResponseProperties responseProperties;
    /* Set when the header phase is closed; later lines are ignored. */
    int done;
    /* In the order request id, request id 2, content type, server, ETag. */
    char responsePropertyStrings[RESPONSE_PROPERTY_COUNT][RESPONSE_PROPERTY_MAX + 1];
    char responseContentHeaders[RESPONSE_CONTENT_HEADER_COUNT]
                              [S3_MAX_RESPONSE_HEADER_VALUE_SIZE + 1];
    char responseMetaDataStrings[RESPONSE_META_DATA_STRINGS_SIZE];
    int responseMetaDataStringsSize;
    S3NameValue responseMetaData[S3_MAX_METADATA_COUNT];
    /* Retry-After in seconds from now, -1 when none could be read. */
    int64_t retryAfterSeconds;
} ResponseHeadersHandler;

void response_headers_handler_initialize(ResponseHeadersHandler *handler);

/* One header line as delivered, with its CR LF; len bytes, no terminator needed. */
void response_headers_handler_add(ResponseHeadersHandler *handler, const char *header, int len);

/* Closes the header phase and takes the Last-Modified time that libcurl parsed. */
void response_headers_handler_done(ResponseHeadersHandler *handler, CURL *curl);

}  // namespace tolvane_internal
using namespace tolvane_internal;

#endif
