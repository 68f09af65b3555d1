// The error details carry the final answer's HTTP status and the wait its
// Retry-After header asks for, in either form, for a download and for an
// upload (whose final answer comes after its header phase has closed).
#include "test_faults_support.h"

#include <ctime>

#include "files.h"
#include "test_request_util.h"
#include "tolvane.h"

using enginetest::Call;
using enginetest::Library;
using enginetest::Target;
using testsupport::ScriptedServer;

namespace {

// An HTTP date seconds from now.
std::string httpDate(long seconds)
{
    // A negative argument gives a date in the past.
    return testsupport::httpDate(time(nullptr) + seconds);
}

// The table drives both sides: it is turned into the server's script first, then walked again in
// the same order to send requests, so step and case stay paired.
TEST(RetryAfter, StatusAndWaitOfTheFinalAnswer)
{
    struct Case {
        const char *what;
        int status;
        std::string header;  // empty: none
        // A range because a date is fixed when the table is built and the wait is worked out
        // later: 120 seconds ahead may have shrunk, and down to 110 is accepted. -1 stands for no
        // usable wait, as opposed to 0, which means at once.
        int64_t low, high;   // the wait expected, in seconds
    } cases[] = {
        {"seconds", 503, "Retry-After: 7", 7, 7},
        {"lower case and blanks", 503, "retry-after:   0  ", 0, 0},
        {"a date ahead", 503, "Retry-After: " + httpDate(120), 110, 120},
        {"a date gone by", 503, "Retry-After: " + httpDate(-3600), 0, 0},
        {"more digits than make sense", 503, "Retry-After: 123456789012", 999999999, 999999999},
        {"not a wait", 503, "Retry-After: soon", -1, -1},
        {"none", 502, "", -1, -1},
        {"success", 200, "", -1, -1},
    };
    std::string script = "[";
    // Eight cases in two rounds give 16 steps: the downloads use the first eight and the uploads
    // the other eight.
    for (int round = 0; round < 2; ++round) {
        for (const Case &c : cases) {
            script += std::string(script.size() > 1 ? ", " : "") + "{\"status\": " + std::to_string(c.status);
            // An empty header has no colon and so adds no headers to the step. Otherwise the
            // blanks after the colon stay in the value, as in "   0  ", and the library has to
            // skip them.
            const size_t colon = c.header.find(':');
            if (colon != std::string::npos) {
                script += ", \"headers\": [[\"" + c.header.substr(0, colon) + "\", \"" +
                          c.header.substr(colon + 1) + "\"]]";
            }
            script += "}";
        }
    }
    script += "]";
    ScriptedServer server(script);
    ASSERT_TRUE(server.running()) << server.error();
    server.useCaBundle();
    Library library;
    Target target;
    target.host = server.hostPort();
    for (const bool upload : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (upload ? " (upload)" : " (download)"));
            Call call;
            call.upload = "body";
            if (upload) {
                enginetest::putObject(target, "k", call);
            } else {
                enginetest::getObject(target, "k", call);
            }
            EXPECT_EQ(c.status, call.httpStatus);
            EXPECT_GE(call.retryAfterSeconds, c.low);
            EXPECT_LE(call.retryAfterSeconds, c.high);
        }
    }
}

TEST(RetryAfter, NoAnswerMeansNoStatus)
{
    Library library;
    Target target;
    target.host = "127.0.0.1:" + std::to_string(enginetest::closedPort());
    Call call;
    enginetest::getObject(target, "k", call);
    EXPECT_EQ(S3StatusFailedToConnect, call.status);
    // Without an answer the status is 0 and the wait is -1, so neither can be mistaken for a real
    // one.
    EXPECT_EQ(0, call.httpStatus);
    EXPECT_EQ(-1, call.retryAfterSeconds);
}

}  // namespace
