// What keeps a run from losing or exposing data, or from doing what was not
// asked: deletion refused for an empty site root or more than half of the
// bucket, folders of version control kept out, symbolic links not taken for
// vanished files, the single-file run's dry run, misspelt settings, stale
// and half-written index pages, quotes in keys, the endpoint as an address,
// the summary of a run that could not list, and the hints after refusals.
#include "test_publish_util.h"

#include "index/myListTool.h"
#include "s3/myS3Context.h"
#include "settings/requestSettings.h"
#include "settings/settings.h"
#include "settings/siteSettings.h"
#include "sync.h"

using namespace pubtest;
using testsupport::ScriptedServer;

namespace {

// The settings these cases vary, unset unless a case sets them.
const char *const guardVariables[] = {"PUBLISH_DRY_RUN",     "PUBLISH_DELETE",
                                      "PUBLISH_DELETE_EXCLUDED", "PUBLISH_MAX_DELETE",
                                      "PUBLISH_EXCLUDE",     "PUBLISH_INCLUDE_VCS",
                                      "PUBLISH_SUMMARY",     "PUBLISH_STORAGE_CLASS"};

class Guards : public ServerSuite
{
protected:
    Outcome publish(const std::string &root, const std::map<std::string, std::string> &changes = {},
                    const std::vector<std::string> &args = {}) const
    {
        std::map<std::string, std::string> settings = env(root);
        for (const char *name : guardVariables) {
            settings[name] = unsetVariable;
        }
        for (const auto &[name, value] : changes) {
            settings[name] = value;
        }
        return runPublish(args, settings);
    }

    // Stores each key with the given content through the independent client.
    void store(const TempDir &dir, const std::vector<std::pair<std::string, std::string>> &objects)
    {
        storeTexts(*server_, bucket_, dir, objects);
        server_->clearLog();
    }

    static std::vector<std::string> keysOf(const std::string &method)
    {
        std::vector<std::string> keys;
        for (const S3LogEntry &entry : requestsOf(method)) {
            keys.push_back(keyOfTarget(entry.target));
        }
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    // The same without the index pages, which a second run may upload again.
    static std::vector<std::string> siteKeysOf(const std::string &method)
    {
        std::vector<std::string> keys = keysOf(method);
        keys.erase(std::remove_if(keys.begin(), keys.end(), listtool::isIndexPageKey), keys.end());
        return keys;
    }

    std::vector<std::string> bucketKeys() const { return readBucket(*server_, bucket_).keys(); }

    static std::string siteIn(const TempDir &dir) { return fs::canonical(dir.path()).string() + "/site"; }
};

std::string lastLine(const std::string &text)
{
    const std::vector<std::string> lines = splitLines(text);
    return lines.empty() ? std::string() : lines.back();
}

const std::vector<std::string> indexPages = {"fileLists.html", "fileVector.html"};

std::vector<std::string> withIndexPages(std::vector<std::string> keys)
{
    keys.insert(keys.end(), indexPages.begin(), indexPages.end());
    std::sort(keys.begin(), keys.end());
    return keys;
}

// ---- Deletion never empties a bucket ----

TEST_F(Guards, DeletionIsRefusedForARootWithoutSiteFilesOrForMostOfTheBucket)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    fs::create_directories(root);
    store(dir, {{"a.html", "<p>a</p>"}, {"x1", "1"}, {"x2", "2"}, {"x3", "3"}, {"x4", "4"}});

    // Only the index pages the run writes: nothing is deleted, even under a
    // cap raised for it.
    for (const char *cap : {"", "100"}) {
        SCOPED_TRACE(cap);
        const Outcome run = publish(root, {{"PUBLISH_DELETE", "1"},
                                           {"PUBLISH_MAX_DELETE", *cap ? cap : unsetVariable}});
        EXPECT_EQ(1, run.status) << run.out;
        EXPECT_EQ("not deleting 5 objects: the site root holds no site file", lastLine(run.out));
        EXPECT_TRUE(requestsOf("DELETE").empty());
        server_->clearLog();
    }

