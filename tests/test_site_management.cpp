// Site management in the default run: exclusions and the _headers file keep
// files out of the bucket, _headers and the storage class reach the stored
// objects, a dry run sends no write request, deletion removes exactly what
// the site no longer has (never more than the cap, never after a refused
// listing), and the summary line counts what the run did.
#include "test_publish_util.h"

#include <chrono>
#include <set>
#include <thread>

#include "settings/siteSettings.h"
#include "tolvane.h"

using namespace pubtest;
using testsupport::HttpResponse;
using testsupport::ScriptedServer;

namespace {

// The settings of this file, unset unless a case sets them.
const char *const siteVariables[] = {"PUBLISH_DRY_RUN",       "PUBLISH_DELETE",
                                     "PUBLISH_DELETE_EXCLUDED", "PUBLISH_MAX_DELETE",
                                     "PUBLISH_EXCLUDE",       "PUBLISH_STORAGE_CLASS",
                                     "PUBLISH_SUMMARY",       "PUBLISH_ORDER"};

const std::string summaryPattern =
    "summary: ([0-9]+) uploaded \\(([0-9]+) bytes\\), ([0-9]+) unchanged, ([0-9]+) failed, "
    "([0-9]+) deleted in [0-9]+\\.[0-9] s";
const std::string drySummaryPattern =
    "summary: would upload ([0-9]+) \\(([0-9]+) bytes\\), ([0-9]+) unchanged, "
    "would delete ([0-9]+) in [0-9]+\\.[0-9] s";

// The numbers a summary line gives, in its order; empty when line is none.
std::vector<uint64_t> summaryNumbers(const std::string &line, bool dryRun = false)
{
    std::vector<std::string> groups;
    std::vector<uint64_t> numbers;
    if (matches(line, dryRun ? drySummaryPattern : summaryPattern, groups)) {
        for (const std::string &group : groups) {
            numbers.push_back(std::stoull(group));
        }
    }
    return numbers;
}

std::string lastLine(const std::string &text)
{
    const std::vector<std::string> lines = splitLines(text);
    return lines.empty() ? std::string() : lines.back();
}

class SiteManagement : public ServerSuite
{
protected:
    static std::string siteIn(const TempDir &dir)
    {
        return fs::canonical(dir.path()).string() + "/site";
    }

    // A default run of the built tool on root with the given settings.
    Outcome publish(const std::string &root,
                    const std::map<std::string, std::string> &changes = {}) const
    {
        std::map<std::string, std::string> settings = env(root);
        for (const char *name : siteVariables) {
            settings[name] = unsetVariable;
        }
        for (const auto &[name, value] : changes) {
            settings[name] = value;
        }
        return runPublish({}, settings);
    }

    std::vector<std::string> bucketKeys() const { return readBucket(*server_, bucket_).keys(); }

    // The keys of the server log's requests with this method, in key order.
    static std::vector<std::string> keysOf(const std::string &method)
    {
        std::vector<std::string> keys;
        for (const S3LogEntry &entry : requestsOf(method)) {
            keys.push_back(keyOfTarget(entry.target));
        }
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    // Stores each (key, content) through the independent client.
    void store(const TempDir &dir, const std::vector<std::pair<std::string, std::string>> &objects)
    {
        storeTexts(*server_, bucket_, dir, objects);
    }
};

// ---- Exclusions and _headers in the catalogue ----

TEST_F(SiteManagement, ExcludedFilesAndTheHeadersFileStayOutOfTheBucket)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    writeFile(root + "/index.html", "<p>home</p>\n");
    writeFile(root + "/blog/post.html", "<p>post</p>\n");
    writeFile(root + "/art/cover.psd", "8BPS layers\n");
    writeFile(root + "/drafts/next.html", "<p>next</p>\n");
    writeFile(root + "/.git/config", "[core]\n");
    writeFile(root + "/_headers", "/blog/*\n  Cache-Control: no-cache\n");

    const Outcome run = publish(root, {{"PUBLISH_EXCLUDE", "*.psd:drafts/**:.git/**"}});
    EXPECT_EQ(0, run.status) << run.out;
    const std::vector<std::string> expected = {"blog/post.html", "fileLists.html",
                                               "fileVector.html", "index.html"};
    EXPECT_EQ(expected, keysOf("PUT"));
    EXPECT_EQ(expected, bucketKeys());
    for (const char *kept : {"cover.psd", "drafts/", ".git/", "_headers"}) {
        EXPECT_EQ(0u, countOf(run.out, kept)) << kept << "\n" << run.out;
        EXPECT_EQ(0u, countOf(readFile(root + "/fileLists.html"), kept)) << kept;
    }
}

// ---- Per-upload headers and the storage class ----

TEST_F(SiteManagement, HeadersFileSetsHeadersOnTheMatchingKeysOnly)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    writeFile(root + "/index.html", "<p>home</p>\n");
    writeFile(root + "/assets/app.js", "console.log('app');\n");
    writeFile(root + "/blog/new.html", "<p>new</p>\n");
    writeFile(root + "/blog/old.html", "<p>old</p>\n");
    writeFile(root + "/_headers",
              "# long-lived assets\n"
              "/assets/*\n"
              "  Cache-Control: public, max-age=31536000, immutable\n"
              "  x-amz-meta-owner: web team\n"
              "/blog/*\n"
              "  Content-Type: text/plain; charset=utf-8\n"
              "  Content-Language: sv\n"
              "  X-Frame-Options: DENY\n"
              "/blog/old.html\n"
              "  Expires: Wed, 21 Oct 2026 07:28:00 GMT\n"
              "  Cache-Control: no-store\n"
              "/*.html\n"
              "  X-Frame-Options: SAMEORIGIN\n");

