/* Collects an S3 error document as it streams in and turns its Code into a
 * status; the rest is offered as S3ErrorDetails. */
#ifndef TOLVANE_ERROR_PARSER_H
#define TOLVANE_ERROR_PARSER_H

#include "simplexml.h"
#include "tolvane.h"

namespace tolvane_internal {

#define EXTRA_DETAILS_SIZE 8
#define ERROR_TEXT_MAX 1024
#define EXTRA_DETAILS_STORE_SIZE 8192

typedef struct ErrorParser
{
    /* Handed to the completion callback; its texts point into this record. */
    S3ErrorDetails s3ErrorDetails;

    SimpleXml errorXmlParser;
    int errorXmlParserInitialized;

    char code[ERROR_TEXT_MAX + 1];
    int codeLen;
    char message[ERROR_TEXT_MAX + 1];
    int messageLen;
    char resource[ERROR_TEXT_MAX + 1];
    int resourceLen;
    char furtherDetails[ERROR_TEXT_MAX + 1];
    int furtherDetailsLen;

    S3NameValue extraDetails[EXTRA_DETAILS_SIZE];
    /* Each name and value NUL-terminated, one after the other. */
    char extraDetailsNamesValues[EXTRA_DETAILS_STORE_SIZE];
    int extraDetailsNamesValuesSize;
} ErrorParser;

/* Allocates nothing. */
void error_parser_initialize(ErrorParser *errorParser);

/* Parses one chunk of the body; returns OK or the XML failure. */
S3Status error_parser_add(ErrorParser *errorParser, const char *buffer, int bufferSize);

/* The element callback behind error_parser_add, for a reader that meets an
 * error document inside another answer: callbackData is the ErrorParser. */
S3Status error_parser_element(const char *elementPath, const char *data, int dataLen,
                              void *callbackData);

/* Replaces *status by the code's status; leaves it alone when no code arrived. */
void error_parser_convert_status(ErrorParser *errorParser, S3Status *status);

/* Ends the document: nonzero when what was parsed is one whole document. */
int error_parser_whole(ErrorParser *errorParser);

void error_parser_deinitialize(ErrorParser *errorParser);

}  // namespace tolvane_internal
using namespace tolvane_internal;

#endif