    // One site file: four of the seven objects (the index pages are there
    // now) would go, more than half.
    writeFile(root + "/a.html", "<p>a</p>");
    writeFile(root + "/.git/config", "[remote]\n");  // kept out: no site file
    Outcome run = publish(root, {{"PUBLISH_DELETE", "1"}});
    EXPECT_EQ(1, run.status) << run.out;
    EXPECT_EQ("not deleting 4 of 7 objects: more than half of the bucket; set PUBLISH_MAX_DELETE "
              "to allow it",
              lastLine(run.out));
    EXPECT_TRUE(requestsOf("DELETE").empty());

    // A cap set for that many lets them go.
    server_->clearLog();
    run = publish(root, {{"PUBLISH_DELETE", "1"}, {"PUBLISH_MAX_DELETE", "4"}});
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ((std::vector<std::string>{"x1", "x2", "x3", "x4"}), keysOf("DELETE"));
}

// ---- Folders of version control ----

TEST_F(Guards, VersionControlFoldersStayOutUnlessAsked)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    writeFile(root + "/index.html", "<p>home</p>");
    writeFile(root + "/.git/config", "[remote \"origin\"]\n  url = https://user:token@example\n");
    writeFile(root + "/themes/t/.hg/store", "hg");
    writeFile(root + "/.svn/entries", "svn");
    writeFile(root + "/notes/.git", "gitdir: ../.git/modules/notes\n");  // a file, not a folder
    const std::vector<std::string> vcs = {".git/config", ".svn/entries", "themes/t/.hg/store"};

    Outcome run = publish(root);
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(withIndexPages({"index.html", "notes/.git"}), keysOf("PUT"));
    EXPECT_EQ(0u, countOf(readFile(root + "/fileLists.html"), ".hg")) << "listed in the index";

    // Asked for: published as before.
    server_->clearLog();
    run = publish(root, {{"PUBLISH_INCLUDE_VCS", "1"}});
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(vcs, siteKeysOf("PUT"));

    // Stored ones are kept as excluded keys are, unless those go too.
    server_->clearLog();
    run = publish(root, {{"PUBLISH_DELETE", "1"}});
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_TRUE(keysOf("DELETE").empty());
    run = publish(root, {{"PUBLISH_DELETE", "1"}, {"PUBLISH_DELETE_EXCLUDED", "1"}});
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(vcs, keysOf("DELETE"));
}

// ---- Symbolic links ----

TEST_F(Guards, ObjectsOfASymbolicLinkAreKept)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    writeFile(root + "/index.html", "<p>home</p>");
    writeFile(dir / "elsewhere/x.html", "<p>x</p>");
    writeFile(dir / "elsewhere/y.html", "<p>y</p>");
    fs::create_directory_symlink(dir / "elsewhere", root + "/docs");
    fs::create_symlink(root + "/index.html", root + "/home.html");
    store(dir, {{"index.html", "<p>home</p>"},
                {"docs/x.html", "<p>x</p>"},
                {"docs/y.html", "<p>y</p>"},
                {"docsmore.html", "<p>not below docs</p>"},
                {"home.html", "<p>home</p>"}});

    const Outcome run = publish(root, {{"PUBLISH_DELETE", "1"}});
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(std::vector<std::string>{"docsmore.html"}, keysOf("DELETE"));
    EXPECT_EQ(1u, countOf(run.out, "\nkept, symbolic link:" + root + "/docs\n")) << run.out;
    EXPECT_EQ(1u, countOf(run.out, "\nkept, symbolic link:" + root + "/home.html\n")) << run.out;
}

// ---- The single-file run's dry run ----

TEST_F(Guards, SingleFileDryRunSendsNothing)
{
    TempDir dir;
    const std::string file = fs::canonical(dir.path()).string() + "/page.html";
    writeFile(file, "<p>page</p>");
    const Outcome run = publish("", {{"PUBLISH_DRY_RUN", "1"}}, {file});
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ("upload:" + file + " ; page.html\ndry run\n", run.out);
    EXPECT_TRUE(server_->requests().empty());
}

// ---- Misspelt settings ----

