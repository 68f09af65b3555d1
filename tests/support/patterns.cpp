/*
 * Applies regular expressions to test text: whole matches, searches, lists of matches, replacement
 * and escaping. Each public function takes its pattern as a string and gets the compiled form from
 * one cache shared by all threads under a mutex. A malformed pattern throws std::regex_error out
 * of the call.
 */
#include "patterns.h"

#include <map>
#include <mutex>
#include <regex>

namespace testsupport {

namespace {

// Each pattern is compiled once: some tests apply a few to every line of long
// reports.
const std::regex &compiled(const std::string &pattern)
{
    // The lock covers lookup and insertion. The returned reference stays valid after unlocking
    // because std::map never moves its nodes and nothing here erases them.
    static std::mutex mutex;
    static std::map<std::string, std::regex> cache;
    std::lock_guard<std::mutex> lock(mutex);
    auto found = cache.find(pattern);
    if (found == cache.end()) {
        found = cache.emplace(pattern, std::regex(pattern)).first;
    }
    return found->second;
}

std::vector<std::string> groupsOf(const std::smatch &match)
{
    std::vector<std::string> groups;
    // Starts at 1 to skip the whole match. A group that took no part gives an empty string, so
    // positions hold: (a)|(b) on "b" yields "" and "b".
    for (size_t i = 1; i < match.size(); ++i) {
        groups.push_back(match[i].str());
    }
    return groups;
}

}  // namespace

bool matches(const std::string &text, const std::string &pattern)
{
    return std::regex_match(text, compiled(pattern));
}

bool matches(const std::string &text, const std::string &pattern, std::vector<std::string> &groups)
{
    std::smatch match;
    if (!std::regex_match(text, match, compiled(pattern))) {
        return false;
    }
    groups = groupsOf(match);
    return true;
}

bool searches(const std::string &text, const std::string &pattern, std::vector<std::string> &groups)
{
    std::smatch match;
    if (!std::regex_search(text, match, compiled(pattern))) {
        return false;
    }
    groups = groupsOf(match);
    return true;
}

std::vector<std::vector<std::string>> matchesIn(const std::string &text, const std::string &pattern)
{
    std::vector<std::vector<std::string>> found;
    const std::regex &re = compiled(pattern);
    for (std::sregex_iterator it(text.begin(), text.end(), re), last; it != last; ++it) {
        std::vector<std::string> groups;
        for (size_t i = 0; i < it->size(); ++i) {
            groups.push_back((*it)[i].str());
        }
        found.push_back(groups);
    }
    return found;
}

std::string replaced(const std::string &text, const std::string &pattern, const std::string &format)
{
    return std::regex_replace(text, compiled(pattern), format);
}

std::string escapeRegex(const std::string &text)
{
    // In the format, the backslash is literal and $& is the matched character: a.b becomes a\.b.
    return replaced(text, R"([.^$|()\[\]{}*+?\\])", R"(\$&)");
}

}  // namespace testsupport
