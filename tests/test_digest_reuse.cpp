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

#include "myS3Common.h"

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
    // Only files that have been left alone for a while are remembered: the
    // digests are taken as if ten seconds had gone by.
    setDigestClock([]() -> time_t { return time(nullptr) + 10; });

    for (size_t i = 0; i < std::size(changes); ++i) {
        SCOPED_TRACE(changes[i].label);
        std::string hex;
        std::string base64;
        ASSERT_TRUE(calculateMD5Hex(paths[i].string(), hex));
        ASSERT_TRUE(calculateMD5Base64(paths[i].string(), base64));
        EXPECT_EQ(base64Of("content A"), base64);

        changes[i].apply(paths[i]);
        std::ifstream in(paths[i], std::ios::binary);
        const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_TRUE(calculateMD5Base64(paths[i].string(), base64));
        EXPECT_EQ(base64Of(now), base64);
    }

    // A file that can no longer be read gives no digest, remembered or not.
    std::string hex;
    std::string base64 = "unchanged";
    ASSERT_TRUE(calculateMD5Hex(removed.string(), hex));
    fs::remove(removed);
    EXPECT_FALSE(calculateMD5Base64(removed.string(), base64));
    EXPECT_EQ("unchanged", base64);

    setDigestClock(nullptr);
    fs::remove_all(dir);
}

}  // namespace
