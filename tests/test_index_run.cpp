// Whole generator runs over real trees: golden pages, report lines, the
// unresolvable root, repeated runs, paging, escaping and directory links.
#include <dirent.h>

#include "test_index_util.h"

using namespace indextest;

namespace {

// Runs the whole generator over temporary trees and checks both the text it prints and the pages
// it leaves on disk. The usual path is to build a TempDir, call run, which returns the captured
// standard output, then read the pages back and search them with contains, countOf and exists. The
// generator takes its addresses from global settings, so tests that look at pages hold a
// SettingsGuard until they end. Per-directory pages need generatedTrees to exist before the run.
// Where the outcome depends on directory order, yieldedBefore asks the file system which order
// applies.
std::string run(const std::string &root)
{
    testing::internal::CaptureStdout();
    myListTool(root);
    return testing::internal::GetCapturedStdout();
}

// Whether a comes before b among the entries the directory yields.
bool yieldedBefore(const std::string &dirPath, const std::string &a, const std::string &b)
{
    DIR *dir = opendir(dirPath.c_str());
    EXPECT_TRUE(dir) << dirPath;
    if (!dir) {
        return false;
    }
    std::string first;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name == a || entry->d_name == b) {
            first = entry->d_name;
            break;
        }
    }
    closedir(dir);
    // When neither name is found, first stays empty and the result is false, just as if b had come
    // first, so callers pass names they have created themselves.
    return first == a;
}

bool contains(const std::string &text, const std::string &piece)
{
    return text.find(piece) != std::string::npos;
}

// Adds no escaping of its own: address must arrive percent-encoded and text HTML-escaped. The line
// breaks inside the href and before the text belong to the expected markup. Parent links have no
// such breaks, which is why the tests spell those out instead of calling this.
std::string dirLink(const std::string &address, const std::string &text)
{
    return "<p><a href=\"\n" + address + "\">\n" + text + "</a></p>\n";
}

// Matches the default prefix of SettingsGuard, so it only fits tests that keep that default.
const std::string trees = "http://www.example.org/generatedTrees/";

}  // namespace

TEST(IndexRun, GoldenSiteThroughALinkedRoot)
{
    SettingsGuard settings;
    TempDir root;
    writeFile(root / "index.html", "hello\n");
    makeDir(root / "docs");
    makeDir(root / "docs/img");
    writeFile(root / "docs/img/logo.png", std::string(2048, 'p'));
    // Must be made by the test, since the generator does not create it and would leave out the
    // tree pages.
    makeDir(root / "generatedTrees");
    writeFile(root / ".htaccess", "x");
    makeDir(root / "personal");
    writeFile(root / "personal/diary.html", "x");
    makeDir(root / "docs/repo.git");
    writeFile(root / "docs/repo.git/HEAD", "x");
    writeFile(root / "docs/img/.hidden", "x");
    // The link and the pipe further down are to be reported in the output and kept out of the
    // pages.
    ASSERT_EQ(0, symlink("index.html", (root / "latest.html").c_str()));
    ASSERT_EQ(0, mkfifo((root / "docs/pipe").c_str(), 0644));
    TempDir outer;
    // The second tree holds nothing but this link. Its clean-up walks with FTW_PHYS, so it removes
    // the link and does not descend into root.
    ASSERT_EQ(0, symlink(root.path().c_str(), (outer / "site").c_str()));

    // As the default run passes it: with a trailing "/", here also through a link and "..".
    const std::string output = run(outer / "site/docs/../");
    // TempDir has already resolved its path, so finding root.path() in these lines shows that the
    // generator walks the resolved root and not the spelling through the link and "..".
    EXPECT_EQ((std::vector<std::string>{
                  std::string(26, '*') + "file is symbolic link:" + root.path() + "//latest.html" +
                      std::string(35, '*'),
                  "file is not regular:" + root.path() + "//docs/pipe"}),
              splitLines(output));

    const std::string golden = goldenDir() + "/site/";
    EXPECT_EQ(readFile(golden + "fileLists.html"), readFile(root / "fileLists.html"));
    // fileVector.html keeps scan order, and its two files are index.html and docs/img/logo.png.
    // Which comes first depends on whether the root yields index.html or docs first, hence two
    // golden variants. fileLists.html is sorted and needs one.
    const char *vector = yieldedBefore(root.path(), "index.html", "docs")
                             ? "fileVector-index-first.html"
                             : "fileVector-docs-first.html";
    EXPECT_EQ(readFile(golden + vector), readFile(root / "fileVector.html"));
    for (const char *page : {"_generatedTrees.html", "_docs.html", "_docs_img.html"}) {
        EXPECT_EQ(readFile(golden + page), readFile(root / (std::string("generatedTrees/") + page))) << page;
    }
    EXPECT_FALSE(exists(root / "generatedTrees/_personal.html"));
    EXPECT_FALSE(exists(root / "generatedTrees/_docs_repo.git.html"));
    EXPECT_FALSE(exists(root / "fileLists1.html"));
}

