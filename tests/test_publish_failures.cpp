// What a publishing run meets and reports: catalogues that cannot be made, a
// file that vanishes before its upload, and a server that stops mid-run.
#include "test_publish_util.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

using namespace pubtest;

// ---------------------------------------------------------------------------
// A pause point inside the tool: the nth fopen of one path in this process
// tells the test (a byte on one pipe) and waits for its go-ahead (a byte on
// another). Armed only in child processes, so the test's own files are never
// held up.

namespace {

struct OpenPause
{
    char path[512];
    int remaining;  // opens of path left until the pause; 0: disarmed
    int notifyFd;
    int resumeFd;
};
OpenPause openPause;

}  // namespace

extern "C" FILE *fopen(const char *path, const char *mode)
{
    static auto real = reinterpret_cast<FILE *(*)(const char *, const char *)>(dlsym(RTLD_NEXT, "fopen"));
    if (openPause.remaining > 0 && path && std::strcmp(path, openPause.path) == 0 && --openPause.remaining == 0) {
        char byte = 'p';
        if (::write(openPause.notifyFd, &byte, 1) == 1) {
            while (::read(openPause.resumeFd, &byte, 1) < 0 && errno == EINTR) {
            }
        }
    }
    return real(path, mode);
}

namespace {

const long long baseTime = 1357000000;

std::string missingLines(const std::string &key, size_t size, long long mtime)
{
    return "DirectionUpload:" + key + "\n" + std::to_string(size) + std::to_string(mtime) + "\n";
}

std::string uploadLine(const std::string &root, const std::string &key)
{
    return "upload:" + root + "/" + key + " ; " + key + "\n";
}

// The lines of a request whose connection was refused: the service said
// nothing, so the message is the library's own, with libcurl's reason.
std::string refusedLines(int port)
{
    return "status:" + std::to_string(S3StatusFailedToConnect) +
           "\nresource:\nmessage:FailedToConnect: Failed to connect to 127.0.0.1 port " +
           std::to_string(port) + ": Couldn't connect to server\nfurtherDetails:\n";
}

// The report without libcurl's timings (" after 0 ms"), which vary.
std::string withoutTimings(const std::string &report)
{
    return testsupport::replaced(report, " after [0-9]+ ms", "");
}

// Waits for one byte on fd; false when none comes within a generous time
// (the run under test then hangs or died, and the test fails instead of
// waiting for ever).
bool awaitByte(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, 120000) == 1 && ::read(fd, &byte, 1) == 1;
}

class Failures : public ServerSuite
{
protected:
    // Runs body in a child that pauses as the upload of the file at path
    // begins (its second opening: the first is the catalogue's checksum),
    // does meanwhile here, then lets the child go on. paused: whether the
    // child reached the pause.
    Outcome runPausedAtUpload(const std::string &path, const std::function<int()> &body,
                              const std::function<void()> &meanwhile, bool &paused)
    {
        int notify[2], resume[2];
        paused = false;
        if (::pipe(notify) != 0 || ::pipe(resume) != 0) {
            ADD_FAILURE() << "no pipes";
            return Outcome();
        }
        ForkedChild child([&] {
            std::snprintf(openPause.path, sizeof openPause.path, "%s", path.c_str());
            openPause.remaining = 2;
            openPause.notifyFd = notify[1];
            openPause.resumeFd = resume[0];
            return body();
        });
        paused = awaitByte(notify[0]);
        EXPECT_TRUE(paused) << "the run never reached the upload of " << path;
        if (paused) {
            meanwhile();
        }
        EXPECT_EQ(1, ::write(resume[1], "r", 1));
        Outcome run = child.finish();
        for (int fd : {notify[0], notify[1], resume[0], resume[1]}) {
            ::close(fd);
        }
        return run;
    }

    // Files a.txt, b.txt, ... with contents "file a" and so on, each with its
    // own modification time.
    void writeSite(const std::string &root, const std::vector<std::string> &keys)
    {
        long long time = baseTime;
        for (const std::string &key : keys) {
            writeFile(root + "/" + key, "file " + key.substr(0, 1) + "\n");
            setMtime(root + "/" + key, time++);
        }
    }
};

TEST_F(Failures, CataloguesThatCannotBeMadeStopTheRunBeforeAnyUpload)
{
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    writeSite(root, {"a.txt", "deep/locked/secret.txt", "z.txt"});
    ASSERT_EQ(0, ::chmod((root + "/deep/locked").c_str(), 0));

    // An unreadable subdirectory anywhere fails the local catalogue. Tests
    // run as root, who reads everything, so the child gives up its rights.
    Outcome run = inChild([&] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            return 126;
        }
        useServer();
        sync(bucket_, root, false);
        return publishHadFailure() ? 1 : 0;
    });
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(" getAllFiles failed \n", run.out);
    EXPECT_EQ(root + "/deep/locked: Permission denied\n", run.err);
    EXPECT_TRUE(server_->requests().empty());

    // Without the key file the listing cannot start. The default run of the
    // executable checks the key file first: one line naming it, and nothing
    // else is done (no index is written).
    ASSERT_EQ(0, ::chmod((root + "/deep/locked").c_str(), 0755));
    run = runPublish({}, env(root, dir / "no-such.key"));
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("key file " + (dir / "no-such.key") + ": No such file or directory\n", run.out);
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_FALSE(fs::exists(root + "/fileLists.html"));

    // The in-process listing without its key file: the catalogue's own line.
    run = syncInChild(root, false, dir / "no-such.key");
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(" listObjects failed \n", run.out);
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(Failures, FileThatVanishesBeforeItsUploadIsReportedAndTheWalkGoesOn)
{
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    writeSite(root, {"a.txt", "b.txt", "c.txt"});
    // The run as the default run makes it (the library kept started, the
    // listing beside the catalogue) pauses as the upload of a.txt begins (its
    // second opening: the first was for the catalogue's checksum), after the
    // whole tree was catalogued; meanwhile b.txt goes.
    bool paused;
    const Outcome run = runPausedAtUpload(
        root + "/a.txt",
        [&] {
            useServer();
            return syncLibraryUp(bucket_, root);
        },
        [&] { fs::remove(root + "/b.txt"); }, paused);
    ASSERT_TRUE(paused);

    EXPECT_EQ(1, run.status);
    std::string rest;
    ASSERT_TRUE(splitListings(run.out, 1, rest)) << run.out;
    const std::string expected =
        missingLines("a.txt", 7, baseTime) + uploadLine(root, "a.txt") + "succeed\n" +
        missingLines("b.txt", 7, baseTime + 1) + uploadLine(root, "b.txt") +
        "upload error: bucket: " + bucket_ + " key:b.txt path:" + root + "/b.txt\n" +
        missingLines("c.txt", 7, baseTime + 2) + uploadLine(root, "c.txt") + "succeed\n";
    EXPECT_EQ(expected, rest);
    EXPECT_EQ((std::vector<std::string>{"a.txt", "c.txt"}), uploadedKeys());
}