    const Outcome run = publish(root);
    EXPECT_EQ(0, run.status) << run.out;
    // The ignored name is reported once, as the first line of the report.
    EXPECT_EQ(0u, run.out.find(root + "/_headers line 8: X-Frame-Options cannot be stored in S3 "
                                      "and is ignored\n"))
        << run.out;
    EXPECT_EQ(1u, countOf(run.out, "X-Frame-Options"));

    struct Expected
    {
        const char *key;
        const char *cacheControl;
        const char *contentType;  // null: the sniffed one, not text/plain
        const char *language;
        const char *expires;
        const char *owner;
    } cases[] = {
        {"index.html", "", nullptr, "", "", ""},
        {"fileLists.html", "", nullptr, "", "", ""},
        {"assets/app.js", "public, max-age=31536000, immutable", nullptr, "", "", "web team"},
        {"blog/new.html", "", "text/plain; charset=utf-8", "sv", "", ""},
        {"blog/old.html", "no-store", "text/plain; charset=utf-8", "sv",
         "Wed, 21 Oct 2026 07:28:00 GMT", ""},  // as the file gives it
    };
    std::map<std::string, S3LogEntry> puts;
    for (const S3LogEntry &entry : requestsOf("PUT")) {
        puts[keyOfTarget(entry.target)] = entry;
    }
    for (const Expected &c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_EQ(1u, puts.count(c.key));
        const S3LogEntry &sent = puts[c.key];
        EXPECT_EQ(c.cacheControl, sent.header("Cache-Control"));
        EXPECT_EQ(c.language, sent.header("Content-Language"));
        EXPECT_EQ(c.owner, sent.header("x-amz-meta-owner"));
        EXPECT_EQ(0, sent.count("X-Frame-Options"));
        // Read back through the independent client.
        const HttpResponse stored = server_->headObject(bucket_, c.key);
        ASSERT_EQ(200, stored.status) << stored.error;
        EXPECT_EQ(c.cacheControl, stored.header("Cache-Control"));
        EXPECT_EQ(c.language, stored.header("Content-Language"));
        EXPECT_EQ(c.owner, stored.header("x-amz-meta-owner"));
        if (c.contentType) {
            EXPECT_EQ(c.contentType, stored.header("Content-Type"));
        } else {
            EXPECT_EQ(0u, stored.header("Content-Type").find(
                              std::string(c.key).find(".js") != std::string::npos ? "text/javascript"
                                                                                   : "text/html"))
                << stored.header("Content-Type");
        }
        if (*c.expires) {
            EXPECT_EQ(c.expires, sent.header("Expires"));
            EXPECT_EQ(c.expires, stored.header("Expires"));
        }
    }
}

