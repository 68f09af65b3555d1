// Caller-supplied header values on the wire: metadata values that are empty,
// blank, padded or repeated are sent as they are signed (a local S3 server
// checks every signature), and CR or LF in any caller's header value is
// refused before anything is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "request.h"
#include "s3server.h"
#include "test_request_util.h"
#include "tolvane.h"
#include "util.h"

using enginetest::Call;
using enginetest::Library;
using enginetest::Target;
using enginetest::tuesdayMarch27th2007;
using enginetest::replaced;
using enginetest::signatureOf;
using testsupport::S3LogEntry;
using testsupport::S3Server;
using testsupport::ScriptedLogEntry;
using testsupport::ScriptedServer;

namespace {




// The result points into the caller's vector, which must stay alive and unchanged until the
// request is done; passing a temporary would leave a dangling pointer.
S3PutProperties withMetaData(const std::vector<S3NameValue>& metaData)
{
    S3PutProperties p = {};
    // Zero initialisation would leave an expiry time of 0. With -1 no Expires header goes out, as
    // the exact bytes expected in MetaDataWire show.
    p.expires = -1;
    p.metaDataCount = static_cast<int>(metaData.size());
    p.metaData = metaData.data();
    return p;
}

// ---------------------------------------------------------------------------
// A server that checks signatures accepts them

class MetaDataValues : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.running()) << server.error();
        server.useCaBundle();
        ASSERT_TRUE(server.createBucket("engine-bucket"));
        // Must follow createBucket: the test finds its requests by their position in the log, and
        // the bucket's own creation would shift them.
        server.clearLog();
        target.host = server.hostPort();
        // The server checks signatures against its own key pair, so the target has to sign with
        // the same one.
        target.accessKeyId = server.accessKeyId();
        target.secretAccessKey = server.secretAccessKey();
    }

    S3Server server;
    Target target;
};

