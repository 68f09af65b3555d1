// Page writer: golden pages of a fixed model, page names, trailers, paging and
// pages that cannot be opened.
#include <cstdio>
#include <dirent.h>

#include "test_index_util.h"

using namespace listtool;
using namespace indextest;

namespace {

const std::string prefix = "http://www.example.org";
// The row number follows directly after this text, so it serves to find rows, to read their
// numbers and to cut off the page head. It must equal what the page writer puts out, byte for
// byte.
const std::string rowStart = "<tr> <td style=\"width: 50;word-wrap:break-word;max-width:50px;\">";

FileStruct file(const std::string &dirRel, const std::string &name, const std::string &sizeText)
{
    // The root directory is passed as "", which gives "/index.html" and not "//index.html".
    const std::string rel = dirRel + "/" + name;
    // Directory and name are encoded for the URL only; the relative path keeps its raw characters,
    // as in "/a b.html".
    return FileStruct{name, prefix + urlEncode(dirRel) + "/" + urlEncode(name), sizeText, rel};
}

// The page head up to the first row, taken from a golden page.
std::string goldenHead()
{
    // The golden page has rows, so the cut falls right before the first one. The tests expect the
    // same head on later list pages and on the scan-order page.
    std::string page = readFile(goldenDir() + "/model/fileLists.html");
    return page.substr(0, page.find(rowStart));
}

// Row numbers of a page in the order they appear.
std::vector<uint64_t> rowNumbers(const std::string &page)
{
    std::vector<uint64_t> numbers;
    // Each search starts one character after the last hit, so no row is found twice.
    for (std::string::size_type at = page.find(rowStart); at != std::string::npos;
         at = page.find(rowStart, at + 1)) {
        // strtoull stops at the "<" that closes the cell, so the number needs no cutting out:
        // "10001</td>" gives 10001.
        numbers.push_back(std::strtoull(page.c_str() + at + rowStart.size(), nullptr, 10));
    }
    return numbers;
}

std::vector<std::string> dirEntries(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (!dir) {
        // A directory that can't be opened gives the same empty list as one without entries.
        return names;
    }
    while (dirent *entry = readdir(dir)) {
        // Skips "." and ".." along with any other name that begins with a dot.
        if (entry->d_name[0] != '.') {
            names.push_back(entry->d_name);
        }
    }
    closedir(dir);
    // readdir promises no order. The result is sorted, so lists compared with it have to be in
    // sorted order too.
    std::sort(names.begin(), names.end());
    return names;
}

// count zero-byte files /f00000[0B] ... in both collections.
void fillLists(int count, FileList &fileList, FileVector &fileVector)
{
    char name[32];
    for (int i = 0; i < count; ++i) {
        // Padding to five digits makes the order by name the same as the order by number for up to
        // 100000 files. File i is then row i + 1 in both the list and the scan-order page.
        std::snprintf(name, sizeof name, "/f%05d", i);
        doFile(fileList, fileVector, prefix + name, name, "[0B]");
    }
}

std::string writeAll(const std::string &root, const FileList &fileList,
                     const FileVector &fileVector, const DirStruct &top)
{
    // Errors are printed to standard output, so the returned text is the list of failures and ""
    // means that none was reported.
    testing::internal::CaptureStdout();
    output2File(fileList, fileVector, root, targetFileName, targetFileName2, top);
    return testing::internal::GetCapturedStdout();
}

DirStruct topNode()
{
    // The top node goes by the name of the generated directory although it holds the files of the
    // site's root, so its page is _generatedTrees.html.
    return DirStruct{g_GeneratedTree, prefix + "/" + g_GeneratedTree, "/" + g_GeneratedTree, {}, {}};
}

}  // namespace

