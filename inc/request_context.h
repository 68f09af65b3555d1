/* The state behind an S3RequestContext: several requests run together. */
#ifndef TOLVANE_REQUEST_CONTEXT_H
#define TOLVANE_REQUEST_CONTEXT_H

#include <curl/curl.h>

#include "tolvane.h"

namespace tolvane_internal {

struct Request;

/* A socket libcurl has the context watch, and for what (CURL_POLL_IN, _OUT or _INOUT). */
struct ContextSocket
{
    curl_socket_t fd;
    int what;
};

}  // namespace tolvane_internal
using namespace tolvane_internal;

/* The body of the public opaque type, which stays outside the namespace. */
struct S3RequestContext
{
    CURLM *curlm;              /* kept for the context's life: its connection cache */
    struct Request *requests;  /* ring of the requests added and not yet finished */
    int requestCount;          /* requests in the ring */
    int mostRequests;          /* most requests ever in the ring at once */
    int running;               /* a run or the destruction is under way */
    int closing;               /* being destroyed: no request is added any more */
    struct ContextSocket *sockets;  /* the sockets of its transfers, as libcurl names them */
    int socketCount;
    int socketCapacity;
    int socketsLost;           /* a socket could not be recorded (no memory) */
};

namespace tolvane_internal {

/* Adds a set-up request to the context's multi handle and links it into the
 * ring; it then runs when the context is run. On failure (the status tells
 * why) nothing is added and the caller finishes the request. */
S3Status request_context_add(S3RequestContext *context, struct Request *request);

}  // namespace tolvane_internal
using namespace tolvane_internal;

#endif
