// One long response header does not starve the others: each text property
// keeps at most its own 128 characters, whatever came before it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "response_headers_handler.h"
#include "s3server.h"
#include "test_request_util.h"
#include "tolvane.h"

using enginetest::Call;
using enginetest::Library;
using enginetest::Target;
using testsupport::ScriptedServer;

namespace {

// Passes one line per call, CR LF included, the way libcurl hands over headers. The vector holds
// exactly the line's bytes with no terminating NUL, so the handler has to go by the length.
void feed(ResponseHeadersHandler *handler, const std::vector<std::string> &lines)
{
    for (const std::string &line : lines) {
        std::vector<char> bytes(line.begin(), line.end());
        response_headers_handler_add(handler, bytes.data(), static_cast<int>(bytes.size()));
    }
}

TEST(LongResponseHeaders, EachPropertyIsCutAtItsOwn128Characters)
{
    struct Case {
        const char *what;
        size_t length;  // of every value
        // The smaller of length and 128: a 5-character value stays whole, while 129 and 81920
        // characters both leave 128.
        size_t kept;
    } cases[] = {
        {"short", 5, 5},
        {"exactly 128", 128, 128},
        {"129", 129, 128},
        {"200", 200, 128},
        {"80 kB", 80 * 1024, 128},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ResponseHeadersHandler handler;
        response_headers_handler_initialize(&handler);
        // A different letter for each property, so that a value stored in the wrong place or
        // running on into its neighbour shows up as a mismatch.
        const std::string a(c.length, 'a'), b(c.length, 'b'), t(c.length, 't'), s(c.length, 's'),
            e(c.length, 'e');
        // Server comes first and is as long as the rest; Content-Length and the metadata header
        // come last, when five long values have already been taken in.
        feed(&handler, {"Server: " + s + "\r\n", "x-amz-request-id: " + a + "\r\n",
                        "x-amz-id-2: " + b + "\r\n", "Content-Type: " + t + "\r\n",
                        "ETag: " + e + "\r\n", "Content-Length: 12\r\n", "x-amz-meta-a: 1\r\n"});
        const S3ResponseProperties &p = handler.responseProperties;
        // The std::string on the left makes this a comparison of contents up to the NUL, so it
        // also checks that a cut value is terminated right after its kept characters.
        EXPECT_EQ(s.substr(0, c.kept), p.server);
        EXPECT_EQ(a.substr(0, c.kept), p.requestId);
        EXPECT_EQ(b.substr(0, c.kept), p.requestId2);
        EXPECT_EQ(t.substr(0, c.kept), p.contentType);
        EXPECT_EQ(e.substr(0, c.kept), p.eTag);
        EXPECT_EQ(12u, p.contentLength);
        ASSERT_EQ(1, p.metaDataCount);
        // The stored name is what follows the x-amz-meta- prefix.
        EXPECT_STREQ("a", p.metaData[0].name);
        EXPECT_STREQ("1", p.metaData[0].value);
    }
}

// The handler is fed 101 Server lines before the ETag, so repeats must not use up the room that
// later headers need.
TEST(LongResponseHeaders, RepeatedHeadersKeepOnlyTheLastValue)
{
    ResponseHeadersHandler handler;
    response_headers_handler_initialize(&handler);
    std::vector<std::string> lines;
    // 100 lines of 300 characters make 30000 characters of values, of which one property can hold
    // 128.
    for (int i = 0; i < 100; i++) {
        lines.push_back("Server: " + std::string(300, 'x') + "\r\n");
    }
    lines.push_back("Server: last\r\n");
    lines.push_back("ETag: \"e\"\r\n");
    feed(&handler, lines);
    // Equality also shows that nothing of the earlier 128 x's is left behind the four new
    // characters.
    EXPECT_STREQ("last", handler.responseProperties.server);
    EXPECT_STREQ("\"e\"", handler.responseProperties.eTag);
}

// Through a transfer: an 80 kB Server header before the ETag and 500
// metadata headers.
TEST(LongResponseHeaders, AnswerWithAnOverlongServerHeader)
{
    // Two levels of quoting: the C++ literal yields a backslash and a quote, which JSON reads as a
    // quote, so the ETag value arrives with its quotes.
    std::string headers = "[[\"Server\", \"" + std::string(80 * 1024, 'S') + "\"], "
                          "[\"ETag\", \"\\\"5d41402abc4b2a76b9719d911017c592\\\"\"], "
                          "[\"x-amz-request-id\", \"REQ123\"], [\"Content-Type\", \"text/plain\"]";
    for (int i = 0; i < 500; i++) {
        headers += ", [\"x-amz-meta-m" + std::to_string(i) + "\", \"v" + std::to_string(i) + "\"]";
    }
    ScriptedServer server("[{\"status\": 200, \"headers\": " + headers + "], \"body\": \"hello\"}]");
    ASSERT_TRUE(server.running()) << server.error();
    server.useCaBundle();
    Library library;
    ASSERT_EQ(S3StatusOK, library.status);
    Target target;
    target.host = server.hostPort();
    Call call;
    enginetest::getObject(target, "k", call);
    call.expectContract("get");
    EXPECT_EQ(S3StatusOK, call.status) << S3_get_status_name(call.status);
    EXPECT_EQ("hello", call.received);
    ASSERT_EQ(1, call.propertiesCalls);
    EXPECT_EQ(std::string(128, 'S'), call.server);
    EXPECT_EQ("\"5d41402abc4b2a76b9719d911017c592\"", call.eTag);
    EXPECT_EQ("REQ123", call.requestId);
    EXPECT_EQ("text/plain", call.contentType);
    EXPECT_EQ(5u, call.contentLength);
    // Stops the test on a mismatch because the loop below indexes by this count. Of the 500
    // headers sent, the first S3_MAX_METADATA_COUNT are expected in the order sent, and the
    // surplus does not fail the request.
    ASSERT_EQ(static_cast<size_t>(S3_MAX_METADATA_COUNT), call.metaData.size());
    for (int i = 0; i < S3_MAX_METADATA_COUNT; i++) {
        EXPECT_EQ("m" + std::to_string(i), call.metaData[i].first);
        EXPECT_EQ("v" + std::to_string(i), call.metaData[i].second);
    }
}

}  // namespace
