// HeadersFile::parse on the input as a _headers file, then the headers of a
// few keys: a refused file keeps no rule and gives one line; a taken one
// gives values fit for a header line and metadata in name order. The input
// as an HTTP date, when taken, formats back to the same text.
#include <ctime>
#include <string>

#include "fuzz_input.h"
#include "site/headersFile.h"

namespace fuzz_headers_file {

bool headerSafe(const std::string &text)
{
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f) {
            return false;
        }
    }
    return true;
}

bool oneLine(const std::string &text)
{
    return !text.empty() && text.find('\n') == std::string::npos;
}

void checkValue(const std::optional<std::string> &value)
{
    if (value) {
        FUZZ_CHECK(headerSafe(*value));
        FUZZ_CHECK(!value->empty());
        FUZZ_CHECK(value->size() <= 127);
    }
}

FUZZ_TARGET
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    HeadersFile file;
    std::string problem;
    if (!file.parse(text, "_headers", problem)) {
        FUZZ_CHECK(oneLine(problem));
        FUZZ_CHECK(file.empty());
        FUZZ_CHECK(file.warnings().empty());
    } else {
        for (const std::string &warning : file.warnings()) {
            FUZZ_CHECK(oneLine(warning));
        }
        const std::string firstLine = text.substr(0, text.find('\n'));
        for (const std::string &key : {std::string("index.html"), std::string("a/b/c.css"),
                                       firstLine.empty() ? std::string() : firstLine.substr(1)}) {
            const ObjectHeaders h = file.headersFor(key);
            checkValue(h.cacheControl);
            checkValue(h.contentDisposition);
            checkValue(h.contentLanguage);
            checkValue(h.contentEncoding);
            checkValue(h.contentType);
            FUZZ_CHECK(!h.expires || *h.expires >= 0);
            for (size_t i = 0; i < h.metadata.size(); i++) {
                FUZZ_CHECK(h.metadata[i].first.compare(0, 11, "x-amz-meta-") == 0);
                FUZZ_CHECK(headerSafe(h.metadata[i].second));
                FUZZ_CHECK(i == 0 || h.metadata[i - 1].first < h.metadata[i].first);
            }
        }
    }

    int64_t seconds = -1;
    if (parseHttpDate(text, seconds)) {
        const time_t t = static_cast<time_t>(seconds);
        struct tm tm;
        FUZZ_CHECK(gmtime_r(&t, &tm) != nullptr);
        char back[64];
        FUZZ_CHECK(strftime(back, sizeof back, "%a, %d %b %Y %H:%M:%S ", &tm) > 0);
        FUZZ_CHECK(text.compare(0, 26, back) == 0);
    }
    return 0;
}

}  // namespace fuzz_headers_file
