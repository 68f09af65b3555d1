// Object operations against the local S3 server, and copy results that only
// a scripted server sends.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "files.h"
#include "ops_test_util.h"
#include "s3server.h"
#include "tolvane.h"
#include "util.h"

using namespace opstest;
using testsupport::md5Base64;
using testsupport::md5Hex;
using testsupport::S3Server;
using testsupport::ScriptedServer;

namespace {

// Runs library calls against one local HTTPS server that the whole suite shares, and lets each
// test compare the outcome with what the server itself holds. Suite setup starts the server,
// initialises the library with its address and creates the two buckets. The put, get and head
// helpers then make one call each and return the Outcome that the callbacks filled in. Objects
// stay on the server from test to test, so a new test needs keys of its own.
class ObjectOps : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        server = new S3Server();
        // A fatal assertion returns from this function at once, so neither the library nor the
        // buckets are set up when the server did not start.
        ASSERT_TRUE(server->running()) << server->error();
        server->useCaBundle();
        host = server->hostPort();
        ASSERT_EQ(S3StatusOK, S3_initialize("tests", 0, host.c_str()));
        ASSERT_EQ(S3StatusOK, createBucket("objects"));
        ASSERT_EQ(S3StatusOK, createBucket("other"));
    }

    // Made through the library: quicker than the independent client.
    static S3Status createBucket(const char *bucket)
    {
        Outcome o;
        // No request context is passed, so the call runs to its end before returning and o.status
        // is already final on the next line.
        S3_create_bucket(S3ProtocolHTTPS, server->accessKeyId().c_str(),
                         server->secretAccessKey().c_str(), host.c_str(), bucket,
                         S3CannedAclPrivate, nullptr, nullptr, &responseHandler, &o);
        return o.status;
    }

    static void TearDownTestSuite()
    {
        S3_deinitialize();
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        // A fatal failure here makes gtest skip the test body, which keeps the tests from
        // dereferencing a null server.
        ASSERT_NE(nullptr, server);
    }

    // The context holds bare pointers, among them the static host and the caller's bucket string,
    // so these must outlive its use. Path style puts the bucket in the URL path, leaving the host
    // name as the server reports it.
    static S3BucketContext context(const char *bucket = "objects")
    {
        S3BucketContext c = {host.c_str(),   bucket, S3ProtocolHTTPS, S3UriStylePath,
                             server->accessKeyId().c_str(), server->secretAccessKey().c_str(), S3SignatureDefault, nullptr, nullptr};
        return c;
    }

    static Outcome put(const std::string &key, const std::string &data,
                       const S3PutProperties *properties = nullptr)
    {
        Outcome o;
        // The upload callback draws its bytes from this copy, while the length is declared
        // separately in the call. Afterwards uploadOffset tells how far the callback got.
        o.upload = data;
        S3BucketContext c = context();
        S3_put_object(&c, key.c_str(), data.size(), properties, nullptr, &putHandler, &o);
        return o;
    }

    // Zero for both start and count asks for the whole object. A count of zero with a non-zero
    // start reads from there to the end.
    static Outcome get(const std::string &key, uint64_t start = 0, uint64_t count = 0,
                       const S3GetConditions *conditions = nullptr, const char *bucket = "objects")
    {
        Outcome o;
        S3BucketContext c = context(bucket);
        S3_get_object(&c, key.c_str(), conditions, start, count, nullptr, &getHandler, &o);
        return o;
    }

    static Outcome head(const std::string &key)
    {
        Outcome o;
        S3BucketContext c = context();
        S3_head_object(&c, key.c_str(), nullptr, &responseHandler, &o);
        return o;
    }

    static S3Server *server;
    static std::string host;
};

S3Server *ObjectOps::server = nullptr;
std::string ObjectOps::host;

