/* Uploads COUNT small objects, PREFIX0 to PREFIX<COUNT-1>, through one request
 * context on one thread, with at most IN_FLIGHT (default 8) under way at once:
 * each upload that ends starts the next one. The context is run from the
 * program's own select() loop; S3_runall_request_context would do the same
 * in one call.
 *
 *   many_uploads PREFIX COUNT [IN_FLIGHT]
 *
 * The bucket and the credentials come from the environment (example_common.h). */
#include <sys/select.h>
#include <sys/time.h>

#include "example_common.h"

struct batch;

struct upload
{
    struct batch *batch;
    char key[S3_MAX_KEY_SIZE + 1];
    char body[64];
    int size;
    int sent;
};

struct batch
{
    S3RequestContext *context;
    S3BucketContext bucket;
    struct upload *uploads;
    int count;
    int started;
    int succeeded;
};

static int put_data(int bufferSize, char *buffer, void *callbackData)
{
    struct upload *upload = callbackData;
    int n = upload->size - upload->sent;
    if (n > bufferSize) {
        n = bufferSize;
    }
    memcpy(buffer, upload->body + upload->sent, (size_t) n);
    upload->sent += n;
    return n;
}

static void start_next(struct batch *batch);

/* Called while the context runs, on this thread; a completion callback may
 * add requests to the context that runs it. */
static void upload_done(S3Status status, const S3ErrorDetails *details, void *callbackData)
{
    struct upload *upload = callbackData;
    if (status == S3StatusOK) {
        upload->batch->succeeded++;
    }
    else {
        example_report(upload->key, status, details);
    }
    start_next(upload->batch);
}

/* Adds the next upload to the context; it is sent when the context runs. */
static void start_next(struct batch *batch)
{
    if (batch->started == batch->count) {
        return;
    }
    struct upload *upload = &batch->uploads[batch->started++];
    S3PutProperties properties;
    memset(&properties, 0, sizeof(properties));
    properties.contentType = "text/plain";
    properties.expires = -1;
    S3PutObjectHandler handler = {{NULL, upload_done}, put_data};
    /* The key, the properties and the handler are read during this call
     * only; the upload record stays with the request until it completes. */
    S3_put_object(&batch->bucket, upload->key, (uint64_t) upload->size, &properties,
                  batch->context, &handler, upload);
}

int main(int argc, char **argv)
{
    struct batch batch;
    memset(&batch, 0, sizeof(batch));
    int inFlight = argc > 3 ? atoi(argv[3]) : 8;
    batch.count = argc > 2 ? atoi(argv[2]) : 0;
    if (argc < 3 || argc > 4 || batch.count < 1 || inFlight < 1 ||
        example_start(&batch.bucket) != 0) {
        fprintf(stderr, "usage: %s PREFIX COUNT [IN_FLIGHT]\n", argv[0]);
        return 2;
    }
    batch.uploads = calloc((size_t) batch.count, sizeof(struct upload));
    if (!batch.uploads || S3_create_request_context(&batch.context) != S3StatusOK) {
        fprintf(stderr, "out of memory\n");
        example_stop();
        return 1;
    }
    for (int i = 0; i < batch.count; i++) {
        struct upload *upload = &batch.uploads[i];
        upload->batch = &batch;
        snprintf(upload->key, sizeof(upload->key), "%s%d", argv[1], i);
        upload->size = snprintf(upload->body, sizeof(upload->body), "upload %d of %d\n", i + 1,
                                batch.count);
    }

    struct timeval start, end;
    gettimeofday(&start, NULL);
    for (int i = 0; i < inFlight; i++) {
        start_next(&batch);
    }
    int remaining = 1;
    S3Status status = S3StatusOK;
    while (status == S3StatusOK && remaining > 0) {
        /* Moves every transfer as far as it goes without waiting. */
        status = S3_runonce_request_context(batch.context, &remaining);
        if (status != S3StatusOK || remaining == 0) {
            break;
        }
        fd_set readFds, writeFds, exceptFds;
        FD_ZERO(&readFds);
        FD_ZERO(&writeFds);
        FD_ZERO(&exceptFds);
        int maxFd = -1;
        status = S3_get_request_context_fdsets(batch.context, &readFds, &writeFds, &exceptFds,
                                               &maxFd);
        int64_t ms = S3_get_request_context_timeout(batch.context);
        struct timeval wait = {(time_t) (ms / 1000), (suseconds_t) (ms % 1000 * 1000)};
        if (status == S3StatusOK) {
            select(maxFd + 1, &readFds, &writeFds, &exceptFds, &wait);
        }
    }
    if (status != S3StatusOK) {
        example_report("running the context", status, NULL);
    }
    /* Ends whatever is left (nothing, unless the run failed). */
    S3_destroy_request_context(batch.context);
    gettimeofday(&end, NULL);

    double seconds = (double) (end.tv_sec - start.tv_sec) + (end.tv_usec - start.tv_usec) / 1e6;
    printf("%d of %d uploads succeeded, at most %d at once, in %.2f s\n", batch.succeeded,
           batch.count, inFlight, seconds);
    free(batch.uploads);
    example_stop();
    return batch.succeeded == batch.count ? 0 : 1;
}
