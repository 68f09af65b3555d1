// A default run whose bucket listing fails: refused with AccessDenied (keys
// that may upload but not list) the run uploads every file as before; any
// other failure stops the run before its first upload.
#include "test_publish_util.h"

#include "tolvane.h"

using namespace pubtest;
using testsupport::ScriptedServer;

namespace {

class ListingFailures : public ServerSuite
{
protected:
    static std::string writeSite(const TempDir &dir)
    {
        const std::string root = fs::canonical(dir.path()).string() + "/site";
        writeFile(root + "/a.html", "<p>a</p>\n");
        writeFile(root + "/docs/b.html", "<p>b</p>\n");
        return root;
    }
};

// The listing cannot be made, or the bucket is not there: its status lines,
// then " listObjects failed " as the last line; nothing is uploaded.
TEST_F(ListingFailures, ListingThatFailsStopsTheRunBeforeAnyUpload)
{
    TempDir dir;
    const std::string root = writeSite(dir);
    // A bundle of real CAs, none of which signed the test server's certificate.
    const std::string otherCa = "/etc/ssl/certs/ca-certificates.crt";
    struct Case
    {
        const char *what;
        std::map<std::string, std::string> changes;
        S3Status status;
    } cases[] = {
        {"nobody listens", {{"PUBLISH_ENDPOINT", "127.0.0.1:1"}}, S3StatusFailedToConnect},
        {"unknown host", {{"PUBLISH_ENDPOINT", "no-such-host.invalid"}}, S3StatusNameLookupError},
        {"certificate not trusted", {{"CURL_CA_BUNDLE", otherCa}}, S3StatusServerFailedVerification},
        {"no such bucket", {{"PUBLISH_BUCKET", bucket_ + "-missing"}}, S3StatusErrorNoSuchBucket},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.status == S3StatusServerFailedVerification && !fs::exists(otherCa)) {
            continue;
        }
        server_->clearLog();
        std::map<std::string, std::string> settings = env(root);
        for (const auto &[name, value] : c.changes) {
            settings[name] = value;
        }
        // One attempt each: listings retried until they fail are shown in
        // test_publish_retries.cpp, without waiting out the real pauses.
        settings["PUBLISH_RETRIES"] = "0";
        const Outcome run = runPublish({}, settings);
        EXPECT_EQ(1, run.status) << run.out;
        const std::vector<std::string> lines = splitLines(run.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(" listObjects failed ", lines.back()) << run.out;
        EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "status:" + std::to_string(c.status)))
            << run.out;
        EXPECT_EQ(0u, countOf(run.out, "upload:")) << run.out;
        EXPECT_EQ(0u, countOf(run.out, "DirectionUpload:")) << run.out;
        EXPECT_TRUE(requestsOf("PUT").empty());
        // The index was still written into the tree.
        EXPECT_TRUE(fs::exists(root + "/fileLists.html"));
    }
}

// Keys that may upload but not list: the refusal is reported, every file is
// uploaded as missing, and the run exits 1 for the refused listing.
TEST(ListingRefused, AccessDeniedStillUploadsEveryFile)
{
    ScriptedServer server(R"([
        {"status": 403, "headers": [["Content-Type", "application/xml"]],
         "body": "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"},
        {"status": 200, "headers": [["ETag", "\"0\""]], "repeat": -1}])");
    ASSERT_TRUE(server.running()) << server.error();
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    writeFile(root + "/a.html", "<p>a</p>\n");
    writeFile(root + "/docs/b.html", "<p>b</p>\n");
    writeFile(dir / "keys", "AKID\nsecret\n");
    const Outcome run = runPublish({}, {{"PUBLISH_BUCKET", "site-bucket"},
                                        {"PUBLISH_ROOT", root},
                                        {"PUBLISH_KEY_FILE", dir / "keys"},
                                        {"PUBLISH_ENDPOINT", server.hostPort()},
                                        {"PUBLISH_SITE_URL", "https://site.example"},
                                        {"CURL_CA_BUNDLE", server.caBundle()},
                                        {"FORCE_UPLOAD", unsetVariable}});
    EXPECT_EQ(1, run.status) << run.out;
    EXPECT_EQ(0u, run.out.find("status:" + std::to_string(S3StatusErrorAccessDenied) +
                               "\nresource:\nmessage:Access Denied\n"))
        << run.out;
    EXPECT_EQ(0u, countOf(run.out, "listObjects failed"));
    const std::vector<std::string> keys = {"a.html", "docs/b.html", "fileLists.html", "fileVector.html"};
    std::vector<std::string> reported;
    for (const std::string &line : linesAfter(run.out, "DirectionUpload:")) {
        reported.push_back(line);
    }
    EXPECT_EQ(keys, reported);
    EXPECT_EQ(keys.size(), countOf(run.out, "\nsucceed\n"));
    const auto wire = server.requests();
    ASSERT_EQ(1 + keys.size(), wire.size());
    EXPECT_EQ("GET /site-bucket/?max-keys=990 HTTP/1.1", wire[0].requestLine());
    // Uploads in flight together arrive in any order.
    std::vector<std::string> puts;
    for (size_t i = 1; i < wire.size(); ++i) {
        puts.push_back(wire[i].requestLine());
    }
    std::sort(puts.begin(), puts.end());
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ("PUT /site-bucket/" + keys[i] + " HTTP/1.1", puts[i]);
    }
}

}  // namespace
