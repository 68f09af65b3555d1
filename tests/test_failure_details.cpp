// A failure that the service did not describe still says what happened: the
// error details' message holds the status name and libcurl's own text, and
// publish shows it on its message: line.
#include "test_faults_support.h"

#include "request.h"
#include "test_request_util.h"
#include "tolvane.h"

using enginetest::Call;
using enginetest::Library;
using enginetest::Target;
using testsupport::ScriptedServer;

namespace {

// The comparison covers at most prefix.size() characters, so a text shorter than the prefix
// compares unequal, and an empty prefix fits any text.
bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

TEST(FailureDetails, MessageNamesTheStatusAndLibcurlsReason)
{
    // Replies are used up in order, one per request, so the six steps line up with the first six
    // cases below; the last two cases never reach this server. A new case against it needs its
    // step at the same position. The fifth step declares 50 bytes, sends 10 and closes, which
    // gives the "40 bytes remaining" expected there.
    ScriptedServer server(R"([
        {"status": 404},
        {"status": 503, "headers": [["Content-Type", "text/plain"]]},
        {"status": 200, "body": "some bytes"},
        {"status": 403, "body": "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"},
        {"status": 200, "body": "0123456789", "content_length": 50, "close": true},
        {"status": 200, "body": "fine"}
    ])");
    ASSERT_TRUE(server.running()) << server.error();
    server.useCaBundle();
    Library library;
    const std::string closed = "127.0.0.1:" + std::to_string(enginetest::closedPort());
    struct {
        const char* what;
        std::string host;
        // What the caller's sink returns for received data. In the third case it turns a 200 reply
        // into S3StatusAbortedByCallback.
        S3Status sinkResult;
        S3Status status;
        std::string message;  // exact, or the start when prefix is set
        bool prefix;
    } cases[] = {
        {"HTTP failure without a body", server.hostPort(), S3StatusOK, S3StatusHttpErrorNotFound,
         "HttpErrorNotFound", false},
        {"HTTP failure with an empty body", server.hostPort(), S3StatusOK, S3StatusErrorSlowDown,
         "ErrorSlowDown", false},
        {"stopped by the caller's sink", server.hostPort(), S3StatusAbortedByCallback, S3StatusAbortedByCallback,
         "AbortedByCallback", false},
        {"the service's own message", server.hostPort(), S3StatusOK, S3StatusErrorAccessDenied, "Access Denied",
         false},
        {"body cut short", server.hostPort(), S3StatusOK, S3StatusConnectionFailed,
         "ConnectionFailed: transfer closed with 40 bytes remaining to read", false},
        {"success", server.hostPort(), S3StatusOK, S3StatusOK, "(null)", false},
        {"nothing listens", closed, S3StatusOK, S3StatusFailedToConnect,
         "FailedToConnect: Failed to connect to 127.0.0.1 port " + closed.substr(10) + " ", true},
        {"unknown host", "no-such-host.invalid", S3StatusOK, S3StatusNameLookupError,
         "NameLookupError: Could not resolve host: no-such-host.invalid", true},
    };
    for (const auto& c : cases) {
        Target target;
        target.host = c.host;
        // A fresh Call for each case keeps a status or message from the previous one out of the
        // checks.
        Call call;
        call.sinkResult = c.sinkResult;
        getObject(target, "k", call);
        call.expectContract(c.what);
        EXPECT_EQ(c.status, call.status) << c.what << ": " << S3_get_status_name(call.status);
        // Details are expected even on success, where only the message is missing and shows as
        // "(null)".
        EXPECT_FALSE(call.detailsNull) << c.what;
        // libcurl's connection error goes on after the port with text that varies, such as the
        // elapsed time, so only its start can be fixed. The space that ends the expected text
        // stops port 80 from matching 8080.
        if (c.prefix) {
            EXPECT_TRUE(startsWith(call.message, c.message)) << c.what << ": " << call.message;
        } else {
            EXPECT_EQ(c.message, call.message) << c.what;
        }
    }
}

// A request refused before it is sent has no details at all, as before.
TEST(FailureDetails, RefusedBeforeSendingHasNoDetails)
{
    Library library;
    Target target;
    target.host = "127.0.0.1:1";
    // Two characters are too few for a bucket name, so the host above is never contacted.
    target.bucket = "ab";
    Call call;
    getObject(target, "k", call);
    EXPECT_EQ(S3StatusInvalidBucketNameTooShort, call.status);
    EXPECT_TRUE(call.detailsNull);
}

TEST(FailureDetails, PublishShowsWhyNothingWasSent)
{
    faults::ScratchDir dir;
    faults::writeAll(dir / "page.html", "<p>page</p>\n");
    faults::writeAll(dir / "keys", "AKIDDETAILS\nsecret\n");
    const int port = enginetest::closedPort();
    // Naming a file skips the listing, so the upload itself meets the closed port. No CA bundle is
    // needed, as no TLS handshake takes place.
    const faults::Outcome run =
        faults::runPublish({dir / "page.html"}, faults::publishEnv("127.0.0.1:" + std::to_string(port), "",
                                                                    "details-site", dir.path(), dir / "keys"));
    EXPECT_EQ(1, run.exitCode) << run.out;
    const std::string expected =
        "message:FailedToConnect: Failed to connect to 127.0.0.1 port " + std::to_string(port) + " ";
    // Stays empty if no such line is printed, which then fails the prefix check; with several, the
    // last one counts.
    std::string messageLine;
    for (const std::string& line : faults::lines(run.out)) {
        if (startsWith(line, "message:"))
            messageLine = line;
    }
    EXPECT_TRUE(startsWith(messageLine, expected)) << run.out;
    EXPECT_NE(std::string::npos, run.out.find(faults::statusLine(S3StatusFailedToConnect) + "\n")) << run.out;
}

}  // namespace
