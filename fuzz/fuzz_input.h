// Shared by the fuzz targets: how an input is cut into a document, the
// chunks it is fed in, and one small option for the target.
//
// Layout: byte 0 holds the number of chunk sizes (low 3 bits) and the
// option (high 5 bits); then one byte per chunk size (1 to 256); the rest is
// the document. The sizes are used in turn until the document is fed; with
// no sizes it is fed whole.
#ifndef FUZZ_INPUT_H
#define FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

struct ChunkedInput
{
    unsigned option = 0;
    std::vector<unsigned> sizes;
    const char *doc = nullptr;
    int docLen = 0;

    ChunkedInput(const uint8_t *data, size_t size)
    {
        if (size == 0) {
            return;
        }
        unsigned count = data[0] & 7;
        option = data[0] >> 3;
        size_t pos = 1;
        for (unsigned i = 0; i < count && pos < size; i++) {
            sizes.push_back(data[pos++] + 1u);
        }
        doc = reinterpret_cast<const char *>(data + pos);
        docLen = static_cast<int>(size - pos);
    }

    // Calls feed(chunk, length) for each chunk in order until it returns
    // false; returns whether every chunk was taken.
    template <typename Feed>
    bool feed(Feed feed) const
    {
        int pos = 0;
        size_t next = 0;
        while (pos < docLen) {
            int n = docLen - pos;
            if (!sizes.empty()) {
                int s = static_cast<int>(sizes[next++ % sizes.size()]);
                n = s < n ? s : n;
            }
            // Each chunk in its own allocation, so that reading past it is caught.
            std::vector<char> chunk(doc + pos, doc + pos + n);
            if (!feed(chunk.data(), n)) {
                return false;
            }
            pos += n;
        }
        return true;
    }
};

// The entry point: libFuzzer's, unless the includer (the regression test,
// which replays saved inputs through these same harnesses) names another.
#ifndef FUZZ_TARGET
#define FUZZ_TARGET extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
#endif

// A finding that the sanitizers cannot see: report and stop.
#ifndef FUZZ_CHECK
#define FUZZ_CHECK(cond)                                                        \
    do {                                                                        \
        if (!(cond)) {                                                          \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                         #cond);                                                \
            std::abort();                                                       \
        }                                                                       \
    } while (0)
#endif

// Whether a text is terminated within size bytes.
inline bool terminatedWithin(const char *text, size_t size)
{
    for (size_t i = 0; i < size; i++) {
        if (text[i] == 0) {
            return true;
        }
    }
    return false;
}

#endif
