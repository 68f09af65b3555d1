// Bucket creation, test (location) and deletion against the local S3
// server, and the exact requests and answers through a scripted server.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ops_test_util.h"
#include "s3server.h"
#include "tolvane.h"

using namespace opstest;
using testsupport::S3Server;
using testsupport::ScriptedServer;

namespace {

// Checks bucket creation, location lookup and deletion in two ways. BucketOps runs against one
// S3Server that its tests share, and looks at real state changes; ScriptedBuckets starts a fresh
// ScriptedServer in each test and plays back answers written as JSON steps. In both, the server
// must be running before S3_initialize gets its address, and thin wrappers pass an Outcome to
// responseHandler for the tests to read after the call. Tests then check that Outcome and the
// server's request log, which grows until clearLog is called.
struct Location
{
    Outcome outcome;
    char text[64];
};

class BucketOps : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        server = new S3Server();
        ASSERT_TRUE(server->running()) << server->error();
        server->useCaBundle();
        host = server->hostPort();
        ASSERT_EQ(S3StatusOK, S3_initialize("tests", 0, host.c_str()));
    }

    static void TearDownTestSuite()
    {
        S3_deinitialize();
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(nullptr, server);
    }

    // S3_create_bucket takes no URI style, unlike the two calls below. The request still goes out
    // path style, as the /fresh-bucket/ target in the log shows.
    static Outcome create(const char *bucket, S3CannedAcl acl = S3CannedAclPrivate,
                          const char *location = nullptr)
    {
        Outcome o;
        S3_create_bucket(S3ProtocolHTTPS, server->accessKeyId().c_str(),
                         server->secretAccessKey().c_str(), host.c_str(), bucket, acl, location,
                         nullptr, &responseHandler, &o);
        return o;
    }

    static Location test(const char *bucket)
    {
        Location l;
        // Filled with Z so that an empty result proves something: text the library never wrote
        // would not compare equal to an empty string.
        memset(l.text, 'Z', sizeof(l.text));
        S3_test_bucket(S3ProtocolHTTPS, S3UriStylePath, server->accessKeyId().c_str(),
                       server->secretAccessKey().c_str(), host.c_str(), bucket, sizeof(l.text),
                       l.text, nullptr, &responseHandler, &l.outcome);
        return l;
    }

    static Outcome remove(const char *bucket)
    {
        Outcome o;
        S3_delete_bucket(S3ProtocolHTTPS, S3UriStylePath, server->accessKeyId().c_str(),
                         server->secretAccessKey().c_str(), host.c_str(), bucket, nullptr,
                         &responseHandler, &o);
        return o;
    }

    static S3Server *server;
    static std::string host;
};

S3Server *BucketOps::server = nullptr;
std::string BucketOps::host;

TEST_F(BucketOps, CreateTestAndDelete)
{
    // The log is shared by the suite, so it has to be empty here for the count of exactly one
    // request to hold.
    server->clearLog();
    Outcome created = create("fresh-bucket", S3CannedAclPublicRead);
    ASSERT_EQ(S3StatusOK, created.status) << S3_get_status_name(created.status);
    EXPECT_EQ(1, created.completeCalls);
    auto log = server->requests();
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ("PUT", log[0].method);
    EXPECT_EQ("/fresh-bucket/", log[0].target);
    EXPECT_EQ("public-read", log[0].header("x-amz-acl"));
    EXPECT_EQ(0, log[0].bodyLength);

    Location found = test("fresh-bucket");
    EXPECT_EQ(S3StatusOK, found.outcome.status) << S3_get_status_name(found.outcome.status);
    EXPECT_STREQ("", found.text);
    EXPECT_EQ("/fresh-bucket/?location", server->requests().back().target);

    // Puts the object in through the server rather than the library, to make the deletion fail
    // with BucketNotEmpty. The bucket can go once the object is deleted below.
    ASSERT_TRUE(server->putObject("fresh-bucket", "item", "x"));
    Outcome notEmpty = remove("fresh-bucket");
    EXPECT_EQ(S3StatusErrorBucketNotEmpty, notEmpty.status)
        << S3_get_status_name(notEmpty.status);
    EXPECT_FALSE(notEmpty.errorDetailsNull);

    Outcome emptied;
    S3BucketContext c = {host.c_str(), "fresh-bucket", S3ProtocolHTTPS, S3UriStylePath,
                         server->accessKeyId().c_str(), server->secretAccessKey().c_str(), S3SignatureDefault, nullptr, nullptr};
    S3_delete_object(&c, "item", nullptr, &responseHandler, &emptied);
    ASSERT_EQ(S3StatusOK, emptied.status);

    Outcome deleted = remove("fresh-bucket");
    EXPECT_EQ(S3StatusOK, deleted.status) << S3_get_status_name(deleted.status);

    Location gone = test("fresh-bucket");
    EXPECT_EQ(S3StatusErrorNoSuchBucket, gone.outcome.status)
        << S3_get_status_name(gone.outcome.status);
    EXPECT_FALSE(gone.outcome.errorDetailsNull);
    // The buffer must be made empty on an error as well, not left with its Z filling.
    EXPECT_STREQ("", gone.text);
}

