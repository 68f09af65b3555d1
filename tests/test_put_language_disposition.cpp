// Content-Language and a raw Content-Disposition on uploads: composed with
// the length and line-break rules of the other header properties, exact on
// the wire, signed in both versions as a local S3 server that checks every
// signature accepts, and stored: an independent client reads them back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files.h"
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




// Every field starts as zero or null, so a test sets just the properties it is about. expires is
// put to -1 instead; with that value the exact bytes checked further down hold no Expires line.
S3PutProperties noProperties()
{
    S3PutProperties p = {};
    p.expires = -1;
    return p;
}

// The standard header lines composed for put, or the status that refused them.
struct Composed {
    // When this is not S3StatusOK both strings below are empty, because compose() reads the header
    // buffers after a success alone.
    S3Status status;
    std::string disposition;
    std::string language;
};

// Hands put to compose_standard_headers as the properties of a PUT to the default Target and
// copies the two lines it wrote into strings. The copies matter: the record they come from is
// reused by the next call.
Composed compose(const S3PutProperties &put)
{
    RequestParams params = {};
    params.httpRequestType = HttpRequestTypePUT;
    params.bucketContext = Target().context();
    params.putProperties = &put;
    static RequestComputedValues values;
    // A buffer left untouched would then read as a run of x characters without a terminator, not
    // as the empty line that a row such as "neither" expects.
    memset(&values, 'x', sizeof values);  // every field must be set
    const S3Status status = compose_standard_headers(&params, &values);
    return {status, status == S3StatusOK ? values.contentDispositionHeader : "",
            status == S3StatusOK ? values.contentLanguageHeader : ""};
}

// Each row fills the three fields, composes once and compares the status and both lines. The rows
// set apart "absent", which is null or "" and gives no line with S3StatusOK, from "blank", such as
// " \t", which is refused. A raw disposition and a filename exclude each other only when both hold
// text: "" beside "a.pdf" still gives the attachment line.
TEST(LanguageAndDisposition, ComposedLines)
{
    struct Case {
        const char *what;
        const char *language;
        const char *disposition;
        const char *filename;
        // The order inside Composed is status, disposition, language, while the inputs above go
        // language, disposition, filename. A new row with the two lines swapped still compiles and
        // then fails on its values.
        Composed expected;
    } cases[] = {
        {"neither", nullptr, nullptr, nullptr, {S3StatusOK, "", ""}},
        {"empty ones are not sent", "", "", "", {S3StatusOK, "", ""}},
        {"language", "de-CH, en", nullptr, nullptr, {S3StatusOK, "", "Content-Language: de-CH, en"}},
        {"blanks around are dropped", " \tfr \t", " inline\t", nullptr,
         {S3StatusOK, "Content-Disposition: inline", "Content-Language: fr"}},
        {"raw disposition as given", nullptr, "attachment; filename=\"a b.pdf\"", nullptr,
         {S3StatusOK, "Content-Disposition: attachment; filename=\"a b.pdf\"", ""}},
        {"the filename form is unchanged", nullptr, nullptr, "a.pdf",
         {S3StatusOK, "Content-Disposition: attachment; filename=\"a.pdf\"", ""}},
        {"an empty raw value leaves the filename form", nullptr, "", "a.pdf",
         {S3StatusOK, "Content-Disposition: attachment; filename=\"a.pdf\"", ""}},
        {"both dispositions are refused", nullptr, "inline", "a.pdf",
         {S3StatusBadContentDispositionFilename, "", ""}},
        {"blank language", " \t", nullptr, nullptr, {S3StatusBadMetaData, "", ""}},
        {"blank disposition", nullptr, "  ", nullptr, {S3StatusBadContentDispositionFilename, "", ""}},
        {"language with LF", "en\nx-amz-acl: public-read-write", nullptr, nullptr,
         {S3StatusBadMetaData, "", ""}},
        {"language with CR", "en\rx", nullptr, nullptr, {S3StatusBadMetaData, "", ""}},
        {"disposition with CRLF", nullptr, "inline\r\nx-amz-acl: public-read-write", nullptr,
         {S3StatusBadContentDispositionFilename, "", ""}},
        {"language checked after disposition", "\n", "\n", nullptr,
         {S3StatusBadContentDispositionFilename, "", ""}},
    };
    // The checks are EXPECT, so one bad row does not hide those after it; c.what tells which row
    // failed.
    for (const Case &c : cases) {
        S3PutProperties put = noProperties();
        put.contentLanguage = c.language;
        put.contentDisposition = c.disposition;
        put.contentDispositionFilename = c.filename;
        const Composed got = compose(put);
        EXPECT_EQ(c.expected.status, got.status) << c.what << ": " << S3_get_status_name(got.status);
        EXPECT_EQ(c.expected.disposition, got.disposition) << c.what;
        EXPECT_EQ(c.expected.language, got.language) << c.what;
    }
}

