// The copy result reader fed a document in chunks, with an ETag buffer of
// exactly the size the option gives (option * 3 bytes; 0 means none).
#include <cstring>
#include <memory>

#include "fuzz_hooks.h"
#include "fuzz_input.h"

namespace fuzz_copy_result {

struct Copy
{
    int completions = 0;
};

void completeCallback(S3Status, const S3ErrorDetails *errorDetails, void *callbackData)
{
    FUZZ_CHECK(errorDetails == nullptr);
    static_cast<Copy *>(callbackData)->completions++;
}

FUZZ_TARGET
{
    ChunkedInput in(data, size);
    int eTagSize = static_cast<int>(in.option) * 3;
    std::unique_ptr<char[]> eTag(eTagSize ? new char[eTagSize] : nullptr);
    if (eTagSize) {
        memset(eTag.get(), 'x', eTagSize);
    }
    int64_t lastModified = 0;
    Copy copy;
    S3ResponseHandler handler = {nullptr, completeCallback};
    void *reader = copy_object_reader_begin(&handler, &lastModified, eTagSize, eTag.get(), &copy);
    FUZZ_CHECK(reader);
    S3Status status = S3StatusOK;
    in.feed([&](const char *chunk, int len) {
        status = copy_object_reader_add(reader, chunk, len);
        return status == S3StatusOK;
    });
    copy_object_reader_end(reader, status);
    FUZZ_CHECK(copy.completions == 1);
    if (eTagSize) {
        FUZZ_CHECK(terminatedWithin(eTag.get(), eTagSize));
    }
    return 0;
}

}  // namespace fuzz_copy_result
