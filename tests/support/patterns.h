// Regular expressions (ECMAScript syntax) for the tests, compiled in one
// place: <regex> costs every file that includes it seconds of compile time.
#ifndef TESTSUPPORT_PATTERNS_H
#define TESTSUPPORT_PATTERNS_H

#include <string>
#include <vector>

namespace testsupport {

// Whether pattern matches the whole of text; with groups, the text of each
// parenthesised group, from the first.
bool matches(const std::string &text, const std::string &pattern);
bool matches(const std::string &text, const std::string &pattern, std::vector<std::string> &groups);

// Whether pattern matches somewhere in text; groups as above.
bool searches(const std::string &text, const std::string &pattern, std::vector<std::string> &groups);

// The groups of every match of pattern in text, in order (each list begins
// with the whole match).
std::vector<std::vector<std::string>> matchesIn(const std::string &text, const std::string &pattern);

// text with every match of pattern replaced by format ($& the match, $1 the
// first group, ...).
std::string replaced(const std::string &text, const std::string &pattern, const std::string &format);

// text with every character that means something in a pattern escaped.
std::string escapeRegex(const std::string &text);

}  // namespace testsupport

#endif
