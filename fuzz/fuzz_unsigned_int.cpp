// parseUnsignedInt on the input as a terminated text, against a plain
// reading: blanks skipped, digits accumulated modulo 2^64.
#include <string>

#include "fuzz_input.h"
#include "util.h"

namespace fuzz_unsigned_int {

FUZZ_TARGET
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
        i++;
    }
    uint64_t expected = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
        expected = expected * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    FUZZ_CHECK(parseUnsignedInt(text.c_str()) == expected);
    return 0;
}

}  // namespace fuzz_unsigned_int
