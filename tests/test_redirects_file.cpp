// The _redirects file, line by line: the rules S3 can express are taken,
// the others ignored with one warning each, malformed and hostile lines
// refuse the file with one line naming the line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "files.h"
#include "site/redirectsFile.h"

namespace {

// Good means that parse succeeds and the rule is kept. Unsupported also succeeds, but the rule is
// dropped with a warning. Malformed fails and leaves no rule at all, not even those read before
// it.
enum class Kind { Good, Unsupported, Malformed };

struct Case
{
    // A std::string because one row holds a NUL byte: std::string("/a /b\0c", 7) keeps all seven
    // bytes, where a plain literal would end at "/a /b", a good rule.
    std::string line;
    Kind kind;
    // Good: the key and target taken. Unsupported: a piece of the warning.
    // Malformed: a piece of the problem.
    std::string expected;
    // Used for Good rows; the empty default lets the others stop after expected.
    std::string target{};
};

// 5000 characters are more than the 4096 a line may have, so a target this long must be reported
// for the length of its line and not for the target's own limit of 1024.
const std::string kLong(5000, 'a');

// The table is built on the first call and kept for the whole run, so every caller sees the same
// rows in the same order.
const std::vector<Case> &cases()
{
    // The rows also pin which complaint wins. "/app/ /index.html 200" is reported for its source,
    // "/app.html /index.html 200" for its status, and two query conditions give one warning that
    // names the first. "/a id=1" has a condition but no target, so it is malformed. The limits are
    // tested from just above: a target of 1031 characters, and a source with 1025 bytes after its
    // slash.
    static const std::vector<Case> all = {
        // Good.
        {"/old.html /new.html", Kind::Good, "old.html", "/new.html"},
        {"/old.html\t/new.html\t301", Kind::Good, "old.html", "/new.html"},
        {"  /a/b/c.html   /d/   301  ", Kind::Good, "a/b/c.html", "/d/"},
        {"/docs/2019.html https://blog.example.org/2019/?from=docs#top", Kind::Good,
         "docs/2019.html", "https://blog.example.org/2019/?from=docs#top"},
        {"/x http://example.org:8080", Kind::Good, "x", "http://example.org:8080"},
        {"/caf%C3%A9 /cafe", Kind::Unsupported, "a percent-encoded source"},
        {"/a /caf%C3%A9.html", Kind::Good, "a", "/caf%C3%A9.html"},
        {"/a:b.html /c", Kind::Good, "a:b.html", "/c"},
        {"/~user/index.html /people/user/", Kind::Good, "~user/index.html", "/people/user/"},
        // Unsupported: one warning each, the rule ignored.
        {"/blog/* /news/:splat", Kind::Unsupported, "a splat (*)"},
        {"/blog/* /news/ 301", Kind::Unsupported, "a splat (*)"},
        {"/posts/:year/:slug /blog/:slug", Kind::Unsupported, "a :placeholder"},
        {"/old /new/:splat", Kind::Unsupported, "a :placeholder"},
        {"/store id=:id /items/:id 301", Kind::Unsupported, "a query condition (id=:id)"},
        {"/store id=:id page=:p /items/ 301", Kind::Unsupported, "a query condition (id=:id)"},
        {"/app/ /index.html 200", Kind::Unsupported, "a source ending in \"/\""},
        {"/app.html /index.html 200", Kind::Unsupported, "status 200"},
        {"/tmp.html /new.html 302", Kind::Unsupported, "status 302"},
        {"/gone.html /404.html 404", Kind::Unsupported, "status 404"},
        {"/moved.html /new.html 308", Kind::Unsupported, "status 308"},
        {"/forced.html /new.html 301!", Kind::Unsupported, "a forced rule (301!)"},
        {"/nl.html /nl/ 301 Country=nl", Kind::Unsupported, "a condition (Country=nl)"},
        {"/nl.html /nl/ Language=nl", Kind::Unsupported, "a condition (Language=nl)"},
        {"https://old.example.org/* https://new.example.org/:splat 301!", Kind::Unsupported,
         "a source with a host"},
        {"//host/a /b", Kind::Unsupported, "a source with a host"},
        {"/ /index.html", Kind::Unsupported, "a source ending in \"/\""},
        {"/search?q=x /find", Kind::Unsupported, "a source with a query"},
        // Malformed: the file is refused.
        {"/only-a-source", Kind::Malformed, "a rule is SOURCE TARGET [STATUS]"},
        {"/a id=1", Kind::Malformed, "a rule is SOURCE TARGET [STATUS]"},
        {"old.html /new.html", Kind::Malformed, "a source is a path from \"/\""},
        {"/a//b.html /c", Kind::Malformed, "no empty, \".\" or \"..\" segment"},
        {"/a/../b.html /c", Kind::Malformed, "no empty, \".\" or \"..\" segment"},
        {"/a/./b.html /c", Kind::Malformed, "no empty, \".\" or \"..\" segment"},
        {"/a<b>.html /c", Kind::Malformed, "a character a path does not carry: '<'"},
        {"/a new.html", Kind::Malformed, "a target is a path from \"/\" or an http"},
        {"/a ftp://example.org/x", Kind::Malformed, "a target is a path from \"/\" or an http"},
        {"/a javascript:alert(1)", Kind::Malformed, "a target is a path from \"/\" or an http"},
        {"/a //evil.example/x", Kind::Malformed, "leads to another host"},
        {"/a https://user:pw@evil.example/", Kind::Malformed, "not a host name"},
        {"/a https:///x", Kind::Malformed, "not a host name"},
        {"/a https://ex..ample/", Kind::Malformed, "not a host name"},
        {"/a https://example.org:123456/", Kind::Malformed, "not a host name"},
        {"/a /b%zz", Kind::Malformed, "without two hexadecimal digits"},
        {"/a /b%4", Kind::Malformed, "without two hexadecimal digits"},
        {"/a /b\"c", Kind::Malformed, "does not carry as such"},
        {"/a /b#c#d", Kind::Malformed, "does not carry as such"},
        {"/a /b\\c", Kind::Malformed, "does not carry as such"},
        {"/a /b 3o1", Kind::Malformed, "\"3o1\" is not a status"},
        {"/a /b 3011", Kind::Malformed, "\"3011\" is not a status"},
        {"/a /b 301 extra", Kind::Malformed, "\"extra\" after the status is not a condition"},
        {"/a /" + std::string(1030, 'x'), Kind::Malformed, "the target is longer than 1024"},
        {"/" + std::string(1025, 'k') + " /b", Kind::Malformed, "longer than the 1024 bytes"},
        // Hostile: the file is refused too.
        {"/a /b\r", Kind::Malformed, "carriage return"},
        {"/a\r/b /c", Kind::Malformed, "carriage return"},
        {std::string("/a /b\0c", 7), Kind::Malformed, "control character"},
        {"/a /b\x1b[2J", Kind::Malformed, "control character"},
        {"/a /b\x7f", Kind::Malformed, "control character"},
        {"/caf\xc3\xa9 /cafe", Kind::Malformed, "outside ASCII"},
        {"/a /\xe2\x80\xae" "lmth.exe", Kind::Malformed, "outside ASCII"},
        {"/a /" + kLong, Kind::Malformed, "longer than 4096 characters"},
    };
    return all;
}

// Holds no state; each row gets its own RedirectsFile inside the test.
class RedirectsLines : public ::testing::TestWithParam<Case>
{
};

// The line under test follows a good rule, so each outcome also shows what becomes of the rest of
// the file: two rules when the line is taken, one when it is ignored, none when it is refused.
TEST_P(RedirectsLines, EachLineIsTakenIgnoredOrRefused)
{
    const Case &c = GetParam();
    const std::string text = "# rules\n\n/first.html /first-new.html\n" + c.line + "\n";
    RedirectsFile file;
    std::string problem;
    const bool ok = file.parse(text, "site/_redirects", problem);
    switch (c.kind) {
    case Kind::Good:
        ASSERT_TRUE(ok) << problem;
        EXPECT_TRUE(file.warnings().empty());
        // Index 0 is /first.html and index 1 the tested rule. ASSERT stops the test before the
        // indexing if the rule is not there.
        ASSERT_EQ(2u, file.rules().size());
        EXPECT_EQ(c.expected, file.rules()[1].key);
        EXPECT_EQ(c.target, file.rules()[1].target);
        EXPECT_EQ(4, file.rules()[1].line);
        break;
    case Kind::Unsupported:
        ASSERT_TRUE(ok) << problem;
        ASSERT_EQ(1u, file.rules().size());
        ASSERT_EQ(1u, file.warnings().size());
        // A find result of 0 means that the warning begins with this text, so expected has to be
        // the start of the reason in these rows. In Malformed rows it may stand anywhere in the
        // problem.
        EXPECT_EQ(0u, file.warnings()[0].find("site/_redirects line 4: " + c.expected))
            << file.warnings()[0];
        EXPECT_NE(std::string::npos, file.warnings()[0].find("; the rule is ignored"));
        break;
    case Kind::Malformed:
        EXPECT_FALSE(ok);
        EXPECT_EQ(0u, problem.find("site/_redirects line 4: ")) << problem;
        EXPECT_NE(std::string::npos, problem.find(c.expected)) << problem;
        // The problem must stay one short line whatever the input holds; the row with 5000
        // characters shows that the line is not quoted whole.
        EXPECT_EQ(std::string::npos, problem.find('\n'));
        EXPECT_LT(problem.size(), 300u);
        // /first.html was a good rule, yet it is gone too: a refused file gives no partial list.
        EXPECT_TRUE(file.rules().empty());
        EXPECT_TRUE(file.warnings().empty());
        break;
    }
}

// Makes one test per row, numbered by its position in the table, so a row added in the middle
// shifts the numbers of those after it.
INSTANTIATE_TEST_SUITE_P(Table, RedirectsLines, ::testing::ValuesIn(cases()));

TEST(RedirectsFile, CommentsAndBlanksAreSkippedAndTheFirstRuleOfAKeyWins)
{
    RedirectsFile file;
    std::string problem;
    ASSERT_TRUE(file.parse("# moved pages \xc3\xa9\r\n"
                           "   # indented comment\n"
                           "\t\n"
                           "/a.html /b.html\n"
                           "/a.html /c.html\n"
                           "/blog/* /news/\n"
                           "/d.html https://example.org/d",
                           "_redirects", problem))
        << problem;
    ASSERT_EQ(2u, file.rules().size());
    EXPECT_EQ("/b.html", file.rules()[0].target);
    EXPECT_EQ("d.html", file.rules()[1].key);
    EXPECT_EQ((std::vector<std::string>{
                  "_redirects line 5: /a.html is redirected at line 4 already; the rule is ignored",
                  "_redirects line 6: a splat (*) cannot be expressed in S3; the rule is ignored"}),
              file.warnings());
}

TEST(RedirectsFile, SourcesThatAreSiteFilesAreDroppedWithAWarningInLineOrder)
{
    RedirectsFile file;
    std::string problem;
    ASSERT_TRUE(file.parse("/index.html /home.html\n/x/* /y\n/old.html /new.html\n", "_redirects",
                           problem));
    file.dropSources([](const std::string &key) { return key == "index.html"; });
    ASSERT_EQ(1u, file.rules().size());
    EXPECT_EQ("old.html", file.rules()[0].key);
    EXPECT_EQ((std::vector<std::string>{
                  "_redirects line 1: /index.html is a file of the site, which S3 keeps under the "
                  "same key; the rule is ignored",
                  "_redirects line 2: a splat (*) cannot be expressed in S3; the rule is ignored"}),
              file.warnings());
}

TEST(RedirectsFile, TooManyRulesAreRefused)
{
    std::string text;
    for (int i = 0; i < 1001; ++i) {
        text += "/p" + std::to_string(i) + ".html /q.html\n";
    }
    RedirectsFile file;
    std::string problem;
    EXPECT_FALSE(file.parse(text, "_redirects", problem));
    EXPECT_EQ("_redirects line 1001: more than 1000 rules (each costs a request on every run)", problem);
}

TEST(RedirectsFile, LoadReadsTheFileOrNothing)
{
    // mkdtemp writes the name it picked over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/redirects-test-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    const std::string dir = pattern;
    // One object goes through all the loads, so each must replace what the one before left.
    RedirectsFile file;
    std::string problem;
    // A file that does not exist is no error: load succeeds and there are no rules.
    EXPECT_TRUE(file.load(dir + "/_redirects", problem)) << problem;
    EXPECT_TRUE(file.rules().empty());
    testsupport::writeFile(dir + "/_redirects", "/a /b\n");
    EXPECT_TRUE(file.load(dir + "/_redirects", problem)) << problem;
    EXPECT_EQ(1u, file.rules().size());
    // "b" is neither a path from "/" nor a URL, so the file is refused, and the rule from the load
    // before must be gone as well.
    testsupport::writeFile(dir + "/_redirects", "/a b\n");
    EXPECT_FALSE(file.load(dir + "/_redirects", problem));
    EXPECT_EQ(0u, problem.find(dir + "/_redirects line 1: ")) << problem;
    EXPECT_TRUE(file.rules().empty());
    // 1048577 bytes, one more than the limit. The problem has to name the size of the file, not
    // the length of its single line.
    testsupport::writeFile(dir + "/_redirects", std::string((1 << 20) + 1, '#'));
    EXPECT_FALSE(file.load(dir + "/_redirects", problem));
    EXPECT_EQ("cannot read " + dir + "/_redirects: larger than 1 MiB", problem);
    // The file has to go first, since the directory made next takes its name.
    std::remove((dir + "/_redirects").c_str());
    ::mkdir((dir + "/_redirects").c_str(), 0755);
    EXPECT_FALSE(file.load(dir + "/_redirects", problem));
    EXPECT_EQ("cannot read " + dir + "/_redirects: not a regular file", problem);
    ::rmdir((dir + "/_redirects").c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
