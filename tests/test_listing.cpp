// Bucket listing against the local S3 server, and listing documents that
// only a scripted server sends.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ops_test_util.h"
#include "s3server.h"
#include "tolvane.h"

using namespace opstest;
using testsupport::S3Server;
using testsupport::ScriptedServer;

namespace {

// The zero padding in the formats makes byte order equal number order, so the listing tests can
// compare the i-th key with numbered(format, i). Text past 63 characters would be cut by snprintf;
// the names used here are far shorter.
std::string numbered(const char *format, int i)
{
    char name[64];
    snprintf(name, sizeof(name), format, i);
    return name;
}

// One server and one filled bucket serve every test of the suite. The tests only list, so they can
// run in any order; a test that adds or removes objects would upset the exact batch counts the
// others expect. What a test reads from the request log must be preceded by clearLog, since the
// set-up's own requests went to the same server.
class ListBucket : public ::testing::Test
{
protected:
    // The order matters: host is read from the running server, and createBucket, put and context
    // all take their address from host. A failed ASSERT leaves this function at once, with the
    // bucket only partly filled.
    static void SetUpTestSuite()
    {
        server = new S3Server();
        ASSERT_TRUE(server->running()) << server->error();
        server->useCaBundle();
        host = server->hostPort();
        ASSERT_EQ(S3StatusOK, S3_initialize("tests", 0, host.c_str()));
        ASSERT_EQ(S3StatusOK, createBucket("listing"));
        // Object i holds i bytes, so its size in a listing identifies it: obj-000 is empty and
        // obj-069 has 69 bytes.
        for (int i = 0; i < 70; i++) {
            ASSERT_EQ(S3StatusOK, put(numbered("obj-%03d", i), std::string(i, 'x')));
        }
        // With the delimiter "/", these twelve keys roll up to twelve common prefixes, while
        // dirs/top stays a plain object beside them.
        for (int i = 0; i < 12; i++) {
            ASSERT_EQ(S3StatusOK, put(numbered("dirs/d%02d/file", i), "f"));
        }
        ASSERT_EQ(S3StatusOK, put("dirs/top", "t"));
        for (const std::string &key : specialKeys()) {
            ASSERT_EQ(S3StatusOK, put(key, key));
        }
    }

