// Site tree scan: size texts, address encoding, the two collections and the
// walk of a real tree with its skip rules and report lines.
#include <dirent.h>
#include <sys/stat.h>

#include "test_index_util.h"

using namespace listtool;
using namespace indextest;

namespace {

// Checks the scanning layer from the bottom up: size texts, address encoding, entry kinds,
// insertion into the two collections, and last the recursive walk by doDir. One walk fills three
// results, a list sorted by label, a vector in scan order and a tree of DirStruct nodes, and
// prints a line for entries it refuses to list. scan gathers all of these into one Scan, and
// labels, names and child reduce them to values that are easy to compare. Directories yield
// entries in no fixed order, so expectations are sorted or derived from the directory itself.
const std::string prefix = "http://www.example.org";

// Everything one walk produces. The caller of doDir supplies the top node, so it is set up here
// with its name, address and relative path, and with empty lists of files and subdirectories for
// the walk to fill.
struct Scan {
    FileList fileList;
    FileVector fileVector;
    DirStruct top{g_GeneratedTree, prefix + "/" + g_GeneratedTree, "/" + g_GeneratedTree, {}, {}};
    std::string output;
};

Scan scan(const std::string &root)
{
    Scan result;
    testing::internal::CaptureStdout();
    // The empty relative path means the root itself; labels then begin with the slash put before
    // each entry, as in "/index.html[3B]".
    doDir(root, prefix, "", result.fileList, result.fileVector, result.top);
    result.output = testing::internal::GetCapturedStdout();
    return result;
}

// Keeps the order of the container, so comparing the result also checks the sorting.
std::vector<std::string> labels(const FileList &fileList)
{
    std::vector<std::string> out;
    for (const auto &pair : fileList) {
        out.push_back(pair.first);
    }
    return out;
}

// Sorted because subdirectories are found in directory order, which can differ between file
// systems.
std::vector<std::string> names(const std::vector<DirStruct> &dirs)
{
    std::vector<std::string> out;
    for (const DirStruct &dir : dirs) {
        out.push_back(dir.name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Returns a pointer into node's own vector, valid only while that node lives and its subDirs stay
// unchanged. It is null when no child has the name, so callers check before using it.
const DirStruct *child(const DirStruct &node, const std::string &name)
{
    for (const DirStruct &sub : node.subDirs) {
        if (sub.name == name) {
            return &sub;
        }
    }
    return nullptr;
}

// Has no line break at the end, because reports are compared after being split into lines.
std::string linkLine(const std::string &path)
{
    return std::string(26, '*') + "file is symbolic link:" + path + std::string(35, '*');
}

}  // namespace

TEST(IndexSizeText, Table)
{
    // Sizes are cut down, not rounded: 1535 / 1024 gives 1K, and 1048575 is still 1023K. The unit
    // changes exactly at each power of 1024. G is the largest unit, so 2 << 40 bytes reads 2048G,
    // and the largest 64-bit value gives 2^34 - 1 = 17179869183.
    const struct {
        uint64_t size;
        const char *text;
    } cases[] = {
        {0, "[0B]"},
        {1, "[1B]"},
        {1023, "[1023B]"},
        {1024, "[1K]"},
        {1535, "[1K]"},
        {1047552, "[1023K]"},
        {1048575, "[1023K]"},
        {1048576, "[1M]"},
        {1073741823, "[1023M]"},
        {1073741824, "[1G]"},
        {2ULL << 40, "[2048G]"},
        {UINT64_MAX, "[17179869183G]"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.text, getFileSizeStr(c.size)) << c.size;
    }
}

TEST(IndexUrlEncode, Table)
{
    // Encoding works byte by byte with upper-case hex digits. The slash is kept so that a whole
    // path can be encoded in one call. Bytes from 0x80 up must give two digits, such as %80, even
    // where char is signed. The rows with explicit lengths need them: built from a plain literal,
    // "a\0b" would end at the zero byte.
    const struct {
        std::string text;
        std::string encoded;
    } cases[] = {
        {"", ""},
        {"AZaz09", "AZaz09"},
        {"!\"'()*-./_~", "!\"'()*-./_~"},
        {"a b.html", "a%20b.html"},
        {"say\"hi\".txt", "say\"hi\".txt"},
        {"caf\xC3\xA9.html", "caf%C3%A9.html"},
        {"#?%&=+", "%23%3F%25%26%3D%2B"},
        {"<>:;,@$[]{}|\\^`", "%3C%3E%3A%3B%2C%40%24%5B%5D%7B%7D%7C%5C%5E%60"},
        {std::string("\x01\t\n\x7f\x80\xff", 6), "%01%09%0A%7F%80%FF"},
        {std::string("a\0b", 3), "a%00b"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.encoded, urlEncode(c.text)) << c.text;
    }
}

TEST(IndexFileSize, RegularMissingAndLinked)
{
    TempDir dir;
    writeFile(dir / "data", std::string(2048, 'x'));
    ASSERT_EQ(0, symlink("data", (dir / "link").c_str()));
    EXPECT_EQ(2048u, getFileSize(dir / "data"));
    EXPECT_EQ(2048u, getFileSize(dir / "link"));  // follows the link
    // Zero stands for a missing file as well as an empty one, so the result alone cannot tell them
    // apart.
    EXPECT_EQ(0u, getFileSize(dir / "missing"));
}

TEST(IndexDoFile, SortedByteWiseAndScanOrderKept)
{
    FileList fileList;
    FileVector fileVector;
    // Deliberately unsorted. The order expected below follows byte values: - . / are 0x2D to 0x2F,
    // then 0, Z, _ (0x5F) and b (0x62), and last the accented letter, whose first byte 0xC3 must
    // compare as unsigned. A locale-aware comparison would order these differently.
    const char *paths[] = {"/a\xC3\xA9", "/ab", "/a_b", "/aZ", "/a0", "/a/b", "/a.b", "/a-b"};
    for (const char *path : paths) {
        doFile(fileList, fileVector, std::string("u") + path, path, "[0B]");
    }
    EXPECT_EQ((std::vector<std::string>{"/a-b[0B]", "/a.b[0B]", "/a/b[0B]", "/a0[0B]", "/aZ[0B]",
                                        "/a_b[0B]", "/ab[0B]", "/a\xC3\xA9[0B]"}),
              labels(fileList));
    ASSERT_EQ(8u, fileVector.size());
    // The vector holds the same label and address pairs in the order of the calls, untouched by
    // the sorting of the list.
    for (size_t i = 0; i < fileVector.size(); ++i) {
        EXPECT_EQ(std::string(paths[i]) + "[0B]", fileVector[i].first);
        EXPECT_EQ(std::string("u") + paths[i], fileVector[i].second);
    }
}

// The label is the path joined with the size text, so "/sam" + "e[1B]" equals "/same" + "[1B]".
// Equal labels must all be kept, in the order they were added, and "/same[1B]x" sorts after them
// because a prefix comes first.
TEST(IndexDoFile, PrefixFirstAndEqualLabelsInInsertionOrder)
{
    FileList fileList;
    FileVector fileVector;
    doFile(fileList, fileVector, "second", "/same", "[1B]");
    doFile(fileList, fileVector, "longer", "/same", "[1B]x");
    doFile(fileList, fileVector, "third", "/same", "[1B]");
    doFile(fileList, fileVector, "first", "/sam", "e[1B]");  // same label, added later
    std::vector<std::string> urls;
    for (const auto &pair : fileList) {
        urls.push_back(pair.second);
    }
    EXPECT_EQ((std::vector<std::string>{"second", "third", "first", "longer"}), urls);
}

TEST(IndexEntryKind, ReportedTypeWinsUnknownAsksLstat)
{
    TempDir dir;
    writeFile(dir / "file", "x");
    makeDir(dir / "sub");
    ASSERT_EQ(0, symlink("file", (dir / "link").c_str()));
    ASSERT_EQ(0, symlink("sub", (dir / "dirlink").c_str()));
    ASSERT_EQ(0, mkfifo((dir / "pipe").c_str(), 0644));
    // Rows that pair a known type with the name "missing" show that the path is not consulted: no
    // such file exists, yet the kind follows from the type. With DT_UNKNOWN the path decides.
    // Links are not followed there, so even a link to a directory counts as a link, and a failed
    // lookup gives Other.
    const struct {
        unsigned char type;
        std::string name;
        EntryKind kind;
    } cases[] = {
        {DT_REG, "file", EntryKind::Regular},
        {DT_DIR, "sub", EntryKind::Directory},
        {DT_LNK, "link", EntryKind::SymbolicLink},
        {DT_FIFO, "pipe", EntryKind::Other},
        {DT_SOCK, "missing", EntryKind::Other},
        {DT_CHR, "missing", EntryKind::Other},
        {DT_BLK, "missing", EntryKind::Other},
        {DT_REG, "missing", EntryKind::Regular},  // the reported type is trusted
        {DT_UNKNOWN, "file", EntryKind::Regular},
        {DT_UNKNOWN, "sub", EntryKind::Directory},
        {DT_UNKNOWN, ".", EntryKind::Directory},
        {DT_UNKNOWN, "link", EntryKind::SymbolicLink},
        {DT_UNKNOWN, "dirlink", EntryKind::SymbolicLink},
        {DT_UNKNOWN, "pipe", EntryKind::Other},
        {DT_UNKNOWN, "missing", EntryKind::Other},
    };
    for (const auto &c : cases) {
        // The cast makes a failure show the type as a number; an unsigned char would be printed as
        // a character.
        EXPECT_EQ(c.kind, entryKind(c.type, dir / c.name)) << int(c.type) << " " << c.name;
    }
}

TEST(IndexScan, EmptyRoot)
{
    TempDir root;
    // Also shows that the entries "." and ".." are neither listed nor walked into.
    Scan result = scan(root.path());
    EXPECT_TRUE(result.fileList.empty());
    EXPECT_TRUE(result.fileVector.empty());
    EXPECT_TRUE(result.top.files.empty());
    EXPECT_TRUE(result.top.subDirs.empty());
    EXPECT_EQ("", result.output);
}

TEST(IndexScan, SkipRulesAtEveryDepth)
{
    TempDir root;
    writeFile(root / "index.html", "abc");
    writeFile(root / ".htaccess", "deny");
    // Parents come before children, since makeDir creates one level at a time. The empty string
    // stands for the root, which already exists.
    for (const std::string dir : {"", "docs/", "docs/deep/"}) {
        if (!dir.empty()) {
            makeDir(root / dir);
        }
        // "..." begins with a dot without being one of the two special entries, so it must be
        // skipped as a hidden name. The file placed inside each directory would appear in the
        // lists if the walk went in.
        for (const char *skipped : {"personal", "repo.git", "generatedTrees", ".git", "..."}) {
            makeDir(root / (dir + skipped));
            writeFile(root / (dir + skipped + "/inside.html"), "x");
        }
        writeFile(root / (dir + ".hidden"), "x");
    }
    writeFile(root / "docs/guide.txt", std::string(2048, 'g'));
    writeFile(root / "docs/deep/keep.txt", "");

    Scan result = scan(root.path());
    EXPECT_EQ("", result.output);
    // Of everything created, only these three files may remain, and skipping the rest must print
    // nothing.
    EXPECT_EQ((std::vector<std::string>{"/docs/deep/keep.txt[0B]", "/docs/guide.txt[2K]",
                                        "/index.html[3B]"}),
              labels(result.fileList));
    EXPECT_EQ(3u, result.fileVector.size());
    EXPECT_EQ(std::vector<std::string>{"docs"}, names(result.top.subDirs));
    const DirStruct *docs = child(result.top, "docs");
    ASSERT_TRUE(docs);
    EXPECT_EQ(std::vector<std::string>{"deep"}, names(docs->subDirs));
    ASSERT_EQ(1u, docs->files.size());
    const DirStruct *deep = child(*docs, "deep");
    ASSERT_TRUE(deep);
    EXPECT_TRUE(deep->subDirs.empty());
    ASSERT_EQ(1u, deep->files.size());
    EXPECT_EQ("keep.txt", deep->files[0].name);
}

TEST(IndexScan, NodeFieldsAddressesAndLabels)
{
    TempDir root;
    makeDir(root / "my docs");
    writeFile(root / "my docs/a b.html", "12345");
    writeFile(root / "say\"hi\".txt", "");
    writeFile(root / "caf\xC3\xA9.html", "");

    Scan result = scan(root.path());
    const DirStruct *docs = child(result.top, "my docs");
    ASSERT_TRUE(docs);
    // Addresses are percent-encoded, while relativePath and labels keep the raw name. Both fields
    // are built from the same path, so "/my docs" stands next to "/my%20docs".
    EXPECT_EQ(prefix + "/my%20docs", docs->url);
    EXPECT_EQ("/my docs", docs->relativePath);
    ASSERT_EQ(1u, docs->files.size());
    const FileStruct &file = docs->files[0];
    EXPECT_EQ("a b.html", file.name);
    EXPECT_EQ(prefix + "/my%20docs/a%20b.html", file.url);
    EXPECT_EQ("[5B]", file.sizeText);
    EXPECT_EQ("/my docs/a b.html", file.relativePath);

    // Comparing whole containers checks labels, addresses and the absence of extra entries at
    // once.
    FileList expected;
    expected.emplace("/caf\xC3\xA9.html[0B]", prefix + "/caf%C3%A9.html");
    expected.emplace("/my docs/a b.html[5B]", prefix + "/my%20docs/a%20b.html");
    expected.emplace("/say\"hi\".txt[0B]", prefix + "/say\"hi\".txt");
    EXPECT_EQ(expected, result.fileList);
    // A node holds only its own files: the two at the root count here, while "a b.html" belongs to
    // the docs node although the flat list has all three.
    EXPECT_EQ(2u, result.top.files.size());
}

TEST(IndexScan, ScanOrderFollowsDirectoryDepthFirst)
{
    TempDir root;
    for (const char *dir : {"a", "a/x", "b"}) {
        makeDir(root / dir);
    }
    for (const char *file : {"1", "a/2", "a/3", "a/x/4", "b/5", "6"}) {
        writeFile(root / file, "");
    }
    // The expected order is the one the directories themselves yield.
    std::function<void(const std::string &, std::vector<std::string> &)> walk =
        [&](const std::string &rel, std::vector<std::string> &out) {
            DIR *dir = opendir((root.path() + rel).c_str());
            // On failure this macro returns without a value, so the lambda must return void and
            // hands its result back through out.
            ASSERT_TRUE(dir);
            while (dirent *entry = readdir(dir)) {
                std::string name = entry->d_name;
                if (name[0] == '.') {
                    continue;
                }
                if (entry->d_type == DT_DIR) {
                    // Descends at the point where the directory is met, so its files come before
                    // any entry the parent yields later. If the root yields a, then 1, the files
                    // under a precede /1.
                    walk(rel + "/" + name, out);
                } else {
                    out.push_back(rel + "/" + name + "[0B]");
                }
            }
            closedir(dir);
        };
    std::vector<std::string> expected;
    walk("", expected);

    Scan result = scan(root.path());
    std::vector<std::string> scanned;
    for (const auto &pair : result.fileVector) {
        scanned.push_back(pair.first);
    }
    EXPECT_EQ(expected, scanned);
}

TEST(IndexScan, LinksAndSpecialFilesReportedNotListed)
{
    TempDir root;
    makeDir(root / "docs");
    writeFile(root / "docs/page.html", "x");
    ASSERT_EQ(0, symlink("docs/page.html", (root / "ln").c_str()));
    // Links and special files are reported even when their names start with a dot, unlike hidden
    // regular files and directories, which are skipped without a word.
    ASSERT_EQ(0, symlink("docs", (root / ".dirlink").c_str()));
    // The target does not exist, but links are not followed, so this one is reported like the
    // others.
    ASSERT_EQ(0, symlink("nowhere", (root / "docs/dangling").c_str()));
    ASSERT_EQ(0, mkfifo((root / "pipe").c_str(), 0644));
    ASSERT_EQ(0, mkfifo((root / "docs/.pipe").c_str(), 0644));

    Scan result = scan(root.path());
    const std::string &r = root.path();
    std::vector<std::string> expected = {
        linkLine(r + "//ln"),
        linkLine(r + "//.dirlink"),
        linkLine(r + "//docs/dangling"),
        "file is not regular:" + r + "//pipe",
        "file is not regular:" + r + "//docs/.pipe",
    };
    // Both sides are sorted because the order of the reports depends on the directory.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, sortedLines(result.output));
    // The page is listed once, through docs itself; neither the link to the file nor the one to
    // its directory adds a second entry.
    EXPECT_EQ(std::vector<std::string>{"/docs/page.html[1B]"}, labels(result.fileList));
    EXPECT_EQ(std::vector<std::string>{"docs"}, names(result.top.subDirs));
}

TEST(IndexScan, DirectoryThatCannotBeOpenedContributesNothing)
{
    TempDir root;
    Scan result;
    testing::internal::CaptureStdout();
    // The starting directory does not exist under the root. The walk must return without a message
    // and leave the collections and the node as they were.
    doDir(root.path(), prefix, "/missing", result.fileList, result.fileVector, result.top);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_TRUE(result.fileList.empty());
    EXPECT_TRUE(result.top.files.empty());
}

TEST(IndexScan, LockedDirectoryKeepsAnEmptyNode)
{
    TempDir root;
    // Replaces the 0700 set by mkdtemp so that the unprivileged user can read the root. Write
    // permission is not needed, because a scan creates no files.
    ASSERT_EQ(0, chmod(root.path().c_str(), 0755));
    makeDir(root / "locked");
    writeFile(root / "locked/secret.html", "x");
    writeFile(root / "open.html", "x");
    ASSERT_EQ(0, chmod((root / "locked").c_str(), 0));
    const std::string rootPath = root.path();
    // The scan's results live only in the child process, so all checks are made there and reduced
    // to the single bool that reaches the parent as an exit status.
    EXPECT_TRUE(runUnprivileged([&] {
        Scan result = scan(rootPath);
        const DirStruct *locked = child(result.top, "locked");
        // The locked directory must still have a node, with nothing in it, and the walk must go on
        // to list its sibling open.html.
        return result.output.empty() && locked && locked->files.empty() &&
               locked->subDirs.empty() &&
               labels(result.fileList) == std::vector<std::string>{"/open.html[1B]"};
    }));
}
