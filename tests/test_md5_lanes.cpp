// Files hashed together in MD5 lanes give the digests plain MD5 gives, with
// the stamp and the settled rule of a file read alone, whatever their lengths
// and however the lanes are refilled.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "local/laneDigests.h"
#include "local/md5Lanes.h"
#include "local/myS3Common.h"

namespace fs = std::filesystem;

namespace {

const time_t fileTime = 1600000000;

// Clocks by which the files' last changes (their change times are the
// test's own time) are long over, or not over yet.
time_t aheadOfTheChanges()
{
    return time(nullptr) + 10;
}

time_t beforeTheChanges()
{
    return fileTime;
}

class Md5LanesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "md5lanes-XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        dir = pattern;
    }
    void TearDown() override
    {
        setDigestClock(nullptr);
        fs::remove_all(dir);
    }

    // A file of length bytes that no other file of the test shares, with
    // times long past; its path.
    std::string write(std::size_t index, std::size_t length)
    {
        std::string content(length, '\0');
        uint32_t x = 2463534242u + static_cast<uint32_t>(index) * 977u;
        for (char &c : content) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        const fs::path path = dir / ("f" + std::to_string(index));
        std::ofstream(path, std::ios::binary) << content;
        const utimbuf times = {fileTime, fileTime};
        EXPECT_EQ(0, utime(path.c_str(), &times));
        return path.string();
    }

    // Every path through lanes lanes, refilled as they free up: the digests
    // by tag (the path's index).
    static std::map<std::size_t, LaneDigests::Digest> hashAll(
        unsigned lanes, const std::vector<std::string> &paths)
    {
        LaneDigests digests(lanes);
        EXPECT_TRUE(digests.usable());
        std::map<std::size_t, LaneDigests::Digest> byTag;
        std::size_t next = 0;
        std::vector<LaneDigests::Digest> done;
        while (next < paths.size() || !digests.idle()) {
            while (next < paths.size() && !digests.full()) {
                EXPECT_TRUE(digests.add(next, paths[next])) << paths[next];
                ++next;
            }
            done.clear();
            digests.step(done);
            EXPECT_FALSE(done.empty());
            for (LaneDigests::Digest &digest : done) {
                EXPECT_EQ(0u, byTag.count(digest.tag));
                byTag[digest.tag] = std::move(digest);
            }
        }
        return byTag;
    }

    fs::path dir;
};

// Every count of lanes the processor can use (1 with neither AVX2 nor AVX-512).
std::vector<unsigned> laneCounts()
{
    std::vector<unsigned> counts = {1};
    for (unsigned lanes : {8u, 16u}) {
        if (lanes <= md5LaneCount()) {
            counts.push_back(lanes);
        }
    }
    return counts;
}

}  // namespace

TEST_F(Md5LanesTest, EveryLaneCountGivesPlainMd5)
{
    // Lengths about the padding's edges (55/56, whole blocks) and the
    // lanes' reads (16 KiB), more files than lanes so that lanes are refilled
    // while others are half-way through long files.
    const std::size_t lengths[] = {0,     1,     3,     55,    56,    57,    63,     64,
                                   65,    119,   120,   127,   128,   1000,  16383,  16384,
                                   16385, 32768, 40000, 65600, 99999, 5000,  300000, 17,
                                   70,    4096,  24000, 49153, 100,   64,    128,    250000,
                                   8,     16447, 333,   81920};
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < sizeof lengths / sizeof lengths[0]; ++i) {
        paths.push_back(write(i, lengths[i]));
    }
    setDigestClock(aheadOfTheChanges);
    for (unsigned lanes : laneCounts()) {
        SCOPED_TRACE("lanes " + std::to_string(lanes) + " of the processor's " +
                     std::to_string(md5LaneCount()));
        const std::map<std::size_t, LaneDigests::Digest> byTag = hashAll(lanes, paths);
        ASSERT_EQ(paths.size(), byTag.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            SCOPED_TRACE(paths[i] + ", " + std::to_string(lengths[i]) + " bytes");
            const LaneDigests::Digest &digest = byTag.at(i);
            std::string plain;
            ASSERT_TRUE(calculateMD5Hex(paths[i], plain));
            EXPECT_EQ(plain, convertToHex(digest.raw));
            struct stat st;
            ASSERT_EQ(0, ::stat(paths[i].c_str(), &st));
            EXPECT_TRUE(sameIdentity(identityOf(st), digest.identity));
            EXPECT_TRUE(digest.settled);
        }
    }
}

TEST_F(Md5LanesTest, SettledOnlyAsAFileReadAloneWouldBe)
{
    const std::vector<std::string> paths = {write(0, 70), write(1, 20000)};
    setDigestClock(beforeTheChanges);
    for (unsigned lanes : laneCounts()) {
        SCOPED_TRACE("lanes " + std::to_string(lanes));
        for (const auto &[tag, digest] : hashAll(lanes, paths)) {
            FileIdentity identity;
            bool settled = true;
            std::string hex;
            ASSERT_TRUE(digestFileWithIdentity(paths[tag], hex, identity, settled));
            EXPECT_EQ(settled, digest.settled);
            EXPECT_FALSE(digest.settled);
        }
    }
}

TEST_F(Md5LanesTest, FilesLeftToAReadingAlone)
{
    const std::string missing = (dir / "missing").string();
    const std::string directory = (dir / "sub").string();
    fs::create_directory(directory);
    for (unsigned lanes : laneCounts()) {
        SCOPED_TRACE("lanes " + std::to_string(lanes));
        LaneDigests digests(lanes);
        EXPECT_FALSE(digests.add(0, missing));
        EXPECT_FALSE(digests.add(1, directory));
        EXPECT_TRUE(digests.idle());
        std::vector<LaneDigests::Digest> done;
        digests.step(done);
        EXPECT_TRUE(done.empty());
    }
}