TEST_F(BucketOps, CreateWithLocationConstraint)
{
    Outcome created = create("placed-bucket", S3CannedAclPrivate, "eu-west-1");
    ASSERT_EQ(S3StatusOK, created.status) << S3_get_status_name(created.status);
    auto log = server->requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(0, log.back().count("x-amz-acl"));
    EXPECT_EQ("<CreateBucketConfiguration><LocationConstraint>eu-west-1</LocationConstraint>"
              "</CreateBucketConfiguration>",
              log.back().body);

    Location found = test("placed-bucket");
    EXPECT_EQ(S3StatusOK, found.outcome.status);
    EXPECT_STREQ("eu-west-1", found.text);
    EXPECT_EQ(S3StatusOK, remove("placed-bucket").status);
}

TEST_F(BucketOps, InvalidNamesFailBeforeSending)
{
    server->clearLog();
    // The three names trip one check apiece: ab is too short, -ab is long enough but starts with a
    // hyphen, and a b fails on its space. No request goes out, and the missing error details tell
    // these failures from those a server reports.
    Outcome created = create("ab");
    EXPECT_EQ(S3StatusInvalidBucketNameTooShort, created.status);
    EXPECT_TRUE(created.errorDetailsNull);
    Location found = test("-ab");
    EXPECT_EQ(S3StatusInvalidBucketNameFirstCharacter, found.outcome.status);
    EXPECT_TRUE(found.outcome.errorDetailsNull);
    EXPECT_STREQ("", found.text);
    Outcome removed = remove("a b");
    EXPECT_EQ(S3StatusInvalidBucketNameCharacter, removed.status);
    EXPECT_TRUE(removed.errorDetailsNull);
    EXPECT_TRUE(server->requests().empty());
}

// ---------------------------------------------------------------------------
// Exact requests and answers a real server does not give.

const char *const createDoc = "<CreateBucketConfiguration><LocationConstraint>%s"
                              "</LocationConstraint></CreateBucketConfiguration>";

std::string repeat(const std::string &piece, int times)
{
    std::string out;
    for (int i = 0; i < times; i++) {
        out += piece;
    }
    return out;
}

// Plain text substitution of the two characters %s, with no escaping: callers pass the constraint
// as it must appear in the XML.
std::string createDocument(const std::string &constraint)
{
    std::string doc = createDoc;
    return doc.replace(doc.find("%s"), 2, constraint);
}

class ScriptedBuckets : public ::testing::Test
{
protected:
    // Uses fatal assertions, which return from this method alone. Tests therefore wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well. initialized is set last, so TearDown calls
    // S3_deinitialize only after a successful S3_initialize.
    void start(const std::string &script)
    {
        server.reset(new ScriptedServer(script, false));
        ASSERT_TRUE(server->running()) << server->error();
        host = server->hostPort();
        ASSERT_EQ(S3StatusOK, S3_initialize("tests", 0, host.c_str()));
        initialized = true;
    }

    void TearDown() override
    {
        if (initialized) {
            S3_deinitialize();
        }
    }

    Outcome create(const char *location, S3CannedAcl acl = S3CannedAclPrivate)
    {
        Outcome o;
        S3_create_bucket(S3ProtocolHTTP, "AKID", "secret", host.c_str(), "newbucket", acl,
                         location, nullptr, &responseHandler, &o);
        return o;
    }

