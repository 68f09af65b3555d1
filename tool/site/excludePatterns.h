// Patterns that keep site files out of the bucket and the index, matched
// against keys: paths below the site root, "/"-separated, no leading "/".
//
// Shell glob rules: "*" is any run of characters within one path segment,
// "?" one character, "[abc]", "[a-z]", "[!a-z]" (or "[^a-z]") one character
// of a class, "\" takes the next character literally. "**" as a whole
// segment is any number of segments: "drafts/**" is everything below drafts,
// "**/x" is x at any depth, "a/**/b" is a/b, a/x/b, a/x/y/b. A pattern
// without "/" matches the base name at any depth ("*.psd"). A leading "/"
// only anchors (patterns with a "/" are anchored anyway); a trailing "/"
// stands for everything below ("drafts/" is "drafts/**"). A dot is an
// ordinary character: "*" matches ".git" too.
//
// Matching takes time proportional to pattern length times key length at
// worst; hostile patterns cannot make it blow up.
#ifndef PUBLISH_EXCLUDEPATTERNS_H
#define PUBLISH_EXCLUDEPATTERNS_H

#include <bitset>
#include <cstddef>
#include <string>
#include <vector>

class ExcludePatterns
{
public:
    // Compiles spec, patterns separated by ":" (empty ones are skipped), in
    // place of what was compiled before. False, with one line in problem
    // naming the pattern, when one is malformed (an unclosed "[", an empty
    // class, a "\" at the end, an empty segment as in "a//b"); nothing is
    // kept then.
    bool compile(const std::string &spec, std::string &problem);

    // True when some pattern matches key. When steps is given, the number of
    // elementary comparisons made is added to it (tests bound the work).
    bool matches(const std::string &key, std::size_t *steps = nullptr) const;

    // True when every key below the directory dirKey ("drafts", "a/b") is
    // excluded by one pattern ending in "**", so a walk need not enter it.
    bool excludesDirectory(const std::string &dirKey) const;

    bool empty() const { return patterns_.empty(); }
    std::size_t size() const { return patterns_.size(); }

private:
    struct Token {
        enum Kind { Literal, AnyOne, Star, Class } kind;
        char literal;
        std::bitset<256> members;  // Class only, negation already applied
    };
    struct Segment {
        bool anyDepth;  // "**"
        std::vector<Token> tokens;
    };
    using Pattern = std::vector<Segment>;

    static bool compileSegment(const std::string &text, Segment &segment, std::string &why);
    static bool compileOne(const std::string &text, Pattern &pattern, std::string &why);
    static bool segmentMatches(const Segment &segment, const std::string &text, std::size_t &steps);
    static bool pathMatches(const Pattern &pattern, std::size_t count,
                            const std::vector<std::string> &parts, std::size_t &steps);

    std::vector<Pattern> patterns_;
    std::vector<bool> endsAnyDepth_;  // per pattern: it ends in "**" (everything below)
};

#endif
