// An upload is streamed from the file: the peak memory of publish uploading a
// 32 MiB file stays within a small margin of its peak for an 8 MiB file (both
// beyond what the content type detection reads of a file).  The 1 GiB
// measurement is bench/bigfile.
#include "test_faults_support.h"

using namespace faults;
using testsupport::S3Server;

namespace {

const std::string kBucket = "large-files";

// Extra environment for the child: a sanitizer build keeps freed memory in
// quarantine, which would count against the program; keep it small.
HeaderList measuredEnv(HeaderList env)
{
    const char *asan = std::getenv("ASAN_OPTIONS");
    env.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=1");
    return env;
}

// A file of zero bytes without data blocks.  The test itself allocates nothing
// large: a forked child starts out counting its parent's resident memory.
void makeSparse(const std::string &path, size_t size)
{
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(size)));
    close(fd);
}

std::string zerosMd5(size_t size)
{
    static const unsigned char zeros[1 << 16] = {};
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    for (size_t left = size; left > 0; left -= std::min(left, sizeof zeros)) {
        EVP_DigestUpdate(ctx, zeros, std::min(left, sizeof zeros));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    static const char *hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

}  // namespace

TEST(Memory, UploadIsStreamedNotHeldWhole)
{
    S3Server server;
    ASSERT_TRUE(server.running()) << server.error();
    ASSERT_TRUE(server.createBucket(kBucket));
    ScratchDir dir;
    const HeaderList env = measuredEnv(
        publishEnv(server.hostPort(), server.caBundle(), kBucket, dir.path(), server.writeKeyFile()));

    const struct {
        const char *name;
        size_t size;
    } files[] = {{"medium.bin", 8u << 20}, {"large.bin", 32u << 20}};
    long peak[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(files[i].name);
        makeSparse(dir / files[i].name, files[i].size);
        const Outcome run = runPublish({dir / files[i].name}, env);
        ASSERT_EQ(0, run.exitCode) << run.out;
        EXPECT_EQ("succeed", lines(run.out).back());
        peak[i] = run.maxRssKiB;
    }
    RecordProperty("peak_rss_kib_8MiB", std::to_string(peak[0]));
    RecordProperty("peak_rss_kib_32MiB", std::to_string(peak[1]));
    std::cout << "peak resident memory: 8 MiB upload " << peak[0] << " KiB, 32 MiB upload " << peak[1]
              << " KiB\n";
    // Holding the file whole would add 24 MiB.
    EXPECT_LT(peak[1], peak[0] + 8 * 1024);

    const testsupport::HttpResponse listing = server.request("GET", "/" + kBucket);
    ASSERT_EQ(200, listing.status) << listing.error;
    const std::vector<Listed> stored = parseListing(listing.body);
    ASSERT_EQ(2u, stored.size());
    EXPECT_EQ("large.bin", stored[0].key);  // sorts first
    EXPECT_EQ(static_cast<long long>(files[1].size), stored[0].size);
    EXPECT_EQ(zerosMd5(files[1].size), stored[0].etag);
}