TEST_F(ObjectOps, PutThenGetAndHeadWithPropertiesAndMetadata)
{
    const std::string data = "<p>hello, world</p>\n";
    const std::string md5 = md5Base64(data);
    // The capital in Color is deliberate input: the name comes back in lower case and without the
    // x-amz-meta- prefix, while the value Blue keeps its capital.
    S3NameValue meta[] = {{"x-amz-meta-Color", "Blue"}, {"x-amz-meta-size", "large"}};
    S3PutProperties properties = noProperties();
    properties.contentType = "text/html";
    // The properties keep just a pointer, so the md5 string has to stay alive until the put has
    // returned.
    properties.md5 = md5.c_str();
    properties.metaDataCount = 2;
    properties.metaData = meta;

    Outcome stored = put("page.html", data, &properties);
    EXPECT_EQ(S3StatusOK, stored.status) << S3_get_status_name(stored.status);
    EXPECT_EQ(1, stored.completeCalls);
    EXPECT_EQ(data.size(), stored.uploadOffset);

    // Reading back through the server's own client keeps a mistake made alike by the library's put
    // and get from going unnoticed.
    auto independent = server->getObject("objects", "page.html");
    EXPECT_EQ(200, independent.status);
    EXPECT_EQ(data, independent.body);
    EXPECT_EQ("text/html", independent.header("Content-Type"));

    Outcome fetched = get("page.html");
    EXPECT_EQ(S3StatusOK, fetched.status);
    EXPECT_EQ(1, fetched.propertiesCalls);
    EXPECT_EQ(data, fetched.body);
    // The local server names its headers in lower case, which the header
    // collector does not match; the content type is checked on the server.
    EXPECT_EQ("\"" + md5Hex(data) + "\"", fetched.eTag);
    std::map<std::string, std::string> wantMeta = {{"color", "Blue"}, {"size", "large"}};
    EXPECT_EQ(wantMeta, fetched.metaData);

    Outcome examined = head("page.html");
    EXPECT_EQ(S3StatusOK, examined.status);
    EXPECT_EQ(1, examined.propertiesCalls);
    EXPECT_EQ(data.size(), examined.contentLength);
    EXPECT_EQ(fetched.eTag, examined.eTag);
    EXPECT_GT(examined.lastModified, 0);
    // A HEAD answer has no body, although contentLength above still gives the size of the object.
    EXPECT_EQ("", examined.body);
}

TEST_F(ObjectOps, WrongContentMd5IsRefusedAndNothingIsStored)
{
    // The digest is well formed but belongs to different bytes, so the upload fails on the
    // comparison and not on the header's syntax.
    const std::string md5 = md5Base64("other bytes");
    S3PutProperties properties = noProperties();
    properties.md5 = md5.c_str();

    Outcome stored = put("badmd5.txt", "these bytes", &properties);
    EXPECT_EQ(S3StatusErrorBadDigest, stored.status) << S3_get_status_name(stored.status);
    // The refusal comes with details taken from the server's answer, unlike the failures found
    // before sending, where errorDetailsNull is true.
    EXPECT_FALSE(stored.errorDetailsNull);
    EXPECT_EQ(0, stored.propertiesCalls);
    EXPECT_EQ(404, server->headObject("objects", "badmd5.txt").status);
}

TEST_F(ObjectOps, EmptyObjectNeverAsksForData)
{
    Outcome stored = put("empty", "");
    EXPECT_EQ(S3StatusOK, stored.status);
    // With a declared length of zero there is nothing to fetch, so the data callback must not run
    // even once.
    EXPECT_EQ(0, stored.uploadCalls);
    auto independent = server->getObject("objects", "empty");
    EXPECT_EQ(200, independent.status);
    EXPECT_EQ("", independent.body);
}

TEST_F(ObjectOps, RangedGets)
{
    std::string data;
    for (int i = 0; i < 200; i++) {
        // Neighbouring bytes differ, so a range that is off by one shows up. Index 100 holds W
        // (100 % 26 is 22) and index 199, the last, holds R.
        data += static_cast<char>('A' + i % 26);
    }
    ASSERT_EQ(S3StatusOK, put("ranged", data).status);

    // Each case gives start, count and the expected bytes. For example, 100 and 10 must give
    // WXYZABCDEF, while 100 and 0 must give all 100 bytes from index 100 on. The last case reads
    // the final byte alone.
    struct
    {
        uint64_t start, count;
        std::string want;
    } cases[] = {
        {0, 0, data},
        {100, 0, data.substr(100)},
        {100, 10, data.substr(100, 10)},
        {0, 1, data.substr(0, 1)},
        {199, 1, data.substr(199)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.count));
        Outcome fetched = get("ranged", c.start, c.count);
        EXPECT_EQ(S3StatusOK, fetched.status);
        EXPECT_EQ(c.want, fetched.body);
    }
    // The object ends at index 199, so a start of 500 selects nothing. That must be reported as an
    // error and not as a successful empty read.
    Outcome beyond = get("ranged", 500, 0);
    EXPECT_EQ(S3StatusErrorInvalidRange, beyond.status) << S3_get_status_name(beyond.status);
    EXPECT_EQ("", beyond.body);
}

