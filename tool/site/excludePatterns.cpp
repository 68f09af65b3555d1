/*
 * Compiles a ":"-separated list of glob patterns and tests site keys against it. Each pattern
 * becomes a list of path segments, and each segment a list of tokens. One star-matching loop
 * serves both levels: "**" is the star among segments, "*" the star among the characters of one
 * segment. compile has to succeed before the two queries can find anything; they read the compiled
 * patterns without changing them. One query tests a single key, the other tells whether a whole
 * directory can be skipped.
 */
#include "site/excludePatterns.h"

namespace {

// Keeps empty parts, which the callers depend on: "a//b" gives "a", "" and "b", so the empty
// segment can be refused, and an empty text gives one empty part.
std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// Greedy wildcard matching with one backtrack point, over any items: the
// last star seen takes one more item whenever what follows it fails. The
// part between two stars matches a fixed number of items, so its leftmost
// place is always the best one, and the work stays within pattern length
// times text length.
template <typename IsStar, typename ItemMatches>
bool starMatch(std::size_t patternLength, std::size_t textLength, IsStar isStar,
               ItemMatches itemMatches, std::size_t &steps)
{
    // Pattern "*ab" on "aab": the star first takes nothing, "a" matches, then "b" fails on the
    // second "a". The star now takes one "a", the pattern restarts just after the star, and "ab"
    // matches: five steps in all.
    std::size_t p = 0;
    std::size_t t = 0;
    bool haveStar = false;
    std::size_t starP = 0;
    std::size_t starT = 0;
    while (t < textLength) {
        ++steps;
        if (p < patternLength && isStar(p)) {
            haveStar = true;
            starP = p++;
            starT = t;
        } else if (p < patternLength && itemMatches(p, t)) {
            ++p;
            ++t;
        } else if (haveStar) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    // The text is used up; stars left over match nothing, but any other item left means no match.
    while (p < patternLength && isStar(p)) {
        ++p;
    }
    return p == patternLength;
}

}  // namespace

// Turns one segment, already free of "/", into tokens. A false return sets why to words that
// compile puts after the quoted pattern.
bool ExcludePatterns::compileSegment(const std::string &text, Segment &segment, std::string &why)
{
    segment.anyDepth = text == "**";
    segment.tokens.clear();
    if (segment.anyDepth) {
        return true;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        Token token{Token::Literal, text[i], {}};
        if (text[i] == '*') {
            if (!segment.tokens.empty() && segment.tokens.back().kind == Token::Star) {
                continue;  // "**" inside a segment is one "*"
            }
            token.kind = Token::Star;
        } else if (text[i] == '?') {
            token.kind = Token::AnyOne;
        } else if (text[i] == '\\') {
            if (++i == text.size()) {
                why = "ends with \"\\\"";
                return false;
            }
            // The kind stays Literal, so "\*" matches a real star and is not merged with a star
            // next to it.
            token.literal = text[i];
        } else if (text[i] == '[') {
            token.kind = Token::Class;
            std::size_t j = i + 1;
            const bool negated = j < text.size() && (text[j] == '!' || text[j] == '^');
            if (negated) {
                ++j;
            }
            // A "]" in first place, also after "!" or "^", is a member and not the end: "[]a]"
            // takes "]" or "a", while "[]" alone counts as unclosed.
            bool first = true;
            for (;; first = false) {
                if (j >= text.size()) {
                    why = "has a \"[\" without its \"]\"";
                    return false;
                }
                if (text[j] == ']' && !first) {
                    break;
                }
                if (text[j] == '\\' && ++j >= text.size()) {
                    why = "has a \"[\" without its \"]\"";
                    return false;
                }
                unsigned char low = static_cast<unsigned char>(text[j]);
                unsigned char high = low;
                // A "-" just before the closing "]" makes no range, so "[a-]" takes "a" or "-".
                if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
                    j += 2;
                    if (text[j] == '\\' && ++j >= text.size()) {
                        why = "has a \"[\" without its \"]\"";
                        return false;
                    }
                    high = static_cast<unsigned char>(text[j]);
                    if (high < low) {
                        why = "has a reversed range in \"[...]\"";
                        return false;
                    }
                }
                // The counter is wider than a byte: with high at 255, an unsigned char would wrap
                // to 0 and the loop would not end.
                for (unsigned c = low; c <= high; ++c) {
                    token.members.set(c);
                }
                ++j;
            }
            if (negated) {
                token.members.flip();
            }
            // j is at the closing "]"; the outer loop steps past it.
            i = j;
        }
        segment.tokens.push_back(token);
    }
    return true;
}

