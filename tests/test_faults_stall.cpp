// A server that takes an upload's body and then never answers: the low-speed
// rule (under 1024 bytes per second for 15 seconds, shortened here to one
// second through the library's test setting; the default is checked with the
// engine's tests) ends that request, and the run goes on with the next file.
#include "test_publish_util.h"

#include "report.h"
#include "request.h"
#include "tolvane.h"

using namespace pubtest;
using testsupport::ScriptedLogEntry;
using testsupport::ScriptedServer;
using testsupport::uploadOutcomes;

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
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    writeFile(root + "/a.html", "<p>first</p>\n");
    writeFile(root + "/b.html", "<p>second</p>\n");
    writeFile(root + "/c.html", "<p>third</p>\n");
    writeFile(dir / "keys", "AKIDSTALL\nsecret\n");

    const Outcome run = inChild([&] {
        ::setenv("CURL_CA_BUNDLE", server.caBundle().c_str(), 1);
        keyFilePath = dir / "keys";
        s3Endpoint = server.hostPort();
        // One attempt each, one at a time: the first upload is the one the
        // server stalls, and its failure is the outcome to see.
        jobsSetting = 1;
        retriesSetting = 0;
        request_low_speed_time_seconds = 1;
        sync(kBucket, root, false);
        return publishHadFailure() ? 1 : 0;
    });
    EXPECT_EQ(1, run.status) << run.out;
    const auto outcomes = uploadOutcomes(run.out);
    ASSERT_EQ(3u, outcomes.size()) << run.out;
    EXPECT_EQ("a.html", outcomes[0].first);
    EXPECT_EQ("status:" + std::to_string(S3StatusConnectionFailed), outcomes[0].second);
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