TEST_F(Guards, UnknownSettingStopsEveryRunBeforeAnythingIsWritten)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    writeFile(root + "/a.html", "<p>a</p>");
    struct Case {
        const char *name;
        const char *nearest;
    } cases[] = {{"PUBLISH_DRYRUN", "PUBLISH_DRY_RUN"},
                 {"PUBLISH_DELETE_EXLUDED", "PUBLISH_DELETE_EXCLUDED"},
                 {"PUBLISH_BUKET", "PUBLISH_BUCKET"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = std::string("unknown setting ") + c.name + ": did you mean " +
                                 c.nearest + "?\n";
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{}, std::vector<std::string>{root + "/a.html"}}) {
            const Outcome run = publish(root, {{c.name, "1"}}, args);
            EXPECT_EQ(1, run.status);
            EXPECT_EQ(line, run.out);
        }
    }
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_FALSE(fs::exists(root + "/fileLists.html"));

    // FORCE_UPLOAD other than TRUE does nothing, and says so.
    const Outcome run = publish(root, {{"FORCE_UPLOAD", "true"}});
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ("FORCE_UPLOAD=true is ignored: only TRUE uploads every file",
              splitLines(run.out).front());
}

TEST(SettingNames, NearestKnownName)
{
    EXPECT_EQ("PUBLISH_SUMMARY", nearestSettingName("PUBLISH_SUMARY"));
    EXPECT_EQ("PUBLISH_JOBS", nearestSettingName("PUBLISH_JOB"));
    EXPECT_EQ("PUBLISH_KEY_FILE", nearestSettingName("PUBLISH_KEYFILE"));
    EXPECT_EQ("PUBLISH_INCLUDE_VCS", nearestSettingName("PUBLISH_INCLUDE_GIT"));
}

// ---- Index pages: stale tree pages and a killed run's leftovers ----

TEST_F(Guards, StaleTreePagesAndLeftoverTemporariesAreRemovedNotPublished)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    writeFile(root + "/old/a.html", "<p>a</p>");
    fs::create_directories(root + "/generatedTrees");
    ASSERT_EQ(0, publish(root).status);
    ASSERT_TRUE(fs::exists(root + "/generatedTrees/_old.html"));

    // The directory is renamed, and a killed run left half-written pages.
    fs::rename(root + "/old", root + "/new");
    const std::vector<std::string> leftovers = {".publish-page-4242-0", "generatedTrees/.publish-page-4242-1",
                                                "new/.publish-page-4242-2"};
    for (const std::string &name : leftovers) {
        writeFile(root + "/" + name, "<html><body><table><tr><td>1");
    }
    writeFile(root + "/generatedTrees/notes.txt", "mine");
    writeFile(root + "/generatedTrees/_mine.txt", "mine too");
    server_->clearLog();

    const Outcome run = publish(root, {{"PUBLISH_DELETE", "1"}});
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_FALSE(fs::exists(root + "/generatedTrees/_old.html"));
    EXPECT_TRUE(fs::exists(root + "/generatedTrees/_new.html"));
    EXPECT_FALSE(fs::exists(root + "/" + leftovers[0]));
    EXPECT_FALSE(fs::exists(root + "/" + leftovers[1]));
    EXPECT_TRUE(fs::exists(root + "/generatedTrees/notes.txt"));
    EXPECT_TRUE(fs::exists(root + "/generatedTrees/_mine.txt"));
    for (const std::string &key : keysOf("PUT")) {
        EXPECT_EQ(std::string::npos, key.find(".publish-page-")) << key;
    }
    EXPECT_EQ((std::vector<std::string>{"generatedTrees/_old.html", "old/a.html"}), keysOf("DELETE"));
}

TEST(IndexPageNames, WhatTheGeneratorWrites)
{
    for (const char *key : {"fileLists.html", "fileLists1.html", "fileLists12.html", "fileVector.html",
                            "generatedTrees/_generatedTrees.html", "generatedTrees/_a_b.html"}) {
        EXPECT_TRUE(listtool::isIndexPageKey(key)) << key;
    }
    for (const char *key : {"fileLists0.html", "fileListsx.html", "fileLists.htm", "a/fileLists.html",
                            "generatedTrees/notes.html", "generatedTrees/_a/b.html", "index.html",
                            "generatedTrees/_.html"}) {
        EXPECT_FALSE(listtool::isIndexPageKey(key)) << key;
    }
}

