// Request contexts: several requests run together through one libcurl multi
// handle, whose connection cache lets later requests reuse the connections of
// earlier ones. Each finished request goes through the same finish step as a
// request performed on its own.
//
// The transfers are driven through libcurl's socket interface: libcurl names
// the sockets it waits on, a run polls them all at once and hands libcurl the
// ready ones. (curl_multi_perform would poll each transfer's socket again on
// every run: one system call per transfer in flight, each time.)
#include "request_context.h"

#include <curl/curl.h>
#include <poll.h>
#include <stdlib.h>

#include "request.h"

// Sockets polled from a buffer on the stack; more take one from the heap.
#define CONTEXT_STACK_POLL_FDS 64

// With nothing to wait on, libcurl is busy with something a caller cannot
// select on (such as a name being resolved): look again this soon.
#define CONTEXT_NO_DESCRIPTOR_WAIT_MS 100
// Longest wait when libcurl has no timer running.
#define CONTEXT_IDLE_WAIT_MS 1000

// ---------------------------------------------------------------------------
// The ring of requests in the context, oldest first.

static void ring_link(S3RequestContext *context, Request *request)
{
    Request *head = context->requests;
    if (!head) {
        request->prev = request->next = request;
        context->requests = request;
    }
    else {
        request->next = head;
        request->prev = head->prev;
        head->prev->next = request;
        head->prev = request;
    }
    context->requestCount++;
}

static void ring_unlink(S3RequestContext *context, Request *request)
{
    if (request->next == request) {
        context->requests = NULL;
    }
    else {
        request->prev->next = request->next;
        request->next->prev = request->prev;
        if (context->requests == request) {
            context->requests = request->next;
        }
    }
    request->prev = request->next = NULL;
    context->requestCount--;
}

static S3Status multi_code_to_status(CURLMcode code)
{
    switch (code) {
    case CURLM_OK:
        return S3StatusOK;
    case CURLM_OUT_OF_MEMORY:
        return S3StatusOutOfMemory;
    default:
        return S3StatusInternalError;
    }
}

// ---------------------------------------------------------------------------
// The sockets libcurl watches through the context

static int find_socket(const S3RequestContext *context, curl_socket_t fd)
{
    for (int i = 0; i < context->socketCount; i++) {
        if (context->sockets[i].fd == fd) {
            return i;
        }
    }
    return -1;
}

// libcurl's CURLMOPT_SOCKETFUNCTION: a socket to watch, watch otherwise, or
// forget.
static int socket_callback(CURL *, curl_socket_t fd, int what, void *contextData, void *)
{
    S3RequestContext *context = static_cast<S3RequestContext *>(contextData);
    const int at = find_socket(context, fd);
    if (what == CURL_POLL_REMOVE) {
        if (at >= 0) {
            context->sockets[at] = context->sockets[--context->socketCount];
        }
        return 0;
    }
    if (at >= 0) {
        context->sockets[at].what = what;
        return 0;
    }
    if (context->socketCount == context->socketCapacity) {
        const int capacity = context->socketCapacity ? 2 * context->socketCapacity : 16;
        ContextSocket *grown = static_cast<ContextSocket *>(
            realloc(context->sockets, static_cast<size_t>(capacity) * sizeof(ContextSocket)));
        if (!grown) {
            // Unwatched, its transfer could wait for ever: the next run fails.
            context->socketsLost = 1;
            return 0;
        }
        context->sockets = grown;
        context->socketCapacity = capacity;
    }
    context->sockets[context->socketCount].fd = fd;
    context->sockets[context->socketCount].what = what;
    context->socketCount++;
    return 0;
}