TEST_F(ObjectOps, ConditionalGets)
{
    ASSERT_EQ(S3StatusOK, put("cond", "conditional").status);
    const std::string eTag = head("cond").eTag;
    ASSERT_FALSE(eTag.empty());

    // The two -1 values set no time condition, which leaves the ETag in the last field as the sole
    // test. It matches the stored object, so the server answers that nothing was modified.
    S3GetConditions noneMatch = {-1, -1, nullptr, eTag.c_str()};
    Outcome notModified = get("cond", 0, 0, &noneMatch);
    // 304 carries no error document and is not a success.
    EXPECT_EQ(S3StatusHttpErrorUnknown, notModified.status)
        << S3_get_status_name(notModified.status);
    EXPECT_EQ("", notModified.body);
    EXPECT_EQ(0, notModified.propertiesCalls);

    S3GetConditions match = {-1, -1, eTag.c_str(), nullptr};
    Outcome matched = get("cond", 0, 0, &match);
    EXPECT_EQ(S3StatusOK, matched.status);
    EXPECT_EQ("conditional", matched.body);

    // The value has the form of a real ETag, quotes included, but does not belong to this content,
    // so the precondition fails on the server.
    S3GetConditions otherMatch = {-1, -1, "\"0123456789abcdef0123456789abcdef\"", nullptr};
    Outcome failed = get("cond", 0, 0, &otherMatch);
    EXPECT_EQ(S3StatusErrorPreconditionFailed, failed.status) << S3_get_status_name(failed.status);
    EXPECT_EQ("", failed.body);

    // Empty ETag strings must count as no condition at all: the object comes back in full.
    S3GetConditions emptyConditions = {-1, -1, "", ""};
    EXPECT_EQ("conditional", get("cond", 0, 0, &emptyConditions).body);
}

TEST_F(ObjectOps, DeleteRemovesTheObject)
{
    ASSERT_EQ(S3StatusOK, put("doomed", "bye").status);
    Outcome deleted;
    S3BucketContext c = context();
    S3_delete_object(&c, "doomed", nullptr, &responseHandler, &deleted);
    EXPECT_EQ(S3StatusOK, deleted.status);
    EXPECT_EQ(1, deleted.completeCalls);
    // HEAD and GET report the same missing object differently. A HEAD answer has no error document
    // to take a code from, so only the HTTP status is left, whereas the GET below gets the
    // specific NoSuchKey.
    EXPECT_EQ(S3StatusHttpErrorNotFound, head("doomed").status);
    Outcome missing = get("doomed");
    EXPECT_EQ(S3StatusErrorNoSuchKey, missing.status);
    EXPECT_FALSE(missing.errorDetailsNull);
}

// The last PUT of the given object that the server received.
testsupport::S3LogEntry lastPut(const S3Server &server, const std::string &bucket,
                                const std::string &key)
{
    // Later matches overwrite earlier ones, so the newest request wins. Without a match the entry
    // is returned as default-constructed, and checks on its headers then decide the test.
    testsupport::S3LogEntry found;
    for (const auto &entry : server.requests()) {
        if (entry.method == "PUT" && entry.target == S3Server::objectPath(bucket, key)) {
            found = entry;
        }
    }
    return found;
}

struct CopyResult
{
    Outcome outcome;
    // The start value differs from the -1 that the library reports for a missing date, so a test
    // can tell a written -1 from an untouched field.
    int64_t lastModified = -2;
    char eTag[64];
};

// A null destBucket or destKey stands for the source's own bucket or key.
CopyResult copyObject(const S3BucketContext &source, const char *key, const char *destBucket,
                      const char *destKey, const S3PutProperties *properties)
{
    CopyResult r;
    // The fill contains no terminator, so eTag may be read as a string only once the library has
    // written one.
    memset(r.eTag, 'Z', sizeof(r.eTag));
    S3_copy_object(&source, key, destBucket, destKey, properties, &r.lastModified,
                   sizeof(r.eTag), r.eTag, nullptr, &responseHandler, &r.outcome);
    return r;
}

