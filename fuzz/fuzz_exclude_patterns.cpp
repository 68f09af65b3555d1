// ExcludePatterns on the input's first line as the list of patterns and the
// rest as a key: a refused list keeps nothing and gives one line; matching
// stays within its bound of work; a directory found wholly excluded has
// every key below it excluded.
#include <string>

#include "site/excludePatterns.h"
#include "fuzz_input.h"

namespace fuzz_exclude_patterns {

FUZZ_TARGET
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::string::size_type newline = text.find('\n');
    const std::string spec = text.substr(0, newline);
    const std::string key = newline == std::string::npos ? "" : text.substr(newline + 1);
    ExcludePatterns patterns;
    std::string problem;
    if (!patterns.compile(spec, problem)) {
        FUZZ_CHECK(!problem.empty());
        FUZZ_CHECK(patterns.empty());
        FUZZ_CHECK(!patterns.matches(key));
        return 0;
    }
    size_t steps = 0;
    const bool matched = patterns.matches(key, &steps);
    FUZZ_CHECK(steps <= 4 * (spec.size() + 2) * (key.size() + 2) * (patterns.size() + 1));
    if (patterns.excludesDirectory(key)) {
        FUZZ_CHECK(patterns.matches(key + "/x"));
        FUZZ_CHECK(patterns.matches(key + "/a/b.html"));
    }
    if (patterns.empty()) {
        FUZZ_CHECK(!matched);
    }
    return 0;
}

}  // namespace fuzz_exclude_patterns