// A change of _headers reaches the objects it concerns without their bytes:
// each is copied onto itself with the headers of now (and its content type,
// ACL and storage class), known to differ from the digest store's record.
TEST_F(SiteManagement, HeadersChangedAreUpdatedInPlaceWithoutTheBytes)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    writeFile(root + "/index.html", "<p>home</p>\n");
    writeFile(root + "/assets/app.js", "console.log('app');\n");
    writeFile(root + "/assets/site.css", "p { margin: 0; }\n");
    writeFile(root + "/_headers", "/assets/*\n  Cache-Control: max-age=60\n");
    // Files written in the last moments are not recorded: these rest first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(0, publish(root).status);
    const HttpResponse before = server_->headObject(bucket_, "assets/app.js");
    ASSERT_EQ(200, before.status) << before.error;

    writeFile(root + "/_headers", "/assets/*.js\n  Cache-Control: max-age=3600\n"
                                  "  x-amz-meta-owner: web team\n"
                                  "/assets/*.css\n  Cache-Control: max-age=60\n");
    // A dry run says what a run would do, and sends nothing.
    server_->clearLog();
    const Outcome dry = publish(root, {{"PUBLISH_DRY_RUN", "1"}});
    EXPECT_EQ(0, dry.status) << dry.out;
    EXPECT_EQ(1u, countOf(dry.out, "headers:assets/app.js\ndry run\n")) << dry.out;
    EXPECT_TRUE(requestsOf("PUT").empty());

    const Outcome run = publish(root, {{"PUBLISH_SUMMARY", "1"}});
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(std::vector<std::string>{"assets/app.js"}, linesAfter(run.out, "headers:"));
    EXPECT_EQ(1u, countOf(run.out, "headers:assets/app.js\nrequestId:")) << run.out;
    EXPECT_EQ(0u, countOf(run.out, "upload:" + root + "/assets/")) << run.out;
    std::vector<S3LogEntry> puts;
    for (const S3LogEntry &put : requestsOf("PUT")) {
        if (keyOfTarget(put.target).compare(0, 7, "assets/") == 0) {
            puts.push_back(put);
        }
    }
    ASSERT_EQ(1u, puts.size());
    EXPECT_EQ(0, puts[0].bodyLength);
    EXPECT_EQ("/" + bucket_ + "/assets/app.js", puts[0].header("x-amz-copy-source"));
    EXPECT_EQ("REPLACE", puts[0].header("x-amz-metadata-directive"));
    // Counted as unchanged: its bytes are.
    EXPECT_NE(std::string::npos, lastLine(run.out).find(" 0 failed, ")) << run.out;

    const HttpResponse after = server_->headObject(bucket_, "assets/app.js");
    ASSERT_EQ(200, after.status) << after.error;
    EXPECT_EQ("max-age=3600", after.header("Cache-Control"));
    EXPECT_EQ("web team", after.header("x-amz-meta-owner"));
    for (const char *kept : {"Content-Type", "Content-Length", "x-amz-storage-class"}) {
        EXPECT_EQ(before.header(kept), after.header(kept)) << kept;
    }
    const BucketContents stored = readBucket(*server_, bucket_, {"assets/app.js"});
    EXPECT_EQ(md5Hex("console.log('app');\n"), stored.objects.at("assets/app.js").bodyMd5);
    EXPECT_NE(std::string::npos, stored.objects.at("assets/app.js").grants.find("READ"));

    // Recorded: the next run has nothing to do.
    server_->clearLog();
    const Outcome again = publish(root);
    EXPECT_EQ(0, again.status) << again.out;
    EXPECT_EQ(0u, countOf(again.out, "headers:")) << again.out;
    EXPECT_EQ(0u, countOf(again.out, "upload:" + root + "/assets/")) << again.out;

    // Without a record, a HEAD of each object a rule matches decides: only
    // the one whose headers differ is copied, and only it is reported.
    writeFile(root + "/_headers", "/assets/*.js\n  Cache-Control: no-cache\n"
                                  "/assets/*.css\n  Cache-Control: max-age=60\n");
    server_->clearLog();
    const Outcome unrecorded = publish(root, {{"PUBLISH_CACHE_DIR", "none"}});
    EXPECT_EQ(0, unrecorded.status) << unrecorded.out;
    EXPECT_EQ(std::vector<std::string>{"assets/app.js"}, linesAfter(unrecorded.out, "headers:"));
    std::vector<std::string> heads;
    for (const S3LogEntry &head : requestsOf("HEAD")) {
        heads.push_back(keyOfTarget(head.target));
    }
    std::sort(heads.begin(), heads.end());
    EXPECT_EQ((std::vector<std::string>{"assets/app.js", "assets/site.css"}), heads);
    EXPECT_EQ("no-cache", server_->headObject(bucket_, "assets/app.js").header("Cache-Control"));
    EXPECT_EQ("", server_->headObject(bucket_, "assets/app.js").header("x-amz-meta-owner"))
        << "the copy replaces the metadata: none is kept that _headers no longer gives";
}

TEST_F(SiteManagement, StorageClassSettingReachesTheServer)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    writeFile(root + "/index.html", "<p>home</p>\n");
    writeFile(root + "/personal/notes.txt", "notes\n");
    struct Case
    {
        const char *setting;  // null: unset
        const char *sent;     // null: no header
        const char *stored;   // as the independent client reads it back
    } cases[] = {
        {nullptr, "REDUCED_REDUNDANCY", "REDUCED_REDUNDANCY"},
        {"STANDARD", "STANDARD", "STANDARD"},
        {"REDUCED_REDUNDANCY", "REDUCED_REDUNDANCY", "REDUCED_REDUNDANCY"},
        {"none", nullptr, "STANDARD"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "unset");
        server_->clearLog();
        std::map<std::string, std::string> settings = {{"FORCE_UPLOAD", "TRUE"}};
        if (c.setting) {
            settings["PUBLISH_STORAGE_CLASS"] = c.setting;
        }
        const Outcome run = publish(root, settings);
        EXPECT_EQ(0, run.status) << run.out;
        const std::vector<S3LogEntry> puts = requestsOf("PUT");
        EXPECT_EQ(4u, puts.size());
        for (const S3LogEntry &put : puts) {
            EXPECT_EQ(c.sent ? 1 : 0, put.count("x-amz-storage-class")) << put.target;
            EXPECT_EQ(c.sent ? c.sent : "", put.header("x-amz-storage-class")) << put.target;
        }
        const BucketContents contents =
            readBucket(*server_, bucket_, {"index.html", "personal/notes.txt"});
        for (const auto &[key, object] : contents.objects) {
            EXPECT_EQ(c.stored, object.storageClass.empty() ? "STANDARD" : object.storageClass)
                << key;
        }
    }
}

// ---- Dry run ----

// What a run that sends requests reports, with each response as a dry run
// gives it: its lines (one "succeed" each, the properties of a deletion's
// answer before it) become one "dry run".
std::string asDryRun(const std::string &report)
{
    std::string out;
    for (const std::string &line : splitLines(report)) {
        out += (line == "succeed" ? "dry run" : line) + "\n";
    }
    const std::string properties =
        "requestId:[^\n]*\nrequestId2:[^\n]*\ncontentType:[^\n]*\ncontentLength:[^\n]*\n"
        "server:[^\n]*\neTag:[^\n]*\nlastModified:[^\n]*\nmetaDataCount:0\n";
    return testsupport::replaced(out, properties, "");
}

