// A server that takes an upload's body and then never answers: the low-speed
// rule (under 1024 bytes per second for 15 seconds) ends that request, and the
// run goes on with the next file.  This test takes those 15 seconds by design.
#include "test_faults_support.h"

#include "tolvane.h"

using namespace faults;
using testsupport::ScriptedLogEntry;
using testsupport::ScriptedServer;

namespace {

const std::string kBucket = "stall-site";

const char *kScript = R"([
  {"status": 200, "headers": [["Content-Type", "application/xml"]],
   "body": "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>stall-site</Name><Prefix></Prefix><Marker></Marker><MaxKeys>990</MaxKeys><IsTruncated>false</IsTruncated></ListBucketResult>"},
  {"no_answer": true},
  {"status": 200, "headers": [["ETag", "\"0\""]], "repeat": -1}
])";

}  // namespace

TEST(Stall, LowSpeedRuleEndsTheStalledUploadAndTheRunGoesOn)
{
    ScriptedServer server(kScript);
    ASSERT_TRUE(server.running()) << server.error();
    ScratchDir dir;
    const std::string root = dir / "site";
    fs::create_directories(root);
    writeAll(root + "/a.html", "<p>first</p>\n");
    writeAll(root + "/b.html", "<p>second</p>\n");
    writeAll(dir / "keys", "AKIDSTALL\nsecret\n");

    HeaderList env = publishEnv(server.hostPort(), server.caBundle(), kBucket, root, dir / "keys");
    // One attempt each, one at a time: the first upload is the one the
    // server stalls, and its failure is the outcome to see.
    env.emplace_back("PUBLISH_RETRIES", "0");
    env.emplace_back("PUBLISH_JOBS", "1");
    const Outcome run = runPublish({}, env);
    EXPECT_EQ(1, run.exitCode) << run.out;
    const auto outcomes = uploadOutcomes(run.out);
    ASSERT_GE(outcomes.size(), 2u) << run.out;
    EXPECT_EQ("a.html", outcomes[0].first);
    EXPECT_EQ(statusLine(S3StatusConnectionFailed), outcomes[0].second);
    EXPECT_EQ("b.html", outcomes[1].first);
    for (size_t i = 1; i < outcomes.size(); ++i) {
        EXPECT_EQ("succeed", outcomes[i].second) << outcomes[i].first;
    }

    // The stalled request had delivered its whole body; each later file came
    // on a request of its own after it.
    const std::vector<ScriptedLogEntry> wire = server.requests();
    ASSERT_EQ(1 + outcomes.size(), wire.size());
    EXPECT_EQ("GET /" + kBucket + "/?max-keys=990 HTTP/1.1", wire[0].requestLine());
    for (size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE(outcomes[i].first);
        EXPECT_EQ(static_cast<int>(i + 1), wire[i + 1].index);
        EXPECT_EQ("PUT /" + kBucket + "/" + outcomes[i].first + " HTTP/1.1", wire[i + 1].requestLine());
        EXPECT_TRUE(wire[i + 1].bodyComplete);
    }
    EXPECT_EQ(1, wire[1].step);
    EXPECT_EQ("<p>first</p>\n", wire[1].body);
}