TEST_F(MetaDataValues, EmptyBlankPaddedAndRepeatedValuesAreAcceptedAndStored)
{
    // An empty stored list means that the values read back are not compared. The cases with
    // repeated names use this and check just that the PUT and the HEAD succeed.
    struct Case {
        const char* what;
        std::vector<S3NameValue> metaData;
        enginetest::Pairs stored;  // metadata read back, names without their prefix
    } cases[] = {
        {"empty value", {{"x-amz-meta-empty", ""}}, {{"empty", ""}}},
        {"blank value", {{"x-amz-meta-blank", " \t  "}}, {{"blank", ""}}},
        {"empty value among others", {{"x-amz-meta-a", "1"}, {"x-amz-meta-e", ""}, {"x-amz-meta-z", "2"}},
         {{"a", "1"}, {"e", ""}, {"z", "2"}}},
        {"leading blanks", {{"x-amz-meta-lead", "  \tindented"}}, {{"lead", "indented"}}},
        {"trailing tabs", {{"x-amz-meta-trail", "tabbed\t \t"}}, {{"trail", "tabbed"}}},
        {"inner blanks kept", {{"x-amz-meta-inner", " a \t b "}}, {{"inner", "a \t b"}}},
        {"same name twice", {{"x-amz-meta-tag", "A"}, {"X-Amz-Meta-Tag", "B"}}, {}},
        {"same name three times, one empty", {{"x-amz-meta-tag", "B"}, {"x-amz-meta-tag", ""},
                                              {"x-amz-meta-tag", "A"}}, {}},
    };
    Library library;
    ASSERT_EQ(S3StatusOK, library.status);
    int number = 0;
    for (const auto& c : cases) {
        // Keys run from meta-0 in table order; the last check of this test relies on meta-0 being
        // the empty value.
        const std::string key = "meta-" + std::to_string(number++);
        const S3PutProperties properties = withMetaData(c.metaData);
        Call call;
        call.upload = "bytes";
        enginetest::putObject(target, key, call, &properties);
        call.expectContract(c.what);
        EXPECT_EQ(S3StatusOK, call.status) << c.what << ": " << S3_get_status_name(call.status);
        Call head;
        enginetest::headObject(target, key, head);
        EXPECT_EQ(S3StatusOK, head.status) << c.what << ": " << S3_get_status_name(head.status);
        if (!c.stored.empty()) {
            // Sorted because the order of the returned headers is not part of the check; the
            // expected lists are already written in name order.
            enginetest::Pairs stored = head.metaData;
            std::sort(stored.begin(), stored.end());
            EXPECT_EQ(c.stored, stored) << c.what;
        }
    }
    std::vector<S3LogEntry> log = server.requests();
    // Each case makes one PUT and then one HEAD, so 8 cases give 16 entries, with the PUT of case
    // n at index 2n. The assertion has to stop the test on a mismatch, since fixed indices up to
    // 14 are read below.
    ASSERT_EQ(2 * std::size(cases), log.size());
    for (size_t i = 0; i < log.size(); i += 2) {
        EXPECT_EQ("PUT", log[i].method);
        EXPECT_EQ(200, log[i].status) << cases[i / 2].what << ": " << log[i].errorCode;
        EXPECT_EQ("header", log[i].auth) << cases[i / 2].what;
    }
    // Each empty value went out as a header of its own, not left out.
    EXPECT_EQ(1, log[0].count("x-amz-meta-empty"));
    // The count above shows that the header is present; this shows that its value is empty.
    EXPECT_EQ("", log[0].header("x-amz-meta-empty"));
    EXPECT_EQ(1, log[2].count("x-amz-meta-blank"));
    // Index 14 is the PUT of case 7, the name given three times. A count of 3 means that the
    // values went out as separate lines, the empty one included. Inserting a case earlier in the
    // table moves these indices.
    EXPECT_EQ(3, log[14].count("x-amz-meta-tag"));
    // And an independent client reads the empty value back.
    testsupport::HttpResponse stored = server.headObject("engine-bucket", "meta-0");
    EXPECT_EQ(200, stored.status);
    EXPECT_EQ(1, testsupport::headerCount(stored.headers, "x-amz-meta-empty"));
    EXPECT_EQ("", stored.header("x-amz-meta-empty"));
}

// ---------------------------------------------------------------------------
// Exact request bytes

TEST(MetaDataWire, ExactBytesOfTrimmedEmptyAndRepeatedValues)
{
    ScriptedServer server(R"([{"status": 200, "headers": [["ETag", "\"e\""]]}])");
    ASSERT_TRUE(server.running()) << server.error();
    server.useCaBundle();
    // The time goes into both the signed string and the x-amz-date header, so it has to be fixed
    // before the request for the bytes to be predictable.
    enginetest::FixedClock clock(&tuesdayMarch27th2007);
    Library library("ubuntu 10.04");
    ASSERT_EQ(S3StatusOK, library.status);
    Target target;
    target.host = server.hostPort();

    // Mixed case, unsorted names and one repeated name make the signed form differ visibly from
    // the form on the wire.
    const std::vector<S3NameValue> metaData = {
        {"x-amz-meta-lead", "  \tindented"}, {"X-Amz-Meta-Trail", "tabbed\t"}, {"x-amz-meta-empty", ""},
        {"x-amz-meta-blank", " \t "},        {"x-amz-meta-tag", "A"},          {"X-Amz-Meta-Tag", "B"},
    };
    const S3PutProperties properties = withMetaData(metaData);
    Call call;
    call.upload = "abc";
    enginetest::putObject(target, "k", call, &properties);
    call.expectContract("put");
    EXPECT_EQ(S3StatusOK, call.status) << S3_get_status_name(call.status);

    // The three empty lines after the method stand for Content-MD5, Content-Type and Date; the
    // date is signed as x-amz-date instead. Names are in lower case and sorted, values are
    // trimmed, and the repeated name becomes one line, "A,B", with its values in the order given.
    const std::string stringToSign =
        "PUT\n\n\n\n"
        "x-amz-date:Tue, 27 Mar 2007 19:36:42 GMT\n"
        "x-amz-meta-blank:\n"
        "x-amz-meta-empty:\n"
        "x-amz-meta-lead:indented\n"
        "x-amz-meta-tag:A,B\n"
        "x-amz-meta-trail:tabbed\n"
        "/engine-bucket/k";
    // Unlike the signed string, the wire keeps the caller's order and sends the repeated name as
    // two lines. An empty or blank value leaves nothing after the colon, not even a space. The
    // host and user agent are filled in below because they are known only at run time.
    const std::string expected =
        "PUT /engine-bucket/k HTTP/1.1\r\n"
        "Host: {host}\r\n"
        "User-Agent: {ua}\r\n"
        "Accept: */*\r\n"
        "Content-Length: 3\r\n"
        "Authorization: AWS AKIDENGINETEST:" + signatureOf(target.secretAccessKey, stringToSign) + "\r\n"
        "x-amz-meta-lead: indented\r\n"
        "x-amz-meta-trail: tabbed\r\n"
        "x-amz-meta-empty:\r\n"
        "x-amz-meta-blank:\r\n"
        "x-amz-meta-tag: A\r\n"
        "x-amz-meta-tag: B\r\n"
        "x-amz-date: Tue, 27 Mar 2007 19:36:42 GMT\r\n"
        "\r\n"
        "abc";
    std::vector<ScriptedLogEntry> log = server.requests();
    // Exactly one request: a retry would add an entry.
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ(replaced(replaced(expected, "{host}", server.hostPort()), "{ua}", request_user_agent()),
              log[0].raw());
}

