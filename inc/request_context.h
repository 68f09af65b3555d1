/* The state behind an S3RequestContext: several requests run together. */
#ifndef TOLVANE_REQUEST_CONTEXT_H
#define TOLVANE_REQUEST_CONTEXT_H

#include <curl/curl.h>

#include "tolvane.h"

struct Request;

struct S3RequestContext
{
    CURLM *curlm;
    struct Request *requests;
};

#endif