TEST(IndexRun, UnresolvableRootReturnsWithOneLine)
{
    TempDir root;
    writeFile(root / "file", "x");
    // The first path does not exist; the second goes through a regular file as if it were a
    // directory. The message repeats the path exactly as passed, trailing slash included.
    for (const std::string &path : {std::string("/nonexistent-index-root/"), root / "file/sub/"}) {
        EXPECT_EQ("index not written, site root cannot be resolved:" + path + "\n", run(path));
    }
}

TEST(IndexRun, SecondRunListsTheFirstRunsPages)
{
    SettingsGuard settings;
    TempDir root;
    writeFile(root / "a.html", "");
    makeDir(root / "generatedTrees");
    run(root.path());
    // Sizes are taken between the runs: the second run lists the pages as its scan finds them,
    // then writes them anew with other contents.
    const std::string listSize = listtool::getFileSizeStr(listtool::getFileSize(root / "fileLists.html"));
    const std::string vectorSize = listtool::getFileSizeStr(listtool::getFileSize(root / "fileVector.html"));
    run(root.path());
    const std::string list = readFile(root / "fileLists.html");
    EXPECT_TRUE(contains(list, ">/fileLists.html" + listSize + "</td>")) << listSize;
    EXPECT_TRUE(contains(list, ">/fileVector.html" + vectorSize + "</td>")) << vectorSize;
    EXPECT_FALSE(contains(list, "/generatedTrees/_"));
    // The three rows are a.html and the two flat pages of the first run. The tree pages are left
    // out because generatedTrees is skipped.
    EXPECT_EQ(3, countOf(list, "<tr> <td"));
}

TEST(IndexRun, TenThousandAndOneFiles)
{
    SettingsGuard settings;
    TempDir root;
    makeDir(root / "generatedTrees");
    // One file more than the 10000 rows a list page holds, the smallest count that needs a second
    // page.
    makeEmptyFiles(root.path(), "f", 10001);
    EXPECT_EQ("", run(root.path()));
    const std::string first = readFile(root / "fileLists.html");
    const std::string second = readFile(root / "fileLists1.html");
    EXPECT_EQ(10000, countOf(first, "<tr> <td"));
    EXPECT_TRUE(contains(first, "</td></tr></table><a href=\"fileLists1.html\"> next </a></body></html>"));
    EXPECT_EQ(1, countOf(second, "<tr> <td"));
    // Row numbers continue across pages, so the only row here is 10001 and not 1.
    EXPECT_TRUE(contains(second, "max-width:50px;\">10001</td>"));
    // Labels sort as whole strings: "[" (0x5B) after the digits puts /f9[0B] last.
    EXPECT_TRUE(contains(second, ">/f9[0B]</td></tr></table><a href=\"fileLists.html\"> prev </a></body></html>"));
    EXPECT_FALSE(exists(root / "fileLists2.html"));
    // Only the sorted list is split into pages; the scan-order page and the tree page carry all
    // 10001 rows.
    EXPECT_EQ(10001, countOf(readFile(root / "fileVector.html"), "<tr> <td"));
    EXPECT_EQ(10001, countOf(readFile(root / "generatedTrees/_generatedTrees.html"), "<tr> <td"));
}

TEST(IndexRun, MissingTreeDirectoryStillWritesFlatPages)
{
    SettingsGuard settings;
    TempDir root;
    makeDir(root / "docs");
    writeFile(root / "docs/a.html", "");
    // A missing generatedTrees is neither reported nor created, and the flat pages do not depend
    // on it.
    EXPECT_EQ("", run(root.path()));
    EXPECT_FALSE(exists(root / "generatedTrees"));
    EXPECT_EQ(1, countOf(readFile(root / "fileLists.html"), "<tr> <td"));
    EXPECT_EQ(1, countOf(readFile(root / "fileVector.html"), "<tr> <td"));
}