// ---- Keys with quotes ----

TEST_F(Guards, KeysThatBeginAndEndWithQuotesAreListedAsTheyAre)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    writeFile(root + "/\"quoted\"", "q");
    writeFile(root + "/'single'", "s");
    ASSERT_EQ(0, publish(root).status);
    server_->clearLog();

    const Outcome run = publish(root, {{"PUBLISH_DELETE", "1"}});
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_TRUE(siteKeysOf("PUT").empty()) << "uploaded again";
    EXPECT_TRUE(keysOf("DELETE").empty());
    EXPECT_EQ(withIndexPages({"\"quoted\"", "'single'"}), bucketKeys());
}

// ---- The endpoint as an address ----

TEST(EndpointSetting, HostOrAddress)
{
    struct Case {
        const char *value;
        const char *host;  // null: refused
        S3Protocol protocol;
    } cases[] = {
        {"s3.example.com", "s3.example.com", S3ProtocolHTTPS},
        {"127.0.0.1:9000", "127.0.0.1:9000", S3ProtocolHTTPS},
        {"https://127.0.0.1:9000", "127.0.0.1:9000", S3ProtocolHTTPS},
        {"https://s3.example.com/", "s3.example.com", S3ProtocolHTTPS},
        {"http://minio.local:9000/", "minio.local:9000", S3ProtocolHTTP},
        {"ftp://s3.example.com", nullptr, S3ProtocolHTTPS},
        {"https://s3.example.com/bucket", nullptr, S3ProtocolHTTPS},
        {"s3.example.com/bucket", nullptr, S3ProtocolHTTPS},
        {"https://", nullptr, S3ProtocolHTTPS},
        {"https://user:pw@host", nullptr, S3ProtocolHTTPS},
        {"https://host?x=1", nullptr, S3ProtocolHTTPS},
    };
    for (const Case &c : cases) {
        std::string host = "unchanged";
        S3Protocol protocol = S3ProtocolHTTPS;
        std::string problem;
        const bool usable = parseEndpoint(c.value, host, protocol, problem);
        EXPECT_EQ(c.host != nullptr, usable) << c.value << ": " << problem;
        if (c.host) {
            EXPECT_EQ(c.host, host) << c.value;
            EXPECT_EQ(c.protocol, protocol) << c.value;
        } else {
            EXPECT_EQ("unchanged", host);
            EXPECT_NE(std::string::npos, problem.find(c.value)) << problem;
        }
    }
}

TEST_F(Guards, EndpointGivenAsAnAddress)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    writeFile(root + "/a.html", "<p>a</p>");
    Outcome run = publish(root, {{"PUBLISH_ENDPOINT", server_->url("/")}});
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(withIndexPages({"a.html"}), keysOf("PUT"));

    run = publish(root, {{"PUBLISH_ENDPOINT", server_->url("/" + bucket_)}});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(0u, run.out.find("PUBLISH_ENDPOINT \"" + server_->url("/" + bucket_) + "\" is not"))
        << run.out;
}

// Plain HTTP is chosen by the address, with a warning first.
TEST(EndpointPlainHttp, WarnsThenSpeaksPlainHttp)
{
    ScriptedServer server(R"([
        {"status": 200, "headers": [["Content-Type", "application/xml"]],
         "body": "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>b</Name><IsTruncated>false</IsTruncated></ListBucketResult>",
         "repeat": -1}])",
                          false);
    ASSERT_TRUE(server.running()) << server.error();
    TempDir dir;
    writeFile(dir / "keys", "AKID\nsecret\n");
    const Outcome run =
        runPublish({}, {{"PUBLISH_BUCKET", "site-bucket"},
                        {"PUBLISH_ROOT", fs::canonical(dir.path()).string()},
                        {"PUBLISH_KEY_FILE", dir / "keys"},
                        {"PUBLISH_ENDPOINT", "http://" + server.hostPort() + "/"},
                        {"PUBLISH_DRY_RUN", "1"}});
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ("warning: PUBLISH_ENDPOINT is plain http: the access key id, the signatures and "
              "every body travel unencrypted",
              splitLines(run.out).front());
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(0u, server.requests()[0].requestLine().rfind("GET /site-bucket/", 0))
        << server.requests()[0].requestLine();
}