// Each line holds 127 characters, its name included, as the other properties' do.
TEST(LanguageAndDisposition, LengthLimits)
{
    // The flag picks the property under test, since the two have prefixes of different lengths and
    // report a line that is too long with different statuses.
    struct Case {
        bool language;
        // The longest value that fits beside the name: 127 - 18 = 109 characters for the language
        // and 127 - 21 = 106 for the disposition.
        size_t longest;
        S3Status tooLong;
    } cases[] = {
        {true, 127 - std::string("Content-Language: ").size(), S3StatusHeadersTooLong},
        {false, 127 - std::string("Content-Disposition: ").size(),
         S3StatusContentDispositionFilenameTooLong},
    };
    for (const Case &c : cases) {
        // Composes a record with value in the chosen field. The record keeps a bare pointer into
        // value, which is enough because compose() has finished before the argument goes away.
        auto with = [&](const std::string &value) {
            S3PutProperties put = noProperties();
            (c.language ? put.contentLanguage : put.contentDisposition) = value.c_str();
            return compose(put);
        };
        const Composed longest = with(std::string(c.longest, 'a'));
        EXPECT_EQ(S3StatusOK, longest.status);
        EXPECT_EQ(127u, (c.language ? longest.language : longest.disposition).size());
        // Leading blanks do not count: for the language, two blanks and 109 letters are 111
        // characters given, yet the value still fits.
        EXPECT_EQ(S3StatusOK, with("  " + std::string(c.longest, 'a')).status);
        EXPECT_EQ(c.tooLong, with(std::string(c.longest + 1, 'a')).status);
        // A trailing blank does count, although blanks at the end are dropped from a line that is
        // accepted: 109 letters and one blank are refused just as 110 letters are.
        EXPECT_EQ(c.tooLong, with(std::string(c.longest, 'a') + " ").status);
    }
}

// A record zeroed by a caller that knows nothing of the new fields sends
// what it always sent.
TEST(LanguageAndDisposition, ZeroedFieldsSendNothingNew)
{
    // contentLanguage and contentDisposition stay null here. The filename must still yield its
    // attachment line, and the language buffer must come back as an empty string.
    S3PutProperties put = noProperties();
    put.cacheControl = "max-age=60";
    put.contentDispositionFilename = "page.html";
    RequestParams params = {};
    params.httpRequestType = HttpRequestTypePUT;
    params.bucketContext = Target().context();
    params.putProperties = &put;
    RequestComputedValues values;
    ASSERT_EQ(S3StatusOK, compose_standard_headers(&params, &values));
    EXPECT_STREQ("", values.contentLanguageHeader);
    EXPECT_STREQ("Content-Disposition: attachment; filename=\"page.html\"",
                 values.contentDispositionHeader);
}