TEST_F(ObjectOps, CopyOntoAnotherKeyAndBucket)
{
    const std::string data = "copied bytes";
    S3NameValue meta[] = {{"x-amz-meta-origin", "source"}};
    S3PutProperties properties = noProperties();
    properties.contentType = "text/plain";
    properties.metaDataCount = 1;
    properties.metaData = meta;
    ASSERT_EQ(S3StatusOK, put("copy-src", data, &properties).status);

    S3BucketContext c = context();
    // Without properties the copy keeps the source's content type and metadata. The request must
    // then carry no metadata directive, as checked at the end.
    CopyResult r = copyObject(c, "copy-src", "other", "copy-dst", nullptr);
    ASSERT_EQ(S3StatusOK, r.outcome.status) << S3_get_status_name(r.outcome.status);
    EXPECT_EQ("\"" + md5Hex(data) + "\"", std::string(r.eTag));
    EXPECT_GT(r.lastModified, 1600000000);

    Outcome fetched = get("copy-dst", 0, 0, nullptr, "other");
    EXPECT_EQ(data, fetched.body);
    EXPECT_EQ("text/plain", server->headObject("other", "copy-dst").header("Content-Type"));
    EXPECT_EQ("source", fetched.metaData["origin"]);

    auto copyRequest = lastPut(*server, "other", "copy-dst");
    EXPECT_EQ("/objects/copy-src", copyRequest.header("x-amz-copy-source"));
    EXPECT_EQ(0, copyRequest.count("x-amz-metadata-directive"));
}

TEST_F(ObjectOps, CopyOntoItselfReplacesProperties)
{
    ASSERT_EQ(S3StatusOK, put("self", "same bytes").status);
    S3NameValue meta[] = {{"x-amz-meta-state", "replaced"}};
    S3PutProperties properties = noProperties();
    properties.contentType = "application/x-replaced";
    properties.metaDataCount = 1;
    properties.metaData = meta;

    S3BucketContext c = context();
    // Both destinations are null, so source and target are the same object. S3 refuses such a copy
    // unless something about the object changes, hence the REPLACE directive that is sent along
    // with the new properties.
    CopyResult r = copyObject(c, "self", nullptr, nullptr, &properties);
    ASSERT_EQ(S3StatusOK, r.outcome.status) << S3_get_status_name(r.outcome.status);
    EXPECT_EQ("\"" + md5Hex("same bytes") + "\"", std::string(r.eTag));
    EXPECT_GT(r.lastModified, 1600000000);

    Outcome fetched = get("self");
    EXPECT_EQ("same bytes", fetched.body);
    EXPECT_EQ("application/x-replaced", server->headObject("objects", "self").header("Content-Type"));
    EXPECT_EQ("replaced", fetched.metaData["state"]);
    // The log also holds the PUT that first stored this key; lastPut picks the later one, which is
    // the copy.
    EXPECT_EQ("REPLACE", lastPut(*server, "objects", "self").header("x-amz-metadata-directive"));
}

TEST_F(ObjectOps, CopyWithInvalidBucketFailsBeforeSending)
{
    // With virtual-host style the bucket becomes part of the host name, where an underscore is not
    // allowed.
    S3BucketContext c = context("a_b");
    c.uriStyle = S3UriStyleVirtualHost;
    // The log still holds the requests of earlier tests; it has to be emptied first for the final
    // check to prove that nothing was sent.
    server->clearLog();
    CopyResult r = copyObject(c, "k", nullptr, nullptr, nullptr);
    EXPECT_EQ(S3StatusInvalidBucketNameCharacter, r.outcome.status);
    EXPECT_TRUE(r.outcome.errorDetailsNull);
    EXPECT_EQ(1, r.outcome.completeCalls);
    // Both outputs were reset from their start values of -2 and Z, even though the call failed
    // before sending.
    EXPECT_EQ(-1, r.lastModified);
    EXPECT_STREQ("", r.eTag);
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(ObjectOps, CopyWithOverlongSourceKeyFailsBeforeSending)
{
    S3BucketContext c = context();
    // One byte over the limit. The destination key is short and valid, so the failure can come
    // only from the source key.
    const std::string longKey(S3_MAX_KEY_SIZE + 1, 'k');
    server->clearLog();
    CopyResult r = copyObject(c, longKey.c_str(), nullptr, "short", nullptr);
    EXPECT_EQ(S3StatusUriTooLong, r.outcome.status);
    EXPECT_TRUE(r.outcome.errorDetailsNull);
    EXPECT_TRUE(server->requests().empty());
}

// Keys that need percent-encoding keep their exact names through put, get
// and copy (the copy source travels encoded too); the server's own listing
// shows the exact names.
TEST_F(ObjectOps, KeysWithSpecialCharactersRoundTrip)
{
    // These names hold characters that would change a URL if sent raw: ? and # end the path, %
    // starts an escape, and the accented and Japanese names are UTF-8 bytes outside ASCII.
    const std::vector<std::string> keys = {
        "with space.txt", "plus+sign", "caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt", "100%",
        "what?x=1&y=2", "dir/sub dir/a+b%c?d#e",
    };
    S3BucketContext c = context();
    for (const std::string &key : keys) {
        SCOPED_TRACE(key);
        const std::string data = "data of " + key;
        ASSERT_EQ(S3StatusOK, put(key, data).status);
        EXPECT_EQ(data, get(key).body);

        const std::string copyKey = "copy of " + key;
        CopyResult r = copyObject(c, key.c_str(), nullptr, copyKey.c_str(), nullptr);
        EXPECT_EQ(S3StatusOK, r.outcome.status) << S3_get_status_name(r.outcome.status);
        EXPECT_EQ(data, get(copyKey).body);
        // At worst every byte becomes three characters, with one more for the terminator. The key
        // 100% gets 13 bytes and uses 7 of them, as 100%25 and its terminator; going through
        // c_str() below drops the unused rest.
        std::string encoded(3 * key.size() + 1, '\0');
        ASSERT_TRUE(urlEncode(&encoded[0], key.c_str(), S3_MAX_KEY_SIZE));
        EXPECT_EQ("/objects/" + std::string(encoded.c_str()),
                  lastPut(*server, "objects", copyKey).header("x-amz-copy-source"));
    }
    std::vector<std::string> listed;
    ASSERT_TRUE(server->listKeys("objects", listed));
    for (const std::string &key : keys) {
        EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), key)) << key;
        EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), "copy of " + key)) << key;
    }
}