// One step of every transfer that can move: those whose sockets are ready,
// then those whose timer has run out.
static CURLMcode drive_transfers(S3RequestContext *context)
{
    struct pollfd onStack[CONTEXT_STACK_POLL_FDS];
    struct pollfd *fds = onStack;
    const int count = context->socketCount;
    if (count > CONTEXT_STACK_POLL_FDS) {
        fds = static_cast<struct pollfd *>(malloc(static_cast<size_t>(count) * sizeof *fds));
        if (!fds) {
            return CURLM_OUT_OF_MEMORY;
        }
    }
    // A snapshot: handing libcurl one socket may change the list.
    for (int i = 0; i < count; i++) {
        fds[i].fd = context->sockets[i].fd;
        fds[i].events = static_cast<short>(((context->sockets[i].what & CURL_POLL_IN) ? POLLIN : 0) |
                                           ((context->sockets[i].what & CURL_POLL_OUT) ? POLLOUT : 0));
        fds[i].revents = 0;
    }
    CURLMcode code = CURLM_OK;
    int running = 0;
    if (count > 0 && poll(fds, static_cast<nfds_t>(count), 0) > 0) {
        for (int i = 0; i < count && code == CURLM_OK; i++) {
            const short revents = fds[i].revents;
            if (!revents) {
                continue;
            }
            // A closed socket is readable, so that its transfer sees the end.
            const int bits = ((revents & (POLLIN | POLLPRI | POLLHUP)) ? CURL_CSELECT_IN : 0) |
                             ((revents & POLLOUT) ? CURL_CSELECT_OUT : 0) |
                             ((revents & (POLLERR | POLLNVAL)) ? CURL_CSELECT_ERR : 0);
            code = curl_multi_socket_action(context->curlm, fds[i].fd, bits, &running);
        }
    }
    if (fds != onStack) {
        free(fds);
    }
    long timeout = -1;
    if (code == CURLM_OK) {
        code = curl_multi_timeout(context->curlm, &timeout);
    }
    if (code == CURLM_OK && timeout == 0) {
        code = curl_multi_socket_action(context->curlm, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    if (code == CURLM_OK && context->socketsLost) {
        code = CURLM_OUT_OF_MEMORY;
    }
    return code;
}

namespace tolvane_internal {

S3Status request_context_add(S3RequestContext *context, Request *request)
{
    if (context->closing) {
        // Being destroyed: the destruction ends it with the others, in its
        // loop rather than by recursion from the callback that made it.
        ring_link(context, request);
        return S3StatusOK;
    }
    S3Status status = multi_code_to_status(curl_multi_add_handle(context->curlm, request->curl));
    if (status != S3StatusOK) {
        return status;
    }
    ring_link(context, request);
    // libcurl's cache would keep four idle connections per request still in
    // the context, so as a batch winds down it would close the connections
    // the next batch could use. Keep one per request that ever ran at once.
    if (context->requestCount > context->mostRequests) {
        context->mostRequests = context->requestCount;
        curl_multi_setopt(context->curlm, CURLMOPT_MAXCONNECTS,
                          static_cast<long>(context->mostRequests));
    }
    return S3StatusOK;
}

}  // namespace tolvane_internal

// ---------------------------------------------------------------------------
// Making, running and ending a context

S3Status S3_create_request_context(S3RequestContext **requestContextReturn)
{
    if (!requestContextReturn || !S3_is_initialized()) {
        return S3StatusInternalError;
    }
    S3RequestContext *context =
        static_cast<S3RequestContext *>(calloc(1, sizeof(S3RequestContext)));
    if (!context) {
        return S3StatusOutOfMemory;
    }
    context->curlm = curl_multi_init();
    if (!context->curlm) {
        free(context);
        return S3StatusOutOfMemory;
    }
    curl_multi_setopt(context->curlm, CURLMOPT_SOCKETFUNCTION, socket_callback);
    curl_multi_setopt(context->curlm, CURLMOPT_SOCKETDATA, context);
    *requestContextReturn = context;
    return S3StatusOK;
}

void S3_destroy_request_context(S3RequestContext *requestContext)
{
    // From inside one of its own callbacks the context is in use: left alone.
    if (!requestContext || requestContext->running) {
        return;
    }
    requestContext->running = 1;
    requestContext->closing = 1;
    // Completion callbacks may still add requests; they join the ring and
    // are ended by this same loop.
    while (requestContext->requests) {
        Request *request = requestContext->requests;
        ring_unlink(requestContext, request);
        curl_multi_remove_handle(requestContext->curlm, request->curl);
        // Its response never completed: the header phase ends without a
        // properties callback, and a failure already met keeps its status.
        request->propertiesCallbackMade = 1;
        if (request->status == S3StatusOK) {
            request->status = S3StatusInterrupted;
        }
        request_finish(request);
    }
    // The cleanup still tells the socket callback of the sockets it closes.
    curl_multi_cleanup(requestContext->curlm);
    free(requestContext->sockets);
    free(requestContext);
}

// Finishes every request libcurl reports done. Its completion callback may add
// requests to the context; they start at the next run.
static void finish_done_requests(S3RequestContext *context)
{
    CURLMsg *msg;
    int left;
    while ((msg = curl_multi_info_read(context->curlm, &left))) {
        if (msg->msg != CURLMSG_DONE) {
            continue;
        }
        // The message is gone once its handle leaves the multi handle.
        CURL *curl = msg->easy_handle;
        CURLcode result = msg->data.result;
        char *privateData = NULL;
        curl_easy_getinfo(curl, CURLINFO_PRIVATE, &privateData);
        Request *request = reinterpret_cast<Request *>(privateData);
        ring_unlink(context, request);
        // Out of the multi handle before the record can be reused or freed;
        // its connection stays in the context's cache.
        curl_multi_remove_handle(context->curlm, curl);
        request_transfer_done(request, result);
    }
}

S3Status S3_runonce_request_context(S3RequestContext *requestContext,
                                    int *requestsRemainingReturn)
{
    if (!requestContext) {
        return S3StatusInternalError;
    }
    S3Status status = S3StatusInternalError;
    if (!requestContext->running) {
        requestContext->running = 1;
        status = multi_code_to_status(drive_transfers(requestContext));
        finish_done_requests(requestContext);
        requestContext->running = 0;
    }
    if (requestsRemainingReturn) {
        *requestsRemainingReturn = requestContext->requestCount;
    }
    return status;
}

S3Status S3_runall_request_context(S3RequestContext *requestContext)
{
    for (;;) {
        int remaining = 0;
        S3Status status = S3_runonce_request_context(requestContext, &remaining);
        if (status != S3StatusOK || remaining == 0) {
            return status;
        }
        // Returns early when a descriptor is ready or libcurl's next timer is due.
        status = multi_code_to_status(
            curl_multi_poll(requestContext->curlm, NULL, 0, CONTEXT_IDLE_WAIT_MS, NULL));
        if (status != S3StatusOK) {
            return status;
        }
    }
}

S3Status S3_get_request_context_fdsets(S3RequestContext *requestContext,
                                       fd_set *readFdSet, fd_set *writeFdSet,
                                       fd_set *exceptFdSet, int *maxFd)
{
    if (!requestContext || !readFdSet || !writeFdSet || !exceptFdSet || !maxFd) {
        return S3StatusInternalError;
    }
    return multi_code_to_status(
        curl_multi_fdset(requestContext->curlm, readFdSet, writeFdSet, exceptFdSet, maxFd));
}

int64_t S3_get_request_context_timeout(S3RequestContext *requestContext)
{
    if (!requestContext) {
        return 0;
    }
    long timeout = -1;
    if (curl_multi_timeout(requestContext->curlm, &timeout) != CURLM_OK) {
        return 0;  // the next run reports the failure
    }
    if (timeout < 0) {
        timeout = CONTEXT_IDLE_WAIT_MS;
    }
    if (timeout > CONTEXT_NO_DESCRIPTOR_WAIT_MS && requestContext->requestCount > 0) {
        fd_set readFds, writeFds, exceptFds;
        FD_ZERO(&readFds);
        FD_ZERO(&writeFds);
        FD_ZERO(&exceptFds);
        int maxFd = -1;
        if (curl_multi_fdset(requestContext->curlm, &readFds, &writeFds, &exceptFds, &maxFd)
                != CURLM_OK ||
            maxFd < 0) {
            timeout = CONTEXT_NO_DESCRIPTOR_WAIT_MS;
        }
    }
    return timeout;
}
