// A copy that the service answers 200 and then reports failed in an Error
// document (the service does so when a copy fails after it started, often
// after whitespace sent to keep the connection open).
#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <vector>

#include "ops_test_util.h"
#include "s3server.h"
#include "tolvane.h"

using opstest::jsonString;
using testsupport::ScriptedServer;

namespace {

// Drives S3_copy_object against a local scripted server that answers 200 with a chosen body, and
// checks that an Error document counts as a failure while a CopyObjectResult still succeeds. The
// onComplete callback copies what the library reports into a CopyOutcome, which the test reads
// once the call returns. Each test starts the server, sets the CA bundle, initializes the library
// with the server's host, copies, and deinitializes. The server plays its answers in order, so the
// order of the calls must match the script.
struct CopyOutcome {
    int completions = 0;
    S3Status status = S3StatusOK;
    // Starts as true, so a callback that never ran fails the check for details.
    bool detailsNull = true;
    // Also the text used for a null message, so it covers both missing details and details without
    // a message.
    std::string message = "(null)";
    std::vector<std::pair<std::string, std::string>> extraDetails;
    char eTag[64];
    // Neither a time nor the -1 that a failed copy must report, so an untouched value shows up.
    int64_t lastModified = -2;
};

// The data pointer is the CopyOutcome given as the last argument of S3_copy_object.
void onComplete(S3Status status, const S3ErrorDetails *details, void *data)
{
    CopyOutcome *o = static_cast<CopyOutcome *>(data);
    o->completions++;
    o->status = status;
    o->detailsNull = details == nullptr;
    if (details) {
        // Kept as std::string copies, so the tests do not depend on how long the library's error
        // details live; one test reads them after S3_deinitialize.
        o->message = details->message ? details->message : "(null)";
        for (int i = 0; i < details->extraDetailsCount; i++) {
            o->extraDetails.emplace_back(details->extraDetails[i].name,
                                         details->extraDetails[i].value);
        }
    }
}

// RequestId and HostId are the two elements that must come back as extra details; Code and Message
// are reported through the status and the message instead.
const std::string kErrorDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InternalError</Code>"
    "<Message>We encountered an internal error. Please try again.</Message>"
    "<RequestId>656c76696e6727732072657175657374</RequestId>"
    "<HostId>Uuag1LuByRx9e6j5Onimru9pO4ZVKnJ2Qz7/C1NPcfTWAtRPfTaOFg==</HostId></Error>";

TEST(CopyErrorResult, ErrorDocumentInA200IsAFailureWithItsCodeAndDetails)
{
    // One scripted body and the result it must give. A missing code and an unlisted code both end
    // as S3StatusErrorUnknown, but a message, where there is one, must still get through.
    struct Case {
        const char *what;
        std::string body;
        S3Status status;
        std::string message;
        size_t extraDetails;
    } cases[] = {
        {"internal error", kErrorDocument, S3StatusErrorInternalError,
         "We encountered an internal error. Please try again.", 2},
        {"after keep-alive whitespace", "\n  \n \r\n\t" + kErrorDocument, S3StatusErrorInternalError,
         "We encountered an internal error. Please try again.", 2},
        {"slow down", "<Error><Code>SlowDown</Code><Message>Reduce your request rate.</Message></Error>",
         S3StatusErrorSlowDown, "Reduce your request rate.", 0},
        {"code not in the table", "<Error><Code>NoSuchLifecycleConfiguration</Code></Error>", S3StatusErrorUnknown,
         "(null)", 0},
        {"no code", "<Error><Message>broken</Message></Error>", S3StatusErrorUnknown, "broken", 0},
        {"empty error element", "<Error/>", S3StatusErrorUnknown, "(null)", 0},
    };
    std::string script = "[";
    for (const Case &c : cases) {
        // The script starts as "[", of length 1, so the first answer gets no comma and each later
        // one does.
        script += std::string(script.size() > 1 ? "," : "") +
                  "{\"status\": 200, \"headers\": [[\"Content-Type\", \"application/xml\"]], "
                  "\"body\": " + jsonString(c.body) + "}";
    }
    ScriptedServer server(script + "]");
    ASSERT_TRUE(server.running()) << server.error();
    server.useCaBundle();
    // The context and S3_initialize receive c_str() of this string, so it has to stay alive and
    // unchanged through all the calls.
    const std::string host = server.hostPort();
    ASSERT_EQ(S3StatusOK, S3_initialize("tests", 0, host.c_str()));
    const S3BucketContext context = {host.c_str(), "bucket", S3ProtocolHTTPS, S3UriStylePath,
                                     "AKID", "secret", S3SignatureDefault, nullptr, nullptr};
    const S3ResponseHandler handler = {nullptr, onComplete};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CopyOutcome o;
        // Filled without a terminator, so the check for "" below passes only if the library itself
        // empties the buffer on failure.
        memset(o.eTag, 'Z', sizeof(o.eTag));
        S3_copy_object(&context, "src", nullptr, "dst", nullptr, &o.lastModified,
                       sizeof(o.eTag), o.eTag, nullptr, &handler, &o);
        // The failure must replace the success of the 200 answer, not follow it as a second
        // completion.
        EXPECT_EQ(1, o.completions);
        EXPECT_EQ(c.status, o.status) << S3_get_status_name(o.status);
        // Details are expected even for a bare <Error/>, which has neither code nor message.
        EXPECT_FALSE(o.detailsNull);
        EXPECT_EQ(c.message, o.message);
        EXPECT_EQ(c.extraDetails, o.extraDetails.size());
        EXPECT_STREQ("", o.eTag);
        EXPECT_EQ(-1, o.lastModified);
    }
    S3_deinitialize();
    // One request per case: a retry after a retryable error such as SlowDown would raise the
    // count.
    EXPECT_EQ(std::size(cases), server.requests().size());
}