TEST_F(ObjectOps, PresignedUrlFetchedWithPlainClient)
{
    ASSERT_EQ(S3StatusOK, put("shared file.txt", "shared bytes").status);
    S3BucketContext c = context();
    char url[S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE];
    // The URL is valid for 600 seconds from now, which leaves ample time for the two requests
    // below.
    ASSERT_EQ(S3StatusOK,
              S3_generate_authenticated_query_string(url, &c, "shared file.txt",
                                                     time(nullptr) + 600, nullptr));
    const std::string prefix = "https://" + host;
    std::string full(url);
    // The path and query are cut off by the length of this prefix, so the URL must begin with
    // exactly that text.
    ASSERT_EQ(0u, full.find(prefix)) << full;
    auto answer = server->request("GET", full.substr(prefix.size()), {}, "", true);
    EXPECT_EQ(200, answer.status) << answer.body;
    EXPECT_EQ("shared bytes", answer.body);

    std::string forged = full.substr(prefix.size());
    // The text searched for is 10 characters long, so the x lands at the start of the signature
    // value. All else in the URL stays the same, and the refusal must therefore come from the
    // signature check.
    forged.insert(forged.find("Signature=") + 10, "x");
    auto refused = server->request("GET", forged, {}, "", true);
    EXPECT_EQ(403, refused.status);
}

// ---------------------------------------------------------------------------
// Copy results a real server does not send.

std::string copyResultStep(const std::string &document)
{
    // Builds one step of the server's script as JSON. jsonString supplies the quotes around the
    // document as well as the escaping. The status is 200, so a failure in these tests has to come
    // from reading the document.
    return "{\"status\": 200, \"headers\": [[\"Content-Type\", \"application/xml\"]], "
           "\"body\": " + jsonString(document) + "}";
}

// 32 hex digits and two quotes make 34 characters, so a buffer needs 35 bytes to hold it with its
// terminator.
const std::string eTag34 = "\"0123456789abcdef0123456789abcdef\"";

struct ScriptedCopy
{
    CopyResult result;
    std::string requestHead;
};

