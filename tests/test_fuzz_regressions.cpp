// Replays every fuzz target's seed corpus (fuzz/corpus/<target>/) and every
// input that once showed a fault (tests/fuzz_regressions/<target>/) through
// the same harnesses that scripts/fuzz runs, so that the normal and the
// sanitizer builds keep checking them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Each harness's checks become test expectations, and its entry point an
// ordinary function in the harness's own namespace.
#define FUZZ_TARGET int testOneInput(const uint8_t *data, size_t size)
#define FUZZ_CHECK(cond) EXPECT_TRUE(static_cast<bool>(cond)) << #cond

#include "../fuzz/fuzz_convert_acl.cpp"
#include "../fuzz/fuzz_copy_result.cpp"
#include "../fuzz/fuzz_error_parser.cpp"
#include "../fuzz/fuzz_exclude_patterns.cpp"
#include "../fuzz/fuzz_headers_file.cpp"
#include "../fuzz/fuzz_iso8601.cpp"
#include "../fuzz/fuzz_key_file.cpp"
#include "../fuzz/fuzz_list_bucket.cpp"
#include "../fuzz/fuzz_location.cpp"
#include "../fuzz/fuzz_multipart.cpp"
#include "../fuzz/fuzz_redirects_file.cpp"
#include "../fuzz/fuzz_response_headers.cpp"
#include "../fuzz/fuzz_service_headers.cpp"
#include "../fuzz/fuzz_simplexml.cpp"
#include "../fuzz/fuzz_unsigned_int.cpp"
#include "../fuzz/fuzz_url_encode.cpp"
#include "../fuzz/fuzz_website.cpp"

namespace {

namespace fs = std::filesystem;

struct Target
{
    const char *name;
    int (*run)(const uint8_t *data, size_t size);
};

const Target targets[] = {
    {"convert_acl", fuzz_convert_acl::testOneInput},
    {"copy_result", fuzz_copy_result::testOneInput},
    {"error_parser", fuzz_error_parser::testOneInput},
    {"exclude_patterns", fuzz_exclude_patterns::testOneInput},
    {"headers_file", fuzz_headers_file::testOneInput},
    {"iso8601", fuzz_iso8601::testOneInput},
    {"key_file", fuzz_key_file::testOneInput},
    {"list_bucket", fuzz_list_bucket::testOneInput},
    {"location", fuzz_location::testOneInput},
    {"multipart", fuzz_multipart::testOneInput},
    {"redirects_file", fuzz_redirects_file::testOneInput},
    {"response_headers", fuzz_response_headers::testOneInput},
    {"service_headers", fuzz_service_headers::testOneInput},
    {"simplexml", fuzz_simplexml::testOneInput},
    {"unsigned_int", fuzz_unsigned_int::testOneInput},
    {"url_encode", fuzz_url_encode::testOneInput},
    {"website", fuzz_website::testOneInput},
};

void PrintTo(const Target &target, std::ostream *os)
{
    *os << target.name;
}

// The inputs of a folder, in name order; hidden files (.gitkeep) are not inputs.
std::vector<fs::path> filesIn(const fs::path &dir)
{
    std::vector<fs::path> files;
    if (fs::is_directory(dir)) {
        for (const auto &entry : fs::directory_iterator(dir)) {
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') {
                files.push_back(entry.path());
            }
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

fs::path savedFaults(const char *target)
{
    return fs::path(TOLVANE_SOURCE_DIR) / "tests" / "fuzz_regressions" / target;
}

// Runs one saved input through the harness, in an allocation of exactly its size.
void replay(const Target &target, const fs::path &file)
{
    SCOPED_TRACE(file.string());
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << file;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size() ? bytes.size() : 1]);
    std::copy(bytes.begin(), bytes.end(), data.get());
    EXPECT_EQ(target.run(data.get(), bytes.size()), 0);
}

class FuzzReplay : public testing::TestWithParam<Target>
{
};

TEST_P(FuzzReplay, SeedCorpus)
{
    auto files = filesIn(fs::path(TOLVANE_SOURCE_DIR) / "fuzz" / "corpus" / GetParam().name);
    EXPECT_FALSE(files.empty()) << "no seeds for " << GetParam().name;
    for (const auto &file : files) {
        replay(GetParam(), file);
    }
}

// One case per target whose folder holds inputs: a target without any has
// nothing to replay, and a case that could only skip would show nothing.
class SavedFaultReplay : public testing::TestWithParam<Target>
{
};

TEST_P(SavedFaultReplay, SavedFaults)
{
    const auto files = filesIn(savedFaults(GetParam().name));
    EXPECT_FALSE(files.empty()) << "the inputs of " << GetParam().name << " are gone";
    for (const auto &file : files) {
        replay(GetParam(), file);
    }
}

std::vector<Target> targetsWithSavedFaults()
{
    std::vector<Target> found;
    for (const Target &target : targets) {
        if (!filesIn(savedFaults(target.name)).empty()) {
            found.push_back(target);
        }
    }
    return found;
}

// Every fuzz target is replayed here and has its folder of saved faults.
TEST(FuzzReplayTargets, EveryTargetHasItsCasesAndFolder)
{
    std::vector<std::string> sources, listed;
    for (const auto &entry : fs::directory_iterator(fs::path(TOLVANE_SOURCE_DIR) / "fuzz")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("fuzz_", 0) == 0 && entry.path().extension() == ".cpp") {
            sources.push_back(name.substr(5, name.size() - 9));
        }
    }
    for (const Target &target : targets) {
        listed.push_back(target.name);
        EXPECT_TRUE(fs::is_directory(savedFaults(target.name))) << target.name;
    }
    std::sort(sources.begin(), sources.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(sources, listed);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, testing::ValuesIn(targets),
                         [](const testing::TestParamInfo<Target> &info) {
                             return std::string(info.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(Targets, SavedFaultReplay, testing::ValuesIn(targetsWithSavedFaults()),
                         [](const testing::TestParamInfo<Target> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
