// The location reader of the bucket test fed a document in chunks, with a
// return buffer of exactly the size the option gives (option * 10 bytes).
#include <cstring>
#include <memory>

#include "fuzz_hooks.h"
#include "fuzz_input.h"

namespace fuzz_location {

struct Test
{
    int completions = 0;
};

void completeCallback(S3Status, const S3ErrorDetails *errorDetails, void *callbackData)
{
    FUZZ_CHECK(errorDetails == nullptr);
    static_cast<Test *>(callbackData)->completions++;
}

FUZZ_TARGET
{
    ChunkedInput in(data, size);
    int returnSize = static_cast<int>(in.option) * 10;
    std::unique_ptr<char[]> location(returnSize ? new char[returnSize] : nullptr);
    if (returnSize) {
        memset(location.get(), 'x', returnSize);
    }
    Test test;
    S3ResponseHandler handler = {nullptr, completeCallback};
    void *reader = test_bucket_reader_begin(&handler, returnSize, location.get(), &test);
    FUZZ_CHECK(reader);
    S3Status status = S3StatusOK;
    in.feed([&](const char *chunk, int len) {
        status = test_bucket_reader_add(reader, chunk, len);
        return status == S3StatusOK;
    });
    test_bucket_reader_end(reader, status);
    FUZZ_CHECK(test.completions == 1);
    if (returnSize) {
        FUZZ_CHECK(terminatedWithin(location.get(), returnSize));
        FUZZ_CHECK(strlen(location.get()) <= 256);
        if (status != S3StatusOK) {
            FUZZ_CHECK(location[0] == 0);
        }
    }
    return 0;
}

}  // namespace fuzz_location