TEST(IndexPages, GoldenPagesOfAModel)
{
    SettingsGuard settings;
    DirStruct top = topNode();
    top.files = {file("", "index.html", "[1K]"), file("", "a b.html", "[0B]")};
    DirStruct docs{"docs", prefix + "/docs", "/docs", {file("/docs", "guide.pdf", "[12K]")}, {}};
    // img is added before docs is pushed into top. push_back stores a copy, and a later change to
    // docs would not reach the tree.
    docs.subDirs.push_back(
        DirStruct{"img", prefix + "/docs/img", "/docs/img", {file("/docs/img", "logo.png", "[3M]")}, {}});
    top.subDirs.push_back(docs);
    top.subDirs.push_back(DirStruct{"my docs", prefix + "/my%20docs", "/my docs", {}, {}});
    FileList fileList;
    FileVector fileVector;
    // The flat collections are filled apart from the tree, so the same four files are entered
    // again here. The pointers are taken after the last push_back on top, which could otherwise
    // move the nodes they point into.
    for (const FileStruct *f : {&top.files[0], &top.files[1], &top.subDirs[0].files[0],
                                &top.subDirs[0].subDirs[0].files[0]}) {
        doFile(fileList, fileVector, f->url, f->relativePath, f->sizeText);
    }

    TempDir root;
    // The writer doesn't create this directory, and without it there would be no tree pages to
    // compare.
    makeDir(root / "generatedTrees");
    EXPECT_EQ("", writeAll(root.path(), fileList, fileVector, top));

    const std::string golden = goldenDir() + "/model/";
    for (const char *page : {"fileLists.html", "fileVector.html"}) {
        EXPECT_EQ(readFile(golden + page), readFile(root / page)) << page;
    }
    // Written in sorted order to match dirEntries. "my docs" has no files and no subdirectories
    // but still gets a page.
    const std::vector<std::string> treePages = {"_docs.html", "_docs_img.html",
                                                "_generatedTrees.html", "_my docs.html"};
    EXPECT_EQ(treePages, dirEntries(root / "generatedTrees"));
    for (const std::string &page : treePages) {
        EXPECT_EQ(readFile(golden + page), readFile(root / ("generatedTrees/" + page))) << page;
    }
    // Checks that nothing besides the expected pages was left in the root.
    EXPECT_EQ((std::vector<std::string>{"fileLists.html", "fileVector.html", "generatedTrees"}),
              dirEntries(root.path()));
}

// The first page carries no number and the second is number 1. Zero and negative page numbers both
// give the plain name.
TEST(IndexPages, NextFileName)
{
    const struct {
        std::string base, extension;
        int32_t page;
        std::string name;
    } cases[] = {
        {"fileLists", ".html", 0, "fileLists.html"},   {"fileLists", ".html", -1, "fileLists.html"},
        {"fileLists", ".html", 1, "fileLists1.html"},  {"fileLists", ".html", 12, "fileLists12.html"},
        {"list", "", 3, "list3"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.name, getNextFileName(c.base, c.extension, c.page)) << c.page;
    }
}

// Each "/" becomes "_" and ".html" is added. Other characters stay raw, including spaces, "%", "#"
// and "?", so the result is a name on disk and not yet a URL.
TEST(IndexPages, ConvertPath2Name)
{
    const struct {
        std::string path, name;
    } cases[] = {
        {"/generatedTrees", "_generatedTrees.html"},
        {"/docs", "_docs.html"},
        {"/docs/img", "_docs_img.html"},
        {"/my docs", "_my docs.html"},
        {"/a_b", "_a_b.html"},
        {"/a/b", "_a_b.html"},
        {"/50%/#?", "_50%_#?.html"},
        {"", ".html"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.name, convertPath2Name(c.path)) << c.path;
    }
}

// The name starts after the last "/" and ends before the size in brackets. Only the last bracket
// group is the size: "/x[1].txt[2K]" keeps its "[1]", and brackets in a directory name play no
// part. A label without a slash or without a size is accepted too.
TEST(IndexPages, NameFromLabel)
{
    const struct {
        std::string label, name;
    } cases[] = {
        {"/index.html[1K]", "index.html"},
        {"/docs/a b.html[0B]", "a b.html"},
        {"/x[1].txt[2K]", "x[1].txt"},
        {"/dir[2]/f[0B]", "f"},
        {"/plain", "plain"},
        {"bare[3M]", "bare"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.name, nameFromLabel(c.label)) << c.label;
    }
}

