/* What the examples share: the bucket context from the environment, the
 * library's start and stop, and a line for a request that failed.
 *
 *   S3_BUCKET       the bucket (required)
 *   S3_ENDPOINT     host[:port] of the service; unset: s3.amazonaws.com
 *   S3_SIGNATURE    v4 (the default) or v2
 *   S3_REGION       the region version 4 signs for; unset: us-east-1
 *   AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY (required), AWS_SESSION_TOKEN (optional)
 *   S3_TRACE        a file for libcurl's transfer trace; unset: no trace
 *   CURL_CA_BUNDLE  (read by the library) verify the server against this CA bundle
 */
#ifndef EXAMPLE_COMMON_H
#define EXAMPLE_COMMON_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tolvane.h>

static FILE *example_trace;

/* An empty variable counts as unset. */
static const char *example_env(const char *name)
{
    const char *value = getenv(name);
    return value && *value ? value : NULL;
}

/* Fills *context (whose texts point into the environment) and starts the
 * library. 0 when all is set; otherwise -1, after a message. */
static int example_start(S3BucketContext *context)
{
    memset(context, 0, sizeof(*context));
    context->bucketName = example_env("S3_BUCKET");
    context->protocol = S3ProtocolHTTPS;
    context->uriStyle = S3UriStylePath;
    context->accessKeyId = example_env("AWS_ACCESS_KEY_ID");
    context->secretAccessKey = example_env("AWS_SECRET_ACCESS_KEY");
    context->securityToken = example_env("AWS_SESSION_TOKEN");
    context->region = example_env("S3_REGION");
    const char *signature = example_env("S3_SIGNATURE");
    if (!signature || !strcmp(signature, "v4")) {
        context->signatureVersion = S3SignatureV4;
    }
    else if (!strcmp(signature, "v2")) {
        context->signatureVersion = S3SignatureV2;
    }
    else {
        fprintf(stderr, "S3_SIGNATURE must be v2 or v4, not %s\n", signature);
        return -1;
    }
    if (!context->bucketName || !context->accessKeyId || !context->secretAccessKey) {
        fprintf(stderr, "set S3_BUCKET, AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY "
                        "(and S3_ENDPOINT for a service other than s3.amazonaws.com)\n");
        return -1;
    }

    /* The endpoint becomes the default host of every request that names none. */
    S3Status status = S3_initialize("tolvane-example", S3_INIT_ALL, example_env("S3_ENDPOINT"));
    if (status != S3StatusOK) {
        fprintf(stderr, "cannot start the library: %s\n", S3_get_status_name(status));
        return -1;
    }
    /* Without a stream of its own, the library traces every transfer to
     * standard error. */
    const char *trace = example_env("S3_TRACE");
    example_trace = fopen(trace ? trace : "/dev/null", "w");
    if (example_trace) {
        S3_set_thread_trace_stream(example_trace);
    }
    return 0;
}

static void example_stop(void)
{
    S3_set_thread_trace_stream(NULL);
    if (example_trace) {
        fclose(example_trace);
    }
    S3_deinitialize();
}

/* One line for a request that failed: the status, and what the service or
 * the library said about it (details may be null). */
static void example_report(const char *what, S3Status status, const S3ErrorDetails *details)
{
    fprintf(stderr, "%s: %s", what, S3_get_status_name(status));
    if (details && details->httpStatus) {
        fprintf(stderr, " (HTTP %d)", details->httpStatus);
    }
    if (details && details->message) {
        fprintf(stderr, ": %s", details->message);
    }
    fputc('\n', stderr);
}

#endif
