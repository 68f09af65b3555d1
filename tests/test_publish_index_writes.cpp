// How the default run writes its index pages into the site: never through a
// symbolic link, and only whole. A page that cannot be written whole fails
// the run, stays on disk as it was and is not uploaded.
#include "test_publish_util.h"

#include <sys/resource.h>

using namespace pubtest;

namespace {

// Names left behind by an interrupted page write, if any.
std::vector<std::string> temporaryFiles(const std::string &dir)
{
    std::vector<std::string> found;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".publish-page-", 0) == 0) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

// Runs the built tool in its default mode with the size of any file it
// writes limited to limit bytes (writes beyond it fail with EFBIG, as on a
// full disk). Standard output goes through a pipe and standard error to
// /dev/null, which the limit does not touch.
Outcome runWithFileSizeLimit(const std::map<std::string, std::string> &env, rlim_t limit)
{
    std::vector<std::string> envStrings = environmentWith(env);
    std::vector<char *> envp;
    for (std::string &s : envStrings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::string executable = PUBLISH_EXECUTABLE;
    char *argv[] = {executable.data(), nullptr};
    int fds[2];
    Outcome run;
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return run;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const struct rlimit size = {limit, limit};
        const int null = ::open("/dev/null", O_WRONLY);
        if (::setrlimit(RLIMIT_FSIZE, &size) != 0 || ::signal(SIGXFSZ, SIG_IGN) == SIG_ERR ||
            null < 0 || ::dup2(fds[1], 1) < 0 || ::dup2(null, 2) < 0) {
            _exit(126);
        }
        ::close(fds[0]);
        ::execve(argv[0], argv, envp.data());
        _exit(127);
    }
    ::close(fds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            run.out.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fds[0]);
    int wstatus = 0;
    while (pid > 0 && ::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    run.status = pid > 0 ? exitStatusOf(wstatus) : -1;
    return run;
}

class IndexWrites : public ServerSuite
{
};

// Pages whose place holds a link to a file outside the tree: the link is
// replaced by the page, the file it pointed to is left alone.
TEST_F(IndexWrites, LinksInThePlaceOfPagesAreReplacedNotWrittenThrough)
{
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    writeFile(root + "/a.html", "<p>a</p>\n");
    writeFile(root + "/docs/b.html", "<p>b</p>\n");
    fs::create_directories(root + "/generatedTrees");
    const std::vector<std::string> pages = {"fileLists.html", "fileVector.html",
                                            "generatedTrees/_generatedTrees.html",
                                            "generatedTrees/_docs.html"};
    for (size_t i = 0; i < pages.size(); ++i) {
        const std::string outside = dir / ("outside" + std::to_string(i) + ".txt");
        writeFile(outside, "not a page " + std::to_string(i) + "\n");
        fs::create_symlink(outside, root + "/" + pages[i]);
    }

    const Outcome run = runPublish({}, env(root));
    EXPECT_EQ(0, run.status) << run.out;
    for (size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(pages[i]);
        EXPECT_EQ("not a page " + std::to_string(i) + "\n", readFile(dir / ("outside" + std::to_string(i) + ".txt")));
        EXPECT_FALSE(fs::is_symlink(root + "/" + pages[i]));
        EXPECT_EQ(0u, readFile(root + "/" + pages[i]).find("<html>"));
    }
    EXPECT_NE(std::string::npos, readFile(root + "/fileLists.html").find("/docs/b.html"));
    EXPECT_NE(std::string::npos, readFile(root + "/generatedTrees/_docs.html").find("b.html"));
    EXPECT_TRUE(temporaryFiles(root).empty());
    // The pages, now files of the tree, are published with it.
    std::vector<std::string> expected = {"a.html", "docs/b.html"};
    expected.insert(expected.end(), pages.begin(), pages.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, uploadedKeys());
}

// A tree directory that is a link leads outside the tree: no tree page is
// written there; one line says so and the run fails.
TEST_F(IndexWrites, LinkedTreeDirectoryIsNotWrittenInto)
{
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    writeFile(root + "/a.html", "<p>a</p>\n");
    writeFile(dir / "elsewhere/_generatedTrees.html", "kept\n");
    fs::create_directory_symlink(dir / "elsewhere", root + "/generatedTrees");

    const Outcome run = runPublish({}, env(root));
    EXPECT_EQ(1, run.status) << run.out;
    const std::string line = "tree pages not written, symbolic link:" + root + "/generatedTrees\n";
    EXPECT_EQ(1u, countOf(run.out, line)) << run.out;
    EXPECT_EQ("kept\n", readFile(dir / "elsewhere/_generatedTrees.html"));
    size_t entries = 0;
    for (const auto &entry : fs::directory_iterator(dir / "elsewhere")) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(1u, entries);
    // The flat pages and the files are still published.
    EXPECT_EQ((std::vector<std::string>{"a.html", "fileLists.html", "fileVector.html"}), uploadedKeys());
}

// Writes that fail part-way (the file size limit stands for a full disk):
// the flat pages, which list every file, outgrow the limit; the small tree
// pages fit. The failed pages stay as the run before left them, on disk and
// in the bucket; everything else is published; the run exits 1.
TEST_F(IndexWrites, PagesThatCannotBeWrittenWholeStayAsTheyWereAndAreNotUploaded)
{
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    for (int d = 0; d < 6; ++d) {
        for (int f = 0; f < 10; ++f) {
            const std::string name = "section" + std::to_string(d) + "/page-with-a-longer-name-" +
                                     std::to_string(f) + ".html";
            writeFile(root + "/" + name, "<p>" + name + "</p>\n");
        }
    }
    fs::create_directories(root + "/generatedTrees");
    // The second run settles the pages that list the pages' own sizes.
    for (int i = 0; i < 2; ++i) {
        const Outcome run = runPublish({}, env(root));
        ASSERT_EQ(0, run.status) << run.out;
    }
    const std::string lists = readFile(root + "/fileLists.html");
    const std::string vector = readFile(root + "/fileVector.html");
    const rlim_t limit = 8192;
    ASSERT_GT(lists.size(), 2 * limit);
    ASSERT_GT(vector.size(), 2 * limit);
    for (const auto &entry : fs::directory_iterator(root + "/generatedTrees")) {
        ASSERT_LT(fs::file_size(entry.path()), limit) << entry.path();
    }

    // A new file changes every flat page and the tree page of its section.
    writeFile(root + "/section1/new.html", "<p>new</p>\n");
    server_->clearLog();
    const Outcome run = runWithFileSizeLimit(env(root), limit);
    EXPECT_EQ(1, run.status) << run.out;
    const std::string listsLine = "cannot write index page " + root + "/fileLists.html: File too large\n";
    const std::string vectorLine = "cannot write index page " + root + "/fileVector.html: File too large\n";
    EXPECT_EQ(listsLine + vectorLine, run.out.substr(0, listsLine.size() + vectorLine.size())) << run.out;
    EXPECT_EQ(lists, readFile(root + "/fileLists.html"));
    EXPECT_EQ(vector, readFile(root + "/fileVector.html"));
    EXPECT_NE(std::string::npos, readFile(root + "/generatedTrees/_section1.html").find("new.html"));
    EXPECT_TRUE(temporaryFiles(root).empty());
    EXPECT_EQ((std::vector<std::string>{"generatedTrees/_section1.html", "section1/new.html"}), uploadedKeys());
    const BucketContents bucket = readBucket(*server_, bucket_, {"fileLists.html", "fileVector.html"});
    EXPECT_EQ(md5Hex(lists), bucket.objects.at("fileLists.html").bodyMd5);
    EXPECT_EQ(md5Hex(vector), bucket.objects.at("fileVector.html").bodyMd5);
}

// A page whose place holds a directory cannot be written: the line the run
// has always printed for it, and now a failed run.
TEST_F(IndexWrites, PageThatCannotBeOpenedFailsTheRun)
{
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    writeFile(root + "/a.html", "<p>a</p>\n");
    fs::create_directories(root + "/fileLists.html");
    const Outcome run = runPublish({}, env(root));
    EXPECT_EQ(1, run.status) << run.out;
    EXPECT_EQ(0u, run.out.find("unexpected error open file " + root + "/fileLists.html\n")) << run.out;
    EXPECT_EQ((std::vector<std::string>{"a.html", "fileVector.html"}), uploadedKeys());
}

}  // namespace
