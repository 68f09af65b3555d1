// RedirectsFile::parse on the input as a _redirects file: a refused file
// keeps no rule and no warning and gives one line; a taken one gives unique
// keys that are plain paths (no "/" at either end, no empty, "." or ".."
// segment, no "*", "?" or "%") and targets that are one-line ASCII paths from
// "/" (never "//") or http(s) addresses, fit for a header; every warning is
// one line. Dropping the rules of some keys keeps the others in order. The
// input's first line as PUBLISH_WEBSITE's value, and each key's CDN paths,
// are checked too: a taken setting has a suffix without "/", and a path is
// printable ASCII from "/" without blanks or "*".
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "live/invalidation.h"
#include "settings/liveSettings.h"
#include "site/redirectsFile.h"

namespace fuzz_redirects_file {

bool oneLine(const std::string &text)
{
    return !text.empty() && text.find('\n') == std::string::npos;
}

bool headerSafe(const std::string &text)
{
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f) {
            return false;
        }
    }
    return true;
}

bool plainKey(const std::string &key)
{
    if (key.empty() || key.front() == '/' || key.back() == '/' || !headerSafe(key) ||
        key.find_first_of("*?%") != std::string::npos) {
        return false;
    }
    const std::string wrapped = "/" + key + "/";
    return wrapped.find("//") == std::string::npos && wrapped.find("/./") == std::string::npos &&
           wrapped.find("/../") == std::string::npos;
}

bool goodTarget(const std::string &target)
{
    const bool path = target.size() >= 1 && target[0] == '/' && target.compare(0, 2, "//") != 0;
    const bool address = target.compare(0, 7, "http://") == 0 || target.compare(0, 8, "https://") == 0;
    return (path || address) && headerSafe(target) && target.size() <= 1024;
}

FUZZ_TARGET
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    RedirectsFile file;
    std::string problem;
    if (!file.parse(text, "_redirects", problem)) {
        FUZZ_CHECK(oneLine(problem));
        FUZZ_CHECK(file.rules().empty());
        FUZZ_CHECK(file.warnings().empty());
    } else {
        for (const std::string &warning : file.warnings()) {
            FUZZ_CHECK(oneLine(warning));
        }
        std::vector<std::string> keys;
        for (const RedirectRule &rule : file.rules()) {
            FUZZ_CHECK(plainKey(rule.key));
            FUZZ_CHECK(goodTarget(rule.target));
            FUZZ_CHECK(rule.line >= 1);
            for (const std::string &seen : keys) {
                FUZZ_CHECK(seen != rule.key);
            }
            keys.push_back(rule.key);
            for (const std::string &path : invalidationPaths({rule.key}, "index.html", 500)) {
                FUZZ_CHECK(path[0] == '/' && headerSafe(path) && path.find('*') == std::string::npos);
            }
        }
        const size_t before = file.warnings().size();
        file.dropSources([](const std::string &key) { return key.size() % 2 == 0; });
        size_t dropped = 0;
        size_t at = 0;
        for (const std::string &key : keys) {
            if (key.size() % 2 == 0) {
                ++dropped;
            } else {
                FUZZ_CHECK(at < file.rules().size() && file.rules()[at].key == key);
                ++at;
            }
        }
        FUZZ_CHECK(at == file.rules().size());
        FUZZ_CHECK(file.warnings().size() == before + dropped);
    }

    std::string index, error, why;
    if (parseWebsiteSetting(text.substr(0, text.find('\n')), index, error, why)) {
        FUZZ_CHECK(!index.empty() && index.find('/') == std::string::npos && headerSafe(index));
        FUZZ_CHECK(error.empty() || (error[0] != '/' && headerSafe(error)));
    } else {
        FUZZ_CHECK(oneLine(why) && index.empty() && error.empty());
    }
    return 0;
}

}  // namespace fuzz_redirects_file
