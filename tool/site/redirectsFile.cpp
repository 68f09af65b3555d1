/*
 * Turns the text of a redirects file into an ordered list of rules from key to target, one line at
 * a time. A fault in a line has one of two weights: a malformed line stops the parse and empties
 * the list, while a well-formed one that S3 has no equivalent for leaves a warning and is passed
 * over. Small helpers judge characters and fields, two functions grade source and target, and the
 * line parser puts their verdicts in order. Dropping the sources that are site files works on the
 * finished list, so it belongs after a load or parse, which would replace its result.
 */
#include "site/redirectsFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "site/siteFile.h"

// The extern declaration in the header gives this external linkage; a const pointer at namespace
// scope is otherwise local to its source file.
const char *const redirectsFileName = "_redirects";

namespace {

const std::size_t kMaxLine = 4096;
const std::size_t kMaxTarget = 1024;
const std::size_t kMaxKey = 1024;  // S3's limit, in bytes
const std::size_t kMaxRules = 1000;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool startsWith(const std::string &text, const char *prefix)
{
    // compare stops at the end of text, so a text shorter than the prefix is simply unequal and
    // needs no length check.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// A run of blanks is one separator and blanks at either end add nothing, so a field returned has
// at least one character. Later code relies on that when it looks at a field's first character.
std::vector<std::string> fieldsOf(const std::string &line)
{
    std::vector<std::string> fields;
    std::string::size_type at = 0;
    while (at < line.size()) {
        while (at < line.size() && isBlank(line[at])) {
            ++at;
        }
        const std::string::size_type start = at;
        while (at < line.size() && !isBlank(line[at])) {
            ++at;
        }
        if (at > start) {
            fields.push_back(line.substr(start, at - start));
        }
    }
    return fields;
}

// Why the line cannot be read at all, or empty.
std::string badCharacter(const std::string &line)
{
    for (char c : line) {
        // Where char is signed, a byte such as 0xC3 is negative and would pass for a control
        // character instead of reaching the test for ASCII.
        const unsigned char u = static_cast<unsigned char>(c);
        // A carriage return is itself below 0x20, so it is tested first to get the message about
        // line ends.
        if (u == '\r') {
            return "the line has a carriage return (write the file with Unix line ends)";
        }
        if ((u < 0x20 && u != '\t') || u == 0x7f) {
            return "the line has a control character";
        }
        if (u >= 0x80) {
            return "the line has a character outside ASCII (percent-encode it in a target)";
        }
    }
    return "";
}

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// RFC 3986's pchar without "%": unreserved, sub-delims, ":" and "@".
bool isPathChar(char c)
{
    // strchr also finds the terminating zero, hence the test of c against 0. "*" and ":" count as
    // path characters here, so splats and placeholders need checks of their own.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && std::strchr("-._~!$&'()*+,;=:@", c) != nullptr);
}

// A path, query and fragment of a URI from at: pchars, "/", "?", "#" (once)
// and "%XX". False at any other character.
bool uriTailUsable(const std::string &text, std::string::size_type at)
{
    bool fragment = false;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '%') {
            // Both digits must lie inside the text: in "/a%2" the "%" is at 2 and 2 + 2 reaches
            // the size, 4, so it fails; "/a%20" has size 5 and passes.
            if (at + 2 >= text.size() || !isHex(text[at + 1]) || !isHex(text[at + 2])) {
                return false;
            }
            at += 2;
        } else if (c == '#') {
            if (fragment) {
                return false;
            }
            fragment = true;
        } else if (!isPathChar(c) && c != '/' && c != '?') {
            return false;
        }
    }
    return true;
}

// "HOST[:PORT]" of an address: letters, digits, "-" and "." in dot-separated
// labels, a port of 1 to 5 digits.
bool authorityUsable(const std::string &authority)
{
    const std::string::size_type colon = authority.find(':');
    // Without a colon, substr takes the whole authority. A user part fails either way: "@" is no
    // host character, and in "me:pw@host" what follows the colon is no port.
    const std::string host = authority.substr(0, colon);
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.' ||
        host.find("..") != std::string::npos) {
        return false;
    }
    for (char c : host) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.')) {
            return false;
        }
    }
    if (colon == std::string::npos) {
        return true;
    }
    const std::string port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5) {
        return false;
    }
    return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A ":name" segment or ":splat" anywhere: a placeholder of the static hosts.
bool hasPlaceholder(const std::string &text)
{
    return text.find("/:") != std::string::npos || text.find(":splat") != std::string::npos;
}

bool isCondition(const std::string &field)
{
    // A target may hold "=" too, as "/new?id=3" does, so whatever starts like a target is not
    // taken for a condition.
    return field.find('=') != std::string::npos && field[0] != '/' &&
           !startsWith(field, "http://") && !startsWith(field, "https://");
}

