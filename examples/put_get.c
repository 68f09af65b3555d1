/* Stores TEXT as the object KEY, reads it back, and prints an address from
 * which anyone may read the object for the next hour, without credentials.
 *
 *   put_get KEY TEXT
 *
 * The bucket and the credentials come from the environment (example_common.h). */
#include <time.h>

#include "example_common.h"

struct transfer
{
    S3Status status;
    const char *body;   /* the upload's bytes, read from here */
    size_t size;
    size_t offset;
    char got[4096];     /* the download's bytes */
    size_t gotSize;
};

static void done(S3Status status, const S3ErrorDetails *details, void *callbackData)
{
    struct transfer *transfer = callbackData;
    transfer->status = status;
    if (status != S3StatusOK) {
        example_report("request", status, details);
    }
}

/* The upload asks for its body piece by piece: at most bufferSize bytes,
 * never more than remain. */
static int put_data(int bufferSize, char *buffer, void *callbackData)
{
    struct transfer *transfer = callbackData;
    size_t n = transfer->size - transfer->offset;
    if (n > (size_t) bufferSize) {
        n = (size_t) bufferSize;
    }
    memcpy(buffer, transfer->body + transfer->offset, n);
    transfer->offset += n;
    return (int) n;
}

/* The response's headers, before any byte of its body. */
static S3Status got_properties(const S3ResponseProperties *properties, void *callbackData)
{
    (void) callbackData;
    printf("stored: %llu bytes, %s, ETag %s\n", (unsigned long long) properties->contentLength,
           properties->contentType ? properties->contentType : "no content type",
           properties->eTag ? properties->eTag : "none");
    return S3StatusOK;
}

static S3Status get_data(int bufferSize, const char *buffer, void *callbackData)
{
    struct transfer *transfer = callbackData;
    if ((size_t) bufferSize > sizeof(transfer->got) - transfer->gotSize) {
        return S3StatusAbortedByCallback;  /* more than this example keeps */
    }
    memcpy(transfer->got + transfer->gotSize, buffer, (size_t) bufferSize);
    transfer->gotSize += (size_t) bufferSize;
    return S3StatusOK;
}

int main(int argc, char **argv)
{
    S3BucketContext bucket;
    if (argc != 3 || example_start(&bucket) != 0) {
        fprintf(stderr, "usage: %s KEY TEXT\n", argv[0]);
        return 2;
    }
    const char *key = argv[1];
    struct transfer transfer = {S3StatusOK, argv[2], strlen(argv[2]), 0, "", 0};

    S3PutProperties properties;
    memset(&properties, 0, sizeof(properties));
    properties.contentType = "text/plain; charset=utf-8";
    properties.expires = -1;
    properties.cannedAcl = S3CannedAclPrivate;
    S3PutObjectHandler putHandler = {{NULL, done}, put_data};
    S3_put_object(&bucket, key, transfer.size, &properties, NULL, &putHandler, &transfer);
    if (transfer.status != S3StatusOK) {
        example_stop();
        return 1;
    }

    S3GetObjectHandler getHandler = {{got_properties, done}, get_data};
    S3_get_object(&bucket, key, NULL, 0, 0, NULL, &getHandler, &transfer);
    int same = transfer.status == S3StatusOK && transfer.gotSize == transfer.size &&
               memcmp(transfer.got, transfer.body, transfer.size) == 0;
    if (transfer.status == S3StatusOK) {
        printf("read back: %.*s (%s)\n", (int) transfer.gotSize, transfer.got,
               same ? "as stored" : "NOT as stored");
    }

    /* Signed now, valid for an hour (version 4 allows up to seven days). */
    char url[S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE];
    S3Status status = S3_generate_authenticated_query_string(url, &bucket, key,
                                                             (int64_t) time(NULL) + 3600, NULL);
    if (status == S3StatusOK) {
        printf("%s\n", url);
    }
    else {
        example_report("pre-signed URL", status, NULL);
    }
    example_stop();
    return same && status == S3StatusOK ? 0 : 1;
}
