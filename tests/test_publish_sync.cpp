// Publishing a site tree against the local S3 server: the first run of a
// bucket, the runs after it, forced runs, odd ETags and a listing of several
// pages.
#include "test_publish_util.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <tuple>

using namespace pubtest;

namespace {

const long long baseTime = 1357000000;

// The two lines that announce a file the bucket lacks.
std::string missingLines(const std::string &key, size_t size, long long mtime)
{
    return "DirectionUpload:" + key + "\n" + std::to_string(size) + std::to_string(mtime) + "\n";
}

// The lines of one accepted upload.
std::string uploadLines(const std::string &root, const std::string &key)
{
    return "upload:" + root + "/" + key + " ; " + key + "\nsucceed\n";
}

bool isPersonal(const std::string &key) { return key.compare(0, 8, "personal") == 0; }

class Sync : public ServerSuite
{
protected:
    // These cases check the order in which uploads reach the server, which
    // only uploads made one at a time fix.
    Sync() { jobs_ = 1; }

    // Writes the tree's files, each with its own modification time.
    void writeTree(const std::string &root, const std::map<std::string, std::string> &files)
    {
        long long time = baseTime;
        for (const auto &[key, content] : files) {
            writeFile(root + "/" + key, content);
            setMtime(root + "/" + key, time++);
        }
    }
};

TEST_F(Sync, FirstRunUploadsInKeyOrderLaterRunsOnlyWhatChanged)
{
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    std::map<std::string, std::string> files = {
        {" lead.txt", "leading blank\n"},
        {"!bang.html", "<p>bang</p>\n"},
        {"-dash.txt", "dash\n"},
        {".htaccess", "Options -Indexes\n"},
        {".well-known/security.txt", "Contact: mailto:webmaster@example.org\n"},
        {"about.html", "<p>about us</p>\n"},
        {"big.bin", "stored elsewhere by a multipart upload\n"},
        {"caf\xC3\xA9/men\xC3\xBC.html", "<p>caf\xC3\xA9</p>\n"},
        {"css/site.css", "body { margin: 0; }\n"},
        {"docs/personal/a.html", "<p>public although under a personal directory</p>\n"},
        {"index.html", "<!DOCTYPE html>\n<title>home</title>\n"},
        {"my docs/read me.txt", "blanks in the key\n"},
        {"personal.html", "<p>private page</p>\n"},
        {"personal/notes.html", "<p>private notes</p>\n"},
        {"personalpages/a.html", "<p>private too</p>\n"},
        {"same.txt", "already there\n"},
    };
    writeTree(root, files);
    // Before the first run the bucket holds an object without a local file,
    // one with the same content as its file, and one with the same content
    // stored by a multipart upload.
    writeFile(dir / "orphan", "no local file\n");
    storeObjects(*server_, bucket_,
                 {{"orphan.txt", dir / "orphan", Store::Single},
                  {"same.txt", root + "/same.txt", Store::Single},
                  {"big.bin", root + "/big.bin", Store::Multipart}});
    server_->clearLog();

    // First run: every file in byte-wise key order; the bucket's copy of
    // same.txt is kept, big.bin is replaced since its ETag is no MD5.
    Outcome run = syncInChild(root);
    EXPECT_EQ(0, run.status);
    std::string expected;
    std::vector<std::string> expectedKeys;
    long long time = baseTime;
    for (const auto &[key, content] : files) {
        if (key != "same.txt" && key != "big.bin") {
            expected += missingLines(key, content.size(), time);
        }
        if (key != "same.txt") {
            expected += uploadLines(root, key);
            expectedKeys.push_back(key);
        }
        ++time;
    }
    std::string rest;
    ASSERT_TRUE(splitListings(run.out, 1, rest)) << run.out;
    EXPECT_EQ(expected, rest);
    EXPECT_EQ(inWaveOrder(expectedKeys), uploadedKeys());
    for (const S3LogEntry &put : requestsOf("PUT")) {
        const std::string key = keyOfTarget(put.target);
        // A private upload sends no ACL header: private is what S3 gives.
        EXPECT_EQ(isPersonal(key) ? "" : "public-read", put.header("x-amz-acl")) << key;
    }
    // The listing started at the first key and ended with the page the
    // service marked complete.
    const std::vector<S3LogEntry> listings = requestsOf("GET");
    ASSERT_EQ(1u, listings.size());
    EXPECT_EQ(std::string::npos, listings[0].target.find("marker=")) << listings[0].target;

    std::vector<std::string> keys = {"orphan.txt"};
    for (const auto &file : files) {
        keys.push_back(file.first);
    }
    const BucketContents bucket = readBucket(*server_, bucket_, keys);
    const std::map<std::string, StoredObject> &stored = bucket.objects;
    ASSERT_EQ(keys.size(), stored.size());
    ASSERT_EQ(keys.size(), bucket.listed.size());
    for (const auto &[key, content] : files) {
        const StoredObject &o = stored.at(key);
        EXPECT_EQ(md5Hex(content), o.bodyMd5) << key;
        EXPECT_EQ("\"" + md5Hex(content) + "\"", o.eTag) << key;
        if (key == "same.txt") {
            continue;  // stored by the fixture, not published
        }
        EXPECT_EQ(isPersonal(key) ? grantsPrivate() : grantsPublicRead(), o.grants) << key;
        EXPECT_EQ("REDUCED_REDUNDANCY", o.storageClass) << key;
    }
    EXPECT_EQ(md5Hex("no local file\n"), stored.at("orphan.txt").bodyMd5);

    // Second run: the listing and nothing else; hidden files and keys that
    // sort before "/" were catalogued like the rest.
    server_->clearLog();
    run = syncInChild(root);
    EXPECT_EQ(0, run.status);
    ASSERT_TRUE(splitListings(run.out, 1, rest)) << run.out;
    EXPECT_EQ("", rest);
    EXPECT_TRUE(uploadedKeys().empty());

    // A touched file is skipped; a changed one of the same size and one of a
    // new size are uploaded.
    setMtime(root + "/index.html", baseTime + 1000);
    files["about.html"] = "<p>about me</p>\n";
    files["css/site.css"] = "body { margin: 0 auto; }\n";
    ASSERT_EQ(files["about.html"].size(), fs::file_size(root + "/about.html"));
    writeFile(root + "/about.html", files["about.html"]);
    writeFile(root + "/css/site.css", files["css/site.css"]);
    server_->clearLog();
    run = syncInChild(root);
    EXPECT_EQ(0, run.status);
    ASSERT_TRUE(splitListings(run.out, 1, rest)) << run.out;
    EXPECT_EQ(uploadLines(root, "about.html") + uploadLines(root, "css/site.css"), rest);
    EXPECT_EQ((std::vector<std::string>{"css/site.css", "about.html"}), uploadedKeys());

    // Forced: every file again, a new one still announced as missing; the
    // object without a local file is neither touched nor mentioned.
    files["new.txt"] = "new\n";
    writeFile(root + "/new.txt", files["new.txt"]);
    setMtime(root + "/new.txt", baseTime + 2000);
    server_->clearLog();
    run = syncInChild(root, true);
    EXPECT_EQ(0, run.status);
    expected.clear();
    expectedKeys.clear();
    for (const auto &file : files) {
        if (file.first == "new.txt") {
            expected += missingLines("new.txt", 4, baseTime + 2000);
        }
        expected += uploadLines(root, file.first);
        expectedKeys.push_back(file.first);
    }
    ASSERT_TRUE(splitListings(run.out, 1, rest)) << run.out;
    EXPECT_EQ(expected, rest);
    EXPECT_EQ(inWaveOrder(expectedKeys), uploadedKeys());
    for (const S3LogEntry &entry : server_->requests()) {
        EXPECT_TRUE(entry.method == "GET" || entry.method == "PUT") << entry.method << " " << entry.target;
    }
}


// Every regular file below root, as keys in byte-wise order.
std::vector<std::string> keysOfTree(const std::string &root)
{
    std::vector<std::string> keys;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && !entry.is_symlink()) {
            keys.push_back(fs::relative(entry.path(), root).string());
        }
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

bool isIndexPage(const std::string &key)
{
    return key.compare(0, 9, "fileLists") == 0 || key == "fileVector.html" ||
           key.compare(0, 15, "generatedTrees/") == 0;
}

TEST_F(Sync, DefaultRunSettlesAndOnlyExactTrueForcesAFullUpload)
{
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    writeTree(root, {{"index.html", "<p>home</p>\n"}, {"img/logo.png", "not really a picture\n"},
                     {"docs/a.html", "<p>a</p>\n"}});

    // The first run publishes the site with its new index pages; the pages
    // list themselves with their earlier size, so they change until the
    // sizes settle, and nothing else is uploaded again.
    Outcome run = runPublish({}, env(root));
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(inWaveOrder(keysOfTree(root)), uploadedKeys());
    int runs = 1;
    for (; runs < 5; ++runs) {
        server_->clearLog();
        run = runPublish({}, env(root));
        EXPECT_EQ(0, run.status) << run.out;
        const std::vector<std::string> again = uploadedKeys();
        if (again.empty()) {
            break;
        }
        for (const std::string &key : again) {
            EXPECT_TRUE(isIndexPage(key)) << key;
        }
    }
    ASSERT_LT(runs, 5) << "the index pages never settled";
    std::string rest;
    ASSERT_TRUE(splitListings(run.out, 1, rest)) << run.out;
    EXPECT_EQ("", rest);

    for (const char *value : {"true", "True", "TRUE ", " TRUE", "1", "yes", ""}) {
        server_->clearLog();
        std::map<std::string, std::string> environment = env(root);
        environment["FORCE_UPLOAD"] = value;
        run = runPublish({}, environment);
        EXPECT_EQ(0, run.status) << '"' << value << '"';
        EXPECT_TRUE(uploadedKeys().empty()) << '"' << value << '"';
    }

    server_->clearLog();
    std::map<std::string, std::string> environment = env(root);
    environment["FORCE_UPLOAD"] = "TRUE";
    run = runPublish({}, environment);
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(inWaveOrder(keysOfTree(root)), uploadedKeys());
    EXPECT_EQ(std::string::npos, run.out.find("DirectionUpload:"));
    EXPECT_EQ(keysOfTree(root).size(), countOf(run.out, "\nsucceed\n") - 1);  // less the listing's
}

TEST_F(Sync, ListingOfMorePagesTakesOneRequestMore)
{
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    std::vector<std::string> keys;
    char name[32];
    for (int i = 0; i < 1000; ++i) {
        std::snprintf(name, sizeof name, "n%04d.txt", i);
        keys.push_back(name);
        writeFile(root + "/" + name, std::string("object ") + name + "\n");
    }
    // Filled by the tool's unconditional bulk upload: no listing, no
    // missing-file lines. An outer context keeps the library up, so the
    // uploads share one connection and the fill takes seconds, not minutes.
    Outcome run = inChild([&] {
        useServer();
        MyS3Context keepLibraryUp;
        S3BucketContext unused;
        keepLibraryUp.initialize(bucket_.c_str(), unused);
        upload(bucket_, root + "/");
        return publishHadFailure() ? 1 : 0;
    });
    ASSERT_EQ(0, run.status);
    EXPECT_EQ(1000u, countOf(run.out, "\nsucceed\n") + (run.out.compare(0, 8, "succeed\n") == 0));
    EXPECT_EQ(1000u, linesAfter(run.out, "upload:").size());
    EXPECT_EQ(std::string::npos, run.out.find("DirectionUpload:"));
    EXPECT_EQ(keys, uploadedKeys());
    EXPECT_TRUE(requestsOf("GET").empty());

    writeFile(root + "/zz-new.txt", "new\n");
    setMtime(root + "/zz-new.txt", baseTime);
    server_->clearLog();
    run = syncInChild(root);
    EXPECT_EQ(0, run.status);
    std::string rest;
    ASSERT_TRUE(splitListings(run.out, 2, rest)) << run.out.substr(0, 2000);
    EXPECT_EQ(missingLines("zz-new.txt", 4, baseTime) + uploadLines(root, "zz-new.txt"), rest);
    const std::vector<S3LogEntry> listings = requestsOf("GET");
    ASSERT_EQ(2u, listings.size());
    EXPECT_EQ("/" + bucket_ + "/?max-keys=990", listings[0].target);
    EXPECT_EQ("/" + bucket_ + "/?marker=n0989.txt&max-keys=990", listings[1].target);
    EXPECT_EQ(std::vector<std::string>{"zz-new.txt"}, uploadedKeys());
}

// ---- A canned listing: ETags that the local server never lists ----

std::string jsonString(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return out + "\"";
}

std::string listingXml(const std::vector<std::tuple<std::string, std::string, int>> &contents)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                      "<Name>canned</Name><Prefix></Prefix><Marker></Marker><MaxKeys>990</MaxKeys>"
                      "<IsTruncated>false</IsTruncated>";
    for (const auto &[key, eTag, size] : contents) {
        xml += "<Contents><Key>" + key + "</Key><LastModified>2013-01-01T00:00:00.000Z</LastModified><ETag>" +
               eTag + "</ETag><Size>" + std::to_string(size) +
               "</Size><StorageClass>STANDARD</StorageClass></Contents>";
    }
    return xml + "</ListBucketResult>";
}

