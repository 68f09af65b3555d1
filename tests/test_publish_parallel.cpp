// Uploads in flight together (PUBLISH_JOBS): the report and the bucket are
// what uploads one at a time give, failures stay at their file's place, and
// no more files are open at once than requests may be in flight.
#include "test_publish_util.h"

#include <dlfcn.h>

#include "transfer/outputCapture.h"

#include <mutex>
#include <set>

using namespace pubtest;

namespace {

// Files under the watched directory that are open at this moment through
// fopen, and the most there ever were.
struct OpenFiles
{
    std::mutex mutex;
    char under[512] = "";
    std::set<FILE *> open;
    size_t most = 0;
};
OpenFiles openFiles;

}  // namespace

extern "C" FILE *fopen(const char *path, const char *mode)
{
    static auto real =
        reinterpret_cast<FILE *(*)(const char *, const char *)>(dlsym(RTLD_NEXT, "fopen"));
    FILE *file = real(path, mode);
    std::lock_guard<std::mutex> lock(openFiles.mutex);
    const size_t length = std::strlen(openFiles.under);
    if (file && length > 0 && path && std::strncmp(path, openFiles.under, length) == 0) {
        openFiles.open.insert(file);
        openFiles.most = std::max(openFiles.most, openFiles.open.size());
    }
    return file;
}

extern "C" int fclose(FILE *file)
{
    static auto real = reinterpret_cast<int (*)(FILE *)>(dlsym(RTLD_NEXT, "fclose"));
    {
        std::lock_guard<std::mutex> lock(openFiles.mutex);
        openFiles.open.erase(file);
    }
    return real(file);
}

namespace {

// The report with what differs from one request to the next (the ids the
// server gives each answer) blanked out.
std::string normalised(const std::string &report)
{
    return testsupport::replaced(report, "(RequestId|HostId|requestId|requestId2: )[=:]?[^\n]*",
                                 "$1");
}

class Parallel : public ServerSuite
{
protected:
    // A site with sub-directories, a private area, a body large enough to
    // wait for 100 Continue, and a key too long for a request.
    void writeSite(const std::string &root)
    {
        for (int i = 0; i < 30; ++i) {
            writeFile(root + "/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".html",
                      "<p>" + std::string(static_cast<size_t>(i) * 37, 'x') + "</p>\n");
        }
        writeFile(root + "/personal/diary.txt", "private\n");
        std::string large(3u << 20, '\0');
        for (size_t i = 0; i < large.size(); ++i) {
            large[i] = static_cast<char>((i * 7919) >> 5);
        }
        writeFile(root + "/large.bin", large);
        std::string deep = root;
        for (int i = 0; i < 5; ++i) {
            deep += "/" + std::string(220, static_cast<char>('k' + i));
        }
        writeFile(deep + "/too-long.txt", "refused\n");
    }

