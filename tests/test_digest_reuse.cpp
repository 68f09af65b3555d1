// The Base64 digest of an upload may come from the catalogue's reading of the
// same file, but only while the file is unchanged: any change since, even one
// that keeps the size and puts the modification time back, is read afresh.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "local/myS3Common.h"

namespace fs = std::filesystem;

namespace {

const time_t oldTime = 1600000000;

std::string base64Of(const std::string &content)
{
    MyMD5 md5(false);
    md5.update(content);
    MyBase64Encoder encoder;
    encoder.update(md5.finalize());
    return encoder.finalize();
}

void writeFile(const fs::path &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    const utimbuf times = {oldTime, oldTime};
    ASSERT_EQ(0, utime(path.c_str(), &times));
}

struct Change
{
    const char *label;
    void (*apply)(const fs::path &path);
};

TEST(DigestReuse, ChangedFilesAreReadAgain)
{
    std::string pattern = (fs::temp_directory_path() / "digest-reuse-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    const fs::path dir = pattern;

    const Change changes[] = {
        {"same size, time put back", [](const fs::path &p) { writeFile(p, "content B"); }},
        {"longer", [](const fs::path &p) { writeFile(p, "content B and more"); }},
        {"replaced by another file",
         [](const fs::path &p) {
             writeFile(fs::path(p.string() + ".new"), "content C");
             fs::rename(p.string() + ".new", p);
         }},
    };
    std::vector<fs::path> paths;
    for (size_t i = 0; i < std::size(changes); ++i) {
        paths.push_back(dir / ("file" + std::to_string(i)));
        writeFile(paths.back(), "content A");
    }
    const fs::path removed = dir / "removed";
    writeFile(removed, "content A");
    // Only files that have been left alone for a while are settled: the
    // digests are taken as if ten seconds had gone by.
    setDigestClock([]() -> time_t { return time(nullptr) + 10; });
    const auto catalogue = [](const fs::path &path) {
        CataloguedDigest known;
        bool settled = false;
        EXPECT_TRUE(digestFileWithIdentity(path.string(), known.md5, known.identity, settled));
        EXPECT_TRUE(settled);
        return known;
    };

    for (size_t i = 0; i < std::size(changes); ++i) {
        SCOPED_TRACE(changes[i].label);
        const CataloguedDigest known = catalogue(paths[i]);
        std::string base64;
        ASSERT_TRUE(md5Base64Of(paths[i].string(), known, base64));
        EXPECT_EQ(base64Of("content A"), base64);

        changes[i].apply(paths[i]);
        std::ifstream in(paths[i], std::ios::binary);
        const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_TRUE(md5Base64Of(paths[i].string(), known, base64));
        EXPECT_EQ(base64Of(now), base64);
    }

    // While the file is unchanged its digest is taken, not read: a digest it
    // does not have shows it. Text that is no digest is never taken.
    const fs::path kept = dir / "kept";
    writeFile(kept, "content A");
    CataloguedDigest known = catalogue(kept);
    known.md5 = "00112233445566778899aabbccddeeff";
    std::string base64;
    ASSERT_TRUE(md5Base64Of(kept.string(), known, base64));
    EXPECT_EQ("ABEiM0RVZneImaq7zN3u/w==", base64);
    for (const char *notDigest : {"", "0011", "00112233445566778899aabbccddeefg"}) {
        known.md5 = notDigest;
        ASSERT_TRUE(md5Base64Of(kept.string(), known, base64));
        EXPECT_EQ(base64Of("content A"), base64) << notDigest;
    }

    // A file that can no longer be read gives no digest, known or not.
    known = catalogue(removed);
    base64 = "unchanged";
    fs::remove(removed);
    EXPECT_FALSE(md5Base64Of(removed.string(), known, base64));
    EXPECT_EQ("unchanged", base64);

    setDigestClock(nullptr);
    fs::remove_all(dir);
}

// A digest is kept once a change would surely move the change time: 50 ms
// after it on a file system that keeps fractions of a second, 2 s after it
// on one that keeps whole seconds; a modification time ahead of the clock
// never settles.
TEST(DigestReuse, SettledOnlyOnceTheClockTickOfTheLastChangeIsOver)
{
    const timespec fine = {1600000000, 123456789};
    const timespec whole = {1600000000, 0};
    const auto after = [](const timespec &t, long ms) {
        const long long ns = t.tv_nsec + ms * 1000000LL;
        return timespec{static_cast<time_t>(t.tv_sec + ns / 1000000000LL),
                        static_cast<long>(ns % 1000000000LL)};
    };
    struct Case
    {
        const char *label;
        timespec modified;
        timespec changed;
        timespec now;
        bool settled;
    };
    const Case cases[] = {
        {"fine, 10 ms", whole, fine, after(fine, 10), false},
        {"fine, 50 ms", whole, fine, after(fine, 50), false},
        {"fine, 51 ms", whole, fine, after(fine, 51), true},
        {"whole seconds, 1.9 s", whole, whole, after(whole, 1900), false},
        {"whole seconds, 2.001 s", whole, whole, after(whole, 2001), true},
        {"modified after now", after(fine, 5000), fine, after(fine, 1000), false},
        {"changed after now", whole, after(fine, 5000), after(fine, 1000), false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.settled, digestSettled(c.modified, c.changed, c.now)) << c.label;
    }
}

}  // namespace
