// The digest store: a file that cannot have changed is not read again, one
// that may have is, whatever the store says; a store that cannot be trusted
// changes nothing in the outcome; an ETag that is not an MD5 is matched by the
// one stored; only confirmed outcomes are kept.
#include "test_publish_util.h"

#include <dlfcn.h>

#include <mutex>

#include "local/digestStore.h"
#include "local/myS3Common.h"
#include "settings/siteSettings.h"

using namespace pubtest;
using testsupport::ScriptedServer;

namespace {

// How many times files under the watched directory were opened through fopen.
struct Opens
{
    std::mutex mutex;
    char under[512] = "";
    std::map<std::string, int> byPath;
};
Opens opens;

}  // namespace

extern "C" FILE *fopen(const char *path, const char *mode)
{
    static auto real =
        reinterpret_cast<FILE *(*)(const char *, const char *)>(dlsym(RTLD_NEXT, "fopen"));
    {
        std::lock_guard<std::mutex> lock(opens.mutex);
        const size_t length = std::strlen(opens.under);
        if (length > 0 && path && std::strncmp(path, opens.under, length) == 0) {
            ++opens.byPath[path + length];
        }
    }
    return real(path, mode);
}

namespace {

const char kEndpoint[] = "s3.example";

// Every file a test of this suite has settled long ago: the clock by which
// digests may be kept runs ahead.
time_t clockAhead()
{
    return time(nullptr) + 10;
}

class DigestStoreRun : public ServerSuite
{
protected:
    void SetUp() override
    {
        ServerSuite::SetUp();
        root_ = fs::canonical(dir_.path()).string() + "/site";
        writeFile(root_ + "/a.txt", "alpha");
        writeFile(root_ + "/b.txt", "bravo");
        writeFile(root_ + "/sub/c.txt", "charlie");
    }

    // sync of the site in a child with the store in cacheDir; prints which
    // files of the site were opened ("opened KEY N").
    Outcome syncWithStore(const std::string &cacheDir) const
    {
        return inChild([&] {
            useServer();
            cacheDirSetting = cacheDir;
            setDigestClock(&clockAhead);
            std::snprintf(opens.under, sizeof opens.under, "%s/", root_.c_str());
            sync(bucket_, root_, false);
            opens.under[0] = '\0';
            for (const auto &[path, count] : opens.byPath) {
                std::printf("opened %s %d\n", path.c_str(), count);
            }
            return publishHadFailure() ? 1 : 0;
        });
    }

    DigestStore storeOf(const std::string &cacheDir) const
    {
        DigestStore store(cacheDir, root_, server_->hostPort(), bucket_);
        std::string warning;
        EXPECT_TRUE(store.load(warning)) << warning;
        return store;
    }

    static std::vector<std::string> opened(const Outcome &run)
    {
        return linesAfter(run.out, "opened ");
    }