// ---------------------------------------------------------------------------
// CR and LF in a caller's header value

enum class Slot {
    // Each slot names one caller-supplied field that the switch in the test below can fill with a
    // broken value.
    CacheControl, ContentType, Md5, Disposition, Encoding, MetaValue, MetaName, IfMatch, IfNoneMatch
};

struct LineBreakCase {
    Slot slot;
    S3Status status;
};

// A metadata name and a metadata value share one status, while the other slots have their own. A
// new slot needs a row here and a case in the switch.
const LineBreakCase kLineBreakCases[] = {
    {Slot::CacheControl, S3StatusBadCacheControl},
    {Slot::ContentType, S3StatusBadContentType},
    {Slot::Md5, S3StatusBadMD5},
    {Slot::Disposition, S3StatusBadContentDispositionFilename},
    {Slot::Encoding, S3StatusBadContentEncoding},
    {Slot::MetaValue, S3StatusBadMetaData},
    {Slot::MetaName, S3StatusBadMetaData},
    {Slot::IfMatch, S3StatusBadIfMatchETag},
    {Slot::IfNoneMatch, S3StatusBadIfNotMatchETag},
};

// The last three values have the break at an end or next to a blank, where trimming before the
// check could remove it unnoticed.
const char* const kBrokenValues[] = {
    "a\r\nx-amz-acl: public-read-write",  // a smuggled header line
    "a\nb",
    "a\rb",
    "a\r\n b",                            // a folded line
    "a\r\n",
    "\r\n",
    " \nb",
};

