// Exclusion patterns: glob rules per path segment, "**" across segments,
// base-name patterns at any depth, malformed patterns, whole directories,
// and bounded work on hostile patterns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "site/excludePatterns.h"

namespace {

struct MatchCase {
    const char *spec;
    const char *key;
    bool excluded;
};

const MatchCase kMatchCases[] = {
    // Base names at any depth.
    {"*.psd", "a.psd", true},
    {"*.psd", "art/deep/a.psd", true},
    {"*.psd", "a.psd.html", false},
    {"*.psd", "psd", false},
    {"*.psd", ".psd", true},  // a dot is an ordinary character
    {"Thumbs.db", "x/y/Thumbs.db", true},
    {"Thumbs.db", "x/Thumbs.db/y", false},
    {"?.txt", "a.txt", true},
    {"?.txt", "ab.txt", false},
    {"?.txt", "d/a.txt", true},
    // "*" and "?" stay within one segment.
    {"a/*", "a/b", true},
    {"a/*", "a/b/c", false},
    {"a/*/c", "a/b/c", true},
    {"a/*/c", "a/b/x/c", false},
    {"a?b", "a/b", false},
    {"*", "anything/at/all", true},
    // "**" across segments.
    {"drafts/**", "drafts/a.html", true},
    {"drafts/**", "drafts/x/y/z.html", true},
    {"drafts/**", "drafts", false},  // the directory's contents, not a file named drafts
    {"drafts/**", "blog/drafts/a.html", false},
    {"drafts/**", "draftsx/a.html", false},
    {"**/x", "x", true},
    {"**/x", "a/x", true},
    {"**/x", "a/b/c/x", true},
    {"**/x", "a/x/b", false},
    {"a/**/b", "a/b", true},
    {"a/**/b", "a/x/b", true},
    {"a/**/b", "a/x/y/b", true},
    {"a/**/b", "a/x/y/c", false},
    {"**/node_modules/**", "node_modules/p/i.js", true},
    {"**/node_modules/**", "lib/node_modules/p/i.js", true},
    {"**/node_modules/**", "lib/node_modules", false},
    {"a/**/**/b", "a/b", true},
    {"**", "x/y", true},
    {"a**b", "axyb", true},  // "**" inside a segment is "*"
    {"a**b", "ax/yb", false},
    // Anchoring: a "/" ties the pattern to the root.
    {"/index.html", "index.html", true},
    {"/index.html", "blog/index.html", false},
    {"docs/a.txt", "x/docs/a.txt", false},
    {"drafts/", "drafts/a", true},
    {"drafts/", "blog/drafts/a", true},  // a trailing "/" alone does not anchor
    {"drafts/", "drafts", false},
    {".git/**", ".git/HEAD", true},
    {".git/**", "sub/.git/HEAD", false},
    // Classes and escapes.
    {"[abc].txt", "b.txt", true},
    {"[abc].txt", "d.txt", false},
    {"[a-c]x", "bx", true},
    {"[a-c]x", "dx", false},
    {"[!a-c]x", "dx", true},
    {"[!a-c]x", "ax", false},
    {"[^a]x", "bx", true},
    {"[]]x", "]x", true},
    {"[a-]x", "-x", true},
    {"\\*.txt", "*.txt", true},
    {"\\*.txt", "a.txt", false},
    {"a\\?", "a?", true},
    {"a\\?", "ab", false},
    // Several patterns; empty ones are skipped.
    {"*.psd:drafts/**:.git/**", "drafts/x", true},
    {"*.psd:drafts/**:.git/**", "img/a.psd", true},
    {"*.psd:drafts/**:.git/**", ".git/config", true},
    {"*.psd:drafts/**:.git/**", "index.html", false},
    {"a::b", "b", true},
    {"::", "a", false},
    {"", "a", false},
    // Exact bytes, case included.
    {"*.PSD", "a.psd", false},
    {"caf\xc3\xa9.txt", "d/caf\xc3\xa9.txt", true},
    {"caf?.txt", "caf\xc3\xa9.txt", false},  // "?" is one byte
    {"caf??.txt", "caf\xc3\xa9.txt", true},
};

TEST(ExcludePatterns, MatchTable)
{
    for (const MatchCase &c : kMatchCases) {
        ExcludePatterns patterns;
        std::string problem;
        ASSERT_TRUE(patterns.compile(c.spec, problem)) << c.spec << ": " << problem;
        EXPECT_EQ(c.excluded, patterns.matches(c.key)) << "\"" << c.spec << "\" on " << c.key;
    }
}

TEST(ExcludePatterns, EmptyPatternsAreSkipped)
{
    ExcludePatterns patterns;
    std::string problem;
    ASSERT_TRUE(patterns.compile("a::b:", problem));
    EXPECT_EQ(2u, patterns.size());
    ASSERT_TRUE(patterns.compile(":::", problem));
    EXPECT_TRUE(patterns.empty());
    EXPECT_FALSE(patterns.matches("a"));
}

TEST(ExcludePatterns, MalformedPatternsAreRefusedWholeWithTheirText)
{
    struct Case {
        const char *spec;
        const char *problem;
    } cases[] = {
        {"ok:[abc", "pattern \"[abc\" has a \"[\" without its \"]\""},
        {"[]", "pattern \"[]\" has a \"[\" without its \"]\""},
        {"[!]", "pattern \"[!]\" has a \"[\" without its \"]\""},
        {"a[b\\", "pattern \"a[b\\\" has a \"[\" without its \"]\""},
        {"[z-a]", "pattern \"[z-a]\" has a reversed range in \"[...]\""},
        {"a\\", "pattern \"a\\\" ends with \"\\\""},
        {"a//b", "pattern \"a//b\" has an empty path segment"},
        {"/", "pattern \"/\" names no file"},
        {"a/[b/c]", "pattern \"a/[b/c]\" has a \"[\" without its \"]\""},
    };
    for (const Case &c : cases) {
        ExcludePatterns patterns;
        std::string problem;
        ASSERT_TRUE(patterns.compile("*.psd", problem));
        EXPECT_FALSE(patterns.compile(c.spec, problem)) << c.spec;
        EXPECT_EQ(c.problem, problem) << c.spec;
        // Nothing of a refused list is kept, not even its good patterns.
        EXPECT_TRUE(patterns.empty()) << c.spec;
    }
}

TEST(ExcludePatterns, WholeDirectories)
{
    struct Case {
        const char *spec;
        const char *dir;
        bool excluded;
    } cases[] = {
        {"drafts/**", "drafts", true},
        {"drafts/**", "drafts/old", true},
        {"drafts/**", "blog", false},
        {"drafts/**", "blog/drafts", false},
        {"**/drafts/**", "blog/drafts", true},
        {"drafts/", "blog/drafts", true},
        {".git/**", ".git", true},
        {"a/**/b/**", "a/x/b", true},
        {"a/**/b/**", "a/x", false},
        {"*.psd", "x.psd", false},       // files, not directories
        {"drafts/*", "drafts", false},   // only one level below
        {"**", "anything", true},
    };
    for (const Case &c : cases) {
        ExcludePatterns patterns;
        std::string problem;
        ASSERT_TRUE(patterns.compile(c.spec, problem)) << problem;
        EXPECT_EQ(c.excluded, patterns.excludesDirectory(c.dir)) << c.spec << " on " << c.dir;
        if (c.excluded) {
            // Whatever lies below is excluded file by file too.
            EXPECT_TRUE(patterns.matches(std::string(c.dir) + "/deep/file.txt")) << c.spec;
        }
    }
}

// Work stays within a small multiple of pattern length times key length,
// where backtracking into every way of placing the stars would take
// billions of steps.
TEST(ExcludePatterns, HostilePatternsStayPolynomial)
{
    struct Case {
        std::string spec;
        std::string key;
        bool excluded;
    } cases[] = {
        {"*a*a*a*a*a*b", std::string(5000, 'a'), false},
        {"*a*a*a*a*a*b", std::string(5000, 'a') + "b", true},
        {"*?*?*?*?*?*?*?*?*!", std::string(5000, 'x'), false},
        {"*" + std::string(40, 'a') + "b*", std::string(5000, 'a'), false},
        {"[a-z]*[a-z]*[a-z]*[a-z]*0", std::string(5000, 'q'), false},
        {"**/a/**/a/**/a/**/a/**/b", [] {
             std::string deep;
             for (int i = 0; i < 400; ++i) deep += "a/";
             return deep + "a";
         }(), false},
        {"**/*a*a*a*b/**/*a*a*c", [] {
             std::string deep;
             for (int i = 0; i < 50; ++i) deep += std::string(60, 'a') + "/";
             return deep + std::string(60, 'a');
         }(), false},
    };
    for (const Case &c : cases) {
        ExcludePatterns patterns;
        std::string problem;
        ASSERT_TRUE(patterns.compile(c.spec, problem)) << problem;
        std::size_t steps = 0;
        EXPECT_EQ(c.excluded, patterns.matches(c.key, &steps)) << c.spec;
        const std::size_t bound = 4 * (c.spec.size() + 1) * (c.key.size() + 1);
        EXPECT_LE(steps, bound) << c.spec;
        EXPECT_GT(steps, 0u);
    }
}

}  // namespace