TEST(SyncCannedListing, EachRemoteRecordDecidesAsTheTableSays)
{
    const std::string hello = md5Hex("hello"), world = md5Hex("world");
    std::string upper = hello;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const std::string page = listingXml({
        {"empty-etag.txt", "", 5},                                 // same size, no ETag: skip
        {"multipart.txt", "&quot;" + hello + "-2&quot;", 5},      // not an MD5: upload
        {"other-md5.txt", "&quot;" + world + "&quot;", 5},        // other content: upload
        {"other-size.txt", "&quot;" + hello + "&quot;", 6},       // other size: upload
        {"same.txt", "&quot;" + hello + "&quot;", 5},             // skip
        {"single-quoted.txt", "'" + hello + "'", 5},              // quotes trimmed: skip
        {"upper-case.txt", "&quot;" + upper + "&quot;", 5},       // compared exactly: upload
    });
    const std::string xmlHeaders = R"([["Content-Type", "application/xml"]])";
    testsupport::ScriptedServer server(
        "[{\"headers\": " + xmlHeaders + ", \"body\": " + jsonString(page) + "},"
        " {\"status\": 200, \"repeat\": -1}]");
    ASSERT_TRUE(server.running()) << server.error();

    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    for (const char *name : {"empty-etag.txt", "multipart.txt", "other-md5.txt", "other-size.txt", "same.txt",
                             "single-quoted.txt", "upper-case.txt", "missing.txt"}) {
        writeFile(root + "/" + name, std::string(name) == "empty-etag.txt" ? "world" : "hello");
    }
    writeFile(dir / "keys", "AKIDCANNED\nsecret\n");
    const Outcome run = inChild([&] {
        ::setenv("CURL_CA_BUNDLE", server.caBundle().c_str(), 1);
        keyFilePath = dir / "keys";
        s3Endpoint = server.hostPort();
        sync("canned", root, false);
        return publishHadFailure() ? 1 : 0;
    });
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(std::vector<std::string>{"missing.txt"}, linesAfter(run.out, "DirectionUpload:"));
    const std::vector<std::string> uploads = {"missing.txt", "multipart.txt", "other-md5.txt", "other-size.txt",
                                              "upper-case.txt"};
    std::vector<std::string> uploadLinesSeen, requestLines;
    for (const std::string &key : uploads) {
        uploadLinesSeen.push_back(root + "/" + key + " ; " + key);
    }
    EXPECT_EQ(uploadLinesSeen, linesAfter(run.out, "upload:"));
    for (const testsupport::ScriptedLogEntry &entry : server.requests()) {
        requestLines.push_back(entry.requestLine());
    }
    if (requestLines.size() > 1) {
        // After the listing, uploads in flight together arrive in any order.
        std::sort(requestLines.begin() + 1, requestLines.end());
    }
    std::vector<std::string> expected = {"GET /canned/?max-keys=990 HTTP/1.1"};
    for (const std::string &key : uploads) {
        expected.push_back("PUT /canned/" + key + " HTTP/1.1");
    }
    EXPECT_EQ(expected, requestLines);
}

}  // namespace