TEST(IndexRun, PathsThatMapToOnePageName)
{
    SettingsGuard settings;
    TempDir root;
    makeDir(root / "generatedTrees");
    // "a" has to precede "a/b" because makeDir creates a single level.
    for (const char *dir : {"a_b", "a", "a/b"}) {
        makeDir(root / dir);
    }
    writeFile(root / "a_b/x.html", "");
    writeFile(root / "a/b/y.html", "");
    run(root.path());

    // Both directories link to the one page; the later in pre-order wins it.
    EXPECT_TRUE(contains(readFile(root / "generatedTrees/_generatedTrees.html"),
                         dirLink(trees + "_a_b.html", "/a_b")));
    EXPECT_TRUE(contains(readFile(root / "generatedTrees/_a.html"), dirLink(trees + "_a_b.html", "/a/b")));
    const std::string page = readFile(root / "generatedTrees/_a_b.html");
    // Slashes become underscores in page names, so /a/b and /a_b both give _a_b.html. If the root
    // yields a_b before a, the page for /a/b is written second and replaces the other; with a
    // first, /a_b wins. Exactly one of the two checks below therefore expects a match.
    const bool nestedLast = !yieldedBefore(root.path(), "a", "a_b");
    EXPECT_EQ(nestedLast, contains(page, ">/a/b/y.html[0B]</td>"));
    EXPECT_EQ(!nestedLast, contains(page, ">/a_b/x.html[0B]</td>"));
}

TEST(IndexRun, LockedDirectoryStillGetsAnEmptyPage)
{
    SettingsGuard settings;
    TempDir root;
    makeDir(root / "generatedTrees");
    makeDir(root / "locked");
    makeDir(root / "locked/inner");
    writeFile(root / "locked/secret.html", "x");
    // The child may run as another user, who must be able to create pages here and in
    // generatedTrees. mkdtemp gives the root mode 0700, which would prevent that.
    ASSERT_EQ(0, chmod(root.path().c_str(), 0777));
    ASSERT_EQ(0, chmod((root / "generatedTrees").c_str(), 0777));
    // Comes after the contents are made, since mode 0 would block a non-root user from adding
    // them.
    ASSERT_EQ(0, chmod((root / "locked").c_str(), 0));
    const std::string rootPath = root.path();
    // Pages written by the child stay on disk, so the parent can inspect them afterwards; only the
    // check for empty output has to happen inside.
    EXPECT_TRUE(runUnprivileged([&] { return run(rootPath).empty(); }));

    const std::string page = readFile(root / "generatedTrees/_locked.html");
    EXPECT_EQ(0, countOf(page, "<tr> <td"));
    EXPECT_EQ(1, countOf(page, "<p><a href="));  // the parent link only
    EXPECT_TRUE(contains(page, "\nlocked\n"));
    EXPECT_FALSE(exists(root / "generatedTrees/_locked_inner.html"));
    EXPECT_FALSE(exists(root / "fileLists.html"));  // no file anywhere
    // With no files found, the sorted list is not written at all, whereas the scan-order page
    // still is.
    EXPECT_TRUE(exists(root / "fileVector.html"));
}