    // sync of root into bucket in a child, with jobs requests in flight at once.
    Outcome syncWith(const std::string &root, const std::string &bucket, int jobs) const
    {
        return inChild([&] {
            useServer();
            jobsSetting = jobs;
            // One wave: the too-long key's failure holds nothing back.
            orderSetting = UploadOrder::Key;
            std::snprintf(openFiles.under, sizeof openFiles.under, "%s/", root.c_str());
            sync(bucket, root, false);
            std::printf("most open: %zu\n", openFiles.most);
            return publishHadFailure() ? 1 : 0;
        });
    }
};

TEST_F(Parallel, InFlightTogetherGivesTheReportAndBucketOfOneAtATime)
{
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    writeSite(root);
    // A name as long as the first, so that the listings' lengths agree.
    const std::string other = "c" + bucket_.substr(1);
    ASSERT_TRUE(server_->createBucket(other));

    const Outcome one = syncWith(root, bucket_, 1);
    server_->clearLog();
    const Outcome three = syncWith(root, other, 3);
    EXPECT_EQ(1, one.status) << one.out;
    EXPECT_EQ(1, three.status) << three.out;
    // The key too long for a request fails at its place in both.
    EXPECT_EQ(1u, countOf(one.out, "\nstatus:" + std::to_string(S3StatusUriTooLong) + "\n"))
        << one.out;
    const std::string oneReport = normalised(one.out);
    const std::string threeReport = normalised(three.out);
    EXPECT_EQ(oneReport.substr(0, oneReport.rfind("most open:")),
              threeReport.substr(0, threeReport.rfind("most open:")));
    // Three bodies were open at once, never more; one at a time, one.
    EXPECT_NE(std::string::npos, one.out.find("most open: 1\n")) << one.out;
    EXPECT_NE(std::string::npos, three.out.find("most open: 3\n")) << three.out;
    // The uploads went out on as many connections as were in flight.
    std::set<int> connections;
    for (const S3LogEntry &put : requestsOf("PUT")) {
        connections.insert(put.conn);
    }
    EXPECT_EQ(3u, connections.size());

    std::vector<std::string> keys = readBucket(*server_, bucket_).keys();
    const BucketContents first = readBucket(*server_, bucket_, keys);
    const BucketContents second = readBucket(*server_, other, keys);
    EXPECT_EQ(32u, keys.size());  // all but the too-long key
    EXPECT_EQ(keys, second.keys());
    for (const std::string &key : keys) {
        const StoredObject &a = first.objects.at(key);
        const StoredObject &b = second.objects.at(key);
        EXPECT_EQ(std::tie(a.size, a.bodyMd5, a.contentType, a.storageClass, a.grants),
                  std::tie(b.size, b.bodyMd5, b.contentType, b.storageClass, b.grants))
            << key;
    }
}

// The reports that wait for an earlier one are parked; parked on disk (the
// bound of what stays in memory at nothing), they come out the same.
TEST_F(Parallel, ReportsParkedOnDiskComeOutAsThoseInMemory)
{
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    writeSite(root);
    const std::string other = "c" + bucket_.substr(1);
    ASSERT_TRUE(server_->createBucket(other));
    const auto run = [&](const std::string &bucket, std::size_t inMemory) {
        return inChild([&] {
            useServer();
            jobsSetting = 4;
            setParkedInMemoryMost(inMemory);
            sync(bucket, root, false);
            return publishHadFailure() ? 1 : 0;
        });
    };
    const Outcome inMemory = run(bucket_, std::size_t(1) << 20);
    const Outcome onDisk = run(other, 0);
    EXPECT_EQ(1, inMemory.status) << inMemory.out;  // the key too long for a request
    EXPECT_EQ(normalised(inMemory.out), normalised(onDisk.out));
    EXPECT_EQ(inMemory.err.size(), onDisk.err.size());
}

TEST_F(Parallel, JobsSettingOutOfRangeStopsTheRunBeforeAnyRequest)
{
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    writeFile(root + "/index.html", "<p>home</p>\n");
    for (const char *value : {"0", "65", "-1", "eight", "8 ", "1e3", "99999999999"}) {
        std::map<std::string, std::string> environment = env(root);
        environment["PUBLISH_JOBS"] = value;
        const Outcome run = runPublish({}, environment);
        EXPECT_EQ(1, run.status) << value;
        EXPECT_EQ(std::string("PUBLISH_JOBS must be a whole number from 1 to 64, not \"") + value +
                      "\"\n",
                  run.out);
    }
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_FALSE(fs::exists(root + "/fileLists.html"));
}

// The test server holds each PUT under pages/ until another one is there
// too, and notes whether it found company.
class PagesInFlight : public ServerSuite
{
protected:
    static void SetUpTestSuite()
    {
        S3Server::Options options;
        options.extraArgs = {"--meet", "pages/"};
        startServer(options);
    }
};

// A later wave goes out as many at once as the first, however many reports
// of the first wave wait behind its pages: here the pages come first in key
// order, so every style sheet's report waits for them, more than the report
// window (64 files at two jobs) holds.
TEST_F(PagesInFlight, ALaterWaveGoesOutAsManyAtOnceAsTheFirst)
{
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    const int pages = 40;
    for (int i = 0; i < pages; ++i) {
        const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        writeFile(root + "/pages/p" + n + ".html", "<p>" + n + "</p>\n");
        writeFile(root + "/styles/s" + n + ".css", "p { margin: " + n + "px; }\n");
    }
    std::map<std::string, std::string> environment = env(root);
    environment["PUBLISH_JOBS"] = "2";
    environment["PUBLISH_INDEX"] = "0";
    const Outcome run = runPublish({}, environment);
    ASSERT_EQ(0, run.status) << run.out;
    int met = 0;
    int alone = 0;
    for (const S3LogEntry &put : requestsOf("PUT")) {
        met += put.note == "met" ? 1 : 0;
        alone += put.note == "alone" ? 1 : 0;
    }
    EXPECT_EQ(pages, met + alone);
    // Two at a time; at most the last of an odd turn goes alone.
    EXPECT_LE(alone, 1) << met << " met";
}

}  // namespace
