// Files the digest store says changed are asked about one by one (HEAD)
// while the listing comes, and those the answer makes uploads of the first
// wave go up before the listing ends; the report is the same as without.
#include "test_publish_util.h"

#include <chrono>
#include <thread>

using namespace pubtest;

namespace {

// The test server holds every listing page while the suite's hold file is
// there, so that a case sees what a run sends before its listing ends.
class EarlyChecks : public ServerSuite
{
protected:
    static void SetUpTestSuite()
    {
        holdDir_ = new TempDir();
        S3Server::Options options;
        options.extraArgs = {"--hold-listings", holdPath()};
        startServer(options);
    }
    static void TearDownTestSuite()
    {
        ServerSuite::TearDownTestSuite();
        delete holdDir_;
        holdDir_ = nullptr;
    }
    static std::string holdPath() { return *holdDir_ / "hold"; }

    // Waits (at most 10 s) until the server has answered a PUT of each key.
    static bool awaitPuts(const std::set<std::string> &keys)
    {
        for (int i = 0; i < 1000; ++i) {
            std::set<std::string> seen;
            for (const S3LogEntry &put : requestsOf("PUT")) {
                if (keys.count(keyOfTarget(put.target)) != 0 && put.status == 200) {
                    seen.insert(keyOfTarget(put.target));
                }
            }
            if (seen == keys) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static TempDir *holdDir_;
};
TempDir *EarlyChecks::holdDir_ = nullptr;

// The report without what differs between the twin runs: the answers' ids,
// the bucket's name, the time the run took, and the length of the listing's
// answer, which tells of the bucket as it was when the page was served: with
// the early uploads in it, when they came first.
std::string normalised(std::string report, const std::string &bucket)
{
    report = testsupport::replaced(report, "(RequestId|HostId|requestId|requestId2: )[=:]?[^\n]*",
                                   "$1");
    report = testsupport::replaced(report, "\ncontentLength:[0-9]+\n", "\ncontentLength:N\n");
    report = testsupport::replaced(report, bucket, "BUCKET");
    return testsupport::replaced(report, " in [0-9.]+ s", " in T s");
}

TEST_F(EarlyChecks, ChangedFilesGoUpBeforeTheListingEndsWithTheReportOfARunWithout)
{
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    const std::string twin = "c" + bucket_.substr(1);  // as long, for the same report
    ASSERT_TRUE(server_->createBucket(twin));
    writeFile(root + "/assets/a.css", "p { margin: 0; }\n");
    writeFile(root + "/assets/kept.js", "let kept = 1;\n");
    writeFile(root + "/page.html", "<p>one</p>\n");
    writeFile(root + "/same.txt", "one\n");
    // The files rest a moment, as they do between a user's edits and runs:
    // the store keeps no digest of a file changed just before.
    const auto rest = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    rest();
    std::map<std::string, std::string> environment = env(root);
    for (const std::string &bucket : {bucket_, twin}) {
        environment["PUBLISH_BUCKET"] = bucket;
        const Outcome first = runPublish({}, environment);
        ASSERT_EQ(0, first.status) << first.out;
    }

    // A stylesheet changed, one added, a page changed, and a text changed
    // here and, to the same bytes, in both buckets by another client.
    writeFile(root + "/assets/a.css", "p { margin: 1em; }\n");
    writeFile(root + "/assets/new.css", "h1 { color: red; }\n");
    writeFile(root + "/page.html", "<p>two</p>\n");
    writeFile(root + "/same.txt", "two\n");
    for (const std::string &bucket : {bucket_, twin}) {
        storeTexts(*server_, bucket, dir, {{"same.txt", "two\n"}});
    }
    rest();

    server_->clearLog();
    writeFile(holdPath(), "");
    environment["PUBLISH_BUCKET"] = bucket_;
    PublishProcess early({}, environment);
    const bool upBeforeListing = awaitPuts({"assets/a.css", "assets/new.css"});
    fs::remove(holdPath());
    const Outcome checked = early.finish();
    ASSERT_EQ(0, checked.status) << checked.out << checked.err;
    EXPECT_TRUE(upBeforeListing);
    const std::vector<S3LogEntry> log = server_->requests();

    server_->clearLog();
    environment["PUBLISH_BUCKET"] = twin;
    environment["PUBLISH_EARLY_CHECKS"] = "0";
    const Outcome unchecked = runPublish({}, environment);
    ASSERT_EQ(0, unchecked.status) << unchecked.out;
    EXPECT_TRUE(requestsOf("HEAD").empty());
    EXPECT_EQ(normalised(unchecked.out, twin), normalised(checked.out, bucket_));

    // Asked about: the files changed since they were stored that are no
    // page. The page waited for the listing and its wave; the text the
    // bucket already held went nowhere.
    std::set<std::string> asked;
    std::vector<std::string> order;  // the listing and the uploads, as served
    for (const S3LogEntry &entry : log) {
        if (entry.method == "HEAD") {
            asked.insert(keyOfTarget(entry.target));
        } else if (entry.method == "PUT") {
            order.push_back(keyOfTarget(entry.target));
        } else if (entry.method == "GET" && entry.target.find("/?") != std::string::npos) {
            EXPECT_EQ("held", entry.note);
            order.push_back("(listing)");
        }
    }
    EXPECT_EQ((std::set<std::string>{"assets/a.css", "assets/new.css", "same.txt"}), asked);
    const auto at = [&order](const std::string &key) {
        return std::find(order.begin(), order.end(), key) - order.begin();
    };
    EXPECT_LT(at("assets/a.css"), at("(listing)")) << ::testing::PrintToString(order);
    EXPECT_LT(at("assets/new.css"), at("(listing)")) << ::testing::PrintToString(order);
    EXPECT_LT(at("(listing)"), at("page.html")) << ::testing::PrintToString(order);
    EXPECT_LT(at("page.html"), static_cast<long>(order.size()));
    EXPECT_EQ(0, std::count(order.begin(), order.end(), "same.txt"));

    const BucketContents stored = readBucket(*server_, bucket_, {"assets/a.css", "assets/new.css"});
    EXPECT_EQ(md5Hex("p { margin: 1em; }\n"), stored.objects.at("assets/a.css").bodyMd5);
    EXPECT_EQ(md5Hex("h1 { color: red; }\n"), stored.objects.at("assets/new.css").bodyMd5);
}

TEST_F(EarlyChecks, SettingOutOfRangeStopsTheRunBeforeAnyRequest)
{
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    writeFile(root + "/index.html", "<p>home</p>\n");
    for (const char *value : {"-1", "1001", "many", "8 "}) {
        std::map<std::string, std::string> environment = env(root);
        environment["PUBLISH_EARLY_CHECKS"] = value;
        const Outcome run = runPublish({}, environment);
        EXPECT_EQ(1, run.status) << value;
        EXPECT_EQ(std::string("PUBLISH_EARLY_CHECKS must be a whole number from 0 to 1000, ") +
                      "not \"" + value + "\"\n",
                  run.out);
    }
    EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