// Expects a text that is not empty, which compile ensures. Unanchored patterns get a leading "**":
// "*.psd" becomes "**", "*.psd", and "drafts/" becomes "**", "drafts", "**", while "/drafts/"
// starts at the root.
bool ExcludePatterns::compileOne(const std::string &text, Pattern &pattern, std::string &why)
{
    std::string body = text;
    // As with ignore files: a "/" at the start or inside ties the pattern to
    // the root; one at the end only says "below this".
    const bool anchored = body.find('/') < body.size() - 1;
    if (body.front() == '/') {
        body.erase(0, 1);
    }
    // Runs after the leading "/" is gone, so "/" alone is empty here and is refused rather than
    // turned into "**".
    if (!body.empty() && body.back() == '/') {
        body += "**";
    }
    if (body.empty()) {
        why = "names no file";
        return false;
    }
    pattern.clear();
    if (!anchored) {
        pattern.push_back(Segment{true, {}});
    }
    for (const std::string &part : split(body, '/')) {
        if (part.empty()) {
            why = "has an empty path segment";
            return false;
        }
        Segment segment;
        if (!compileSegment(part, segment, why)) {
            return false;
        }
        if (segment.anyDepth && !pattern.empty() && pattern.back().anyDepth) {
            continue;  // "**/**" is "**"
        }
        pattern.push_back(std::move(segment));
    }
    return true;
}

// Patterns gather in local lists and move to the members only once all have compiled. The members
// are cleared first, so after a failure no earlier pattern is still in force.
bool ExcludePatterns::compile(const std::string &spec, std::string &problem)
{
    patterns_.clear();
    endsAnyDepth_.clear();
    std::vector<Pattern> patterns;
    std::vector<bool> endsAnyDepth;
    for (const std::string &text : split(spec, ':')) {
        if (text.empty()) {
            continue;
        }
        Pattern pattern;
        std::string why;
        if (!compileOne(text, pattern, why)) {
            problem = "pattern \"" + text + "\" " + why;
            return false;
        }
        // A final "**" means what lies below, not the directory itself: it
        // is kept as "**" then "*", at least one more segment.
        const bool below = pattern.back().anyDepth;
        if (below) {
            pattern.push_back(Segment{false, {Token{Token::Star, 0, {}}}});
        }
        // Both lists grow together, since excludesDirectory uses one index for the two.
        patterns.push_back(std::move(pattern));
        endsAnyDepth.push_back(below);
    }
    patterns_ = std::move(patterns);
    endsAnyDepth_ = std::move(endsAnyDepth);
    return true;
}

bool ExcludePatterns::segmentMatches(const Segment &segment, const std::string &text,
                                     std::size_t &steps)
{
    const std::vector<Token> &tokens = segment.tokens;
    return starMatch(
        tokens.size(), text.size(), [&](std::size_t p) { return tokens[p].kind == Token::Star; },
        [&](std::size_t p, std::size_t t) {
            const Token &token = tokens[p];
            const unsigned char c = static_cast<unsigned char>(text[t]);
            switch (token.kind) {
            case Token::Literal:
                return token.literal == text[t];
            case Token::AnyOne:
                return true;
            case Token::Class:
                // The test needs the unsigned value: a byte from 0x80 up could be negative as a
                // plain char.
                return token.members.test(c);
            case Token::Star:
                break;
            }
            return false;
        },
        steps);
}

// Matches only the first count segments of pattern, so a caller can drop the last one. The steps
// of the nested segment matches go into the same total as those of this level.
bool ExcludePatterns::pathMatches(const Pattern &pattern, std::size_t count,
                                  const std::vector<std::string> &parts, std::size_t &steps)
{
    return starMatch(
        count, parts.size(), [&](std::size_t p) { return pattern[p].anyDepth; },
        [&](std::size_t p, std::size_t t) { return segmentMatches(pattern[p], parts[t], steps); },
        steps);
}

bool ExcludePatterns::matches(const std::string &key, std::size_t *steps) const
{
    if (patterns_.empty()) {
        return false;
    }
    std::size_t work = 0;
    const std::vector<std::string> parts = split(key, '/');
    bool found = false;
    // No pattern can bring a key back, so the order does not matter and the first match decides.
    for (const Pattern &pattern : patterns_) {
        if (pathMatches(pattern, pattern.size(), parts, work)) {
            found = true;
            break;
        }
    }
    if (steps) {
        *steps += work;
    }
    return found;
}

bool ExcludePatterns::excludesDirectory(const std::string &dirKey) const
{
    const std::vector<std::string> parts = split(dirKey, '/');
    std::size_t work = 0;
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
        // Without its last "*", the pattern ends in "**": matching the
        // directory then means matching everything below it.
        if (endsAnyDepth_[i] &&
            pathMatches(patterns_[i], patterns_[i].size() - 1, parts, work)) {
            return true;
        }
    }
    return false;
}
