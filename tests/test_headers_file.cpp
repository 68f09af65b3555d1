// The _headers file: blocks that add up per key, later values winning,
// warnings for names S3 cannot store, refused lines, HTTP dates read in UTC
// whatever the time zone, and the put properties made from a key's headers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "site/headersFile.h"

namespace {

using Meta = std::vector<std::pair<std::string, std::string>>;

// A set value is put in quotes, so an empty string prints as "" and can't be mistaken for a header
// that was not set at all.
std::string show(const std::optional<std::string> &value)
{
    return value ? "\"" + *value + "\"" : "(unset)";
}

// One key's headers as one line, for comparing whole results.
std::string describe(const ObjectHeaders &h)
{
    // The fixed headers come first, in a fixed order, so a header that turns up where it should
    // not also breaks the comparison, not just one that is missing.
    std::string text = "cache " + show(h.cacheControl) + ", disposition " +
                       show(h.contentDisposition) + ", language " + show(h.contentLanguage) +
                       ", encoding " + show(h.contentEncoding) + ", type " +
                       show(h.contentType) + ", expires " +
                       (h.expires ? std::to_string(*h.expires) : "(unset)");
    // Metadata is appended in the order the vector holds it, so the expected strings check that
    // order too: x-amz-meta-empty is expected before x-amz-meta-team although the text names Team
    // first.
    for (const auto &m : h.metadata) {
        text += ", " + m.first + "=" + m.second;
    }
    return text;
}

const char kSite[] =
    "# Headers of example.org\n"
    "/*\n"
    "  Cache-Control: max-age=60\n"
    "  X-Frame-Options: DENY\n"
    "\n"
    "/assets/*\n"
    "\tcache-control:   public, max-age=31536000, immutable  \n"
    "  x-amz-meta-Team: web\n"
    "/assets/*.css\n"
    "  CONTENT-TYPE: text/css; charset=utf-8\n"
    "  X-Amz-Meta-Team: style\n"
    "  x-amz-meta-empty:\n"
    "/downloads/*\n"
    "  Content-Disposition: attachment\n"
    "  Content-Language: de-CH\n"
    "  Content-Encoding: gzip\n"
    "  Expires: Thu, 01 Jan 2037 00:00:00 GMT\n"
    "  # a comment between header lines\n"
    "  x-frame-options: SAMEORIGIN\n"
    "/\n"
    "  Cache-Control: no-cache\n"
    "/blog/\n"
    "  Content-Language: en\n"
    "/exact.html\n"
    "  Referrer-Policy: no-referrer\n";

TEST(HeadersFile, BlocksAddUpAndLaterValuesWin)
{
    HeadersFile file;
    std::string problem;
    ASSERT_TRUE(file.parse(kSite, "_headers", problem)) << problem;
    struct Case {
        const char *key;
        const char *expected;
    } cases[] = {
        {"about.html",
         "cache \"max-age=60\", disposition (unset), language (unset), encoding (unset), type "
         "(unset), expires (unset)"},
        {"assets/app.js",
         "cache \"public, max-age=31536000, immutable\", disposition (unset), language (unset), "
         "encoding (unset), type (unset), expires (unset), x-amz-meta-team=web"},
        {"assets/css/site.css",
         "cache \"public, max-age=31536000, immutable\", disposition (unset), language (unset), "
         "encoding (unset), type \"text/css; charset=utf-8\", expires (unset), "
         "x-amz-meta-empty=, x-amz-meta-team=style"},
        {"downloads/a b.pdf",
         "cache \"max-age=60\", disposition \"attachment\", language \"de-CH\", encoding "
         "\"gzip\", type (unset), expires 2114380800"},
        {"index.html",  // "/" is the home page
         "cache \"no-cache\", disposition (unset), language (unset), encoding (unset), type "
         "(unset), expires (unset)"},
        {"blog/index.html",
         "cache \"max-age=60\", disposition (unset), language \"en\", encoding (unset), type "
         "(unset), expires (unset)"},
        {"blog/post.html",
         "cache \"max-age=60\", disposition (unset), language (unset), encoding (unset), type "
         "(unset), expires (unset)"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.expected, describe(file.headersFor(c.key))) << c.key;
    }
    // Names S3 cannot store: once each, wherever they come again.
    EXPECT_EQ((std::vector<std::string>{
                  "_headers line 4: X-Frame-Options cannot be stored in S3 and is ignored",
                  "_headers line 25: Referrer-Policy cannot be stored in S3 and is ignored"}),
              file.warnings());
}

TEST(HeadersFile, PathPatterns)
{
    struct Case {
        const char *path;
        const char *key;
        bool applies;
    } cases[] = {
        {"/blog/*", "blog/a.html", true},
        {"/blog/*", "blog/2024/a.html", true},  // "*" crosses "/"
        {"/blog/*", "blog", false},
        {"/blog/*", "myblog/a.html", false},
        {"/*.pdf", "docs/x.pdf", true},
        {"/*.pdf", "x.pdf.html", false},
        {"/a*b*c", "a/x/b/y/c", true},
        {"/exact.html", "exact.html", true},
        {"/exact.html", "dir/exact.html", false},
        {"/*", "anything", true},
        {"/", "index.html", true},
        {"/", "other.html", false},
        {"/docs/", "docs/index.html", true},
        {"/docs/", "docs/a.html", false},
        {"/my docs/*", "my docs/a.html", true},
        {"/*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    };
    for (const Case &c : cases) {
        // A new object for each case, so that no rule from an earlier pattern can supply the
        // header.
        HeadersFile file;
        std::string problem;
        // The two spaces make the second line a header line; without the indent it would be read
        // as a path line and refused.
        ASSERT_TRUE(file.parse(std::string(c.path) + "\n  Cache-Control: x\n", "_headers", problem))
            << problem;
        // Only whether the header arrived counts here. The value "x" is a filler, and a key that
        // no pattern covers gets an ObjectHeaders with nothing set.
        EXPECT_EQ(c.applies, file.headersFor(c.key).cacheControl.has_value())
            << c.path << " on " << c.key;
    }
}

TEST(HeadersFile, RefusedLinesNameTheLine)
{
    struct Case {
        // In the "fran\xc3\xa7" "ais" case the literal is split because a hex escape takes in
        // every hex digit that follows, and the "a" of "ais" is one.
        std::string text;
        // The message without the file name, which the loop puts in front. Header names appear in
        // it as the line spelled them, so content-disposition stays in small letters.
        std::string problem;
    } cases[] = {
        {"  Cache-Control: x\n", "line 1: a header line comes before any path line"},
        {"blog/*\n", "line 1: a path line begins with \"/\" (header lines are indented)"},
        {"https://example.org/*\n", "line 1: a path line begins with \"/\" (header lines are indented)"},
        {"/*\n  Cache-Control max-age=1\n", "line 2: not a \"Name: value\" line"},
        {"/*\n  : value\n", "line 2: not a \"Name: value\" line"},
        {"/*\n  Cache Control: x\n", "line 2: not a \"Name: value\" line"},
        {"/*\n  ! X-Robots-Tag\n", "line 2: not a \"Name: value\" line"},
        {"/*\r\n  Cache-Control: x\r\n",
         "line 1: the line has a carriage return (write the file with Unix line ends)"},
        {"/*\n  Cache-Control: a\rb\n",
         "line 2: the line has a carriage return (write the file with Unix line ends)"},
        {"/*\n  Cache-Control: a\tb\n", "line 2: the line has a control character"},
        {"/*\n  x-amz-meta-a: \x01\n", "line 2: the line has a control character"},
        {"/*\n  Cache-Control: a\x7f\n", "line 2: the line has a control character"},
        {"/\x1b[31m\n", "line 1: the line has a control character"},
        {"/*\n  Content-Language: fran\xc3\xa7" "ais\n",
         "line 2: the line has a character outside ASCII, which S3 does not store in headers"},
        {"/*\n  Cache-Control:\n", "line 2: Cache-Control has no value"},
        {"/*\n  Content-Type:   \n", "line 2: Content-Type has no value"},
        {"/*\n  Expires: tomorrow\n",
         "line 2: Expires is not an HTTP date in UTC such as \"Wed, 21 Oct 2026 07:28:00 GMT\""},
        {"/*\n  Expires: 0\n",
         "line 2: Expires is not an HTTP date in UTC such as \"Wed, 21 Oct 2026 07:28:00 GMT\""},
        {"/*\n  Cache-Control: " + std::string(113, 'a') + "\n",
         "line 2: Cache-Control value is longer than 112 characters, the most its request header "
         "line can carry"},
        {"/*\n  content-disposition: " + std::string(107, 'a') + "\n",
         "line 2: content-disposition value is longer than 106 characters, the most its request "
         "header line can carry"},
        {"/*\n  x-amz-meta-big: " + std::string(2048, 'a') + "\n",
         "line 2: x-amz-meta-big is longer than the 2048 characters S3 stores for metadata"},
    };
    for (const Case &c : cases) {
        HeadersFile file;
        std::string problem;
        EXPECT_FALSE(file.parse(c.text, "site/_headers", problem)) << c.text;
        // The name given to parse is used only as the start of the message, so "site/_headers"
        // need not exist on disk.
        EXPECT_EQ("site/_headers " + c.problem, problem);
        EXPECT_TRUE(file.empty());
        EXPECT_TRUE(file.warnings().empty());
    }
    // The longest values that fit are taken.
    HeadersFile file;
    std::string problem;
    // For the fixed headers the name, ": " and the value may take 127 characters together: 13 + 2
    // + 112 for Cache-Control and 16 + 2 + 109 for Content-Language. The 106 allowed for
    // content-disposition above follows from the same sum, 19 + 2 + 106. Metadata counts name plus
    // value: x-amz-meta-big has 14 characters, so 2034 more reach exactly 2048.
    EXPECT_TRUE(file.parse("/*\n  Cache-Control: " + std::string(112, 'a') + "\n  Content-Language: " +
                               std::string(109, 'b') + "\n  x-amz-meta-big: " + std::string(2034, 'c') +
                               "\n",
                           "_headers", problem))
        << problem;
}

TEST(HeadersFile, LoadFromDisk)
{
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/headers-test-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    // Copied only after mkdtemp has filled in the name.
    const std::string dir = pattern;
    const std::string path = dir + "/_headers";
    HeadersFile file;
    std::string problem;

    // No file: no rules.
    EXPECT_TRUE(file.load(path, problem)) << problem;
    // A missing file is a normal state: load succeeds and leaves no rules. The same goes for a
    // missing parent directory.
    EXPECT_TRUE(file.empty());
    EXPECT_TRUE(file.load(dir + "/missing-dir/_headers", problem)) << problem;

    testsupport::writeFile(path, "/*\n  Cache-Control: max-age=5\n  Link: </a>\n");
    ASSERT_TRUE(file.load(path, problem)) << problem;
    EXPECT_EQ("max-age=5", file.headersFor("x").cacheControl.value_or(""));
    // load uses the path it was given as the name in its messages, where the parse tests pass a
    // name of their own.
    EXPECT_EQ(std::vector<std::string>{path + " line 3: Link cannot be stored in S3 and is ignored"},
              file.warnings());

    // A refused file keeps nothing of an earlier load.
    testsupport::writeFile(path, "/*\n  Cache-Control: max-age=5\nbad\n");
    // The block before the bad third line is valid, and the previous load left the same rule in
    // the object; neither may survive the failure.
    EXPECT_FALSE(file.load(path, problem));
    EXPECT_EQ(path + " line 3: a path line begins with \"/\" (header lines are indented)", problem);
    EXPECT_TRUE(file.empty());

    // The text before the "#" run is 22 bytes, so the file is 22 bytes over 1 MiB. The run itself
    // would be an ordinary comment line, which leaves the size as the only reason to refuse.
    testsupport::writeFile(path, "/*\n  Cache-Control: x\n" + std::string(1 << 20, '#'));
    EXPECT_FALSE(file.load(path, problem));
    EXPECT_EQ("cannot read " + path + ": larger than 1 MiB", problem);

    // The file has to go first, since mkdir fails on a name that is taken. A directory at the path
    // is an error, unlike nothing at the path.
    ASSERT_EQ(0, unlink(path.c_str()));
    ASSERT_EQ(0, mkdir(path.c_str(), 0755));
    EXPECT_FALSE(file.load(path, problem));
    EXPECT_EQ("cannot read " + path + ": not a regular file", problem);
    // rmdir removes only empty directories, so the inner one goes before its parent.
    rmdir(path.c_str());
    rmdir(dir.c_str());
}

// HTTP dates are read in UTC: the same seconds in every time zone.
TEST(HttpDate, SameSecondsInEveryTimeZone)
{
    struct Case {
        const char *text;
        bool ok;
        // Compared only when ok is true; the refused cases just carry a 0 here.
        int64_t seconds;
    } cases[] = {
        {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
        {"Sun, 06 Nov 1994 08:49:37 UTC", true, 784111777},
        {"Tue, 27 Mar 2007 19:36:42 GMT", true, 1175024202},
        {"Tue, 29 Feb 2000 00:00:00 GMT", true, 951782400},
        {"Tue, 19 Jan 2038 03:14:08 GMT", true, 2147483648LL},   // past 32 bits
        {"Fri, 31 Dec 9999 23:59:59 GMT", true, 253402300799LL},
        {"Sun, 06 Nov 1994 08:49:37 PST", false, 0},
        {"Mon, 06 Nov 1994 08:49:37 GMT", false, 0},   // the weekday is wrong
        {"Thu, 29 Feb 2001 00:00:00 GMT", false, 0},   // no such day
        {"Mon, 29 Feb 1900 00:00:00 GMT", false, 0},
        {"Wed, 31 Dec 1969 23:59:59 GMT", false, 0},   // before 1970
        {"Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
        {"Sun, 06 Nov 1994 08:60:00 GMT", false, 0},
        {"Sun, 06 Nov 1994 08:49:60 GMT", false, 0},
        {"Sun, 6 Nov 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 nov 1994 08:49:37 GMT", false, 0},
        {"Sunday, 06-Nov-94 08:49:37 GMT", false, 0},
        {"Sun Nov  6 08:49:37 1994", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", false, 0},
        {"Sun, 06 Nov 1994 08:49:3x GMT", false, 0},
        {"", false, 0},
    };
    // The text behind getenv may change once setenv runs, so it is copied before the loop.
    // Afterwards the pointer is only tested for null.
    const char *saved = std::getenv("TZ");
    const std::string savedZone = saved ? saved : "";
    // In POSIX zone strings the sign is reversed: JST-9 is nine hours ahead of UTC and NPT-5:45 is
    // five and three quarter hours ahead. The second zone has summer time from March to November,
    // which covers the date of 27 March 2007. A conversion through local time would be off by
    // these offsets.
    for (const char *zone : {"JST-9", "PST8PDT,M3.2.0,M11.1.0", "UTC0", "NPT-5:45"}) {
        setenv("TZ", zone, 1);
        // Makes the C library take up the new TZ value before any date is read.
        tzset();
        for (const Case &c : cases) {
            // No accepted date gives a negative number, since dates before 1970 are refused.
            // Finding -7 afterwards therefore proves that a refused text left the output alone.
            int64_t seconds = -7;
            EXPECT_EQ(c.ok, parseHttpDate(c.text, seconds)) << zone << ": " << c.text;
            EXPECT_EQ(c.ok ? c.seconds : -7, seconds) << zone << ": " << c.text;
        }
    }
    // An unset TZ and an empty one are different settings, so a variable that was not there is
    // removed again and not set to "".
    if (saved) {
        setenv("TZ", savedZone.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(HeadersFile, PutPropertiesFromAKeysHeaders)
{
    HeadersFile file;
    std::string problem;
    ASSERT_TRUE(file.parse(kSite, "_headers", problem)) << problem;

    const ObjectHeaders css = file.headersFor("assets/site.css");
    const S3NameValue storageClass = {"x-amz-storage-class", "REDUCED_REDUNDANCY"};
    // One entry is already in the list, to show that applyObjectHeaders adds behind what is there
    // and doesn't replace it.
    std::vector<S3NameValue> metaData = {storageClass};
    S3PutProperties put = {};
    put.contentType = "text/plain";  // the sniffed type
    put.contentDispositionFilename = "site.css";
    put.expires = 0;
    applyObjectHeaders(css, put, metaData);
    EXPECT_STREQ("text/css; charset=utf-8", put.contentType);
    EXPECT_STREQ("public, max-age=31536000, immutable", put.cacheControl);
    EXPECT_STREQ("site.css", put.contentDispositionFilename);  // no raw value to replace it
    EXPECT_EQ(nullptr, put.contentDisposition);
    EXPECT_EQ(nullptr, put.contentLanguage);
    // The rules give no Expires for this key, so the 0 set before the call stays.
    EXPECT_EQ(0, put.expires);
    // One entry from before plus two from the rules. ASSERT stops here if the count is wrong,
    // before the entries are indexed.
    ASSERT_EQ(3u, metaData.size());
    EXPECT_STREQ("x-amz-storage-class", metaData[0].name);
    EXPECT_STREQ("x-amz-meta-empty", metaData[1].name);
    // An empty metadata value is passed on as an empty string; it is neither dropped nor turned
    // into a null pointer.
    EXPECT_STREQ("", metaData[1].value);
    EXPECT_STREQ("x-amz-meta-team", metaData[2].name);
    EXPECT_STREQ("style", metaData[2].value);

    const ObjectHeaders download = file.headersFor("downloads/x.zip");
    // List and properties are reset so that nothing set for the stylesheet can pass for a result
    // of the second call.
    metaData.clear();
    put = S3PutProperties{};
    put.contentType = "application/zip";
    put.contentDispositionFilename = "x.zip";
    put.expires = 0;
    applyObjectHeaders(download, put, metaData);
    EXPECT_STREQ("application/zip", put.contentType);  // kept: _headers sets none
    EXPECT_STREQ("attachment", put.contentDisposition);
    EXPECT_EQ(nullptr, put.contentDispositionFilename);  // the raw value replaces it
    EXPECT_STREQ("de-CH", put.contentLanguage);
    EXPECT_STREQ("gzip", put.contentEncoding);
    EXPECT_EQ(2114380800, put.expires);
    EXPECT_TRUE(metaData.empty());
}

}  // namespace

// What an object is served with against what an upload would give it now.
TEST(HeadersFile, HeadersHeldByAnObject)
{
    ObjectHeaders wanted;
    wanted.cacheControl = "max-age=60";
    // The wanted names carry the x-amz-meta- prefix while the names on the object's side, "owner"
    // below, come without it, so the comparison has to bridge that difference.
    wanted.metadata = {{"x-amz-meta-owner", "web"}};
    const S3NameValue owner[] = {{"owner", "web"}};
    const S3NameValue ownerUpper[] = {{"Owner", "web"}};
    const S3NameValue other[] = {{"owner", "ops"}};
    S3ResponseProperties base = {};
    base.contentType = "text/css";
    base.cacheControl = "max-age=60";
    // Stands for an upload without a date of its own, which sends the epoch. In the cases below,
    // -1 means that the object has no Expires, and that doesn't count as the same.
    base.expires = 0;
    base.metaDataCount = 1;
    base.metaData = owner;
    struct Case
    {
        const char *what;
        // A lambda without captures converts to a plain function pointer. The changes below can
        // therefore use only their parameters and static variables, not the locals of the test.
        void (*change)(S3ResponseProperties &, ObjectHeaders &);
        // Expected result after the change. In the date case emplace returns the value just
        // stored, so both sides get 86400 and match. A missing metadata entry is made by setting
        // the count to 0 while the pointer stays, and contentHeadersCut alone is enough to make
        // the answer false even though every value still agrees.
        bool held;
    };
    static const S3NameValue *ownerUpperPtr = ownerUpper;
    static const S3NameValue *otherPtr = other;
    const Case cases[] = {
        {"the same", [](S3ResponseProperties &, ObjectHeaders &) {}, true},
        {"another cache-control",
         [](S3ResponseProperties &p, ObjectHeaders &) { p.cacheControl = "no-cache"; }, false},
        {"one more header",
         [](S3ResponseProperties &p, ObjectHeaders &) { p.contentLanguage = "sv"; }, false},
        {"no Expires, where uploads send the epoch",
         [](S3ResponseProperties &p, ObjectHeaders &) { p.expires = -1; }, false},
        {"a date of _headers",
         [](S3ResponseProperties &p, ObjectHeaders &w) { p.expires = w.expires.emplace(86400); },
         true},
        {"another type", [](S3ResponseProperties &p, ObjectHeaders &) { p.contentType = "text/plain"; },
         false},
        {"the type _headers gives",
         [](S3ResponseProperties &p, ObjectHeaders &w) {
             // Both sides change, so the match shows that a type from the rules takes precedence
             // over the "text/css" that the loop passes in.
             p.contentType = "text/plain";
             w.contentType = "text/plain";
         },
         true},
        {"metadata named in capitals",
         [](S3ResponseProperties &p, ObjectHeaders &) { p.metaData = ownerUpperPtr; }, true},
        {"other metadata", [](S3ResponseProperties &p, ObjectHeaders &) { p.metaData = otherPtr; },
         false},
        {"no metadata", [](S3ResponseProperties &p, ObjectHeaders &) { p.metaDataCount = 0; }, false},
        {"a value cut short",
         [](S3ResponseProperties &p, ObjectHeaders &) { p.contentHeadersCut = 1; }, false},
    };
    for (const Case &c : cases) {
        // Each case changes its own copies, so it differs from the matching pair only by its own
        // change.
        S3ResponseProperties held = base;
        ObjectHeaders want = wanted;
        c.change(held, want);
        // The second argument is the type an upload would give the object when the rules name
        // none.
        EXPECT_EQ(c.held, headersHeld(want, "text/css", held)) << c.what;
    }
}