TEST_F(SiteManagement, DryRunSendsNoWriteRequestAndNamesWhatWouldChange)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    writeFile(root + "/a.html", "<p>a</p>\n");
    writeFile(root + "/b.html", "<p>b</p>\n");
    writeFile(root + "/sub/c.txt", "c\n");
    ASSERT_EQ(0, publish(root).status);
    const BucketContents before = readBucket(*server_, bucket_);

    writeFile(root + "/b.html", "<p>b, longer now</p>\n");
    writeFile(root + "/new.html", "<p>new</p>\n");
    setMtime(root + "/new.html", 1700000000);
    fs::remove(root + "/sub/c.txt");
    server_->clearLog();
    const std::map<std::string, std::string> deleting = {{"PUBLISH_DELETE", "1"}};
    std::map<std::string, std::string> dry = deleting;
    dry["PUBLISH_DRY_RUN"] = "1";
    const Outcome preview = publish(root, dry);
    EXPECT_EQ(0, preview.status) << preview.out;

    // The bucket was listed, nothing more.
    for (const S3LogEntry &entry : server_->requests()) {
        EXPECT_EQ("GET", entry.method) << entry.target;
    }
    EXPECT_EQ(1u, server_->requests().size());  // one page of keys, marked complete
    const BucketContents after = readBucket(*server_, bucket_);
    ASSERT_EQ(before.listed.size(), after.listed.size());
    for (size_t i = 0; i < before.listed.size(); ++i) {
        EXPECT_EQ(std::tie(before.listed[i].key, before.listed[i].eTag),
                  std::tie(after.listed[i].key, after.listed[i].eTag));
    }

    // The files that would go up, with the sizes they have now.
    uint64_t bytes = 0;
    for (const char *key : {"b.html", "fileLists.html", "fileVector.html", "new.html"}) {
        bytes += fs::file_size(root + "/" + key);
    }
    std::string rest;
    ASSERT_TRUE(splitListings(preview.out, 1, rest)) << preview.out;
    const std::string expected = "upload:" + root + "/b.html ; b.html\ndry run\n"
                                 "upload:" + root + "/fileLists.html ; fileLists.html\ndry run\n"
                                 "upload:" + root + "/fileVector.html ; fileVector.html\ndry run\n"
                                 "DirectionUpload:new.html\n" +
                                 std::to_string(fs::file_size(root + "/new.html")) +
                                 "1700000000\n"
                                 "upload:" + root + "/new.html ; new.html\ndry run\n"
                                 "delete:sub/c.txt\ndry run\n";
    EXPECT_EQ(expected, rest.substr(0, rest.rfind("summary:"))) << preview.out;
    EXPECT_EQ((std::vector<uint64_t>{4, bytes, 1, 1}), summaryNumbers(lastLine(rest), true))
        << lastLine(rest);

    // The run that follows does what the dry run said, in the same words.
    const Outcome real = publish(root, deleting);
    EXPECT_EQ(0, real.status) << real.out;
    std::string realRest;
    ASSERT_TRUE(splitListings(real.out, 1, realRest)) << real.out;
    EXPECT_EQ(expected, asDryRun(realRest)) << real.out;
    EXPECT_EQ((std::vector<std::string>{"a.html", "b.html", "fileLists.html", "fileVector.html",
                                        "new.html"}),
              bucketKeys());
}

// ---- Deletion ----

// Every request of a run goes through one pool of connections: the
// listing's connection carries the uploads and the deletions after it, and a
// request opens a new one only while every open one is busy.
TEST_F(SiteManagement, ListingUploadsAndDeletionsShareOnePoolOfConnections)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    writeFile(root + "/a.html", "<p>a</p>\n");
    writeFile(root + "/b.html", "<p>b</p>\n");
    store(dir, {{"a.html", "<p>a, as it was</p>\n"}, {"gone.txt", "gone\n"}});
    // One at a time: one connection for the whole run. Four at once: the
    // listing's connection carries an upload or a deletion after it, and no
    // more are opened than requests go out together.
    for (const int jobs : {1, 4}) {
        store(dir, {{"a.html", "<p>a, as it was</p>\n"}, {"gone.txt", "gone\n"}});
        server_->clearLog();
        jobs_ = jobs;
        const Outcome run = publish(root, {{"PUBLISH_DELETE", "1"}, {"PUBLISH_MAX_DELETE", "5"}});
        EXPECT_EQ(0, run.status) << run.out;
        EXPECT_EQ(std::vector<std::string>{"gone.txt"}, keysOf("DELETE"));
        ASSERT_EQ(1u, requestsOf("GET").size());
        const int listing = requestsOf("GET").front().conn;
        std::set<int> connections;
        std::size_t afterListing = 0;
        for (const S3LogEntry &entry : server_->requests()) {
            connections.insert(entry.conn);
            afterListing += entry.method != "GET" && entry.conn == listing ? 1 : 0;
        }
        EXPECT_EQ(listing, *connections.begin()) << "the listing opens the first";
        EXPECT_LE(1u, afterListing) << "jobs " << jobs;
        EXPECT_GE(static_cast<std::size_t>(jobs), connections.size()) << "jobs " << jobs;
    }
}

// ---- The order of the requests ----

