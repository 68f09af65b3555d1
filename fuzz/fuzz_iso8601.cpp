// parseIso8601Time on the input as a terminated text: never reads past the
// terminator, and gives -1 for any text that does not start with a time.
#include <string>

#include "fuzz_input.h"
#include "util.h"

namespace fuzz_iso8601 {

bool startsWithTime(const std::string &s)
{
    static const char pattern[] = "dddd-dd-ddTdd:dd:dd";
    for (size_t i = 0; pattern[i]; i++) {
        if (i >= s.size()) {
            return false;
        }
        bool ok = pattern[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == pattern[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

FUZZ_TARGET
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();  // up to the first NUL, as the callers see it
    int64_t t = parseIso8601Time(text.c_str());
    if (!startsWithTime(text)) {
        FUZZ_CHECK(t == -1);
    }
    return 0;
}

}  // namespace fuzz_iso8601
