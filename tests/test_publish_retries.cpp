// Retries with backoff: failures that may mend are tried again (a busy
// service costs time, not files), final answers are not, the waits follow
// the service's Retry-After or a jittered doubling window, and a service that
// cannot be reached ends the run instead of being waited for file by file.
// Waits go through the policy's test seam: they are recorded, not slept.
#include "test_publish_util.h"

#include <sys/socket.h>
#include <netinet/in.h>

using namespace pubtest;
using testsupport::ScriptedLogEntry;
using testsupport::ScriptedServer;

namespace {

const std::string kBucket = "retry-site";

std::vector<int64_t> chosenWaits;

int64_t recordWait(int64_t chosenMs)
{
    chosenWaits.push_back(chosenMs);
    return 0;
}

std::string listingXml()
{
    return "<?xml version=\\\"1.0\\\" encoding=\\\"UTF-8\\\"?><ListBucketResult><Name>" + kBucket +
           "</Name><Prefix></Prefix><Marker></Marker><MaxKeys>990</MaxKeys>"
           "<IsTruncated>false</IsTruncated></ListBucketResult>";
}

// The answer to the listing: one empty page.
std::string listingStep()
{
    return R"({"headers": [["Content-Type", "application/xml"]], "body": ")" + listingXml() +
           R"("})";
}

const char *const kDropped = R"({"send_bytes": 0, "close": true})";
const char *const kStored = R"({"status": 200, "headers": [["ETag", "\"0\""]]})";

// Three files, a.txt b.txt c.txt, in a fresh tree under dir.
std::string writeSite(const TempDir &dir)
{
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    for (const char *name : {"a.txt", "b.txt", "c.txt"}) {
        writeFile(root + "/" + name, std::string("file ") + name + "\n");
    }
    return root;
}

// sync of root against endpoint in a child, with the given jobs and retries;
// the waits the policy chose come last on standard output as "waits:N,N,".
Outcome syncRecorded(const std::string &endpoint, const std::string &caBundle,
                     const std::string &keyFile, const std::string &root, int jobs, int retries)
{
    return inChild([&] {
        ::setenv("CURL_CA_BUNDLE", caBundle.c_str(), 1);
        keyFilePath = keyFile;
        s3Endpoint = endpoint;
        jobsSetting = jobs;
        retriesSetting = retries;
        setRetryWaitHook(&recordWait);
        sync(kBucket, root, false);
        std::string waits = "waits:";
        for (int64_t wait : chosenWaits) {
            waits += std::to_string(wait) + ",";
        }
        std::printf("%s\n", waits.c_str());
        return publishHadFailure() ? 1 : 0;
    });
}

std::vector<int64_t> waitsOf(const std::string &out)
{
    std::vector<int64_t> waits;
    const size_t at = out.rfind("waits:");
    std::istringstream in(out.substr(at == std::string::npos ? out.size() : at + 6));
    for (std::string item; std::getline(in, item, ',') && item != "\n";) {
        waits.push_back(std::stoll(item));
    }
    return waits;
}

struct RetryCase
{
    const char *name;
    std::vector<std::string> uploadSteps;  // the steps after the listing's
    int retries;
    int exitStatus;
    // Per file, in order: the report lines after its "upload:" line.
    std::vector<std::string> perFile;
    size_t requestsPerFile;
    int64_t longestWait;  // every chosen wait at most this (Retry-After: exactly this)
    bool exactWait;
};

std::string retryOf(const std::string &key, int status, int attempt)
{
    return "retry:" + key + " ; status:" + std::to_string(status) + " ; attempt " +
           std::to_string(attempt) + "\n";
}

std::string failureLines(int status, const std::string &message)
{
    return "status:" + std::to_string(status) + "\nresource:\nmessage:" + message +
           "\nfurtherDetails:\n";
}

class RetryScript : public ::testing::TestWithParam<RetryCase>
{
};