// Why a source cannot be taken: refused (true in *refused) or unsupported;
// empty when it can.
std::string sourceProblem(const std::string &source, bool *refused)
{
    *refused = false;
    if (startsWith(source, "http://") || startsWith(source, "https://") ||
        startsWith(source, "//")) {
        return "a source with a host";
    }
    if (source[0] != '/') {
        *refused = true;
        return "a source is a path from \"/\"";
    }
    if (source.find('*') != std::string::npos) {
        return "a splat (*)";
    }
    if (hasPlaceholder(source)) {
        return "a :placeholder";
    }
    // "?" and "%" are not path characters, so this test and the next must precede the loop over
    // characters, which would turn a warning into a refusal.
    if (source.find('?') != std::string::npos) {
        return "a source with a query";
    }
    if (source.find('%') != std::string::npos) {
        return "a percent-encoded source (write the path as the file would be named)";
    }
    if (source.back() == '/') {
        return "a source ending in \"/\" (name its page: " + source + "index.html)";
    }
    // Walks the segments between slashes: "/old/page.html" gives "old" (1 to 4), then "page.html"
    // (5 to 14), and start becomes 15, past the size of 14. A trailing "/" has been answered
    // above, so an empty segment here means a doubled slash.
    for (std::string::size_type start = 1; start <= source.size();) {
        std::string::size_type end = source.find('/', start);
        if (end == std::string::npos) {
            end = source.size();
        }
        const std::string segment = source.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") {
            *refused = true;
            return "a source has no empty, \".\" or \"..\" segment";
        }
        start = end + 1;
    }
    for (char c : source) {
        if (c != '/' && !isPathChar(c)) {
            *refused = true;
            return std::string("the source has a character a path does not carry: '") + c + "'";
        }
    }
    if (source.size() - 1 > kMaxKey) {
        *refused = true;
        return "the source is longer than the " + std::to_string(kMaxKey) +
               " bytes of an S3 key";
    }
    return "";
}

// Why a target cannot be taken, or empty; a placeholder is unsupported (the
// rest refused).
std::string targetProblem(const std::string &target, bool *refused)
{
    *refused = true;
    // refused is true from the start and lowered for a placeholder alone, so it stays true for a
    // good target and means something only beside a non-empty answer.
    if (target.size() > kMaxTarget) {
        return "the target is longer than " + std::to_string(kMaxTarget) + " characters";
    }
    if (startsWith(target, "//")) {
        return "a target from \"//\" leads to another host: write https://HOST/...";
    }
    std::string::size_type tail = 0;
    if (target[0] == '/') {
        tail = 0;
    } else if (startsWith(target, "http://") || startsWith(target, "https://")) {
        const std::string::size_type start = target.find("://") + 3;
        const std::string::size_type end = target.find_first_of("/?#", start);
        const std::string authority =
            target.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!authorityUsable(authority)) {
            return "the target's host is not a host name with an optional :PORT (no user)";
        }
        tail = end == std::string::npos ? target.size() : end;
    } else {
        return "a target is a path from \"/\" or an http:// or https:// address";
    }
    if (!uriTailUsable(target, tail)) {
        return "the target has a character an address does not carry as such, or a \"%\" "
               "without two hexadecimal digits";
    }
    if (hasPlaceholder(target)) {
        *refused = false;
        return "a :placeholder";
    }
    return "";
}

}  // namespace

// The line number is kept beside the text because warnings may be added out of line order.
void RedirectsFile::warn(int number, const std::string &text)
{
    warnings_.push_back({number, name_ + " line " + std::to_string(number) + ": " + text});
}