// An ampersand is escaped even where it already begins an entity, so "&amp;" becomes "&amp;amp;"
// and shows in the browser as it was written. The bytes of UTF-8 characters pass through
// unchanged.
TEST(IndexPages, HtmlEscape)
{
    const struct {
        std::string text, escaped;
    } cases[] = {
        {"", ""},
        {"plain /path[1K] caf\xC3\xA9", "plain /path[1K] caf\xC3\xA9"},
        {"<script>x</script>", "&lt;script&gt;x&lt;/script&gt;"},
        {"a&b", "a&amp;b"},
        {"&amp;", "&amp;amp;"},
        {"say \"hi\" it's", "say &quot;hi&quot; it&#39;s"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.escaped, htmlEscape(c.text)) << c.text;
    }
}

TEST(IndexPages, CloseFileTrailers)
{
    // Ordinals count pages from 1. The prev link appears from the second page on, and the next
    // link on any page that isn't the last.
    const struct {
        int ordinal;
        bool isLast;
        std::string trailer;
    } cases[] = {
        {1, true, "</table></body></html>"},
        {1, false, "</table><a href=\"next.html\"> next </a></body></html>"},
        {2, true, "</table><a href=\"prev.html\"> prev </a></body></html>"},
        {2, false,
         "</table><a href=\"prev.html\"> prev </a><a href=\"next.html\"> next </a></body></html>"},
    };
    TempDir dir;
    for (const auto &c : cases) {
        std::FILE *out = std::fopen((dir / "page").c_str(), "wb");
        ASSERT_TRUE(out);
        closeFile(out, "prev.html", "next.html", c.ordinal, c.isLast);
        // The test reads the page back without an fclose of its own, so closeFile has to have
        // written out and closed the stream.
        EXPECT_EQ(c.trailer, readFile(dir / "page")) << c.ordinal << c.isLast;
    }
    // Ordinal 0: no page is open, nothing is written and the stream stays open.
    std::FILE *out = std::fopen((dir / "page").c_str(), "wb");
    ASSERT_TRUE(out);
    closeFile(out, "prev.html", "next.html", 0, true);
    // fputc returns the character it wrote, which shows that the stream is still usable. Here the
    // test closes it itself.
    EXPECT_EQ('x', std::fputc('x', out));
    std::fclose(out);
    EXPECT_EQ("x", readFile(dir / "page"));
}