// The upload goes to a scripted server that keeps the raw request, which is then compared with a
// text written out by hand. Order, spelling and spacing of the header lines are all part of the
// check, so adding or moving a header in the engine means changing the text here.
TEST(LanguageAndDispositionWire, ExactBytesOfAnUploadWithBoth)
{
    ScriptedServer server(R"([{"status": 200, "headers": [["ETag", "\"e\""]]}])");
    ASSERT_TRUE(server.running()) << server.error();
    server.useCaBundle();
    // The date enters the request twice, as x-amz-date and through the signature, so the expected
    // text can be a constant only with the clock held still.
    enginetest::FixedClock clock(&tuesdayMarch27th2007);
    Library library("ubuntu 10.04");
    ASSERT_EQ(S3StatusOK, library.status);
    Target target;
    target.host = server.hostPort();

    S3PutProperties put = noProperties();
    put.contentType = "application/pdf";
    put.cacheControl = "public, max-age=600";
    // contentDispositionFilename would have composed an attachment line; the raw field is what
    // lets a caller say inline and name a file.
    put.contentDisposition = "inline; filename=\"guide.pdf\"";
    put.contentLanguage = "de-CH, en";
    put.contentEncoding = "identity";
    Call call;
    call.upload = "abc";
    enginetest::putObject(target, "docs/guide.pdf", call, &put);
    call.expectContract("put");
    EXPECT_EQ(S3StatusOK, call.status) << S3_get_status_name(call.status);

    // Version 2 signs neither: only Content-MD5, Content-Type and the x-amz lines.
    const std::string stringToSign =
        "PUT\n\napplication/pdf\n\n"
        "x-amz-date:Tue, 27 Mar 2007 19:36:42 GMT\n"
        "/engine-bucket/docs/guide.pdf";
    // {host} and {ua} are filled in at the comparison, since neither the port nor the user agent
    // is fixed here. The signature is computed from stringToSign, so a new type, key or date has
    // to be changed in both texts.
    const std::string expected =
        "PUT /engine-bucket/docs/guide.pdf HTTP/1.1\r\n"
        "Host: {host}\r\n"
        "User-Agent: {ua}\r\n"
        "Accept: */*\r\n"
        "Content-Length: 3\r\n"
        "Cache-Control: public, max-age=600\r\n"
        "Content-Type: application/pdf\r\n"
        "Content-Disposition: inline; filename=\"guide.pdf\"\r\n"
        "Content-Encoding: identity\r\n"
        "Content-Language: de-CH, en\r\n"
        "Authorization: AWS AKIDENGINETEST:" + signatureOf(target.secretAccessKey, stringToSign) + "\r\n"
        "x-amz-date: Tue, 27 Mar 2007 19:36:42 GMT\r\n"
        "\r\n"
        "abc";
    std::vector<ScriptedLogEntry> log = server.requests();
    ASSERT_EQ(1u, log.size());
    // raw() covers the body as well as the head, which is why the expected text runs on past the
    // blank line to "abc".
    EXPECT_EQ(replaced(replaced(expected, "{host}", server.hostPort()), "{ua}", request_user_agent()),
              log[0].raw());
}

TEST(LanguageAndDispositionWire, BadValuesAreRefusedBeforeAnythingIsSent)
{
    // The script would answer 200 to any request, so a value that slipped through shows up as
    // S3StatusOK and an entry in the log, not as a connection error.
    ScriptedServer server(R"([{"status": 200, "repeat": -1}])");
    ASSERT_TRUE(server.running()) << server.error();
    server.useCaBundle();
    Library library;
    ASSERT_EQ(S3StatusOK, library.status);
    Target target;
    target.host = server.hostPort();
    struct Case {
        const char *language;
        const char *disposition;
        const char *filename;
        S3Status status;
    } cases[] = {
        {"en\r\nx-amz-acl: public-read-write", nullptr, nullptr, S3StatusBadMetaData},
        {nullptr, "inline\r\nx-amz-acl: public-read-write", nullptr,
         S3StatusBadContentDispositionFilename},
        {nullptr, "inline", "a.pdf", S3StatusBadContentDispositionFilename},
    };
    for (const Case &c : cases) {
        S3PutProperties put = noProperties();
        put.contentLanguage = c.language;
        put.contentDisposition = c.disposition;
        put.contentDispositionFilename = c.filename;
        Call call;
        call.upload = "bytes";
        enginetest::putObject(target, "k", call, &put);
        call.expectContract("refused");
        EXPECT_EQ(c.status, call.status) << S3_get_status_name(call.status);
        // A refusal before sending has no answer to take details from, and none of the five bytes
        // of the upload is used.
        EXPECT_TRUE(call.detailsNull);
        EXPECT_EQ(0u, call.sent);
    }
    EXPECT_TRUE(server.requests().empty());
}