    // Made through the library: quicker than the independent client.
    static S3Status createBucket(const char *bucket)
    {
        // The status is read straight after the call, which relies on the request having finished
        // by then. The null before the handler is the request context; without one the library
        // performs the request before it returns.
        Outcome o;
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

    // A fatal failure in SetUp keeps the test body from running, so no test uses a null server.
    void SetUp() override
    {
        ASSERT_NE(nullptr, server);
    }

    // Each key holds something that has to be encoded in a URL: a space, a plus, the two UTF-8
    // bytes of an accented letter, a percent sign, and the characters that separate query
    // parameters. The order is not the sorted one: special/100% comes fourth here but first in a
    // listing.
    static std::vector<std::string> specialKeys()
    {
        return {"special/a b", "special/a+b", "special/caf\xc3\xa9", "special/100%",
                "special/what?x=1&y=2"};
    }

    // The context borrows the characters of host, so host must not be reassigned while a request
    // made with it runs.
    static S3BucketContext context()
    {
        S3BucketContext c = {host.c_str(), "listing", S3ProtocolHTTPS, S3UriStylePath,
                             server->accessKeyId().c_str(), server->secretAccessKey().c_str(), S3SignatureDefault, nullptr, nullptr};
        return c;
    }

    // The length is announced separately from the body, so o.upload must hold the same bytes that
    // data.size() counts.
    static S3Status put(const std::string &key, const std::string &data)
    {
        Outcome o;
        o.upload = data;
        S3BucketContext c = context();
        S3_put_object(&c, key.c_str(), data.size(), nullptr, nullptr, &putHandler, &o);
        return o.status;
    }

    // answer is what the list callback is to return, so another value than S3StatusOK breaks the
    // listing off. A maxkeys of 0 leaves max-keys out of the query. The completion count is
    // checked here for every caller, including requests that are aborted or refused before
    // sending.
    static Listing list(const char *prefix, const char *marker, const char *delimiter,
                        int maxkeys, S3Status answer = S3StatusOK)
    {
        Listing l;
        l.answer = answer;
        S3BucketContext c = context();
        S3_list_bucket(&c, prefix, marker, delimiter, maxkeys, nullptr, &listHandler, &l);
        EXPECT_EQ(1, l.outcome.completeCalls);
        return l;
    }

    static S3Server *server;
    static std::string host;
};

S3Server *ListBucket::server = nullptr;
std::string ListBucket::host;


// All 70 objects come in one response, hence one properties call, but reach the callback as 32 +
// 32 + 6. The batch size is the library's, not the page's, so none of the three calls is flagged
// as truncated.
TEST_F(ListBucket, SeventyObjectsArriveInBatchesOf32)
{
    Listing l = list("obj-", nullptr, nullptr, 0);
    EXPECT_EQ(S3StatusOK, l.outcome.status);
    EXPECT_EQ(1, l.outcome.propertiesCalls);
    EXPECT_EQ((std::vector<int>{32, 32, 6}), l.batchSizes);
    EXPECT_EQ((std::vector<int>{0, 0, 0}), l.prefixBatchSizes);
    EXPECT_EQ((std::vector<int>{0, 0, 0}), l.truncatedFlags);
    ASSERT_EQ(70u, l.keys.size());
    for (int i = 0; i < 70; i++) {
        EXPECT_EQ(numbered("obj-%03d", i), l.keys[i]);
        EXPECT_EQ(static_cast<uint64_t>(i), l.sizes[i]);
        EXPECT_GT(l.times[i], 1600000000);
        // An ETag keeps its quotes: 32 hexadecimal digits and two quote marks make 34 characters.
        EXPECT_EQ(34u, l.eTags[i].size());
        EXPECT_EQ('"', l.eTags[i][0]);
    }
    // This is the MD5 of no data at all, which fits because obj-000 is empty.
    EXPECT_EQ("\"d41d8cd98f00b204e9800998ecf8427e\"", l.eTags[0]);
}

// The marker itself is left out of the next page, so passing the last key seen goes on without a
// gap or a repeat: obj-009 leads to obj-010. After obj-065 only four keys remain, fewer than the
// ten asked for, and the truncated flag drops to 0.
TEST_F(ListBucket, MaxKeysAndMarkerPage)
{
    Listing first = list("obj-", nullptr, nullptr, 10);
    EXPECT_EQ(S3StatusOK, first.outcome.status);
    EXPECT_EQ((std::vector<int>{10}), first.batchSizes);
    EXPECT_EQ((std::vector<int>{1}), first.truncatedFlags);
    ASSERT_EQ(10u, first.keys.size());
    EXPECT_EQ("obj-009", first.keys.back());

    Listing second = list("obj-", first.keys.back().c_str(), nullptr, 10);
    ASSERT_EQ(10u, second.keys.size());
    EXPECT_EQ("obj-010", second.keys.front());
    EXPECT_EQ("obj-019", second.keys.back());

    Listing last = list("obj-", "obj-065", nullptr, 10);
    EXPECT_EQ((std::vector<std::string>{"obj-066", "obj-067", "obj-068", "obj-069"}), last.keys);
    EXPECT_EQ((std::vector<int>{0}), last.truncatedFlags);
}

// A page that exactly fills a batch must not be followed by an empty second call when the document
// ends.
TEST_F(ListBucket, Exactly32ObjectsGiveOneBatch)
{
    Listing l = list("obj-", nullptr, nullptr, 32);
    EXPECT_EQ(S3StatusOK, l.outcome.status);
    EXPECT_EQ((std::vector<int>{32}), l.batchSizes);
}

// A caller cannot wait for the list callback to learn that nothing matched: the request completes
// with S3StatusOK and the callback is never made.
TEST_F(ListBucket, EmptyPageGivesNoListCallback)
{
    Listing l = list("nothing-here/", nullptr, nullptr, 0);
    EXPECT_EQ(S3StatusOK, l.outcome.status);
    EXPECT_TRUE(l.batchSizes.empty());
}

// Prefixes fill a batch of their own size, so the eighth one sends a batch although it holds a
// single object. The other four prefixes follow in a call with no objects, which is why batchSizes
// ends in 0.
TEST_F(ListBucket, CommonPrefixesInBatchesOf8)
{
    Listing l = list("dirs/", nullptr, "/", 0);
    EXPECT_EQ(S3StatusOK, l.outcome.status);
    EXPECT_EQ((std::vector<int>{8, 4}), l.prefixBatchSizes);
    EXPECT_EQ((std::vector<int>{1, 0}), l.batchSizes);
    EXPECT_EQ((std::vector<std::string>{"dirs/top"}), l.keys);
    ASSERT_EQ(12u, l.prefixes.size());
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(numbered("dirs/d%02d/", i), l.prefixes[i]);
    }
}

// The callback refuses the first batch of 32, so the other 38 objects are never delivered, and its
// own status becomes the status of the whole request.
TEST_F(ListBucket, AbortingListCallbackEndsTheRequest)
{
    Listing l = list("obj-", nullptr, nullptr, 0, S3StatusAbortedByCallback);
    EXPECT_EQ(S3StatusAbortedByCallback, l.outcome.status);
    EXPECT_EQ((std::vector<int>{32}), l.batchSizes);
}

TEST_F(ListBucket, KeysNeedingEncodingAreListedUnderTheirNames)
{
    Listing l = list("special/", nullptr, nullptr, 0);
    EXPECT_EQ(S3StatusOK, l.outcome.status);
    std::vector<std::string> want = specialKeys();
    // Listings come in byte order, which is also how std::string compares.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, l.keys);

    // Each key is now also sent as the prefix and must find itself alone. A plus sent unencoded
    // could be read as a space, and special/a+b would then bring back special/a b.
    for (const std::string &key : specialKeys()) {
        Listing one = list(key.c_str(), nullptr, nullptr, 0);
        EXPECT_EQ((std::vector<std::string>{key}), one.keys);
    }
}

// The query string as it arrives on the request line.
TEST_F(ListBucket, QueryStrings)
{
    // The longest prefix that is accepted; the next test shows that one character more is refused.
    const std::string bigPrefix(1024, 'p');
    struct
    {
        // A null parameter is left out, while an empty one is sent with no value. Slashes stay as
        // they are, other special characters are percent-encoded, and a negative maxkeys is passed
        // on unchanged.
        const char *prefix, *marker, *delimiter;
        int maxkeys;
        std::string target;
    } cases[] = {
        {nullptr, nullptr, nullptr, 0, "/listing/"},
        {"", nullptr, nullptr, 0, "/listing/?prefix="},
        {"photos/2020 summer/", nullptr, nullptr, 0, "/listing/?prefix=photos/2020%20summer/"},
        {nullptr, "a b", nullptr, 990, "/listing/?marker=a%20b&max-keys=990"},
        {"p+q", "m&n", "/", 5, "/listing/?prefix=p%2Bq&marker=m%26n&delimiter=/&max-keys=5"},
        {nullptr, nullptr, nullptr, -1, "/listing/?max-keys=-1"},
        {bigPrefix.c_str(), nullptr, nullptr, 0, "/listing/?prefix=" + bigPrefix},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        server->clearLog();
        // The listing is not looked at, since only the request matters here; some of these queries
        // match nothing in the bucket.
        list(c.prefix, c.marker, c.delimiter, c.maxkeys);
        auto log = server->requests();
        ASSERT_EQ(1u, log.size());
        EXPECT_EQ("GET", log[0].method);
        EXPECT_EQ(c.target, log[0].target);
    }
}

// The first three cases exceed the limit by one character, in each parameter in turn. In the last,
// both values have 1024 characters as given, but grow to 3072 each once encoded, 6144 together, so
// the length after encoding counts too.
TEST_F(ListBucket, OverlongParametersAreRefusedBeforeSending)
{
    const std::string tooLong(1025, 'p');
    const std::string percents(1024, '%');  // 3072 characters once encoded
    struct
    {
        const char *prefix, *marker, *delimiter;
    } cases[] = {
        {tooLong.c_str(), nullptr, nullptr},
        {nullptr, tooLong.c_str(), nullptr},
        {nullptr, nullptr, tooLong.c_str()},
        {percents.c_str(), percents.c_str(), nullptr},
    };
    // Clearing once is enough: the log must still be empty after all the cases.
    server->clearLog();
    for (const auto &c : cases) {
        Listing l = list(c.prefix, c.marker, c.delimiter, 0);
        EXPECT_EQ(S3StatusQueryParamsTooLong, l.outcome.status);
        EXPECT_TRUE(l.outcome.errorDetailsNull);
        EXPECT_TRUE(l.batchSizes.empty());
    }
    EXPECT_TRUE(server->requests().empty());
}

// ---------------------------------------------------------------------------
// Documents from a scripted server.

std::string contents(const std::string &key, const std::string &extra = "")
{
    // The key and extra go into the XML unescaped, so callers must pass text that is already valid
    // there. extra lands inside the Contents element, after Size.
    return "<Contents><Key>" + key + "</Key><LastModified>2009-10-12T17:50:30.000Z</LastModified>"
           "<ETag>\"e\"</ETag><Size>5</Size>" + extra + "</Contents>";
}

// IsTruncated is absent unless inner brings it, which is why many cases below expect a truncated
// flag of 1.
std::string result(const std::string &inner)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult "
           "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>b</Name>" + inner +
           "</ListBucketResult>";
}