// By default a page never goes live before what it refers to: every other
// file first, then the HTML pages (by extension or by their bytes), then the
// index pages, then the deletions; the report keeps key order. A failure in
// a wave holds back every later one.
TEST_F(SiteManagement, UploadsGoInWavesAndAFailureHoldsBackTheLaterOnes)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    writeFile(root + "/a.html", "<p>a</p>\n");
    writeFile(root + "/about", "<!DOCTYPE html>\n<html><head><title>about</title></head></html>\n");
    writeFile(root + "/b/style.css", "p { color: red; }\n");
    writeFile(root + "/img/z.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0'));
    writeFile(root + "/zz.txt", "last\n");
    const std::map<std::string, int> waveOf = {
        {"b/style.css", 0}, {"img/z.png", 0}, {"zz.txt", 0},       {"a.html", 1},
        {"about", 1},       {"fileLists.html", 2}, {"fileVector.html", 2}};
    jobs_ = 4;
    store(dir, {{"gone.txt", "gone\n"}});
    server_->clearLog();
    const Outcome run = publish(root, {{"PUBLISH_DELETE", "1"}, {"PUBLISH_MAX_DELETE", "5"}});
    EXPECT_EQ(0, run.status) << run.out;
    int wave = 0;
    bool deleted = false;
    for (const S3LogEntry &entry : server_->requests()) {
        const std::string key = keyOfTarget(entry.target);
        if (entry.method == "PUT") {
            ASSERT_EQ(1u, waveOf.count(key)) << key;
            EXPECT_LE(wave, waveOf.at(key)) << key << " after a later wave";
            wave = std::max(wave, waveOf.at(key));
            EXPECT_FALSE(deleted) << key << " after a deletion";
        } else if (entry.method == "DELETE") {
            EXPECT_EQ("gone.txt", key);
            deleted = true;
        }
    }
    EXPECT_EQ(2, wave);
    EXPECT_TRUE(deleted);
    // Reported in key order all the same.
    std::vector<std::string> reported;
    for (const std::string &line : linesAfter(run.out, "upload:")) {
        reported.push_back(line.substr(line.rfind(" ; ") + 3));
    }
    EXPECT_EQ(keysOf("PUT"), reported) << run.out;

    // A file of the first wave fails: nothing of the later waves is sent,
    // nothing is deleted, and each is named once, held back.
    writeFile(root + "/a.html", "<p>a, again</p>\n");
    writeFile(root + "/zz.txt", "last, again\n");
    std::string deep = root;
    for (int i = 0; i < 5; ++i) {
        deep += "/" + std::string(220, static_cast<char>('k' + i));
    }
    writeFile(deep + "/too-long.txt", "refused\n");
    store(dir, {{"gone.txt", "gone\n"}});
    server_->clearLog();
    const Outcome failed = publish(root, {{"PUBLISH_DELETE", "1"}, {"PUBLISH_MAX_DELETE", "5"}});
    EXPECT_EQ(1, failed.status) << failed.out;
    const std::vector<std::string> sent = keysOf("PUT");
    EXPECT_EQ(1u, std::count(sent.begin(), sent.end(), "zz.txt"));
    EXPECT_EQ(0u, std::count(sent.begin(), sent.end(), "a.html"));
    EXPECT_TRUE(keysOf("DELETE").empty());
    EXPECT_EQ((std::vector<std::string>{"a.html", "fileLists.html", "fileVector.html", "gone.txt"}),
              linesAfter(failed.out, "held back:"))
        << failed.out;
    EXPECT_EQ(0u, countOf(failed.out, "upload:" + root + "/a.html"));

    // In key order, one wave: the pages go, and so does the deletion.
    server_->clearLog();
    const Outcome oneWave = publish(
        root, {{"PUBLISH_DELETE", "1"}, {"PUBLISH_MAX_DELETE", "5"}, {"PUBLISH_ORDER", "key"}});
    EXPECT_EQ(1, oneWave.status) << oneWave.out;
    EXPECT_EQ(0u, countOf(oneWave.out, "held back:"));
    EXPECT_EQ(std::vector<std::string>{"gone.txt"}, keysOf("DELETE"));
    EXPECT_EQ(1u, countOf(oneWave.out, "upload:" + root + "/a.html"));
}

