// The bucket listing reader fed a document in chunks, as the listing
// operation would be: every batch must respect the batch limits and hand
// out terminated texts within their capacities. The option, when not 0, is
// the batch at which the list callback stops the listing.
#include <cstring>

#include "fuzz_hooks.h"
#include "fuzz_input.h"

namespace fuzz_list_bucket {

// Takes a reader through begin, one add per chunk and end, with a single Listing as the callback
// data for both callbacks. The list callback checks each batch and may stop the listing, while the
// completion callback records the final status. The feed stops at the first status other than OK,
// and that status goes to the end call, which must report it unchanged in exactly one completion.
struct Listing
{
    // Number of the batch to stop at, 1 to 31, as the option has five bits; 0 never stops.
    unsigned abortAt = 0;
    unsigned batches = 0;
    bool aborted = false;
    int completions = 0;
    S3Status completedWith = S3StatusOK;
};

// The capacity leaves out the terminator, so 1024 lets the NUL be at index 1024 at the latest.
void checkText(const char *text, size_t capacity)
{
    FUZZ_CHECK(text);
    FUZZ_CHECK(terminatedWithin(text, capacity + 1));
}

S3Status listCallback(int isTruncated, const char *nextMarker, int contentsCount,
                      const S3ListBucketContent *contents, int commonPrefixesCount,
                      const char **commonPrefixes, void *callbackData)
{
    Listing &l = *static_cast<Listing *>(callbackData);
    // No batch may follow an abort or the completion.
    FUZZ_CHECK(!l.aborted && l.completions == 0);
    FUZZ_CHECK(isTruncated == 0 || isTruncated == 1);
    checkText(nextMarker, 1024);
    FUZZ_CHECK(contentsCount >= 0 && contentsCount <= 32);
    FUZZ_CHECK(commonPrefixesCount >= 0 && commonPrefixesCount <= 8);
    FUZZ_CHECK(contentsCount + commonPrefixesCount > 0);
    for (int i = 0; i < contentsCount; i++) {
        const S3ListBucketContent &c = contents[i];
        checkText(c.key, 1024);
        checkText(c.eTag, 256);
        // A null owner field means it is absent, so one that is set must not be empty.
        if (c.ownerId) {
            checkText(c.ownerId, 256);
            FUZZ_CHECK(c.ownerId[0] != 0);
        }
        if (c.ownerDisplayName) {
            checkText(c.ownerDisplayName, 256);
            FUZZ_CHECK(c.ownerDisplayName[0] != 0);
        }
    }
    for (int i = 0; i < commonPrefixesCount; i++) {
        checkText(commonPrefixes[i], 1023);
    }
    // Batches are counted only when a stop is asked for: with abortAt 3, two batches return OK and
    // the third aborts.
    if (l.abortAt && ++l.batches == l.abortAt) {
        l.aborted = true;
        return S3StatusAbortedByCallback;
    }
    return S3StatusOK;
}

void completeCallback(S3Status status, const S3ErrorDetails *errorDetails, void *callbackData)
{
    Listing &l = *static_cast<Listing *>(callbackData);
    FUZZ_CHECK(errorDetails == nullptr);
    l.completions++;
    l.completedWith = status;
}

FUZZ_TARGET
{
    ChunkedInput in(data, size);
    Listing listing;
    listing.abortAt = in.option;
    S3ListBucketHandler handler = {{nullptr, completeCallback}, listCallback};
    void *reader = list_bucket_reader_begin(&handler, &listing);
    FUZZ_CHECK(reader);
    S3Status status = S3StatusOK;
    in.feed([&](const char *chunk, int len) {
        status = list_bucket_reader_add(reader, chunk, len);
        return status == S3StatusOK;
    });
    if (listing.aborted) {
        // After an abort during the feed, a parse failure is accepted as well as the callback's
        // own status, but OK is not.
        FUZZ_CHECK(status == S3StatusAbortedByCallback || status == S3StatusXmlParseFailure);
    }
    list_bucket_reader_end(reader, status);
    FUZZ_CHECK(listing.completions == 1 && listing.completedWith == status);
    return 0;
}

}  // namespace fuzz_list_bucket
