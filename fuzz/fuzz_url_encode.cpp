// urlEncode with a limit from the first two bytes (0 to 2047) and the rest
// of the input as the text, into a buffer of exactly 3 * limit + 1 bytes.
// The output is terminated, within the buffer, made of safe characters and
// escapes only, and decodes back to the text (or its first limit bytes).
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_input.h"
#include "util.h"

namespace fuzz_url_encode {

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // escapes are upper case
}

bool safe(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           strchr("-_.!~*'()/", c) != nullptr;
}

FUZZ_TARGET
{
    if (size < 2) {
        return 0;
    }
    int limit = ((data[0] << 8) | data[1]) & 2047;
    std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
    text = text.c_str();
    size_t destSize = 3 * static_cast<size_t>(limit) + 1;
    std::unique_ptr<char[]> dest(new char[destSize]);
    memset(dest.get(), 'x', destSize);

    int ok = urlEncode(dest.get(), text.c_str(), limit);
    FUZZ_CHECK(ok == (text.size() <= static_cast<size_t>(limit) ? 1 : 0));
    FUZZ_CHECK(terminatedWithin(dest.get(), destSize));

    std::string decoded;
    for (const char *p = dest.get(); *p; p++) {
        if (*p == '%') {
            int hi = hexValue(p[1]);
            FUZZ_CHECK(hi >= 0);
            int lo = hexValue(p[2]);
            FUZZ_CHECK(lo >= 0);
            decoded += static_cast<char>(hi * 16 + lo);
            p += 2;
        } else if (*p == '+') {
            decoded += ' ';
        } else {
            FUZZ_CHECK(safe(static_cast<unsigned char>(*p)));
            decoded += *p;
        }
    }
    FUZZ_CHECK(decoded == text.substr(0, static_cast<size_t>(limit)));
    return 0;
}

}  // namespace fuzz_url_encode