// batchSizes, truncatedFlags and nextMarkers have one entry for each list callback, while keys and
// prefixes gather the items of all the callbacks of one request.
struct ScriptedCase
{
    const char *name;
    std::string body;
    S3Status status;
    std::vector<int> batchSizes;
    std::vector<int> truncatedFlags;
    std::vector<std::string> keys;
    std::vector<std::string> prefixes;
    std::vector<std::string> nextMarkers;
};

TEST(ScriptedListing, Documents)
{
    // Keys and prefixes meet their limits differently. A key of 1028 characters is silently cut to
    // 1024, whereas a prefix of 1024 makes the parse fail; the object read before it is still
    // delivered.
    const std::string key1024(1024, 'k');
    const std::string prefix1023(1023, 'p');
    const std::vector<ScriptedCase> cases = {
        {"IsTruncated written True is not truncated",
         result("<IsTruncated>True</IsTruncated>" + contents("a")), S3StatusOK, {1}, {0}, {"a"},
         {}, {""}},
        {"IsTruncated false", result("<IsTruncated>false</IsTruncated>" + contents("a")),
         S3StatusOK, {1}, {0}, {"a"}, {}, {""}},
        {"IsTruncated true", result("<IsTruncated>true</IsTruncated>" + contents("a")),
         S3StatusOK, {1}, {1}, {"a"}, {}, {""}},
        {"IsTruncated 1 and NextMarker with every batch",
         result("<IsTruncated>1</IsTruncated><NextMarker>n&amp;m</NextMarker>" +
                contents("a") + contents("b")),
         S3StatusOK, {2}, {1}, {"a", "b"}, {}, {"n&m"}},
        // Without IsTruncated a page may be truncated: the caller asks on.
        {"key of 1024 characters kept whole", result(contents(key1024)), S3StatusOK, {1}, {1},
         {key1024}, {}, {""}},
        {"longer key cut to 1024", result(contents(key1024 + "tail")), S3StatusOK, {1}, {1},
         {key1024}, {}, {""}},
        {"prefix of 1023 characters",
         result("<CommonPrefixes><Prefix>" + prefix1023 + "</Prefix></CommonPrefixes>"),
         S3StatusOK, {0}, {1}, {}, {prefix1023}, {""}},
        {"prefix of 1024 characters fails",
         result(contents("before") + "<CommonPrefixes><Prefix>" + prefix1023 +
                "q</Prefix></CommonPrefixes>"),
         S3StatusXmlParseFailure, {1}, {1}, {"before"}, {}, {""}},
        {"objects parsed before a broken document still arrive",
         result(contents("x") + contents("y") + "<Contents><Key>z</Kez>"),
         S3StatusXmlParseFailure, {2}, {1}, {"x", "y"}, {}, {""}},
    };

    // One scripted answer per case, in the order of the table. The loop below sends one request
    // per case in that same order, so each case meets its own document.
    std::string script = "[";
    for (const ScriptedCase &c : cases) {
        // The script starts as a lone bracket, so a length above 1 means an entry is already there
        // and a comma is needed.
        script += std::string(script.size() > 1 ? "," : "") +
                  "{\"headers\": [[\"Content-Type\", \"application/xml\"]], \"body\": " +
                  jsonString(c.body) + "}";
    }
    script += "]";
    ScriptedServer server(script, false);
    ASSERT_TRUE(server.running()) << server.error();
    std::string host = server.hostPort();
    ASSERT_EQ(S3StatusOK, S3_initialize("tests", 0, host.c_str()));
    S3BucketContext c = {host.c_str(), "bucket", S3ProtocolHTTP, S3UriStylePath, "AKID", "s", S3SignatureDefault, nullptr, nullptr};

    for (const ScriptedCase &sc : cases) {
        SCOPED_TRACE(sc.name);
        Listing l;
        S3_list_bucket(&c, nullptr, nullptr, nullptr, 0, nullptr, &listHandler, &l);
        EXPECT_EQ(sc.status, l.outcome.status) << S3_get_status_name(l.outcome.status);
        EXPECT_EQ(sc.batchSizes, l.batchSizes);
        EXPECT_EQ(sc.truncatedFlags, l.truncatedFlags);
        EXPECT_EQ(sc.keys, l.keys);
        EXPECT_EQ(sc.prefixes, l.prefixes);
        EXPECT_EQ(sc.nextMarkers, l.nextMarkers);
    }
    S3_deinitialize();
}

