// A server that answers every tenth request "503 SlowDown": each refused
// upload is reported with its status and the run exits 1, every other file is
// stored; the next run uploads just the refused ones.
#include "test_faults_support.h"

#include <map>

#include "tolvane.h"

using namespace faults;
using testsupport::S3LogEntry;
using testsupport::S3Server;

namespace {

const std::string kBucket = "slowdown-site";
const int kEvery = 10;

S3Server::Options everyTenth()
{
    S3Server::Options options;
    options.slowdownEvery = kEvery;
    return options;
}

// The key of a path-style target of the bucket.
std::string keyOf(const std::string &target)
{
    return percentDecode(target.substr(kBucket.size() + 2));
}

}  // namespace

TEST(SlowDown, EveryTenthRequestRefusedAndTheNextRunUploadsJustThose)
{
    S3Server server(everyTenth());
    ASSERT_TRUE(server.running()) << server.error();
    ASSERT_TRUE(server.createBucket(kBucket));  // request 1
    ScratchDir dir;
    const std::string root = dir / "site";
    fs::create_directories(root + "/docs");
    for (int i = 0; i < 18; ++i) {
        writeAll(root + (i % 3 ? "/page" : "/docs/note") + std::to_string(i) + ".html",
                 "<p>" + std::to_string(i) + "</p>\n");
    }
    HeaderList env =
        publishEnv(server.hostPort(), server.caBundle(), kBucket, root, server.writeKeyFile());
    // One upload at a time, so that the server's count of requests is the
    // order of its log.
    env.emplace_back("PUBLISH_JOBS", "1");
    // One attempt each: the refused uploads stay missing until the next run.
    env.emplace_back("PUBLISH_RETRIES", "0");
    // In key order, one wave: nothing is held back after a refusal.
    env.emplace_back("PUBLISH_ORDER", "key");
    ASSERT_TRUE(settleIndexPages(root, env));

    const Outcome first = runPublish({}, env);
    EXPECT_EQ(1, first.exitCode) << first.out;
    std::vector<S3LogEntry> wire = server.requests();
    ASSERT_GE(wire.size(), static_cast<size_t>(2 * kEvery)) << "too few requests to meet two refusals";
    std::map<std::string, int> answer;  // upload key -> HTTP status
    std::vector<std::string> refused;
    for (size_t i = 0; i < wire.size(); ++i) {
        // The server counts every request it receives, its own first one included.
        EXPECT_EQ((i + 1) % kEvery == 0 ? 503 : 200, wire[i].status) << wire[i].target;
        if (wire[i].method == "PUT" && i > 0) {
            answer[keyOf(wire[i].target)] = wire[i].status;
            if (wire[i].status == 503) {
                EXPECT_EQ("SlowDown", wire[i].errorCode);
                refused.push_back(keyOf(wire[i].target));
            }
        }
    }
    ASSERT_EQ(2u, refused.size());
    const auto outcomes = uploadOutcomes(first.out);
    ASSERT_EQ(answer.size(), outcomes.size()) << first.out;
    for (const auto &outcome : outcomes) {
        SCOPED_TRACE(outcome.first);
        ASSERT_EQ(1u, answer.count(outcome.first));
        EXPECT_EQ(answer[outcome.first] == 503 ? statusLine(S3StatusErrorSlowDown) : "succeed",
                  outcome.second);
    }
    // The refusal's details follow its status line.
    const std::string details = "\nmessage:Please reduce your request rate.\n";
    size_t count = 0;
    for (size_t at = 0; (at = first.out.find(details, at)) != std::string::npos; ++at) {
        ++count;
    }
    EXPECT_EQ(refused.size(), count) << first.out;

    // The second run lists (one page, marked complete) and uploads the
    // refused files; its requests must not meet the next refusal.
    size_t next = wire.size() + 1;
    const size_t needed = 1 + refused.size();
    while ((next + needed - 1) / kEvery != (next - 1) / kEvery) {
        ASSERT_GT(server.request("HEAD", "/" + kBucket).status, 0);
        ++next;
    }
    server.clearLog();
    const Outcome second = runPublish({}, env);
    EXPECT_EQ(0, second.exitCode) << second.out;
    EXPECT_EQ(refused, uploadedKeys(second.out)) << second.out;
    for (const auto &outcome : uploadOutcomes(second.out)) {
        EXPECT_EQ("succeed", outcome.second) << outcome.first;
    }
    EXPECT_EQ(needed, server.requests().size());

    // Everything is stored, each object with its file's bytes.
    const testsupport::HttpResponse listing = server.request("GET", "/" + kBucket);
    ASSERT_EQ(200, listing.status) << listing.error;
    size_t files = 0;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        files += entry.is_regular_file();
    }
    const std::vector<Listed> stored = parseListing(listing.body);
    EXPECT_EQ(files, stored.size());
    for (const Listed &obj : stored) {
        EXPECT_EQ(md5Hex(readAll(root + "/" + obj.key)), obj.etag) << obj.key;
    }
}