TEST_F(Failures, ServerStoppedMidRunThenTheNextRunPublishesWhatIsMissing)
{
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    const std::vector<std::string> keys = {"a.txt", "b.txt", "c.txt", "d.txt"};
    writeSite(root, keys);
    // One upload at a time, so that a and b are over when c begins.
    jobs_ = 1;

    // The run pauses as the upload of c.txt begins (its second opening: the
    // first was for the catalogue's checksum); meanwhile the server goes down.
    bool paused;
    Outcome run = runPausedAtUpload(
        root + "/c.txt",
        [&] {
            useServer();
            retriesSetting = 0;  // one attempt each: c and d stay missing
            sync(bucket_, root, false);
            return publishHadFailure() ? 1 : 0;
        },
        [&] { EXPECT_TRUE(server_->goDown()) << server_->error(); }, paused);
    ASSERT_TRUE(server_->comeUp()) << server_->error();
    ASSERT_TRUE(paused);

    EXPECT_EQ(1, run.status) << run.err;
    std::string rest;
    ASSERT_TRUE(splitListings(run.out, 1, rest)) << run.out;
    EXPECT_EQ(missingLines("a.txt", 7, baseTime) + uploadLine(root, "a.txt") + "succeed\n" +
                  missingLines("b.txt", 7, baseTime + 1) + uploadLine(root, "b.txt") + "succeed\n" +
                  missingLines("c.txt", 7, baseTime + 2) + uploadLine(root, "c.txt") +
                  refusedLines(server_->port()) +
                  missingLines("d.txt", 7, baseTime + 3) + uploadLine(root, "d.txt") +
                  refusedLines(server_->port()),
              withoutTimings(rest));
    EXPECT_EQ((std::vector<std::string>{"a.txt", "b.txt"}), uploadedKeys());

    // With the server back, the next run uploads exactly what is missing,
    // and the one after it nothing.
    server_->clearLog();
    run = syncInChild(root);
    EXPECT_EQ(0, run.status);
    ASSERT_TRUE(splitListings(run.out, 1, rest)) << run.out;
    EXPECT_EQ(missingLines("c.txt", 7, baseTime + 2) + uploadLine(root, "c.txt") + "succeed\n" +
                  missingLines("d.txt", 7, baseTime + 3) + uploadLine(root, "d.txt") + "succeed\n",
              rest);
    EXPECT_EQ((std::vector<std::string>{"c.txt", "d.txt"}), uploadedKeys());

    server_->clearLog();
    run = syncInChild(root);
    EXPECT_EQ(0, run.status);
    ASSERT_TRUE(splitListings(run.out, 1, rest)) << run.out;
    EXPECT_EQ("", rest);
}

}  // namespace

namespace {

TEST_F(Failures, ServiceGoneBeforeTheUploadsIsWaitedForOnceNotPerFile)
{
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    writeSite(root, {"a.txt", "b.txt", "c.txt", "d.txt"});
    jobs_ = 1;

    // The run pauses as the upload of a.txt begins, after the listing; the
    // server goes down meanwhile. a.txt makes all its attempts; once it has
    // found the service unreachable, the others make one each.
    bool paused;
    const Outcome run = runPausedAtUpload(
        root + "/a.txt",
        [&] {
            useServer();
            retriesSetting = 3;
            setRetryWaitHook([](int64_t) -> int64_t { return 0; });
            sync(bucket_, root, false);
            return publishHadFailure() ? 1 : 0;
        },
        [&] { EXPECT_TRUE(server_->goDown()) << server_->error(); }, paused);
    ASSERT_TRUE(server_->comeUp()) << server_->error();
    ASSERT_TRUE(paused);

    EXPECT_EQ(1, run.status);
    std::string rest;
    ASSERT_TRUE(splitListings(run.out, 1, rest)) << run.out;
    std::string retries;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        retries += "retry:a.txt ; status:" + std::to_string(S3StatusFailedToConnect) + " ; attempt " +
                   std::to_string(attempt) + "\n";
    }
    std::string expected = missingLines("a.txt", 7, baseTime) + uploadLine(root, "a.txt") + retries +
                           refusedLines(server_->port());
    for (const char *key : {"b.txt", "c.txt", "d.txt"}) {
        expected += missingLines(key, 7, baseTime + (key[0] - 'a')) + uploadLine(root, key) +
                    refusedLines(server_->port());
    }
    EXPECT_EQ(expected, withoutTimings(rest));
    EXPECT_TRUE(uploadedKeys().empty());
}

}  // namespace