TEST(IndexRun, NamesFromTheTreeAreEscaped)
{
    SettingsGuard settings;
    TempDir root;
    makeDir(root / "generatedTrees");
    writeFile(root / "<img src=x onerror=alert(1)>.html", "");
    writeFile(root / "q\"a'b&c.html", "");
    makeDir(root / "<b>");
    EXPECT_EQ("", run(root.path()));

    const std::string img = "&lt;img src=x onerror=alert(1)&gt;.html";
    const std::string imgHref = "http://www.example.org/%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E.html";
    const std::string quote = "q&quot;a&#39;b&amp;c.html";
    // Addresses go through two steps. Percent-encoding turns & into %26 but keeps both quote
    // characters; HTML escaping then turns those into &quot; and &#39;. Visible text gets the
    // second step only, so there & becomes &amp;.
    const std::string quoteHref = "http://www.example.org/q&quot;a&#39;b%26c.html";
    const std::string top = readFile(root / "generatedTrees/_generatedTrees.html");
    for (const std::string &page :
         {readFile(root / "fileLists.html"), readFile(root / "fileVector.html"), top}) {
        EXPECT_FALSE(contains(page, "<img"));
        EXPECT_FALSE(contains(page, "<b>"));
        EXPECT_TRUE(contains(page, "<a href=\"" + imgHref + "\">" + img + "</a>"));
        EXPECT_TRUE(contains(page, ">/" + img + "[0B]</td>"));
        EXPECT_TRUE(contains(page, "<a href=\"" + quoteHref + "\">" + quote + "</a>"));
        EXPECT_TRUE(contains(page, ">/" + quote + "[0B]</td>"));
    }
    EXPECT_TRUE(contains(top, dirLink(trees + "_%3Cb%3E.html", "/&lt;b&gt;")));
    // On disk the page keeps the raw directory name; only links to it are encoded.
    EXPECT_TRUE(contains(readFile(root / "generatedTrees/_<b>.html"), "</p>\n&lt;b&gt;\n<table"));
}

TEST(IndexRun, SettingsAreEscaped)
{
    // The configured prefix is already an address, so its & is HTML-escaped to &amp; and not
    // percent-encoded to %26 as it would be in a file name.
    SettingsGuard settings("http://www.example.org/a&b", "https://git.example.org/x.git?<y>",
                           "https://git.example.org/\"z\"");
    TempDir root;
    makeDir(root / "generatedTrees");
    writeFile(root / "f.html", "");
    run(root.path());
    const std::string list = readFile(root / "fileLists.html");
    const std::string top = readFile(root / "generatedTrees/_generatedTrees.html");
    for (const std::string &page : {list, top}) {
        EXPECT_TRUE(contains(page, "<a href=\"http://www.example.org/a&amp;b/myListTool.html\">"));
        EXPECT_TRUE(contains(page, "here:git clone https://git.example.org/x.git?&lt;y&gt;\n"
                                   "git clone https://git.example.org/&quot;z&quot;\n\n"));
        EXPECT_TRUE(contains(page, "<a href=\"http://www.example.org/a&amp;b/f.html\">f.html</a>"));
    }
    // The top page has no directory above it, so its parent link leads to the bare prefix.
    EXPECT_TRUE(contains(top, "<p><a href=\"http://www.example.org/a&amp;b\">parent</a></p>\n"));
}

TEST(IndexRun, DirectoryLinksArePercentEncoded)
{
    SettingsGuard settings;
    TempDir root;
    makeDir(root / "generatedTrees");
    // For each directory: its name, the page file on disk, which keeps the raw characters, and the
    // encoded form expected in links. A literal % becomes %25, and the two bytes of the accented
    // letter are encoded separately as %C3%A9.
    const struct {
        std::string dir, page, address;
    } cases[] = {
        {"my docs", "_my docs.html", "_my%20docs.html"},
        {"a#b", "_a#b.html", "_a%23b.html"},
        {"50%", "_50%.html", "_50%25.html"},
        {"q?x", "_q?x.html", "_q%3Fx.html"},
        {"caf\xC3\xA9", "_caf\xC3\xA9.html", "_caf%C3%A9.html"},
    };
    for (const auto &c : cases) {
        makeDir(root / c.dir);
    }
    makeDir(root / "my docs/sub");
    run(root.path());
    const std::string top = readFile(root / "generatedTrees/_generatedTrees.html");
    for (const auto &c : cases) {
        EXPECT_TRUE(exists(root / ("generatedTrees/" + c.page))) << c.page;
        EXPECT_TRUE(contains(top, dirLink(trees + c.address, "/" + c.dir))) << c.address;
    }
    const std::string docs = readFile(root / "generatedTrees/_my docs.html");
    // The slash before sub turns into an underscore while the space in the parent's name becomes
    // %20.
    EXPECT_TRUE(contains(docs, dirLink(trees + "_my%20docs_sub.html", "/my docs/sub")));
    EXPECT_TRUE(contains(readFile(root / "generatedTrees/_my docs_sub.html"),
                         "<p><a href=\"" + trees + "_my%20docs.html\">parent</a></p>\n"));
}