TEST(CopyErrorResult, InternalErrorIsRetryableAndItsDetailsAreReported)
{
    ScriptedServer server("[{\"status\": 200, \"body\": " + jsonString(kErrorDocument) + "}]");
    ASSERT_TRUE(server.running()) << server.error();
    server.useCaBundle();
    const std::string host = server.hostPort();
    ASSERT_EQ(S3StatusOK, S3_initialize("tests", 0, host.c_str()));
    const S3BucketContext context = {host.c_str(), "bucket", S3ProtocolHTTPS, S3UriStylePath,
                                     "AKID", "secret", S3SignatureDefault, nullptr, nullptr};
    const S3ResponseHandler handler = {nullptr, onComplete};
    CopyOutcome o;
    // This call passes null for the destination bucket and key and for both outputs, so it also
    // covers reporting an error when there is nowhere to store an ETag or time.
    S3_copy_object(&context, "src", nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                   &handler, &o);
    S3_deinitialize();
    EXPECT_EQ(S3StatusErrorInternalError, o.status) << S3_get_status_name(o.status);
    EXPECT_TRUE(S3_status_is_retryable(o.status));
    const std::vector<std::pair<std::string, std::string>> extra = {
        {"RequestId", "656c76696e6727732072657175657374"},
        {"HostId", "Uuag1LuByRx9e6j5Onimru9pO4ZVKnJ2Qz7/C1NPcfTWAtRPfTaOFg=="}};
    // Vector equality checks order as well: the details must come in document order.
    EXPECT_EQ(extra, o.extraDetails);
}

// The usual answer is unchanged, leading whitespace or not.
TEST(CopyErrorResult, CopyResultStillReadAfterWhitespace)
{
    const std::string result = "<CopyObjectResult><LastModified>2009-10-28T22:32:00.000Z"
                               "</LastModified><ETag>\"9b2cf535f27731c974343645a3985328\"</ETag>"
                               "</CopyObjectResult>";
    // The second body puts whitespace before the XML declaration, which XML allows only at the
    // very start of a document. The answer can be read only if that whitespace is dropped before
    // parsing.
    ScriptedServer server("[{\"status\": 200, \"body\": " + jsonString(result) + "}, "
                          "{\"status\": 200, \"body\": " +
                          jsonString(" \n \n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + result) +
                          "}]");
    ASSERT_TRUE(server.running()) << server.error();
    server.useCaBundle();
    const std::string host = server.hostPort();
    ASSERT_EQ(S3StatusOK, S3_initialize("tests", 0, host.c_str()));
    const S3BucketContext context = {host.c_str(), "bucket", S3ProtocolHTTPS, S3UriStylePath,
                                     "AKID", "secret", S3SignatureDefault, nullptr, nullptr};
    const S3ResponseHandler handler = {nullptr, onComplete};
    for (int i = 0; i < 2; i++) {
        CopyOutcome o;
        S3_copy_object(&context, "src", nullptr, "dst", nullptr, &o.lastModified, sizeof(o.eTag),
                       o.eTag, nullptr, &handler, &o);
        EXPECT_EQ(S3StatusOK, o.status) << i << ": " << S3_get_status_name(o.status);
        // The quotation marks are part of the ETag and must be kept.
        EXPECT_STREQ("\"9b2cf535f27731c974343645a3985328\"", o.eTag) << i;
        // 2009-10-28 is day 14545 after the epoch, or 1256688000 seconds; 22:32:00 adds 81120,
        // which gives 1256769120. The time is read as UTC.
        EXPECT_EQ(1256769120, o.lastModified) << i;
        // A success must bring no error message.
        EXPECT_EQ("(null)", o.message) << i;
    }
    S3_deinitialize();
}

}  // namespace
