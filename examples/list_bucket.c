/* Lists the objects of a bucket, or those whose keys start with PREFIX: one
 * line each with key, size and ETag, page after page, then how many.
 *
 *   list_bucket [PREFIX]
 *
 * The bucket and the credentials come from the environment (example_common.h). */
#include "example_common.h"

struct listing
{
    S3Status status;
    int isTruncated;
    char next[S3_MAX_KEY_SIZE + 1];  /* where the next page starts */
    long count;
};

/* Called once or more per page, with a batch of the page's objects each time;
 * the pointers are good only during the call. */
static S3Status list_objects(int isTruncated, const char *nextMarker, int contentsCount,
                             const S3ListBucketContent *contents, int commonPrefixesCount,
                             const char **commonPrefixes, void *callbackData)
{
    struct listing *listing = callbackData;
    (void) commonPrefixesCount;  /* only with a delimiter */
    (void) commonPrefixes;
    for (int i = 0; i < contentsCount; i++) {
        printf("%s\t%llu\t%s\n", contents[i].key, (unsigned long long) contents[i].size,
               contents[i].eTag);
    }
    listing->count += contentsCount;
    listing->isTruncated = isTruncated;
    /* The service names the next page's start only when asked for a
     * delimiter; without one, the next page starts after the last key. */
    const char *next = nextMarker && *nextMarker ? nextMarker
                       : contentsCount ? contents[contentsCount - 1].key : NULL;
    if (next) {
        snprintf(listing->next, sizeof(listing->next), "%s", next);
    }
    return S3StatusOK;
}

static void list_done(S3Status status, const S3ErrorDetails *details, void *callbackData)
{
    struct listing *listing = callbackData;
    listing->status = status;
    if (status != S3StatusOK) {
        example_report("list", status, details);
    }
}

int main(int argc, char **argv)
{
    const char *prefix = argc > 1 ? argv[1] : NULL;
    S3BucketContext bucket;
    if (argc > 2 || example_start(&bucket) != 0) {
        fprintf(stderr, "usage: %s [PREFIX]\n", argv[0]);
        return 2;
    }

    S3ListBucketHandler handler = {{NULL, list_done}, list_objects};
    struct listing listing = {S3StatusOK, 0, "", 0};
    char marker[S3_MAX_KEY_SIZE + 1] = "";
    do {
        strcpy(marker, listing.next);
        listing.isTruncated = 0;
        /* No request context: the page is read before the call returns. */
        S3_list_bucket(&bucket, prefix, marker[0] ? marker : NULL, NULL, 0, NULL, &handler,
                       &listing);
    } while (listing.status == S3StatusOK && listing.isTruncated);

    if (listing.status == S3StatusOK) {
        printf("%ld objects\n", listing.count);
    }
    example_stop();
    return listing.status == S3StatusOK ? 0 : 1;
}