// ---- The summary of a run that could not list ----

TEST(SummaryAfterFailure, SaysTheListingFailed)
{
    ScriptedServer server(R"([
        {"status": 404, "headers": [["Content-Type", "application/xml"]],
         "body": "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>NoSuchBucket</Code><Message>The specified bucket does not exist</Message></Error>",
         "repeat": -1}])");
    ASSERT_TRUE(server.running()) << server.error();
    TempDir dir;
    writeFile(dir / "site/a.html", "<p>a</p>");
    writeFile(dir / "keys", "AKID\nsecret\n");
    const Outcome run = runPublish({}, {{"PUBLISH_BUCKET", "site-bucket"},
                                        {"PUBLISH_ROOT", fs::canonical(dir.path()).string() + "/site"},
                                        {"PUBLISH_KEY_FILE", dir / "keys"},
                                        {"PUBLISH_ENDPOINT", server.hostPort()},
                                        {"CURL_CA_BUNDLE", server.caBundle()},
                                        {"PUBLISH_SUMMARY", "1"}});
    EXPECT_EQ(1, run.status) << run.out;
    EXPECT_TRUE(matches(lastLine(run.out),
                        "summary: 0 uploaded \\(0 bytes\\), 0 unchanged, 0 failed, 0 deleted in "
                        "[0-9]+\\.[0-9] s; the bucket could not be listed"))
        << run.out;
}

TEST(SummaryLineTrouble, NamesWhatKeptTheRunFromComparing)
{
    SyncTally tally;
    tally.trouble = SyncTally::Trouble::CatalogueFailed;
    EXPECT_EQ("summary: would upload 0 (0 bytes), 0 unchanged, would delete 0 in 1.2 s; the site "
              "could not be catalogued",
              summaryLine(tally, true, 1234));
    tally.trouble = SyncTally::Trouble::ListingRefused;
    EXPECT_EQ("summary: 0 uploaded (0 bytes), 0 unchanged, 0 failed, 0 deleted in 0.0 s; the bucket "
              "could not be listed (AccessDenied)",
              summaryLine(tally, false, 0));
}

// ---- Hints ----

TEST(Hints, AfterTheFailuresWithAUsualCause)
{
    S3NameValue region = {"Region", "eu-west-1"};
    S3ErrorDetails regionRefusal = {};
    regionRefusal.httpStatus = 400;
    regionRefusal.extraDetailsCount = 1;
    regionRefusal.extraDetails = &region;
    S3ErrorDetails malformed = {};
    malformed.httpStatus = 400;
    malformed.message = "The authorization header is malformed; the region 'us-east-1' is wrong";
    S3ErrorDetails otherBadRequest = {};
    otherBadRequest.httpStatus = 400;
    otherBadRequest.message = "Bad request";
    struct Case {
        S3Status status;
        const S3ErrorDetails *details;
        const char *mentions;  // null: no hint
    } cases[] = {
        {S3StatusErrorSignatureDoesNotMatch, nullptr, "secret access key"},
        {S3StatusErrorRequestTimeTooSkewed, nullptr, "clock"},
        {S3StatusErrorPermanentRedirect, nullptr, "PUBLISH_ENDPOINT"},
        {S3StatusErrorUnknown, &regionRefusal, "PUBLISH_REGION"},
        {S3StatusErrorUnknown, &malformed, "PUBLISH_REGION"},
        {S3StatusErrorUnknown, &otherBadRequest, nullptr},
        {S3StatusErrorAccessDenied, nullptr, nullptr},  // only the listing's has one
        {S3StatusErrorNoSuchBucket, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        const std::string hint = hintFor(c.status, c.details);
        if (c.mentions) {
            EXPECT_NE(std::string::npos, hint.find(c.mentions)) << c.status << ": " << hint;
        } else {
            EXPECT_EQ("", hint) << c.status;
        }
    }
}

}  // namespace