    TempDir dir_;
    TempDir cache_;
    std::string root_;
};

TEST_F(DigestStoreRun, FilesThatCannotHaveChangedAreNotReadAgain)
{
    Outcome run = syncWithStore(cache_.path());
    ASSERT_EQ(0, run.status) << run.out;
    EXPECT_EQ(3u, storeOf(cache_.path()).size());

    // Nothing changed: no file is opened, nothing is sent.
    server_->clearLog();
    run = syncWithStore(cache_.path());
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_TRUE(opened(run).empty()) << run.out;
    EXPECT_TRUE(requestsOf("PUT").empty());

    // New bytes of the same size under the same modification time: the
    // change time tells. A copy with the times kept: a new inode tells.
    const long long aTime = mtimeOf(root_ + "/a.txt");
    writeFile(root_ + "/a.txt", "ALPHA");
    setMtime(root_ + "/a.txt", aTime);
    const long long bTime = mtimeOf(root_ + "/b.txt");
    fs::copy_file(root_ + "/b.txt", root_ + "/b.copy");
    fs::rename(root_ + "/b.copy", root_ + "/b.txt");
    setMtime(root_ + "/b.txt", bTime);
    server_->clearLog();
    run = syncWithStore(cache_.path());
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ((std::vector<std::string>{"a.txt 2", "b.txt 1"}), opened(run));  // a: hashed, sent
    EXPECT_EQ(std::vector<std::string>{"a.txt"}, uploadedKeys());
    EXPECT_EQ(md5Hex("ALPHA"), readBucket(*server_, bucket_, {"a.txt"}).objects["a.txt"].bodyMd5);
}

TEST_F(DigestStoreRun, StoreThatCannotBeTrustedChangesNothing)
{
    ASSERT_EQ(0, syncWithStore(cache_.path()).status);
    const std::string path = storeOf(cache_.path()).path();
    const std::string good = readFile(path);
    // Another site's store under this one's name.
    DigestStore other(cache_.path(), root_ + "-other", server_->hostPort(), bucket_);
    other.set("a.txt", storeOf(cache_.path()).find("a.txt") ? *storeOf(cache_.path()).find("a.txt")
                                                             : DigestRecord{});
    std::string warning;
    ASSERT_TRUE(other.save(warning)) << warning;
    const std::string foreign = readFile(other.path());

    struct Case {
        const char *name;
        std::string text;  // the store's bytes; empty: a directory in its place
    } cases[] = {
        {"truncated", good.substr(0, good.size() / 2)},
        {"a byte changed", good.substr(0, good.size() - 40) + "0" + good.substr(good.size() - 39)},
        {"another site's", foreign},
        {"garbage", std::string("\0\xff\n end 3 x\n", 12)},
        {"a directory", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path);
        if (c.text.empty()) {
            fs::create_directory(path);
        } else {
            writeFile(path, c.text);
        }
        // A change the store cannot know of is found all the same.
        writeFile(root_ + "/b.txt", std::string("bravo ") + c.name);
        server_->clearLog();
        const Outcome run = syncWithStore(cache_.path());
        // A store is a cache: one it cannot read or write fails nothing.
        EXPECT_EQ(0, run.status) << run.out;
        EXPECT_EQ(1u, countOf(run.out, "digest store " + path + " ignored: ")) << run.out;
        // A directory in its place cannot be replaced either.
        EXPECT_EQ(c.text.empty() ? 1u : 0u, countOf(run.out, "digest store " + path + " not written: "))
            << run.out;
        EXPECT_EQ(std::vector<std::string>{"b.txt"}, uploadedKeys()) << run.out;
        EXPECT_EQ(3u, opened(run).size()) << run.out;  // every file read
    }
}

TEST_F(DigestStoreRun, TwoRunsAtOnceLeaveAReadableStore)
{
    ASSERT_EQ(0, syncWithStore(cache_.path()).status);
    writeFile(root_ + "/a.txt", "alpha, longer");
    writeFile(root_ + "/d.txt", "delta");
    ForkedChild first([&] {
        useServer();
        cacheDirSetting = cache_.path();
        setDigestClock(&clockAhead);
        sync(bucket_, root_, false);
        return publishHadFailure() ? 1 : 0;
    });
    const Outcome second = syncWithStore(cache_.path());
    const Outcome one = first.finish();
    EXPECT_EQ(0, one.status) << one.out;
    EXPECT_EQ(0, second.status) << second.out;
    EXPECT_EQ(4u, storeOf(cache_.path()).size());
    // No temporary file is left beside it.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(cache_.path()), fs::directory_iterator()));
}

TEST(DigestStoreFile, RecordsRoundTrip)
{
    TempDir cache;
    DigestStore store(cache.path() + "/deeper/still", "/site", kEndpoint, "bucket");
    FileIdentity identity = {7, 12345678901ULL, 42, {1700000000, 123456789}, {1700000001, 5}};
    std::vector<std::pair<std::string, std::string>> entries = {
        {"plain.html", "\"quoted\""},  {"with space and\nnewline", ""},
        {"100% sure", "abc-2"},        {"\xc3\xa9t\xc3\xa9/end 3 x", "e n d"},
    };
    // Enough records that the store is written in several pieces.
    for (int i = 0; i < 1000; ++i) {
        entries.push_back({"many/" + std::to_string(i) + std::string(60, 'k'), std::to_string(i)});
    }
    for (const auto &[key, eTag] : entries) {
        store.set(key, {identity, md5Hex(key), eTag, std::string()});
    }
    std::string warning;
    ASSERT_TRUE(store.save(warning)) << warning;
    struct stat st;
    ASSERT_EQ(0, ::stat(store.path().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    DigestStore again(cache.path() + "/deeper/still", "/site", kEndpoint, "bucket");
    ASSERT_TRUE(again.load(warning)) << warning;
    ASSERT_EQ(entries.size(), again.size());
    for (const auto &[key, eTag] : entries) {
        const DigestRecord *record = again.find(key);
        ASSERT_NE(nullptr, record) << key;
        EXPECT_EQ(eTag, record->eTag);
        EXPECT_EQ(md5Hex(key), record->md5);
        EXPECT_TRUE(sameIdentity(identity, record->identity));
    }
    // Each site root, endpoint and bucket has a store of its own.
    DigestStore otherBucket(cache.path() + "/deeper/still", "/site", kEndpoint, "bucket2");
    EXPECT_NE(store.path(), otherBucket.path());
    EXPECT_FALSE(otherBucket.load(warning));
    EXPECT_EQ("", warning);  // missing: no word of it
}

// A record is taken only in the shape the store writes it: a store whose
// record has another shape, even one signed again as a whole, is ignored.
TEST(DigestStoreFile, RecordsOfAnotherShapeAreNotTaken)
{
    TempDir cache;
    DigestStore store(cache.path(), "/site", kEndpoint, "bucket");
    const FileIdentity identity = {7, 12345678901ULL, 42, {1700000000, 123456789}, {1700000001, 5}};
    store.set("a.txt", {identity, md5Hex("a"), "etag", std::string()});
    std::string warning;
    ASSERT_TRUE(store.save(warning)) << warning;
    const std::string good = readFile(store.path());
    const std::size_t trailer = good.rfind("end ");
    const std::size_t line = good.rfind('\n', trailer - 2) + 1;
    const std::string record = good.substr(line, trailer - line - 1);
    ASSERT_EQ("7 12345678901 42 1700000000 123456789 1700000001 5 " + md5Hex("a") + " etag % a.txt",
              record);
    // The store's bytes with its record in another shape, signed again.
    const auto withRecord = [&](const std::string &other) {
        const std::string body = good.substr(0, line) + other + "\n";
        MyMD5 md5(true);
        md5.update(body);
        return body + "end 1 " + md5.finalize() + "\n";
    };
    const std::string tail = md5Hex("a") + " etag % a.txt";
    const struct {
        const char *name;
        std::string record;
    } cases[] = {
        {"two spaces", "7  12345678901 42 1700000000 123456789 1700000001 5 " + tail},
        {"a space at the end", record + " "},
        {"a field more", record + " x"},
        {"a field fewer", "7 12345678901 42 1700000000 123456789 1700000001 5 " + md5Hex("a") + " etag %"},
        {"a negative size", "7 12345678901 -42 1700000000 123456789 1700000001 5 " + tail},
        {"a negative device", "-7 12345678901 42 1700000000 123456789 1700000001 5 " + tail},
        {"a second of nanoseconds", "7 12345678901 42 1700000000 1000000000 1700000001 5 " + tail},
        {"a number past its type", "7 123456789012345678901 42 1700000000 1 1700000001 5 " + tail},
        {"a sign", "+7 12345678901 42 1700000000 123456789 1700000001 5 " + tail},
        {"not a digest", "7 12345678901 42 1700000000 123456789 1700000001 5 " +
                             std::string(32, 'g') + " etag % a.txt"},
    };
    writeFile(store.path(), withRecord(record));
    DigestStore same(cache.path(), "/site", kEndpoint, "bucket");
    ASSERT_TRUE(same.load(warning)) << warning;  // re-signed, the same record is taken
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(store.path(), withRecord(c.record));
        DigestStore again(cache.path(), "/site", kEndpoint, "bucket");
        EXPECT_FALSE(again.load(warning));
        EXPECT_EQ("digest store " + store.path() + " ignored: corrupt", warning);
        EXPECT_EQ(0u, again.size());
    }
}

TEST(DigestStoreFile, Directory)
{
    EXPECT_EQ("/c", digestStoreDirectory("/c", "/x", "/h"));
    EXPECT_EQ("", digestStoreDirectory("none", "/x", "/h"));
    EXPECT_EQ("/x/publish", digestStoreDirectory(nullptr, "/x", "/h"));
    EXPECT_EQ("/h/.cache/publish", digestStoreDirectory("", "", "/h"));
    EXPECT_EQ("", digestStoreDirectory(nullptr, nullptr, nullptr));
}

// ETags that are not the MD5 of the bytes (parts, encryption): the one the
// service answered when publish stored the bytes matches; none else does.
TEST(DigestStoreETags, AnETagThatIsNotAnMd5IsMatchedByTheStoredOne)
{
    const std::string listing =
        R"({"headers": [["Content-Type", "application/xml"]], "body": "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><IsTruncated>false</IsTruncated>)";
    const std::string object =
        R"(<Contents><Key>a.txt</Key><Size>5</Size><ETag>&quot;0f0e0d0c0b0a09080706050403020100-2&quot;</ETag><LastModified>2024-01-01T00:00:00.000Z</LastModified></Contents>)";
    ScriptedServer server("[" + listing + R"(</ListBucketResult>"},
        {"status": 200, "headers": [["ETag", "\"0f0e0d0c0b0a09080706050403020100-2\""]]},
        )" + listing + object + R"(</ListBucketResult>"},
        )" + listing + object + R"(</ListBucketResult>"},
        {"status": 403, "headers": [["Content-Type", "application/xml"]],
         "body": "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>AccessDenied</Code><Message>no</Message></Error>"}])");
    ASSERT_TRUE(server.running()) << server.error();
    TempDir dir;
    TempDir cache;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    writeFile(root + "/a.txt", "alpha");
    writeFile(dir / "keys", "AKID\nsecret\n");
    const auto run = [&](const std::string &cacheDir) {
        return inChild([&] {
            ::setenv("CURL_CA_BUNDLE", server.caBundle().c_str(), 1);
            keyFilePath = dir / "keys";
            s3Endpoint = server.hostPort();
            cacheDirSetting = cacheDir;
            setDigestClock(&clockAhead);
            sync("bucket-b", root, false);
            return publishHadFailure() ? 1 : 0;
        });
    };
    // Stored now; the service answers an ETag of parts, which is recorded.
    const Outcome first = run(cache.path());
    EXPECT_EQ(0, first.status) << first.out;
    DigestStore store(cache.path(), root, server.hostPort(), "bucket-b");
    std::string warning;
    ASSERT_TRUE(store.load(warning)) << warning;
    ASSERT_NE(nullptr, store.find("a.txt"));
    EXPECT_EQ("0f0e0d0c0b0a09080706050403020100-2", store.find("a.txt")->eTag);
    // Listed with that ETag: unchanged.
    Outcome again = run(cache.path());
    EXPECT_EQ(0, again.status) << again.out;
    EXPECT_EQ(0u, countOf(again.out, "upload:")) << again.out;
    // Without the store it is taken for changed, and this upload is refused:
    // a failed upload leaves no record.
    fs::remove(store.path());
    Outcome refused = run(cache.path());
    EXPECT_EQ(1, refused.status) << refused.out;
    EXPECT_EQ(1u, countOf(refused.out, "upload:")) << refused.out;
    ASSERT_TRUE(store.load(warning)) << warning;
    EXPECT_EQ(0u, store.size());
}

}  // namespace