TEST_F(SiteManagement, DeletionRemovesExactlyTheVanishedKeys)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    writeFile(root + "/a.html", "<p>a</p>\n");
    writeFile(root + "/keep/b.txt", "b\n");
    writeFile(root + "/drafts/local.html", "<p>draft</p>\n");
    std::vector<std::pair<std::string, std::string>> stale = {
        {"a.html", "<p>a, as it was</p>\n"},  {"old.html", "<p>old</p>\n"},
        {"sub/gone.txt", "gone\n"},           {"personal/old.txt", "old notes\n"},
        {"drafts/kept.html", "<p>kept</p>\n"}, {"drafts/local.html", "<p>draft</p>\n"},
    };
    std::vector<std::string> gone;
    for (int i = 0; i < 20; ++i) {
        const std::string key = "many/k" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt";
        stale.emplace_back(key, "stale " + std::to_string(i) + "\n");
        gone.push_back(key);
    }
    store(dir, stale);
    gone.insert(gone.end(), {"old.html", "personal/old.txt", "sub/gone.txt"});
    server_->clearLog();
    jobs_ = 4;

    // More than half of the bucket goes: only with the cap set for it.
    const Outcome run = publish(root, {{"PUBLISH_DELETE", "1"},
                                       {"PUBLISH_EXCLUDE", "drafts/**"},
                                       {"PUBLISH_MAX_DELETE", "256"}});
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(gone, keysOf("DELETE"));
    // Reported after every upload, one after another in key order.
    EXPECT_EQ(gone, linesAfter(run.out, "delete:"));
    const std::string firstDelete = "delete:" + gone.front() + "\n";
    EXPECT_EQ(std::string::npos, run.out.find("upload:", run.out.find(firstDelete))) << run.out;
    // Each followed by its response's lines, as any other request's.
    for (const std::string &key : gone) {
        EXPECT_EQ(1u, countOf(run.out, "delete:" + key + "\nrequestId:")) << run.out;
    }
    // and one listing page, four uploads
    EXPECT_EQ(gone.size() + 5, countOf(run.out, "\nsucceed\n"));
    // In flight together: on more than one connection.
    std::set<int> connections;
    for (const S3LogEntry &entry : requestsOf("DELETE")) {
        connections.insert(entry.conn);
        EXPECT_EQ(204, entry.status);
    }
    EXPECT_LT(1u, connections.size());
    EXPECT_EQ((std::vector<std::string>{"a.html", "drafts/kept.html", "drafts/local.html",
                                        "fileLists.html", "fileVector.html", "keep/b.txt"}),
              bucketKeys());

    // With the excluded keys counted as gone, they go too, whether a local
    // file has them or not.
    server_->clearLog();
    const Outcome second = publish(root, {{"PUBLISH_DELETE", "1"},
                                          {"PUBLISH_DELETE_EXCLUDED", "1"},
                                          {"PUBLISH_EXCLUDE", "drafts/**"}});
    EXPECT_EQ(0, second.status) << second.out;
    EXPECT_EQ((std::vector<std::string>{"drafts/kept.html", "drafts/local.html"}),
              keysOf("DELETE"));
    EXPECT_EQ((std::vector<std::string>{"a.html", "fileLists.html", "fileVector.html",
                                        "keep/b.txt"}),
              bucketKeys());
}

// A file that cannot be read is still there: its object stays.
TEST_F(SiteManagement, FileThatCannotBeReadIsNotTakenForGone)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    writeFile(root + "/a.txt", "a\n");
    writeFile(root + "/b.txt", "b\n");
    store(dir, {{"b.txt", "b as stored\n"}, {"c.txt", "c\n"}});
    ASSERT_EQ(0, ::chmod((root + "/b.txt").c_str(), 0));
    // Readable by the unprivileged child.
    writeFile(dir / "keys", readFile(keyFile_));
    writeFile(dir / "ca.pem", readFile(server_->caBundle()));
    server_->clearLog();

    const Outcome run = inChild([&] {
        ::setenv("CURL_CA_BUNDLE", (dir / "ca.pem").c_str(), 1);
        // The tests run as root, who reads every file.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            return 126;
        }
        useServer(dir / "keys");
        deleteSetting = true;
        sync(bucket_, root, false);
        return publishHadFailure() ? 1 : 0;
    });
    EXPECT_EQ(1, run.status) << run.out;
    EXPECT_EQ(0u, run.out.find("cannot read " + root + "/b.txt: Permission denied\n")) << run.out;
    EXPECT_EQ(std::vector<std::string>{"a.txt"}, keysOf("PUT"));
    EXPECT_EQ(std::vector<std::string>{"c.txt"}, keysOf("DELETE"));
    EXPECT_EQ((std::vector<std::string>{"a.txt", "b.txt"}), bucketKeys());
}

TEST_F(SiteManagement, OverTheCapNothingIsDeletedAndTheRunFails)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    writeFile(root + "/a.html", "<p>a</p>\n");
    store(dir, {{"x1", "1"}, {"x2", "2"}, {"x3", "3"}});
    server_->clearLog();

    for (const char *dryRun : {"1", "0"}) {
        SCOPED_TRACE(std::string("dry run ") + dryRun);
        const Outcome run = publish(root, {{"PUBLISH_DELETE", "1"},
                                           {"PUBLISH_MAX_DELETE", "2"},
                                           {"PUBLISH_DRY_RUN", dryRun}});
        EXPECT_EQ(1, run.status) << run.out;
        EXPECT_EQ(1u, countOf(run.out, "\nnot deleting 3 objects: more than PUBLISH_MAX_DELETE (2)\n"))
            << run.out;
        EXPECT_EQ(0u, countOf(run.out, "delete:")) << run.out;
        EXPECT_TRUE(requestsOf("DELETE").empty());
    }
    // The uploads were made all the same.
    EXPECT_EQ((std::vector<std::string>{"a.html", "fileLists.html", "fileVector.html"}),
              keysOf("PUT"));

    // At the cap, they go.
    server_->clearLog();
    const Outcome atCap =
        publish(root, {{"PUBLISH_DELETE", "1"}, {"PUBLISH_MAX_DELETE", "3"}});
    EXPECT_EQ(0, atCap.status) << atCap.out;
    EXPECT_EQ((std::vector<std::string>{"x1", "x2", "x3"}), keysOf("DELETE"));
}

