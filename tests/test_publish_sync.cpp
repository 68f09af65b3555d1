// Publishing a site tree against the local S3 server: the first run of a
// bucket, the runs after it, forced runs, odd ETags and a listing of several
// pages.
#include "test_publish_util.h"

#include <algorithm>
#include <set>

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
    ASSERT_TRUE(splitListings(run.out, 2, rest)) << run.out;
    EXPECT_EQ(expected, rest);
    EXPECT_EQ(expectedKeys, uploadedKeys());
    for (const S3LogEntry &put : requestsOf("PUT")) {
        const std::string key = keyOfTarget(put.target);
        // A private upload sends no ACL header: private is what S3 gives.
        EXPECT_EQ(isPersonal(key) ? "" : "public-read", put.header("x-amz-acl")) << key;
    }
    // The listing started at the first key, then after the last one it got.
    const std::vector<S3LogEntry> listings = requestsOf("GET");
    ASSERT_EQ(2u, listings.size());
    EXPECT_EQ(std::string::npos, listings[0].target.find("marker=")) << listings[0].target;
    EXPECT_NE(std::string::npos, listings[1].target.find("marker=same.txt")) << listings[1].target;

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
    ASSERT_TRUE(splitListings(run.out, 2, rest)) << run.out;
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
    ASSERT_TRUE(splitListings(run.out, 2, rest)) << run.out;
    EXPECT_EQ(uploadLines(root, "about.html") + uploadLines(root, "css/site.css"), rest);
    EXPECT_EQ((std::vector<std::string>{"about.html", "css/site.css"}), uploadedKeys());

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
    ASSERT_TRUE(splitListings(run.out, 2, rest)) << run.out;
    EXPECT_EQ(expected, rest);
    EXPECT_EQ(expectedKeys, uploadedKeys());
    for (const S3LogEntry &entry : server_->requests()) {
        EXPECT_TRUE(entry.method == "GET" || entry.method == "PUT") << entry.method << " " << entry.target;
    }
    const std::vector<std::string> listed = readBucket(*server_, bucket_).keys();
    EXPECT_EQ(files.size() + 1, listed.size());
    EXPECT_EQ(1, std::count(listed.begin(), listed.end(), "orphan.txt"));
}

}  // namespace