// True lets the parse go on, whether the line gave a rule, a warning or nothing; false, with why
// set, ends it.
bool RedirectsFile::parseLine(const std::string &line, int number, std::string &why)
{
    std::string::size_type first = 0;
    while (first < line.size() && isBlank(line[first])) {
        ++first;
    }
    // Comments leave here, before the length and character checks, so they may be long or hold
    // non-ASCII text. A line of just a carriage return is not blank and is refused below.
    if (first == line.size() || line[first] == '#') {
        return true;
    }
    if (line.size() > kMaxLine) {
        why = "the line is longer than " + std::to_string(kMaxLine) + " characters";
        return false;
    }
    why = badCharacter(line);
    if (!why.empty()) {
        return false;
    }
    const std::vector<std::string> fields = fieldsOf(line);
    if (fields.size() < 2) {
        why = "a rule is SOURCE TARGET [STATUS]";
        return false;
    }
    const std::string &source = fields[0];
    const auto unsupported = [&](const std::string &what) {
        warn(number, what + " cannot be expressed in S3; the rule is ignored");
        return true;
    };
    bool refused = false;
    const std::string sourceWhy = sourceProblem(source, &refused);
    // An unsupported source does not end the line yet: sourceWhy waits until the other fields have
    // been checked.
    if (refused) {
        why = sourceWhy;
        return false;
    }
    std::size_t at = 1;
    bool query = false;
    // Fields between source and target are query conditions: in "/a id=:id /b 301" this steps over
    // "id=:id" and leaves at on "/b".
    while (at < fields.size() && isCondition(fields[at])) {
        query = true;
        ++at;
    }
    if (at == fields.size()) {
        why = "a rule is SOURCE TARGET [STATUS]";
        return false;
    }
    const std::string &target = fields[at++];
    const std::string targetWhy = targetProblem(target, &refused);
    if (refused && !targetWhy.empty()) {
        why = targetWhy;
        return false;
    }
    // From here at is the field after the status, or the number of fields when there is none.
    std::string status = at < fields.size() ? fields[at++] : "301";
    bool forced = false;
    if (!status.empty() && status.back() == '!') {
        forced = true;
        status.pop_back();
    }
    if (status.size() != 3 || !std::all_of(status.begin(), status.end(),
                                           [](char c) { return c >= '0' && c <= '9'; })) {
        // With no status given, a condition can stand in its place, as in "/a /b Country=nl"; that
        // is a warning, not a bad status.
        if (isCondition(status)) {
            return unsupported("a condition (" + status + ")");
        }
        why = "\"" + fields[at - 1] + "\" is not a status (three digits, such as 301)";
        return false;
    }
    for (std::size_t i = at; i < fields.size(); ++i) {
        if (!isCondition(fields[i])) {
            why = "\"" + fields[i] + "\" after the status is not a condition (Name=value)";
            return false;
        }
    }
    // What S3 cannot express, in the order a reader meets it.
    if (!sourceWhy.empty()) {
        return unsupported(sourceWhy);
    }
    if (query) {
        return unsupported("a query condition (" + fields[1] + ")");
    }
    if (!targetWhy.empty()) {
        return unsupported(targetWhy);
    }
    if (status != "301") {
        return unsupported("status " + status);
    }
    if (forced) {
        return unsupported("a forced rule (301!)");
    }
    if (at < fields.size()) {
        return unsupported("a condition (" + fields[at] + ")");
    }
    const std::string key = source.substr(1);
    // The first rule for a key wins. Looking for it before the limit is tested means a repeated
    // source is a warning even when the list is full.
    for (const RedirectRule &rule : rules_) {
        if (rule.key == key) {
            warn(number, source + " is redirected at line " + std::to_string(rule.line) +
                             " already; the rule is ignored");
            return true;
        }
    }
    if (rules_.size() == kMaxRules) {
        why = "more than " + std::to_string(kMaxRules) + " rules (each costs a request on every run)";
        return false;
    }
    rules_.push_back(RedirectRule{key, target, number});
    return true;
}

// Blank and comment lines are counted too, so numbers match the file. A final newline adds no
// line, and a last line without one is still read.
bool RedirectsFile::parse(const std::string &text, const std::string &name, std::string &problem)
{
    name_ = name;
    rules_.clear();
    warnings_.clear();
    int number = 0;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        ++number;
        std::string why;
        if (!parseLine(text.substr(start, end - start), number, why)) {
            problem = name + " line " + std::to_string(number) + ": " + why;
            rules_.clear();
            warnings_.clear();
            return false;
        }
        start = end + 1;
    }
    return true;
}

void RedirectsFile::dropSources(const std::function<bool(const std::string &key)> &isSiteFile)
{
    // The rules kept stay in file order.
    std::vector<RedirectRule> kept;
    for (const RedirectRule &rule : rules_) {
        if (isSiteFile(rule.key)) {
            warn(rule.line, "/" + rule.key + " is a file of the site, which S3 keeps under the "
                                             "same key; the rule is ignored");
        } else {
            kept.push_back(rule);
        }
    }
    rules_ = std::move(kept);
}

std::vector<std::string> RedirectsFile::warnings() const
{
    std::vector<std::pair<int, std::string>> ordered = warnings_;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<std::string> lines;
    for (const auto &entry : ordered) {
        lines.push_back(entry.second);
    }
    return lines;
}

bool RedirectsFile::load(const std::string &path, std::string &problem)
{
    name_ = path;
    // Cleared before reading, so that a missing or unreadable file leaves nothing of an earlier
    // load, as parse is not reached then.
    rules_.clear();
    warnings_.clear();
    std::string text;
    bool present = false;
    if (!readSiteFile(path, text, present, problem)) {
        return false;
    }
    return !present || parse(text, path, problem);
}