TEST(LineBreaks, RefusedWithTheHeadersStatusBeforeAnythingIsSent)
{
    ScriptedServer server(R"([{"status": 200, "repeat": -1}])");
    ASSERT_TRUE(server.running()) << server.error();
    server.useCaBundle();
    Library library;
    ASSERT_EQ(S3StatusOK, library.status);
    Target target;
    target.host = server.hostPort();

    for (const LineBreakCase& c : kLineBreakCases) {
        for (const char* value : kBrokenValues) {
            // Shows CR and LF as visible escapes, so that a failure message stays on one line.
            const std::string what = std::string(S3_get_status_name(c.status)) + " with \"" +
                                     replaced(replaced(value, "\r", "\\r"), "\n", "\\n") + "\"";
            S3PutProperties put = {};
            put.expires = -1;
            S3GetConditions get = {-1, -1, nullptr, nullptr};
            // Starts out valid, so that the slot under test is the one broken field in the call.
            S3NameValue meta = {"x-amz-meta-m", "v"};
            switch (c.slot) {
            case Slot::CacheControl: put.cacheControl = value; break;
            case Slot::ContentType: put.contentType = value; break;
            case Slot::Md5: put.md5 = value; break;
            case Slot::Disposition: put.contentDispositionFilename = value; break;
            case Slot::Encoding: put.contentEncoding = value; break;
            case Slot::MetaValue: meta.value = value; break;
            case Slot::MetaName: meta.name = value; break;
            case Slot::IfMatch: get.ifMatchETag = value; break;
            case Slot::IfNoneMatch: get.ifNotMatchETag = value; break;
            }
            put.metaDataCount = 1;
            put.metaData = &meta;
            Call call;
            call.upload = "bytes";
            // The ETag conditions belong to a GET; the remaining slots travel with a PUT.
            if (c.slot == Slot::IfMatch || c.slot == Slot::IfNoneMatch)
                enginetest::getObject(target, "k", call, &get);
            else
                enginetest::putObject(target, "k", call, &put);
            call.expectContract(what);
            // The status has to name the field at fault, and it comes with null error details and
            // a sent count of 0.
            EXPECT_EQ(c.status, call.status) << what << ": " << S3_get_status_name(call.status);
            EXPECT_TRUE(call.detailsNull) << what;
            EXPECT_EQ(0u, call.sent) << what;
        }
    }
    // Copies carry put properties too.
    const S3PutProperties copyProperties = {"text/plain\r\nx-amz-acl: public-read", nullptr, nullptr, nullptr,
                                            nullptr, -1, S3CannedAclPrivate, 0, nullptr, nullptr, nullptr, nullptr};
    Call copy;
    S3BucketContext context = target.context();
    S3ResponseHandler handler = {&Call::onProperties, &Call::onComplete};
    // The last argument is handed to the handler's callbacks, which record the outcome in copy. It
    // is read straight after the call, so the refusal must already have been reported when the
    // function returns.
    S3_copy_object(&context, "src", nullptr, "dst", &copyProperties, nullptr, 0, nullptr, nullptr, &handler, &copy);
    copy.expectContract("copy");
    EXPECT_EQ(S3StatusBadContentType, copy.status) << S3_get_status_name(copy.status);

    // One check covers the 63 calls of the loops (9 slots with 7 values) and the copy. The message
    // indexes the first request, which is fine because it is evaluated only when the list is not
    // empty.
    EXPECT_TRUE(server.requests().empty()) << server.requests()[0].raw();
}

// The same values are fine once the line break is gone: only CR and LF are refused.
TEST(LineBreaks, OtherControlAndBlankCharactersAreNotRefused)
{
    // Calls the header composing functions directly, so neither a server nor a signature is
    // involved.
    RequestParams params = {};
    params.httpRequestType = HttpRequestTypePUT;
    params.bucketContext = Target().context();
    // The literal is split because c is a hex digit and would otherwise become part of the \x01
    // escape.
    S3NameValue meta = {"x-amz-meta-m", "a\tb\x01" "c"};
    S3PutProperties put = {};
    put.expires = -1;
    put.metaDataCount = 1;
    put.metaData = &meta;
    put.cacheControl = "max-age=1,\tprivate";
    // params holds pointers to put, and through it to meta, so both must outlive the two compose
    // calls.
    params.putProperties = &put;
    RequestComputedValues values;
    EXPECT_EQ(S3StatusOK, compose_amz_headers(&params, &values));
    // The tab and the control character inside the value must come through unchanged; trimming
    // concerns the ends alone.
    EXPECT_STREQ("x-amz-meta-m: a\tb\x01" "c", values.amzHeaders[0]);
    EXPECT_EQ(S3StatusOK, compose_standard_headers(&params, &values));
    EXPECT_STREQ("Cache-Control: max-age=1,\tprivate", values.cacheControlHeader);
}

}  // namespace