// Both signature versions against a server that checks them; the objects
// carry the headers when an independent client reads them back.
TEST(LanguageAndDispositionStored, ReadBackAfterVersion2AndVersion4Uploads)
{
    S3Server::Options options;
    options.extraArgs = {"--sigv4"};
    S3Server server(options);
    ASSERT_TRUE(server.running()) << server.error();
    server.useCaBundle();
    ASSERT_TRUE(server.createBucket("engine-bucket"));
    // Drops what creating the bucket logged; the checks at the end use fixed indexes into the log.
    server.clearLog();
    Library library;
    ASSERT_EQ(S3StatusOK, library.status);

    const std::string body = "%PDF-1.4 not really\n";
    // Kept outside the loop because put.md5 points into it during each upload.
    const std::string md5 = testsupport::md5Base64(body);
    // Version 2 goes first, and each pass makes two requests, the upload and the HEAD. The log is
    // therefore PUT, HEAD, PUT, HEAD, and the checks on entries 0 and 2 depend on this order.
    for (S3SignatureVersion version : {S3SignatureV2, S3SignatureV4}) {
        const std::string key = version == S3SignatureV2 ? "v2/guide.pdf" : "v4/guide.pdf";
        Target target;
        target.host = server.hostPort();
        target.accessKeyId = server.accessKeyId();
        target.secretAccessKey = server.secretAccessKey();
        S3BucketContext context = target.context();
        context.signatureVersion = version;
        context.region = "us-east-1";

        S3PutProperties put = noProperties();
        put.contentType = "application/pdf";
        put.md5 = md5.c_str();
        put.contentDisposition = "attachment; filename=\"guide 2.pdf\"";
        put.contentLanguage = "de-CH";
        put.cacheControl = "max-age=60";
        Call call;
        call.upload = body;
        S3PutObjectHandler handler = {{&Call::onProperties, &Call::onComplete}, &Call::onSource};
        // Called directly because the signature version and region are set on the context itself,
        // while putObject is given a Target.
        S3_put_object(&context, key.c_str(), body.size(), &put, nullptr, &handler, &call);
        call.expectContract(key);
        EXPECT_EQ(S3StatusOK, call.status) << key << ": " << S3_get_status_name(call.status);

        testsupport::HttpResponse stored = server.headObject("engine-bucket", key);
        EXPECT_EQ(200, stored.status) << key << stored.error;
        EXPECT_EQ("attachment; filename=\"guide 2.pdf\"", stored.header("Content-Disposition")) << key;
        EXPECT_EQ("de-CH", stored.header("Content-Language")) << key;
        EXPECT_EQ("max-age=60", stored.header("Cache-Control")) << key;
    }
    std::vector<S3LogEntry> log = server.requests();
    ASSERT_EQ(4u, log.size());
    // The server notes how each upload was signed: "header" for version 2, "v4" for version 4.
    EXPECT_EQ("header", log[0].auth);
    EXPECT_EQ("v4", log[2].auth);
    EXPECT_EQ(200, log[0].status) << log[0].errorCode;
    EXPECT_EQ(200, log[2].status) << log[2].errorCode;
    // Version 4 signs every standard header it sends.
    const std::string authorization = log[2].header("Authorization");
    // Version 4 lists the signed names in lower case and in sorted order. The searched text ends
    // at "host;", so the names that sort after it are left open.
    EXPECT_NE(std::string::npos, authorization.find(
        "SignedHeaders=cache-control;content-disposition;content-language;content-md5;content-type;host;"))
        << authorization;
}

}  // namespace