    // Destroyed with the fixture, after TearDown, so the server is still there when the library
    // shuts down.
    std::unique_ptr<ScriptedServer> server;
    std::string host;
    bool initialized = false;
};

TEST_F(ScriptedBuckets, CreateBodies)
{
    // The elements around the constraint take 96 characters, as the 98 for EU shows, so 96 + 927 =
    // 1023 is the longest document accepted. The last case reaches the same size after escaping:
    // 185 ampersands become 925 characters, and xx makes 927.
    const std::string longest(927, 'L');
    struct
    {
        std::string constraint;
        std::string document;
    } cases[] = {
        {"EU", createDocument("EU")},
        {"a<b&c>'\"", createDocument("a&lt;b&amp;c&gt;&apos;&quot;")},
        {longest, createDocument(longest)},
        {std::string(185, '&') + "xx", createDocument(repeat("&amp;", 185) + "xx")},
    };
    ASSERT_NO_FATAL_FAILURE(start("[{\"repeat\": -1, \"status\": 200}]"));
    // Checks the test's own arithmetic first, so that a change to createDoc shows up here and not
    // as a puzzling library failure.
    ASSERT_EQ(98u, cases[0].document.size());
    ASSERT_EQ(1023u, cases[2].document.size());
    ASSERT_EQ(1023u, cases[3].document.size());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.constraint.substr(0, 20));
        server->clearLog();
        Outcome o = create(c.constraint.c_str());
        EXPECT_EQ(S3StatusOK, o.status) << S3_get_status_name(o.status);
        auto log = server->requests();
        ASSERT_EQ(1u, log.size());
        EXPECT_EQ("PUT /newbucket/ HTTP/1.1", log[0].requestLine());
        EXPECT_EQ(std::to_string(c.document.size()), log[0].header("Content-Length"));
        EXPECT_EQ(c.document, log[0].body);
    }
}