TEST_P(RetryScript, EachFileGetsItsAttemptsAndItsOutcome)
{
    const RetryCase &c = GetParam();
    std::string script = "[" + listingStep();
    for (const std::string &step : c.uploadSteps) {
        script += ", " + step;
    }
    script += "]";
    ScriptedServer server(script);
    ASSERT_TRUE(server.running()) << server.error();
    TempDir dir;
    const std::string root = writeSite(dir);
    writeFile(dir / "keys", "AKIDRETRY\nsecret\n");

    // One upload at a time, so that the script's steps meet the files in order.
    const Outcome run =
        syncRecorded(server.hostPort(), server.caBundle(), dir / "keys", root, 1, c.retries);
    EXPECT_EQ(c.exitStatus, run.status) << run.out;
    // After the listing's lines (its answer carries no ids).
    const size_t listed = run.out.find("\nsucceed\n");
    ASSERT_NE(std::string::npos, listed) << run.out;
    const std::string rest = run.out.substr(listed + 9);
    std::string expected;
    const char *keys[] = {"a.txt", "b.txt", "c.txt"};
    for (size_t i = 0; i < 3; ++i) {
        const std::string key = keys[i];
        std::string lines = c.perFile[i];
        for (size_t at; (at = lines.find("KEY")) != std::string::npos;) {
            lines.replace(at, 3, key);
        }
        expected += "DirectionUpload:" + key + "\n" + std::to_string(key.size() + 6) +
                    std::to_string(mtimeOf(root + "/" + key)) + "\nupload:" + root + "/" + key +
                    " ; " + key + "\n" + lines;
    }
    EXPECT_EQ(expected, rest.substr(0, rest.rfind("waits:")));

    const std::vector<ScriptedLogEntry> wire = server.requests();
    ASSERT_EQ(1 + 3 * c.requestsPerFile, wire.size());
    for (size_t i = 1; i < wire.size(); ++i) {
        EXPECT_EQ("PUT /" + kBucket + "/" + keys[(i - 1) / c.requestsPerFile] + " HTTP/1.1",
                  wire[i].requestLine());
        EXPECT_TRUE(wire[i].bodyComplete) << i;  // every attempt sends the whole file again
    }
    const std::vector<int64_t> waits = waitsOf(run.out);
    EXPECT_EQ(3 * (c.requestsPerFile - 1), waits.size());
    for (size_t i = 0; i < waits.size(); ++i) {
        if (c.exactWait) {
            EXPECT_EQ(c.longestWait, waits[i]);
        } else {
            // The window doubles from 0.2 s with each failed attempt.
            const int64_t window = 200 << (i % (c.requestsPerFile - 1));
            EXPECT_LE(waits[i], std::min(window, c.longestWait));
            EXPECT_GE(waits[i], 0);
        }
    }
}

std::string repeat(const std::string &step, int times)
{
    return step.substr(0, step.size() - 1) + ", \"repeat\": " + std::to_string(times) + "}";
}

const std::string kSlowDownAfterOne =
    R"({"status": 503, "headers": [["Retry-After", "1"], ["Content-Type", "application/xml"]],
        "body": "<Error><Code>SlowDown</Code><Message>Reduce your request rate.</Message></Error>"})";
const std::string kForbidden =
    R"({"status": 403, "headers": [["Content-Type", "application/xml"]],
        "body": "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"})";
const std::string kBadGateway = R"({"status": 502})";

INSTANTIATE_TEST_SUITE_P(
    Cases, RetryScript,
    ::testing::Values(
        RetryCase{"DroppedOncePerFile",
                  {kDropped, kStored, kDropped, kStored, kDropped, kStored},
                  4, 0,
                  {retryOf("KEY", S3StatusConnectionFailed, 1) + "succeed\n",
                   retryOf("KEY", S3StatusConnectionFailed, 1) + "succeed\n",
                   retryOf("KEY", S3StatusConnectionFailed, 1) + "succeed\n"},
                  2, 200, false},
        RetryCase{"RetryAfterOneSecond",
                  {kSlowDownAfterOne, kStored, kSlowDownAfterOne, kStored, kSlowDownAfterOne,
                   kStored},
                  4, 0,
                  {retryOf("KEY", S3StatusErrorSlowDown, 1) + "succeed\n",
                   retryOf("KEY", S3StatusErrorSlowDown, 1) + "succeed\n",
                   retryOf("KEY", S3StatusErrorSlowDown, 1) + "succeed\n"},
                  2, 1000, true},
        RetryCase{"ForbiddenIsFinal",
                  {repeat(kForbidden, 3)},
                  4, 1,
                  {failureLines(S3StatusErrorAccessDenied, "Access Denied"),
                   failureLines(S3StatusErrorAccessDenied, "Access Denied"),
                   failureLines(S3StatusErrorAccessDenied, "Access Denied")},
                  1, 0, false},
        RetryCase{"FailingForeverEndsAfterTheLastAttempt",
                  {repeat(kBadGateway, 9)},
                  2, 1,
                  {retryOf("KEY", S3StatusHttpErrorUnknown, 1) +
                       retryOf("KEY", S3StatusHttpErrorUnknown, 2) +
                       failureLines(S3StatusHttpErrorUnknown, "HttpErrorUnknown"),
                   retryOf("KEY", S3StatusHttpErrorUnknown, 1) +
                       retryOf("KEY", S3StatusHttpErrorUnknown, 2) +
                       failureLines(S3StatusHttpErrorUnknown, "HttpErrorUnknown"),
                   retryOf("KEY", S3StatusHttpErrorUnknown, 1) +
                       retryOf("KEY", S3StatusHttpErrorUnknown, 2) +
                       failureLines(S3StatusHttpErrorUnknown, "HttpErrorUnknown")},
                  3, 20000, false}),
    [](const ::testing::TestParamInfo<RetryCase> &info) { return std::string(info.param.name); });

