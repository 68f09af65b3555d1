/* Internal: requests to other services' REST endpoints, signed with
 * signature version 4 for them (S3_service_request), and the reading of
 * their answers' headers. Not part of the public interface. */
#ifndef TOLVANE_SERVICE_H
#define TOLVANE_SERVICE_H

#include "request.h"
#include "sigv4.h"

namespace tolvane_internal {

#define SERVICE_LINES_MAX        (S3_MAX_SERVICE_HEADER_COUNT + 6)
#define SERVICE_LINE_MAX         8192    /* one request header line */
#define SERVICE_LINES_SIZE       32768   /* every request header line together */
#define SERVICE_NAME_MAX         128     /* a header name */
#define SERVICE_CANONICAL_SIZE   (6 * REQUEST_URI_SIZE + 2 * SERVICE_LINES_SIZE)

/* A request as it is sent and the texts its signature was made of. */
typedef struct ServiceComposed
{
    char uri[REQUEST_URI_SIZE];
    const char *lines[SERVICE_LINES_MAX];  /* into lineStore, in sending order */
    int lineCount;
    char lineStore[SERVICE_LINES_SIZE];
    int lineStoreUsed;
    char canonicalRequest[SERVICE_CANONICAL_SIZE];
    char signedHeaders[SERVICE_LINES_SIZE];
    char stringToSign[SIGV4_STRING_TO_SIGN_SIZE];
} ServiceComposed;

/* Checks, composes and signs the request at the time request_clock_seconds
 * gives; the statuses are those S3_service_request refuses with. */
S3Status service_compose(const S3ServiceRequest *request, ServiceComposed *out);

/* The answer's status and the values of the response headers asked for,
 * gathered from the header lines as they arrive. */
typedef struct ServiceAnswer
{
    int httpStatus;                  /* of the latest status line; 0 before one */
    int wantedCount;
    char names[S3_MAX_SERVICE_RESPONSE_HEADERS][SERVICE_NAME_MAX + 1];
    char values[S3_MAX_SERVICE_RESPONSE_HEADERS][S3_MAX_SERVICE_HEADER_VALUE_SIZE + 1];
    int lens[S3_MAX_SERVICE_RESPONSE_HEADERS];
    int present[S3_MAX_SERVICE_RESPONSE_HEADERS];
    int last;                        /* the wanted header of the line before, or -1 */
} ServiceAnswer;

/* S3StatusErrorInvalidArgument for more names than fit, or a name that is
 * not an HTTP token of at most SERVICE_NAME_MAX characters. */
S3Status service_answer_initialize(ServiceAnswer *answer, int count, const char *const *names);

/* One header line as received (len bytes, its line end included; no
 * terminator needed). A status line starts a new answer. A value that grows
 * past S3_MAX_SERVICE_HEADER_VALUE_SIZE: S3StatusHeadersTooLong. */
S3Status service_answer_add(ServiceAnswer *answer, const char *line, int len);

/* The names asked for, each with its value or null, in their order. */
void service_answer_pairs(const ServiceAnswer *answer, S3NameValue *pairs);

}  // namespace tolvane_internal
using namespace tolvane_internal;

#endif /* TOLVANE_SERVICE_H */