TEST_F(ScriptedBuckets, ConstraintTooLongForTheDocumentIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(start("[]"));
    // The first is one past the limit, 96 + 928 = 1024, and 185 ampersands with xxx also escape to
    // 928. That second constraint has just 188 raw characters, so the limit applies to the escaped
    // text.
    const std::string cases[] = {std::string(928, 'L'), std::string(185, '&') + "xxx",
                                 std::string(5000, 'L')};
    for (const std::string &constraint : cases) {
        Outcome o = create(constraint.c_str());
        EXPECT_EQ(S3StatusXmlDocumentTooLarge, o.status) << S3_get_status_name(o.status);
        EXPECT_TRUE(o.errorDetailsNull);
        // Completion is reported once even though nothing was sent.
        EXPECT_EQ(1, o.completeCalls);
    }
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(ScriptedBuckets, CreateWithoutConstraintSendsNoBody)
{
    ASSERT_NO_FATAL_FAILURE(start("[{\"status\": 200}]"));
    Outcome o = create(nullptr, S3CannedAclAuthenticatedRead);
    EXPECT_EQ(S3StatusOK, o.status) << S3_get_status_name(o.status);
    auto log = server->requests();
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ("PUT /newbucket/ HTTP/1.1", log[0].requestLine());
    EXPECT_EQ("0", log[0].header("Content-Length"));
    EXPECT_EQ("", log[0].body);
    EXPECT_EQ("Thu, 01 Jan 1970 00:00:00 GMT", log[0].header("Expires"));
    EXPECT_EQ("authenticated-read", log[0].header("x-amz-acl"));
}

struct LocationCase
{
    const char *name;
    std::string answer;  // one script step
    // Counts the terminating null: a size of 3 leaves room for us out of us-west-1, and a size of
    // 1 for the empty string alone.
    int bufferSize;
    S3Status status;
    std::string location;
};

std::string locationStep(const std::string &document)
{
    return "{\"headers\": [[\"Content-Type\", \"application/xml\"]], \"body\": " +
           jsonString(document) + "}";
}

const std::string xmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

TEST_F(ScriptedBuckets, TestBucketLocations)
{
    const std::string ns = " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";
    // The row with 300 characters has a buffer of 400 and still expects 256, so there is a second
    // limit besides the buffer size. The malformed row expects an empty result although EU stands
    // before the wrong closing tag.
    const std::vector<LocationCase> cases = {
        {"named", locationStep(xmlHead + "<LocationConstraint" + ns + ">us-west-1</LocationConstraint>"),
         64, S3StatusOK, "us-west-1"},
        {"empty element", locationStep(xmlHead + "<LocationConstraint" + ns + "/>"), 64,
         S3StatusOK, ""},
        {"three-byte buffer", locationStep("<LocationConstraint>us-west-1</LocationConstraint>"),
         3, S3StatusOK, "us"},
        {"one-byte buffer", locationStep("<LocationConstraint>EU</LocationConstraint>"), 1,
         S3StatusOK, ""},
        {"entities", locationStep("<LocationConstraint>a&amp;b</LocationConstraint>"), 64,
         S3StatusOK, "a&b"},
        {"cut to 256", locationStep("<LocationConstraint>" + std::string(300, 'r') +
                                    "</LocationConstraint>"),
         400, S3StatusOK, std::string(256, 'r')},
        {"malformed", locationStep("<LocationConstraint>EU</Location>"), 64,
         S3StatusXmlParseFailure, ""},
        {"missing bucket",
         "{\"status\": 404, \"headers\": [[\"Content-Type\", \"application/xml\"]], \"body\": "
         "\"<Error><Code>NoSuchBucket</Code><Message>gone</Message></Error>\"}",
         64, S3StatusErrorNoSuchBucket, ""},
    };
    std::string script = "[";
    for (const LocationCase &c : cases) {
        // The script uses its steps in order, and the loop below sends one request per case, so
        // the answers must be joined in the order of the table. The opening bracket alone has size
        // 1, so the first step gets no comma.
        script += (script.size() > 1 ? "," : "") + c.answer;
    }
    ASSERT_NO_FATAL_FAILURE(start(script + "]"));

    for (const LocationCase &c : cases) {
        SCOPED_TRACE(c.name);
        server->clearLog();
        // Eight spare bytes keep their Z unless the library writes beyond the size it was given.
        std::vector<char> buffer(static_cast<size_t>(c.bufferSize) + 8, 'Z');
        Outcome o;
        S3_test_bucket(S3ProtocolHTTP, S3UriStylePath, "AKID", "secret", host.c_str(), "bucket",
                       c.bufferSize, buffer.data(), nullptr, &responseHandler, &o);
        EXPECT_EQ(c.status, o.status) << S3_get_status_name(o.status);
        EXPECT_EQ(c.location, std::string(buffer.data()));
        EXPECT_EQ('Z', buffer[static_cast<size_t>(c.bufferSize)]);  // nothing past the buffer
        auto log = server->requests();
        ASSERT_EQ(1u, log.size());
        EXPECT_EQ("GET /bucket/?location HTTP/1.1", log[0].requestLine());
    }
}

TEST_F(ScriptedBuckets, TestWithoutBufferAndDelete)
{
    ASSERT_NO_FATAL_FAILURE(start("[" + locationStep("<LocationConstraint>EU</LocationConstraint>") +
          ", {\"status\": 204}]"));
    Outcome tested;
    // Size 0 with a null pointer asks whether the bucket exists without wanting its location; the
    // EU in the answer is dropped.
    S3_test_bucket(S3ProtocolHTTP, S3UriStylePath, "AKID", "secret", host.c_str(), "bucket", 0,
                   nullptr, nullptr, &responseHandler, &tested);
    EXPECT_EQ(S3StatusOK, tested.status);

    Outcome deleted;
    S3_delete_bucket(S3ProtocolHTTP, S3UriStylePath, "AKID", "secret", host.c_str(), "bucket",
                     nullptr, &responseHandler, &deleted);
    EXPECT_EQ(S3StatusOK, deleted.status) << S3_get_status_name(deleted.status);
    EXPECT_EQ(1, deleted.propertiesCalls);
    auto log = server->requests();
    // The log was not cleared between the calls, so the deletion is entry 1.
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ("DELETE /bucket/ HTTP/1.1", log[1].requestLine());
}

}  // namespace