TEST_F(SiteManagement, DefaultCapKeepsAWrongSiteRootFromEmptyingTheBucket)
{
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> objects;
    for (int i = 0; i < 257; ++i) {
        objects.emplace_back("page" + std::to_string(i) + ".html", "<p>" + std::to_string(i) + "</p>");
    }
    store(dir, objects);
    const std::string root = siteIn(dir);
    fs::create_directories(root);  // an empty tree: only the index pages
    server_->clearLog();

    const Outcome run = publish(root, {{"PUBLISH_DELETE", "1"}});
    EXPECT_EQ(1, run.status) << run.out;
    EXPECT_EQ("not deleting 257 objects: the site root holds no site file", lastLine(run.out));
    EXPECT_TRUE(requestsOf("DELETE").empty());
    const std::vector<std::string> keys = bucketKeys();
    EXPECT_EQ(257, std::count_if(keys.begin(), keys.end(), [](const std::string &key) {
                  return key.compare(0, 4, "page") == 0;
              }));
}

// Keys that may upload but not list: nothing is known of what the bucket
// holds, so nothing is deleted.
TEST(SiteManagementRefused, ListingRefusedWithAccessDeniedDeletesNothing)
{
    ScriptedServer server(R"([
        {"status": 403, "headers": [["Content-Type", "application/xml"]],
         "body": "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"},
        {"status": 200, "headers": [["ETag", "\"0\""]], "repeat": -1}])");
    ASSERT_TRUE(server.running()) << server.error();
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    writeFile(root + "/a.html", "<p>a</p>\n");
    writeFile(dir / "keys", "AKID\nsecret\n");
    const Outcome run = runPublish({}, {{"PUBLISH_BUCKET", "site-bucket"},
                                        {"PUBLISH_ROOT", root},
                                        {"PUBLISH_KEY_FILE", dir / "keys"},
                                        {"PUBLISH_ENDPOINT", server.hostPort()},
                                        {"PUBLISH_SITE_URL", "https://site.example"},
                                        {"CURL_CA_BUNDLE", server.caBundle()},
                                        {"FORCE_UPLOAD", unsetVariable},
                                        {"PUBLISH_DELETE", "1"},
                                        {"PUBLISH_MAX_DELETE", unsetVariable},
                                        {"PUBLISH_DRY_RUN", unsetVariable}});
    EXPECT_EQ(1, run.status) << run.out;
    EXPECT_EQ("not deleting: the bucket could not be listed (AccessDenied)", lastLine(run.out));
    EXPECT_EQ(1u, countOf(run.out, "\nhint: these credentials may not list the bucket")) << run.out;
    EXPECT_EQ(3u, countOf(run.out, "\nsucceed\n")) << run.out;
    for (const auto &entry : server.requests()) {
        EXPECT_NE(0u, entry.requestLine().find("DELETE")) << entry.requestLine();
    }
}

// A deletion that fails in a way that may mend is tried again, as an upload
// would be.
TEST(SiteManagementRetry, DeletionAnsweredSlowDownIsTriedAgain)
{
    ScriptedServer server(R"([
        {"status": 200, "headers": [["Content-Type", "application/xml"]],
         "body": "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>site-bucket</Name><IsTruncated>false</IsTruncated><Contents><Key>gone.txt</Key><Size>3</Size><ETag>\"x\"</ETag><LastModified>2024-01-01T00:00:00.000Z</LastModified></Contents></ListBucketResult>"},
        {"status": 200, "headers": [["ETag", "\"0\""]]},
        {"status": 503, "headers": [["Content-Type", "application/xml"]],
         "body": "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>SlowDown</Code><Message>Reduce your request rate.</Message></Error>"},
        {"status": 204}])");
    ASSERT_TRUE(server.running()) << server.error();
    server.useCaBundle();
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    writeFile(root + "/a.html", "<p>a</p>\n");
    writeFile(dir / "keys", "AKID\nsecret\n");
    const Outcome run = inChild([&] {
        keyFilePath = dir / "keys";
        s3Endpoint = server.hostPort();
        jobsSetting = 1;
        deleteSetting = true;
        maxDeleteExplicit = true;  // the bucket's one object goes
        setRetryWaitHook([](int64_t) -> int64_t { return 0; });
        sync("site-bucket", root, false);
        return publishHadFailure() ? 1 : 0;
    });
    EXPECT_EQ(0, run.status) << run.out;
    const std::string rest = run.out.substr(std::min(run.out.size(), run.out.find("DirectionUpload:")));
    EXPECT_EQ("DirectionUpload:a.html\n" + std::to_string(fs::file_size(root + "/a.html")) +
                  std::to_string(mtimeOf(root + "/a.html")) + "\n"
                  "upload:" + root + "/a.html ; a.html\nsucceed\n"
                  "delete:gone.txt\n"
                  "retry:gone.txt ; status:" + std::to_string(S3StatusErrorSlowDown) +
                  " ; attempt 1\n"
                  // The properties of the answer, empty here, as a deletion reports them.
                  "requestId:\nrequestId2: \ncontentType:\ncontentLength:0\nserver: \neTag:\n"
                  "lastModified:-1\nmetaDataCount:0\nsucceed\n",
              rest);
    const auto wire = server.requests();
    ASSERT_EQ(4u, wire.size());
    EXPECT_EQ("DELETE /site-bucket/gone.txt HTTP/1.1", wire[2].requestLine());
    EXPECT_EQ("DELETE /site-bucket/gone.txt HTTP/1.1", wire[3].requestLine());
}