// The three objects are one with all its fields, one with only a key, and one with malformed
// values; together they show what stands in for a field that is missing or unreadable.
TEST(ScriptedListing, ContentFields)
{
    const std::string body = result(
        contents("owned", "<Owner><ID>id1</ID><DisplayName>name1</DisplayName></Owner>") +
        "<Contents><Key>bare</Key></Contents>" +
        "<Contents><Key>odd</Key><LastModified>yesterday</LastModified><Size>12abc</Size>"
        "<ETag>&quot;q&quot;</ETag></Contents>");
    ScriptedServer server("[{\"body\": " + jsonString(body) + "}]", false);
    ASSERT_TRUE(server.running()) << server.error();
    std::string host = server.hostPort();
    ASSERT_EQ(S3StatusOK, S3_initialize("tests", 0, host.c_str()));
    S3BucketContext c = {host.c_str(), "bucket", S3ProtocolHTTP, S3UriStylePath, "AKID", "s", S3SignatureDefault, nullptr, nullptr};
    Listing l;
    S3_list_bucket(&c, nullptr, nullptr, nullptr, 0, nullptr, &listHandler, &l);
    // Done before the checks, because the ASSERT on the number of keys would leave the test and
    // skip it.
    S3_deinitialize();

    EXPECT_EQ(S3StatusOK, l.outcome.status);
    ASSERT_EQ(3u, l.keys.size());
    EXPECT_EQ((std::vector<std::string>{"id1", "(null)", "(null)"}), l.ownerIds);
    // A missing time and one that cannot be read both give -1.
    EXPECT_EQ((std::vector<int64_t>{1255369830, -1, -1}), l.times);
    // A missing size gives 0, and 12abc is read up to its first character that is not a digit,
    // giving 12.
    EXPECT_EQ((std::vector<uint64_t>{5, 0, 12}), l.sizes);
    EXPECT_EQ((std::vector<std::string>{"\"e\"", "", "\"q\""}), l.eTags);
}

}  // namespace