// A busy service: the local S3 server refuses every 7th request with 503
// SlowDown; with uploads in flight together the whole site still arrives,
// every object whole, and the run ends well.
TEST(RetryBusyService, EveryFileArrivesDespiteSlowDowns)
{
    S3Server::Options options;
    options.slowdownEvery = 7;
    S3Server server(options);
    ASSERT_TRUE(server.running()) << server.error();
    for (int tries = 0; tries < 3 && !server.createBucket(kBucket); ++tries) {
    }
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    std::map<std::string, std::string> files;
    for (int i = 0; i < 40; ++i) {
        const std::string key = "d" + std::to_string(i % 5) + "/p" + std::to_string(i) + ".html";
        files[key] = "<p>" + std::string(static_cast<size_t>(i) * 101, 'a' + i % 26) + "</p>\n";
        writeFile(root + "/" + key, files[key]);
    }
    const Outcome run =
        syncRecorded(server.hostPort(), server.caBundle(), server.writeKeyFile(), root, 8, 4);
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_GE(countOf(run.out, " ; status:" + std::to_string(S3StatusErrorSlowDown) + " ; attempt "),
              3u)
        << run.out;
    EXPECT_EQ(0u, countOf(run.out, "\nstatus:")) << run.out;
    EXPECT_EQ(files.size() + 1, countOf(run.out, "succeed\n"));  // the listing's too

    // Every object whole: its listed size and ETag (the MD5 of what was
    // stored) are the file's.  The listing alone, since the server refuses
    // the checker's requests too.
    const BucketContents stored = readBucket(server, kBucket);
    ASSERT_EQ(files.size(), stored.listed.size());
    for (const ListedObject &object : stored.listed) {
        ASSERT_EQ(1u, files.count(object.key)) << object.key;
        const std::string &content = files.at(object.key);
        EXPECT_EQ(std::to_string(content.size()), object.size) << object.key;
        EXPECT_EQ("\"" + md5Hex(content) + "\"", object.eTag) << object.key;
    }
}

// A listing page the service is too busy for is asked again; its report
// shows the retry and then the page's own lines once.
TEST(RetryListing, BusyPageIsAskedAgain)
{
    ScriptedServer server("[" + kSlowDownAfterOne + ", " + listingStep() + ", " +
                          repeat(kStored, 3) + "]");
    ASSERT_TRUE(server.running()) << server.error();
    TempDir dir;
    const std::string root = writeSite(dir);
    writeFile(dir / "keys", "AKIDRETRY\nsecret\n");
    const Outcome run =
        syncRecorded(server.hostPort(), server.caBundle(), dir / "keys", root, 8, 4);
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(0u, run.out.find(retryOf("(listing)", S3StatusErrorSlowDown, 1) + "requestId:"))
        << run.out;
    EXPECT_EQ(1u, countOf(run.out, "requestId:"));
    EXPECT_EQ(4u, countOf(run.out, "succeed\n"));
    EXPECT_EQ(std::vector<int64_t>{1000}, waitsOf(run.out));
}

// Nothing listens: the listing is tried a few times, then the run stops
// before any upload (rather than waiting out the backoff file by file).
TEST(RetryUnreachable, ListingGivesUpAndNothingIsUploaded)
{
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ASSERT_EQ(0, ::bind(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
    ASSERT_EQ(0, ::getsockname(probe, reinterpret_cast<sockaddr *>(&addr), &size));
    ::close(probe);  // a port where nothing listens
    const std::string endpoint = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    TempDir dir;
    const std::string root = writeSite(dir);
    writeFile(dir / "keys", "AKIDRETRY\nsecret\n");
    const Outcome run = syncRecorded(endpoint, "", dir / "keys", root, 8, 4);
    EXPECT_EQ(1, run.status);
    std::string expected;
    for (int attempt = 1; attempt <= 4; ++attempt) {
        expected += retryOf("(listing)", S3StatusFailedToConnect, attempt);
    }
    EXPECT_EQ(0u, run.out.find(expected + "status:" + std::to_string(S3StatusFailedToConnect)))
        << run.out;
    EXPECT_NE(std::string::npos, run.out.find("\n listObjects failed \n")) << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("upload:")) << run.out;
    EXPECT_EQ(4u, waitsOf(run.out).size());
}

}  // namespace