TEST(IndexPages, PagingAtTenThousandRows)
{
    SettingsGuard settings;
    const std::string head = goldenHead();
    const std::string next1 = "<a href=\"fileLists1.html\"> next </a>";
    const std::string next2 = "<a href=\"fileLists2.html\"> next </a>";
    const std::string prev0 = "<a href=\"fileLists.html\"> prev </a>";
    const std::string prev1 = "<a href=\"fileLists1.html\"> prev </a>";
    struct Page {
        std::string name;
        // Row numbers, both ends included. Numbering goes on from page to page, so the second page
        // begins at 10001.
        uint64_t first, last;
        std::string trailer;
    };
    const struct {
        // Number of files. With 0 there is no list page at all, and exactly 10000 stay on one page
        // without an empty second one; the 10001st file opens the next page and brings the first
        // links.
        int count;
        std::vector<Page> pages;
    } cases[] = {
        {0, {}},
        {1, {{"fileLists.html", 1, 1, "</table></body></html>"}}},
        {10000, {{"fileLists.html", 1, 10000, "</table></body></html>"}}},
        {10001,
         {{"fileLists.html", 1, 10000, "</table>" + next1 + "</body></html>"},
          {"fileLists1.html", 10001, 10001, "</table>" + prev0 + "</body></html>"}}},
        {25000,
         {{"fileLists.html", 1, 10000, "</table>" + next1 + "</body></html>"},
          {"fileLists1.html", 10001, 20000, "</table>" + prev0 + next2 + "</body></html>"},
          {"fileLists2.html", 20001, 25000, "</table>" + prev1 + "</body></html>"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        FileList fileList;
        FileVector fileVector;
        fillLists(c.count, fileList, fileVector);
        TempDir root;
        // The root has no generatedTrees directory here, so only flat pages can appear, and its
        // absence prints nothing.
        EXPECT_EQ("", writeAll(root.path(), fileList, fileVector, topNode()));

        std::vector<std::string> expectedFiles = {"fileVector.html"};
        for (const Page &page : c.pages) {
            expectedFiles.push_back(page.name);
            const std::string text = readFile(root / page.name);
            // Position 0 means that the page begins with the head; a match further down would not
            // do.
            EXPECT_EQ(0u, text.find(head)) << page.name;
            const std::vector<uint64_t> numbers = rowNumbers(text);
            // ASSERT, because front() and back() must not be called on an empty vector. For the
            // second page of 25000 files the count is 20000 - 10001 + 1 = 10000.
            ASSERT_EQ(page.last - page.first + 1, numbers.size()) << page.name;
            EXPECT_EQ(page.first, numbers.front()) << page.name;
            EXPECT_EQ(page.last, numbers.back()) << page.name;
            // Keeps the subtraction below from wrapping round when a page is shorter than its
            // trailer.
            ASSERT_GE(text.size(), page.trailer.size());
            EXPECT_EQ(page.trailer, text.substr(text.size() - page.trailer.size())) << page.name;
        }
        std::sort(expectedFiles.begin(), expectedFiles.end());
        EXPECT_EQ(expectedFiles, dirEntries(root.path()));

        // The scan-order page holds every row on one page.
        const std::string vector = readFile(root / "fileVector.html");
        EXPECT_EQ(0u, vector.find(head));
        EXPECT_EQ(static_cast<size_t>(c.count), rowNumbers(vector).size());
        // 23 is the 22 characters of "</table></body></html>" plus the line end. List pages finish
        // without that line end, so their trailers above have none.
        EXPECT_EQ(bottom + std::string("\n"), vector.substr(vector.size() - 23));
        if (c.count == 0) {
            // Without files the scan-order page is still written: the head followed at once by the
            // closing tags.
            EXPECT_EQ(head + bottom + "\n", vector);
        }
    }
}

TEST(IndexPages, RowOfTheSecondPage)
{
    SettingsGuard settings;
    FileList fileList;
    FileVector fileVector;
    // Names count from f00000, so the 10001st file is f10000. It is the only row of the second
    // page, which lets the whole page be compared as one text.
    fillLists(10001, fileList, fileVector);
    TempDir root;
    writeAll(root.path(), fileList, fileVector, topNode());
    EXPECT_EQ(goldenHead() + rowStart + "10001</td>  <td style=\"width: 350;word-wrap:break-word;"
                                        "max-width:250px;\" > <a href=\"http://www.example.org/"
                                        "f10000\">f10000</a> </td> <td style=\"width: 1200;word-"
                                        "wrap:break-word;max-width:500px;\">/f10000[0B]</td></tr>"
                                        "</table><a href=\"fileLists.html\"> prev </a></body></html>",
              readFile(root / "fileLists1.html"));
}

TEST(IndexPages, ListPageThatCannotBeOpenedEndsTheList)
{
    SettingsGuard settings;
    const struct {
        int count;
        std::string blocked;
        // List pages finished before the blocked one. With fileLists1.html blocked,
        // fileLists2.html must not appear either, although there are rows enough for it.
        std::vector<std::string> written;
    } cases[] = {
        {25000, "fileLists1.html", {"fileLists.html"}},
        {25000, "fileLists2.html", {"fileLists.html", "fileLists1.html"}},
        {5, "fileLists.html", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.blocked);
        FileList fileList;
        FileVector fileVector;
        fillLists(c.count, fileList, fileVector);
        TempDir root;
        makeDir(root / c.blocked);  // a directory cannot be opened for writing
        // The message must come exactly once, so the writer doesn't go on to try further pages.
        EXPECT_EQ("unexpected error open file " + (root / c.blocked) + "\n",
                  writeAll(root.path(), fileList, fileVector, topNode()));
        std::vector<std::string> expected = c.written;
        // The blocked name is in the listing as well, because the directory made above is still
        // there.
        expected.push_back(c.blocked);
        expected.push_back("fileVector.html");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, dirEntries(root.path()));
        if (!c.written.empty()) {
            // The page before the blocked one links to it and is finished.
            const std::string before = readFile(root / c.written.back());
            const std::string link = "<a href=\"" + c.blocked + "\"> next </a></body></html>";
            EXPECT_EQ(link, before.substr(before.size() - link.size()));
        }
        // The scan-order page is written in full even when the list breaks off.
        EXPECT_EQ(static_cast<size_t>(c.count), rowNumbers(readFile(root / "fileVector.html")).size());
    }
}

TEST(IndexPages, ScanOrderPageThatCannotBeOpenedIsReported)
{
    SettingsGuard settings;
    FileList fileList;
    FileVector fileVector;
    fillLists(3, fileList, fileVector);
    TempDir root;
    makeDir(root / "fileVector.html");
    EXPECT_EQ("unexpected error open file " + (root / "fileVector.html") + "\n",
              writeAll(root.path(), fileList, fileVector, topNode()));
    // The failure stays with its own page: the list has its three rows.
    EXPECT_EQ(3u, rowNumbers(readFile(root / "fileLists.html")).size());
}

TEST(IndexPages, TreePagesNeedTheirDirectory)
{
    SettingsGuard settings;
    DirStruct top = topNode();
    top.subDirs.push_back(DirStruct{"docs", prefix + "/docs", "/docs", {}, {}});
    // img lies below docs and src beside it, so the two directories show separately what a failure
    // does to a subtree and to a sibling.
    top.subDirs[0].subDirs.push_back(DirStruct{"img", prefix + "/docs/img", "/docs/img", {}, {}});
    top.subDirs.push_back(DirStruct{"src", prefix + "/src", "/src", {}, {}});
    FileList fileList;
    FileVector fileVector;
    fillLists(2, fileList, fileVector);

    // No generatedTrees directory: no tree page, the flat pages still come.
    TempDir bare;
    // A missing tree directory is passed over in silence, while a single page that can't be opened
    // is reported.
    EXPECT_EQ("", writeAll(bare.path(), fileList, fileVector, top));
    EXPECT_EQ((std::vector<std::string>{"fileLists.html", "fileVector.html"}), dirEntries(bare.path()));

    // A page that cannot be opened is reported and skips its whole subtree,
    // not its siblings.
    TempDir root;
    makeDir(root / "generatedTrees");
    makeDir(root / "generatedTrees/_docs.html");
    EXPECT_EQ("unexpected error open file " + (root / "generatedTrees/_docs.html") + "\n",
              writeAll(root.path(), fileList, fileVector, top));
    // _docs.html is the blocking directory itself, not a page. _docs_img.html is absent because
    // its parent page failed, and _src.html is there all the same.
    EXPECT_EQ((std::vector<std::string>{"_docs.html", "_generatedTrees.html", "_src.html"}),
              dirEntries(root / "generatedTrees"));
}

TEST(IndexPages, RowNumbersRestartOnEveryTreePage)
{
    SettingsGuard settings;
    DirStruct top = topNode();
    // Two files here and three in the subdirectory, so numbers that ran on would read 3, 4, 5 on
    // the second page where 1, 2, 3 are expected.
    top.files = {file("", "a", "[0B]"), file("", "b", "[0B]")};
    top.subDirs.push_back(DirStruct{
        "d", prefix + "/d", "/d", {file("/d", "c", "[0B]"), file("/d", "e", "[0B]"), file("/d", "f", "[0B]")}, {}});
    TempDir root;
    makeDir(root / "generatedTrees");
    // Only the tree is filled. The flat collections are empty, which is why no fileLists.html may
    // appear at the end.
    writeAll(root.path(), FileList{}, FileVector{}, top);
    EXPECT_EQ((std::vector<uint64_t>{1, 2}), rowNumbers(readFile(root / "generatedTrees/_generatedTrees.html")));
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), rowNumbers(readFile(root / "generatedTrees/_d.html")));
    EXPECT_FALSE(exists(root / "fileLists.html"));
}
