// The key file is checked before the first request, and the common mistakes
// of a run (a key file that cannot be read or is malformed, a directory given
// as the file to upload) each get one line saying what is wrong.
#include "test_publish_util.h"

using namespace pubtest;

namespace {

class KeyFileCheck : public ServerSuite
{
};

// Every bad key file stops both run modes before anything happens: one line
// naming the key file and the reason, exit 1, no request, nothing written
// into the site, and nothing of the keys in the output.
TEST_F(KeyFileCheck, BadKeyFilesStopTheRunWithOneLine)
{
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    writeFile(root + "/a.html", "<p>a</p>\n");
    const std::string id = server_->accessKeyId(), secret = server_->secretAccessKey();
    struct Case
    {
        const char *what;
        const char *content;  // null: no key file; "/": a directory
        std::string text;
        std::string reason;
    } cases[] = {
        {"missing", nullptr, "", "No such file or directory"},
        {"a directory", "/", "", "Is a directory"},
        {"empty", "", "", "empty"},
        {"CR LF line ends", "", id + "\r\n" + secret + "\r\n",
         "lines end in a carriage return; write it with Unix line ends"},
        {"CR LF on the second line only", "", id + "\n" + secret + "\r\n",
         "lines end in a carriage return; write it with Unix line ends"},
        {"one line", "", id + "\n", "no second line"},
        {"one line without line feed", "", id, "no second line"},
        {"first line of 32", "", std::string(32, 'K') + "\n" + secret + "\n",
         "first line longer than 31 characters"},
        {"first line far too long", "", std::string(100000, 'K'),
         "first line longer than 31 characters"},
        {"second line of 128", "", id + "\n" + std::string(128, 's') + "\n",
         "second line longer than 127 characters"},
        {"second line without end, too long", "", id + "\n" + std::string(5000, 's'),
         "second line longer than 127 characters"},
        {"empty first line", "", "\n" + secret + "\n", "first line empty"},
        {"empty second line", "", id + "\n\n" + secret + "\n", "second line empty"},
        {"NUL in the first line", "", std::string("AK\0ID\n", 6) + secret + "\n",
         "control character in the first line"},
        {"escape in the second line", "", id + "\n" + secret + "\x1b[0m\n",
         "control character in the second line"},
        {"binary garbage", "", "\x01\x02\xff\xfe\x1b[31m\x7f\xc3(\n\x80\x81secret\n",
         "control character in the first line"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string keyFile = dir / "case.key";
        fs::remove_all(keyFile);
        if (c.content && std::string(c.content) == "/") {
            fs::create_directories(keyFile);
        } else if (c.content) {
            writeFile(keyFile, c.text);
        }
        server_->clearLog();
        const std::string expected = "key file " + keyFile + ": " + c.reason + "\n";
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{}, std::vector<std::string>{root + "/a.html"}}) {
            const Outcome run = runPublish(args, env(root, keyFile));
            EXPECT_EQ(1, run.status) << args.size();
            EXPECT_EQ(expected, run.out) << args.size();
            EXPECT_EQ("", run.err) << args.size();
        }
        EXPECT_TRUE(server_->requests().empty());
        EXPECT_FALSE(fs::exists(root + "/fileLists.html"));
        EXPECT_FALSE(fs::exists(root + "/fileVector.html"));
    }
    // The same site with the right key file publishes.
    const Outcome run = runPublish({}, env(root));
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ((std::vector<std::string>{"a.html", "fileLists.html", "fileVector.html"}), uploadedKeys());
}

// A key file the run may not read (it drops its rights, since the tests run
// as root) gets its line too.
TEST_F(KeyFileCheck, UnreadableKeyFileIsNamed)
{
    TempDir dir;
    const std::string keyFile = dir / "locked.key";
    writeFile(keyFile, readFile(keyFile_));
    ASSERT_EQ(0, ::chmod(keyFile.c_str(), 0));
    writeFile(dir / "page.html", "<p>page</p>\n");
    ASSERT_EQ(0, ::chmod((dir / "page.html").c_str(), 0644));
    const Outcome run = inChild([&] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            return 126;
        }
        std::vector<std::string> envStrings = environmentWith(env(dir.path(), keyFile));
        std::vector<char *> envp;
        for (std::string &s : envStrings) {
            envp.push_back(s.data());
        }
        envp.push_back(nullptr);
        std::string executable = PUBLISH_EXECUTABLE, page = dir / "page.html";
        char *argv[] = {executable.data(), page.data(), nullptr};
        std::fflush(stdout);
        ::execve(argv[0], argv, envp.data());
        return 127;
    });
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("key file " + keyFile + ": Permission denied\n", run.out);
    EXPECT_TRUE(server_->requests().empty());
}

// publish FILE with something that is not a file it can upload: one line
// with the argument as typed and the reason, exit 1, no request. The file is
// looked at before the key file.
TEST_F(KeyFileCheck, SingleFileThatCannotBeUploadedIsNamed)
{
    TempDir dir;
    fs::create_directories(dir / "docs");
    ASSERT_EQ(0, ::mkfifo((dir / "pipe").c_str(), 0644));
    fs::create_symlink(dir / "docs", dir / "docs-link");
    const struct
    {
        std::string argument;
        std::string reason;
    } cases[] = {
        {dir / "docs", "Is a directory"},
        {dir / "docs/", "Is a directory"},
        {dir / "docs-link", "Is a directory"},
        {dir / "pipe", "not a regular file"},
        {"/dev/null", "not a regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argument);
        for (const std::string &keyFile : {keyFile_, dir / "no-such.key"}) {
            const Outcome run = runPublish({c.argument}, env("", keyFile));
            EXPECT_EQ(1, run.status);
            EXPECT_EQ("cannot upload " + c.argument + ": " + c.reason + "\n", run.out);
        }
    }
    EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
