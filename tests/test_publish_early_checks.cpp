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
    static void SetUpTestSuite() { startHolding({}); }
    static void startHolding(const std::vector<std::string> &more)
    {
        holdDir_ = new TempDir();
        S3Server::Options options;
        options.extraArgs = {"--hold-listings", holdPath()};
        options.extraArgs.insert(options.extraArgs.end(), more.begin(), more.end());
        startServer(options);
    }
    static void TearDownTestSuite()
    {
        ServerSuite::TearDownTestSuite();
        delete holdDir_;
        holdDir_ = nullptr;
    }
    static std::string holdPath() { return *holdDir_ / "hold"; }

    // Waits (at most 10 s) until the server has answered a request of
    // method for each key with status.
    static bool awaitAnswers(const std::string &method, const std::set<std::string> &keys,
                             int status = 200)
    {
        for (int i = 0; i < 1000; ++i) {
            std::set<std::string> seen;
            for (const S3LogEntry &entry : requestsOf(method)) {
                if (keys.count(keyOfTarget(entry.target)) != 0 && entry.status == status) {
                    seen.insert(keyOfTarget(entry.target));
                }
            }
            if (seen == keys) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // A site published once, resting since, so that the store knows it.
    std::map<std::string, std::string> published(const std::string &root,
                                                 const std::map<std::string, std::string> &files)
    {
        for (const auto &[key, content] : files) {
            writeFile(root + "/" + key, content);
        }
        rest();
        std::map<std::string, std::string> environment = env(root);
        const Outcome first = runPublish({}, environment);
        EXPECT_EQ(0, first.status) << first.out;
        return environment;
    }

    // The files rest a moment, as they do between a user's edits and runs:
    // the store keeps no digest of a file changed just before.
    static void rest() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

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
    const bool upBeforeListing = awaitAnswers("PUT", {"assets/a.css", "assets/new.css"});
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

// Credentials that may list and write but not read objects: the first
// refused check is the last, and the listing decides every file.
class EarlyChecksRefused : public EarlyChecks
{
protected:
    static void SetUpTestSuite() { startHolding({"--refuse-method", "HEAD"}); }
};

TEST_F(EarlyChecksRefused, TheFirstRefusalEndsTheChecksAndTheListingDecides)
{
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    std::map<std::string, std::string> files;
    for (const char *name : {"a", "b", "c", "d"}) {
        files[std::string("css/") + name + ".css"] = std::string("p.") + name + " { }\n";
    }
    std::map<std::string, std::string> environment = published(root, files);
    for (auto &[key, content] : files) {
        content += "/* changed */\n";
        writeFile(root + "/" + key, content);
    }
    rest();

    server_->clearLog();
    writeFile(holdPath(), "");
    // Two in flight: the listing's page and one check.
    environment["PUBLISH_JOBS"] = "2";
    PublishProcess run({}, environment);
    awaitAnswers("HEAD", {"css/a.css"}, 403);
    fs::remove(holdPath());
    const Outcome outcome = run.finish();
    ASSERT_EQ(0, outcome.status) << outcome.out << outcome.err;
    std::set<std::string> refused;
    for (const S3LogEntry &head : requestsOf("HEAD")) {
        refused.insert(keyOfTarget(head.target));
    }
    EXPECT_EQ(std::set<std::string>{"css/a.css"}, refused);
    EXPECT_EQ(1u, requestsOf("HEAD").size());
    std::set<std::string> put;
    for (const S3LogEntry &entry : requestsOf("PUT")) {
        put.insert(keyOfTarget(entry.target));
    }
    for (const auto &[key, content] : files) {
        EXPECT_EQ(1u, put.count(key)) << key;
    }
    const BucketContents stored = readBucket(*server_, bucket_, {"css/d.css"});
    EXPECT_EQ(md5Hex(files.at("css/d.css")), stored.objects.at("css/d.css").bodyMd5);
}

// The listing fails after files went up early: those uploads end and are
// reported after the failure, the run exits 1, and nothing is deleted.
class EarlyChecksListingFails : public EarlyChecks
{
protected:
    static void SetUpTestSuite() { startHolding({"--break-held-listings"}); }
};

TEST_F(EarlyChecksListingFails, EarlyUploadsAreReportedAfterTheFailureAndNothingIsDeleted)
{
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    std::map<std::string, std::string> environment =
        published(root, {{"css/a.css", "p.a { }\n"}, {"css/b.css", "p.b { }\n"},
                         {"gone.txt", "gone\n"}});
    fs::remove(root + "/gone.txt");
    writeFile(root + "/css/b.css", "p.b { margin: 0; }\n");
    rest();

    server_->clearLog();
    writeFile(holdPath(), "");
    environment["PUBLISH_DELETE"] = "1";
    environment["PUBLISH_RETRIES"] = "0";
    PublishProcess run({}, environment);
    const bool upBeforeListing = awaitAnswers("PUT", {"css/b.css"});
    fs::remove(holdPath());
    const Outcome outcome = run.finish();
    EXPECT_TRUE(upBeforeListing);
    EXPECT_EQ(1, outcome.status) << outcome.out;
    const std::vector<std::string> lines = splitLines(outcome.out);
    const auto failed = std::find(lines.begin(), lines.end(), " listObjects failed ");
    ASSERT_NE(lines.end(), failed) << outcome.out;
    const auto upload = std::find(lines.begin(), lines.end(),
                                  "upload:" + root + "/css/b.css ; css/b.css");
    EXPECT_LT(failed - lines.begin(), upload - lines.begin()) << outcome.out;
    ASSERT_NE(lines.end(), upload) << outcome.out;
    EXPECT_EQ("succeed", *(upload + 1)) << outcome.out;
    EXPECT_TRUE(requestsOf("DELETE").empty());
    EXPECT_TRUE(requestsOf("POST").empty());
    const BucketContents stored = readBucket(*server_, bucket_, {"css/b.css", "gone.txt"});
    EXPECT_EQ(md5Hex("p.b { margin: 0; }\n"), stored.objects.at("css/b.css").bodyMd5);
    EXPECT_EQ(1u, stored.objects.count("gone.txt"));
}

}  // namespace
