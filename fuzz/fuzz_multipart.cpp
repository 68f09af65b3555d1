// The multipart answer readers (the option's low two bits choose: start,
// completion, parts, uploads) fed a document in chunks: every callback gets
// terminated texts within their limits and batches within theirs, the
// result callbacks come at most once and before the completion, which comes
// exactly once. The option's next bit makes the first data callback stop it.
#include <cstring>

#include "fuzz_hooks.h"
#include "fuzz_input.h"

namespace fuzz_multipart {

// Runs the chosen reader through begin, one add per chunk and end, with one Reading shared by all
// the callbacks. Each data callback checks its arguments and then returns through answered(),
// which counts the call, refuses one made after the completion and picks the status. The first
// status other than OK ends the feed and is handed to the end call, and the completion callback
// records what is finally reported.
struct Reading
{
    bool stopFirst = false;
    int dataCalls = 0;
    int completions = 0;
    S3Status completedWith = S3StatusOK;
};

// The capacity excludes the terminator, so one more byte is searched.
void checkText(const char *text, size_t capacity)
{
    FUZZ_CHECK(text);
    FUZZ_CHECK(terminatedWithin(text, capacity + 1));
}

// With once set, an earlier data call of any kind is a failure. The count goes up before it is
// compared, so with stopFirst the first call sees 1 and aborts, while a later one would see 2 and
// return OK.
S3Status answered(Reading &r, bool once)
{
    FUZZ_CHECK(r.completions == 0);
    if (once) {
        FUZZ_CHECK(r.dataCalls == 0);
    }
    return ++r.dataCalls == 1 && r.stopFirst ? S3StatusAbortedByCallback : S3StatusOK;
}

S3Status uploadIdCallback(const char *uploadId, void *callbackData)
{
    checkText(uploadId, S3_MAX_UPLOAD_ID_SIZE);
    FUZZ_CHECK(uploadId[0] != 0);
    return answered(*static_cast<Reading *>(callbackData), true);
}

S3Status resultCallback(const char *location, const char *eTag, void *callbackData)
{
    checkText(location, 4096);
    checkText(eTag, 256);
    // The ETag must have text, whereas the location may be empty.
    FUZZ_CHECK(eTag[0] != 0);
    return answered(*static_cast<Reading *>(callbackData), true);
}

S3Status partsCallback(int isTruncated, int nextPartNumberMarker, int partsCount,
                       const S3ListPart *parts, void *callbackData)
{
    FUZZ_CHECK(isTruncated == 0 || isTruncated == 1);
    FUZZ_CHECK(nextPartNumberMarker >= 0);
    // An empty batch must not be handed out, so zero parts is a failure.
    FUZZ_CHECK(partsCount > 0 && partsCount <= 32);
    for (int i = 0; i < partsCount; i++) {
        FUZZ_CHECK(parts[i].partNumber >= 0);
        checkText(parts[i].eTag, 256);
    }
    return answered(*static_cast<Reading *>(callbackData), false);
}

S3Status uploadsCallback(int isTruncated, const char *nextKeyMarker,
                         const char *nextUploadIdMarker, int uploadsCount,
                         const S3ListMultipartUpload *uploads, void *callbackData)
{
    FUZZ_CHECK(isTruncated == 0 || isTruncated == 1);
    checkText(nextKeyMarker, S3_MAX_KEY_SIZE);
    checkText(nextUploadIdMarker, S3_MAX_UPLOAD_ID_SIZE);
    FUZZ_CHECK(uploadsCount > 0 && uploadsCount <= 32);
    for (int i = 0; i < uploadsCount; i++) {
        checkText(uploads[i].key, S3_MAX_KEY_SIZE);
        checkText(uploads[i].uploadId, S3_MAX_UPLOAD_ID_SIZE);
    }
    return answered(*static_cast<Reading *>(callbackData), false);
}

void completeCallback(S3Status status, const S3ErrorDetails *errorDetails, void *callbackData)
{
    Reading &r = *static_cast<Reading *>(callbackData);
    FUZZ_CHECK(errorDetails == nullptr);
    r.completions++;
    r.completedWith = status;
}

// An option of 6 is binary 110: the low two bits select reader 2 and the next bit sets stopFirst.
// The two bits above are ignored.
FUZZ_TARGET
{
    ChunkedInput in(data, size);
    Reading reading;
    reading.stopFirst = (in.option & 4) != 0;
    const MultipartReaderCallbacks callbacks = {completeCallback, uploadIdCallback,
                                                resultCallback, partsCallback, uploadsCallback};
    void *reader = multipart_reader_begin(static_cast<int>(in.option & 3), &callbacks, &reading);
    FUZZ_CHECK(reader);
    S3Status status = S3StatusOK;
    in.feed([&](const char *chunk, int len) {
        status = multipart_reader_add(reader, chunk, len);
        return status == S3StatusOK;
    });
    multipart_reader_end(reader, status);
    FUZZ_CHECK(reading.completions == 1);
    if (status != S3StatusOK) {
        // Only a failed feed fixes the reported status. After an OK feed the end call may still
        // report a failure of its own, so completedWith is not compared then.
        FUZZ_CHECK(reading.completedWith == status);
    }
    return 0;
}

}  // namespace fuzz_multipart
