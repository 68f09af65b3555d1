/* Streaming XML reader that reports every piece of text and every end tag
 * together with the path of open elements, e.g. "ListBucketResult/Contents/Key". */
#ifndef TOLVANE_SIMPLEXML_H
#define TOLVANE_SIMPLEXML_H

#include "tolvane.h"

namespace tolvane_internal {

/* Text calls carry dataLen bytes at data (not NUL-terminated); an end tag is
 * reported with data null and dataLen 0. elementPath is valid only during the
 * call. Any result other than S3StatusOK stops all further callbacks. */
typedef S3Status (SimpleXmlCallback)(const char *elementPath, const char *data,
                                     int dataLen, void *callbackData);

#define SIMPLEXML_PATH_SIZE 512

typedef struct SimpleXml
{
    void *xmlParser;                 /* libxml2 push parser, null before the first chunk */
    SimpleXmlCallback *callback;
    void *callbackData;
    char elementPath[SIMPLEXML_PATH_SIZE];
    int elementPathLen;
    S3Status status;                 /* first failure sticks */
} SimpleXml;

/* Allocates nothing; the parser is created with the first chunk. */
void simplexml_initialize(SimpleXml *simpleXml, SimpleXmlCallback *callback,
                          void *callbackData);

/* Feeds one chunk; returns OK or the first failure. */
S3Status simplexml_add(SimpleXml *simpleXml, const char *data, int dataLen);

/* simplexml_add for a document that may come after whitespace, as the
 * service sends to keep a long request's connection open: the blanks before
 * its first other byte would put the XML declaration out of place and are
 * dropped. *started is 0 for a new document and set once it has begun. */
S3Status simplexml_add_document(SimpleXml *simpleXml, int *started, const char *data,
                                int dataLen);

void simplexml_deinitialize(SimpleXml *simpleXml);

/* Ends the document: OK only when what was fed is one whole document, its
 * root element closed; a reader never fed has none. Feed nothing after it. */
S3Status simplexml_finish(SimpleXml *simpleXml);

}  // namespace tolvane_internal
using namespace tolvane_internal;

#endif