// ---- Summary ----

TEST_F(SiteManagement, SummaryCountsWhatTheRunDid)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    for (int i = 0; i < 6; ++i) {
        writeFile(root + "/page" + std::to_string(i) + ".html",
                  "<p>" + std::string(static_cast<size_t>(i) * 50, 'x') + "</p>\n");
    }
    ASSERT_EQ(0, publish(root).status);
    const BucketContents before = readBucket(*server_, bucket_);

    writeFile(root + "/page1.html", "<p>changed</p>\n");
    writeFile(root + "/added.html", "<p>added</p>\n");
    fs::remove(root + "/page5.html");
    // A key too long for a request: its upload fails.
    std::string deep = root;
    for (int i = 0; i < 5; ++i) {
        deep += "/" + std::string(220, static_cast<char>('k' + i));
    }
    writeFile(deep + "/too-long.txt", "refused\n");
    server_->clearLog();
    // In one wave, the failure holds back neither pages nor the deletion.
    const Outcome run = publish(
        root, {{"PUBLISH_SUMMARY", "1"}, {"PUBLISH_DELETE", "1"}, {"PUBLISH_ORDER", "key"}});
    EXPECT_EQ(1, run.status) << run.out;

    // Counted independently: from the server's log, and from the files
    // against the listing made before the run.
    uint64_t uploaded = 0;
    uint64_t bytes = 0;
    for (const S3LogEntry &put : requestsOf("PUT")) {
        if (put.status == 200) {
            ++uploaded;
            bytes += static_cast<uint64_t>(put.bodyLength);
        }
    }
    uint64_t deleted = 0;
    for (const S3LogEntry &entry : requestsOf("DELETE")) {
        deleted += entry.status == 204 ? 1 : 0;
    }
    uint64_t unchanged = 0;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        const std::string key = entry.path().string().substr(root.size() + 1);
        for (const ListedObject &object : before.listed) {
            if (object.key == key && object.eTag == "\"" + md5Hex(readFile(entry.path())) + "\"") {
                ++unchanged;
            }
        }
    }
    EXPECT_EQ(1u, countOf(run.out, "\nstatus:" + std::to_string(S3StatusUriTooLong) + "\n"));
    EXPECT_EQ(1u, deleted);
    EXPECT_EQ(4u, unchanged);  // page0, page2, page3, page4
    EXPECT_EQ((std::vector<uint64_t>{uploaded, bytes, unchanged, 1, deleted}),
              summaryNumbers(lastLine(run.out)))
        << lastLine(run.out);
}

// The line's form, whatever the counts and the time.
TEST(SummaryLine, FormIsFixed)
{
    struct Case
    {
        SyncTally tally;
        bool dryRun;
        int64_t ms;
        const char *line;
    } cases[] = {
        {{}, false, 0, "summary: 0 uploaded (0 bytes), 0 unchanged, 0 failed, 0 deleted in 0.0 s"},
        {{12, 3456789, 1988, 0, 3}, false, 2149,
         "summary: 12 uploaded (3456789 bytes), 1988 unchanged, 0 failed, 3 deleted in 2.1 s"},
        {{1, 18446744073709551615u, 2, 3, 4}, false, 999,
         "summary: 1 uploaded (18446744073709551615 bytes), 2 unchanged, 3 failed, 4 deleted in "
         "0.9 s"},
        {{12, 3456789, 1988, 0, 3}, true, 61050,
         "summary: would upload 12 (3456789 bytes), 1988 unchanged, would delete 3 in 61.0 s"},
        {{}, true, -5, "summary: would upload 0 (0 bytes), 0 unchanged, would delete 0 in 0.0 s"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.line, summaryLine(c.tally, c.dryRun, c.ms));
        EXPECT_FALSE(summaryNumbers(c.line, c.dryRun).empty()) << c.line;
    }
}

// Which keys of the bucket a deleting run takes away.
TEST(VanishedKeys, OnlyKeysWithoutAFileGoAndExcludedOnesOnlyWhenAsked)
{
    std::string problem;
    ASSERT_TRUE(excludeSetting.compile("*.psd:drafts/**", problem)) << problem;
    auto catalogue = [](const std::vector<std::string> &keys) {
        S3ObjSet set;
        for (const std::string &key : keys) {
            S3Obj obj;
            obj.key = key;
            set.insert(obj);
        }
        return set;
    };
    const S3ObjSet remote = catalogue({"_headers", "a.html", "art/x.psd", "drafts/d.html",
                                       "gone.html", "locked.txt", "personal/p.txt", "sub/"});
    const S3ObjSet local = catalogue({"_headers", "a.html", "art/x.psd", "new.html"});
    const std::set<std::string> unreadable = {"locked.txt"};
    EXPECT_EQ((std::vector<std::string>{"gone.html", "personal/p.txt", "sub/"}),
              vanishedKeys(remote, local, unreadable, false));
    EXPECT_EQ((std::vector<std::string>{"_headers", "art/x.psd", "drafts/d.html", "gone.html",
                                        "personal/p.txt", "sub/"}),
              vanishedKeys(remote, local, unreadable, true));
    EXPECT_TRUE(vanishedKeys(S3ObjSet(), local, unreadable, true).empty());
    ASSERT_TRUE(excludeSetting.compile("", problem));
}

}  // namespace
