// A file that changes after its digest was taken and before its body is sent:
// the upload must never leave an object whose bytes are not the ones digested,
// and the run must not report such an upload as a success.
//
// The change is timed without guessing: the server is stopped (SIGSTOP) before
// publish starts, so the transfer waits in its connection set-up; by then the
// digest has been computed and the file opened (the trace shows the connection
// attempt), no body byte has been read yet.  The file is changed, the server
// continued.
#include "test_faults_support.h"

#include "tolvane.h"

using namespace faults;
using testsupport::HttpResponse;
using testsupport::S3Server;

namespace {

const std::string kBucket = "changing-files";
const size_t kSize = 1 << 20;

// Keeps a stopped server from staying stopped when a check fails half-way.
struct Continuer {
    pid_t pid;
    ~Continuer() { ::kill(pid, SIGCONT); }
};

void appendTo(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary | std::ios::app) << data;
}

// Changes in place, as an editor that rewrites the file would (same inode).
void rewriteInPlace(const std::string &path, const std::string &data)
{
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(0);
    file << data;
}

}  // namespace

TEST(ChangingFile, ChangeAfterTheDigestIsRefusedOrLeavesTheDigestedBytes)
{
    S3Server server;
    ASSERT_TRUE(server.running()) << server.error();
    ASSERT_TRUE(server.createBucket(kBucket));
    ScratchDir dir;
    const std::string keys = server.writeKeyFile();
    const pid_t serverProcess = serverPid(server.dir());
    ASSERT_GT(serverProcess, 0);

    const std::string original = pattern(kSize, 1);
    const std::string other = pattern(kSize, 2);
    struct Case {
        const char *name;
        void (*change)(const std::string &path, const std::string &original, const std::string &other);
        int status;  // status of the refused upload; OK when the digested bytes are stored
    } cases[] = {
        // Same size, other bytes: the digest no longer matches.
        {"rewritten.bin",
         [](const std::string &p, const std::string &, const std::string &o) { rewriteInPlace(p, o); },
         S3StatusErrorBadDigest},
        // Cut to half: fewer bytes than the declared length exist.
        {"shrunk.bin",
         [](const std::string &p, const std::string &o, const std::string &) {
             ASSERT_EQ(0, truncate(p.c_str(), static_cast<off_t>(o.size() / 2)));
         },
         S3StatusAbortedByCallback},
        // Replaced by a longer text whose start differs.
        {"regrown.bin",
         [](const std::string &p, const std::string &, const std::string &o) { writeAll(p, o + o); },
         S3StatusErrorBadDigest},
        // Emptied: nothing left to send.
        {"emptied.bin",
         [](const std::string &p, const std::string &, const std::string &) { writeAll(p, ""); },
         S3StatusAbortedByCallback},
        // Appended to: the declared length still ends where the digest did.
        {"appended.bin",
         [](const std::string &p, const std::string &, const std::string &o) { appendTo(p, o); },
         S3StatusOK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        writeAll(path, original);
        ASSERT_EQ(0, ::kill(serverProcess, SIGSTOP));
        Outcome run;
        {
            Continuer resume{serverProcess};
            PublishChild child({path}, publishEnv(server.hostPort(), server.caBundle(), kBucket,
                                                  dir.path(), keys),
                               uniqueStem(dir.path(), "run"));
            ASSERT_TRUE(child.started());
            // The connection attempt comes after the digest and the opening of the file.
            ASSERT_TRUE(child.waitForTrace("Trying 127.0.0.1", 120)) << child.errSoFar();
            c.change(path, original, other);
            ::kill(serverProcess, SIGCONT);
            run = child.wait();
        }
        const std::vector<testsupport::S3LogEntry> wire = server.requests();
        ASSERT_FALSE(wire.empty());
        if (c.status == S3StatusErrorBadDigest) {
            // Refused by the service; the request carried the whole declared body.
            EXPECT_EQ("BadDigest", wire.back().errorCode);
            EXPECT_EQ(static_cast<long long>(kSize), wire.back().bodyLength);
        }
        if (c.status == S3StatusAbortedByCallback) {
            // The body never arrived whole, so nothing was handed on to be stored.
            // Depending on when the server notices the cut connection it either
            // drops the request or answers it with an error; it never stores it.
            EXPECT_TRUE(wire.back().status == 0 || wire.back().status >= 400)
                << wire.back().status << " " << wire.back().errorCode << " " << wire.back().note;
        }
        const std::vector<std::string> report = lines(run.out);
        ASSERT_FALSE(report.empty());
        if (c.status != S3StatusOK) {
            EXPECT_EQ(1, run.exitCode) << run.out;
            EXPECT_EQ(std::string::npos, run.out.find("succeed")) << run.out;
            EXPECT_EQ(statusLine(c.status), report.front()) << run.out;
        } else {
            EXPECT_EQ(0, run.exitCode) << run.out;
            EXPECT_EQ("succeed", report.back()) << run.out;
        }
    }

    // Only the appended file is stored, holding the bytes that were digested:
    // the file as it was before; the next run sees the size differ.
    const testsupport::HttpResponse listing = server.request("GET", "/" + kBucket);
    ASSERT_EQ(200, listing.status) << listing.error;
    const std::vector<Listed> stored = parseListing(listing.body);
    ASSERT_EQ(1u, stored.size()) << listing.body;
    EXPECT_EQ("appended.bin", stored[0].key);
    EXPECT_EQ(static_cast<long long>(kSize), stored[0].size);
    EXPECT_EQ(md5Hex(original), stored[0].etag);
    const HttpResponse got = server.getObject(kBucket, "appended.bin");
    ASSERT_EQ(200, got.status) << got.error;
    EXPECT_EQ(md5Hex(original), md5Hex(got.body));
}
