// The index leaves out what the site does not publish: excluded files, the
// root's _headers file, and directories whose every file is excluded. The
// pages then read exactly as if those files had never been there.
#include <dirent.h>

#include <map>

#include "settings/siteSettings.h"
#include "test_index_util.h"

using namespace indextest;

namespace {

// Restores the exclusions of the process when the test ends.
class ExcludeGuard {
public:
    ~ExcludeGuard()
    {
        std::string ignored;
        excludeSetting.compile("", ignored);
    }
};

void runIndex(const std::string &root)
{
    testing::internal::CaptureStdout();
    myListTool(root);
    testing::internal::GetCapturedStdout();
}

// Every page the run wrote, by name below the root.
std::map<std::string, std::string> pages(const std::string &root)
{
    std::map<std::string, std::string> found;
    for (const char *name : {"fileLists.html", "fileVector.html"}) {
        if (exists(root + "/" + name)) {
            found[name] = readFile(root + "/" + name);
        }
    }
    const std::string trees = root + "/generatedTrees";
    if (DIR *dir = opendir(trees.c_str())) {
        while (dirent *entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                found[std::string("generatedTrees/") + entry->d_name] =
                    readFile(trees + "/" + entry->d_name);
            }
        }
        closedir(dir);
    }
    return found;
}

void removePages(const std::string &root, const std::map<std::string, std::string> &written)
{
    for (const auto &page : written) {
        ASSERT_EQ(0, unlink((root + "/" + page.first).c_str())) << page.first;
    }
}

bool contains(const std::string &text, const std::string &piece)
{
    return text.find(piece) != std::string::npos;
}

TEST(IndexExclusions, PagesReadAsIfTheExcludedFilesWereNotThere)
{
    SettingsGuard settings;
    ExcludeGuard guard;
    TempDir root;
    makeDir(root / "generatedTrees");
    writeFile(root / "index.html", "home\n");
    writeFile(root / "_headers", "/*\n  Cache-Control: max-age=60\n");
    writeFile(root / "a.psd", "layers");
    makeDir(root / "docs");
    writeFile(root / "docs/guide.html", "guide\n");
    writeFile(root / "docs/_headers", "only the root's is special\n");
    makeDir(root / "docs/art");
    writeFile(root / "docs/art/big.psd", "layers");
    writeFile(root / "docs/art/ok.png", "png");
    makeDir(root / "drafts");
    writeFile(root / "drafts/x.html", "secret\n");
    makeDir(root / "drafts/deep");
    writeFile(root / "drafts/deep/y.html", "secret\n");
    makeDir(root / "blog");
    makeDir(root / "blog/drafts");
    writeFile(root / "blog/drafts/z.html", "listed\n");

    std::string problem;
    ASSERT_TRUE(excludeSetting.compile("*.psd:drafts/**:docs/art/*.png", problem)) << problem;
    runIndex(root.path());
    const std::map<std::string, std::string> excluded = pages(root.path());

    const std::string &list = excluded.at("fileLists.html");
    EXPECT_FALSE(contains(list, "psd"));
    EXPECT_FALSE(contains(list, ">/_headers["));
    EXPECT_TRUE(contains(list, ">/docs/_headers["));
    EXPECT_FALSE(contains(list, "/drafts/x.html"));
    EXPECT_TRUE(contains(list, ">/blog/drafts/z.html["));
    EXPECT_FALSE(contains(list, "ok.png"));
    // A directory with nothing left to list keeps its page unless the
    // patterns exclude all it may ever hold; drafts gets none, nor a link.
    EXPECT_EQ(1u, excluded.count("generatedTrees/_docs_art.html"));
    EXPECT_EQ(0u, excluded.count("generatedTrees/_drafts.html"));
    EXPECT_EQ(0u, excluded.count("generatedTrees/_drafts_deep.html"));
    EXPECT_FALSE(contains(excluded.at("generatedTrees/_generatedTrees.html"), "/drafts</a>"));
    EXPECT_EQ(1u, excluded.count("generatedTrees/_blog_drafts.html"));

    // The same tree without those files and without exclusions.
    removePages(root.path(), excluded);
    for (const char *gone : {"_headers", "a.psd", "docs/art/big.psd", "docs/art/ok.png",
                             "drafts/x.html", "drafts/deep/y.html", "drafts/deep", "drafts"}) {
        ASSERT_EQ(0, remove((root / gone).c_str())) << gone;
    }
    ASSERT_TRUE(excludeSetting.compile("", problem));
    runIndex(root.path());
    const std::map<std::string, std::string> absent = pages(root.path());

    ASSERT_EQ(absent.size(), excluded.size());
    for (const auto &page : absent) {
        ASSERT_EQ(1u, excluded.count(page.first)) << page.first;
        EXPECT_EQ(page.second, excluded.at(page.first)) << page.first;
    }
}

// Without exclusions only the root's _headers is left out; patterns that
// match nothing change nothing.
TEST(IndexExclusions, PatternsThatMatchNothingChangeNoPage)
{
    SettingsGuard settings;
    ExcludeGuard guard;
    TempDir root;
    makeDir(root / "generatedTrees");
    writeFile(root / "index.html", "home\n");
    makeDir(root / "docs");
    writeFile(root / "docs/a.html", "a\n");

    runIndex(root.path());
    const std::map<std::string, std::string> plain = pages(root.path());
    removePages(root.path(), plain);

    std::string problem;
    ASSERT_TRUE(excludeSetting.compile("*.psd:nothing/**:**/none", problem)) << problem;
    writeFile(root / "_headers", "/*\n  Cache-Control: max-age=60\n");
    runIndex(root.path());
    EXPECT_EQ(plain, pages(root.path()));
}

}  // namespace
