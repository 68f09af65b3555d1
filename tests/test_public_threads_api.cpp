// What a caller needs to run requests on a second thread, from the public
// header alone: whether the library is up, and a trace stream per thread.
// The tool reaches the library through that header and no other.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "patterns.h"
#include "tolvane.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(PublicThreadsApi, IsInitializedFollowsTheNestedCalls)
{
    EXPECT_EQ(0, S3_is_initialized());
    ASSERT_EQ(S3StatusOK, S3_initialize("test", 0, nullptr));
    EXPECT_NE(0, S3_is_initialized());
    ASSERT_EQ(S3StatusOK, S3_initialize("test", 0, nullptr));
    S3_deinitialize();
    EXPECT_NE(0, S3_is_initialized());
    S3_deinitialize();
    EXPECT_EQ(0, S3_is_initialized());
    S3_deinitialize();  // one too many changes nothing
    EXPECT_EQ(0, S3_is_initialized());
}

const std::string trying = "Trying 127.0.0.1:1...";

// One request to a port where nobody listens: it fails at once, with a trace.
void requestNowhere()
{
    const S3BucketContext bucket = {"127.0.0.1:1", "bucket", S3ProtocolHTTPS, S3UriStylePath,
                                    "AKID", "secret", S3SignatureDefault, nullptr, nullptr};
    const S3ResponseHandler handler = {nullptr, [](S3Status, const S3ErrorDetails *, void *) {}};
    S3_head_object(&bucket, "key", nullptr, &handler, nullptr);
}

TEST(PublicThreadsApi, TraceStreamIsPerThread)
{
    ASSERT_EQ(S3StatusOK, S3_initialize("test", 0, nullptr));
    char *held = nullptr;
    size_t heldSize = 0;
    std::FILE *stream = open_memstream(&held, &heldSize);
    ASSERT_NE(nullptr, stream);

    CaptureStderr();
    std::thread helper([stream] {
        S3_set_thread_trace_stream(stream);
        requestNowhere();
        S3_set_thread_trace_stream(nullptr);
    });
    helper.join();
    const std::string whileHeld = GetCapturedStderr();
    std::fclose(stream);
    const std::string trace(held ? held : "", heldSize);
    std::free(held);
    EXPECT_NE(std::string::npos, trace.find(trying)) << trace;
    EXPECT_EQ("", whileHeld);

    // Without a stream of its own a thread traces to standard error.
    CaptureStderr();
    std::thread plain([] { requestNowhere(); });
    plain.join();
    requestNowhere();
    const std::string direct = GetCapturedStderr();
    S3_deinitialize();
    size_t tries = 0;
    for (size_t at = direct.find(trying); at != std::string::npos; at = direct.find(trying, at + 1)) {
        ++tries;
    }
    EXPECT_EQ(2u, tries) << direct;
}

// Every file of the tool, in every room, includes only the tool's own
// headers, the public header and system headers ("<...>").
TEST(PublicThreadsApi, ToolIncludesNoInternalHeader)
{
    const std::string toolDir = std::string(TOLVANE_SOURCE_DIR) + "/tool";
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(toolDir)) {
        files.push_back(entry.path().lexically_relative(toolDir).string());
    }
    const std::string include = R"re(^\s*#\s*include\s*"([^"]+)")re";
    size_t checked = 0;
    for (const std::string &name : files) {
        const std::string::size_type dot = name.rfind('.');
        if (dot == std::string::npos || (name.substr(dot) != ".cpp" && name.substr(dot) != ".h")) {
            continue;
        }
        ++checked;
        std::ifstream in(toolDir + "/" + name);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> match;
            if (!testsupport::searches(line, include, match)) {
                continue;
            }
            const std::string header = match[0];
            const bool own = std::ifstream(toolDir + "/" + header).good();
            EXPECT_TRUE(own || header == "tolvane.h") << name << " includes " << header;
        }
    }
    EXPECT_GT(checked, 20u);
}

}  // namespace