// Performs one copy against a server that gives the scripted answer. eTagSize is the size claimed
// to the library and may be smaller than the real 64-byte array, so tests can try the limits. Each
// call starts its own server and pairs S3_initialize with S3_deinitialize, so calls do not depend
// on one another.
ScriptedCopy scriptedCopy(const std::string &document, int eTagSize, bool eTagBuffer = true)
{
    ScriptedServer server("[" + copyResultStep(document) + "]", false);
    EXPECT_TRUE(server.running()) << server.error();
    std::string host = server.hostPort();
    EXPECT_EQ(S3StatusOK, S3_initialize("tests", 0, host.c_str()));
    S3BucketContext c = {host.c_str(), "bucket", S3ProtocolHTTP, S3UriStylePath, "AKID",
                         "secret", S3SignatureDefault, nullptr, nullptr};
    ScriptedCopy out;
    memset(out.result.eTag, 'Z', sizeof(out.result.eTag));
    S3_copy_object(&c, "src key", nullptr, "dst", nullptr, &out.result.lastModified, eTagSize,
                   eTagBuffer ? out.result.eTag : nullptr, nullptr, &responseHandler,
                   &out.result.outcome);
    S3_deinitialize();
    auto log = server.requests();
    // If no request arrived, requestHead stays empty and a caller's search in it fails as an
    // ordinary expectation, with no access to a missing entry.
    if (!log.empty()) {
        out.requestHead = log[0].head;
    }
    return out;
}

TEST(CopyResult, EtagFitsExactlyWithItsTerminator)
{
    ScriptedCopy copy = scriptedCopy(
        "<CopyObjectResult><LastModified>2009-10-28T22:32:00.000Z</LastModified><ETag>" +
            eTag34 + "</ETag></CopyObjectResult>",
        35);
    EXPECT_EQ(S3StatusOK, copy.result.outcome.status)
        << S3_get_status_name(copy.result.outcome.status);
    EXPECT_EQ(eTag34, std::string(copy.result.eTag));
    // The date in the document as seconds since 1970 in UTC; the fraction .000 adds nothing.
    EXPECT_EQ(1256769120, copy.result.lastModified);
    EXPECT_NE(std::string::npos, copy.requestHead.find("PUT /bucket/dst HTTP/1.1\r\n"));
    EXPECT_NE(std::string::npos, copy.requestHead.find("\r\nx-amz-copy-source: /bucket/src%20key\r\n"));
}

TEST(CopyResult, EtagOneTooLongIsAParseFailure)
{
    ScriptedCopy copy = scriptedCopy(
        "<CopyObjectResult><LastModified>2009-10-28T22:32:00.000Z</LastModified><ETag>" +
            eTag34 + "</ETag></CopyObjectResult>",
        34);
    EXPECT_EQ(S3StatusXmlParseFailure, copy.result.outcome.status);
    // A claimed size of 34 leaves room for 33 characters and the terminator, so the closing quote
    // is lost. The buffer still holds a terminated string although the call reports failure.
    EXPECT_EQ(eTag34.substr(0, 33), std::string(copy.result.eTag));
}

TEST(CopyResult, WithoutLastModifiedGivesMinusOne)
{
    ScriptedCopy copy =
        scriptedCopy("<CopyObjectResult><ETag>" + eTag34 + "</ETag></CopyObjectResult>", 64);
    EXPECT_EQ(S3StatusOK, copy.result.outcome.status);
    // The start value of -2 has been replaced, so a missing date is reported as -1 and does not
    // fail the copy.
    EXPECT_EQ(-1, copy.result.lastModified);
    EXPECT_EQ(eTag34, std::string(copy.result.eTag));
}

TEST(CopyResult, NoEtagBufferLeavesCallerBytesAlone)
{
    const std::string document = "<CopyObjectResult><LastModified>2009-10-28T22:32:00Z"
                                 "</LastModified><ETag>" + eTag34 + "</ETag></CopyObjectResult>";
    // Covers both ways to decline the ETag: a real buffer with size 0, and a null buffer with size
    // 64.
    for (bool withBuffer : {true, false}) {
        ScriptedCopy copy = scriptedCopy(document, withBuffer ? 0 : 64, withBuffer);
        EXPECT_EQ(S3StatusOK, copy.result.outcome.status);
        // All 64 bytes are compared, with the length given explicitly, because the untouched fill
        // has no terminator to stop at.
        EXPECT_EQ(std::string(sizeof(copy.result.eTag), 'Z'),
                  std::string(copy.result.eTag, sizeof(copy.result.eTag)));
        EXPECT_EQ(1256769120, copy.result.lastModified);
    }
}

TEST(CopyResult, MalformedDocumentIsAParseFailure)
{
    // The ETag element is closed by a tag of another name, so the document is not well-formed XML
    // and the copy must fail despite the HTTP status 200.
    ScriptedCopy copy = scriptedCopy("<CopyObjectResult><ETag>x</Tag></CopyObjectResult>", 64);
    EXPECT_EQ(S3StatusXmlParseFailure, copy.result.outcome.status);
}

}  // namespace
