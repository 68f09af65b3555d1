// Bucket website configuration: get, set and delete against the local S3
// server in both signature versions, the documents written, and answers a
// real server does not give through the scripted server.
#include <gtest/gtest.h>

#include <openssl/evp.h>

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

// A configuration as read, "(null)" for a missing element.
struct Site
{
    // The callbacks below receive a Site as their data pointer and pass this member on to the
    // recorders for the plain Outcome. A Site serves one request, since its counters are not
    // reset.
    Outcome outcome;
    int configurationCalls = 0;
    std::string suffix, errorKey, hostName, protocol, rules;
    S3Status answer = S3StatusOK;  // what the configuration callback returns
};

// Turns a null pointer into a visible marker, so that a missing element ("(null)") can be told
// from an empty one (""). It also keeps null away from the std::string constructor, where it would
// be undefined behaviour.
std::string text(const char *value)
{
    return value ? value : "(null)";
}

// Copies the texts into std::strings during the callback, so the checks made after the request do
// not rely on the library's pointers. The returned status is the test's choice: anything but
// S3StatusOK asks the library to end the request with that status.
S3Status recordSite(const S3WebsiteConfiguration *c, void *data)
{
    Site *s = static_cast<Site *>(data);
    s->configurationCalls++;
    s->suffix = text(c->indexDocumentSuffix);
    s->errorKey = text(c->errorDocumentKey);
    s->hostName = text(c->redirectHostName);
    s->protocol = text(c->redirectProtocol);
    s->rules = text(c->routingRules);
    return s->answer;
}

// The data pointer is a Site here, not an Outcome, so recordProperties cannot be put in the
// handler directly.
S3Status siteProperties(const S3ResponseProperties *p, void *data)
{
    return recordProperties(p, &static_cast<Site *>(data)->outcome);
}

// Checks the count before recordComplete raises it, so a second completion for the same Site fails
// here even in tests that do not look at completeCalls afterwards.
void siteComplete(S3Status status, const S3ErrorDetails *details, void *data)
{
    Site *s = static_cast<Site *>(data);
    // The configuration, when there is one, comes before the completion.
    EXPECT_EQ(0, s->outcome.completeCalls);
    recordComplete(status, details, &s->outcome);
}

// The three callbacks share one data pointer and cast it to Site, so a request made with this
// handler must be given a Site. Passing an Outcome would compile and corrupt memory.
const S3WebsiteConfigurationHandler siteHandler = {{siteProperties, siteComplete}, recordSite};

// Already in the form in which the library hands rules back: no comments, no self-closed tags,
// special characters escaped. That lets a test compare what it reads with this text byte for byte.
const char kRules[] =
    "<RoutingRule><Condition><KeyPrefixEquals>docs/</KeyPrefixEquals></Condition>"
    "<Redirect><ReplaceKeyPrefixWith>documents/</ReplaceKeyPrefixWith></Redirect></RoutingRule>"
    "<RoutingRule><Condition><HttpErrorCodeReturnedEquals>404</HttpErrorCodeReturnedEquals>"
    "</Condition><Redirect><HostName>ex.example.com</HostName>"
    "<ReplaceKeyWith>a&amp;b &lt;c&gt;.html</ReplaceKeyWith></Redirect></RoutingRule>";

// Builds a configuration without redirect fields; null leaves an element out. The pointers are
// borrowed, so the strings passed in must outlive the returned structure.
S3WebsiteConfiguration configuration(const char *suffix, const char *errorKey,
                                     const char *rules = nullptr)
{
    // The zeroing matters: it makes the redirect fields null, and a null field is not written to
    // the document.
    S3WebsiteConfiguration c = {};
    c.indexDocumentSuffix = suffix;
    c.errorDocumentKey = errorKey;
    c.routingRules = rules;
    return c;
}

// ---------------------------------------------------------------------------
// The local S3 server

class Website : public ::testing::TestWithParam<S3SignatureVersion>
{
protected:
    // Runs once for the whole suite, so both signature versions share one server and its stored
    // state. The CA bundle is put in place before the library is initialised, as the bucket
    // context below uses HTTPS.
    static void SetUpTestSuite()
    {
        S3Server::Options options;
        options.extraArgs = {"--sigv4"};
        server = new S3Server(options);
        ASSERT_TRUE(server->running()) << server->error();
        server->useCaBundle();
        ASSERT_EQ(S3StatusOK, S3_initialize("tests", 0, server->hostPort().c_str()));
    }

    // Shuts the library down while the server still exists, then clears the pointer so that the
    // check in SetUp would notice a missing server.
    static void TearDownTestSuite()
    {
        S3_deinitialize();
        delete server;
        server = nullptr;
    }

    // Runs before each test. The bucket name depends on the signature version but not on the test,
    // so the tests of one version meet the same bucket again. createBucket therefore has to
    // succeed for a bucket that exists, and a test must remove the configuration it sets.
    void SetUp() override
    {
        ASSERT_NE(nullptr, server);
        bucket = GetParam() == S3SignatureV4 ? "site-v4" : "site-v2";
        ASSERT_TRUE(server->createBucket(bucket));
        // Kept in a member, like the bucket name, because the context stores bare pointers into
        // these strings and is used until the test ends.
        host = server->hostPort();
        // Path style puts the bucket in the request path rather than the host name, which is why
        // the tests expect targets such as "/site-v4/?website".
        context = {host.c_str(), bucket.c_str(), S3ProtocolHTTPS, S3UriStylePath,
                   server->accessKeyId().c_str(), server->secretAccessKey().c_str(),
                   GetParam(), "us-east-1", nullptr};
    }

    // With no request context the call runs the request to its end before returning, so the Site
    // handed back is already filled in.
    Site get(S3RequestContext *requestContext = nullptr)
    {
        Site s;
        S3_get_website_configuration(&context, requestContext, &siteHandler, &s);
        return s;
    }

    // Runs synchronously because the request context is null. The strings behind the configuration
    // need to live only until this returns, so a temporary argument will do.
    Outcome set(const S3WebsiteConfiguration &c)
    {
        Outcome o;
        S3_set_website_configuration(&context, &c, nullptr, &responseHandler, &o);
        return o;
    }

    Outcome remove()
    {
        Outcome o;
        S3_delete_website_configuration(&context, nullptr, &responseHandler, &o);
        return o;
    }

    // Static because SetUpTestSuite and TearDownTestSuite have no fixture object to work on.
    static S3Server *server;
    std::string bucket;
    std::string host;
    S3BucketContext context = {};
};

S3Server *Website::server = nullptr;

// Walks one bucket through the life of a configuration. The steps build on each other: the first
// get relies on no configuration being left over, and the last lines restore that state for the
// next test.
TEST_P(Website, SetGetChangeAndDelete)
{
    Site none = get();
    EXPECT_EQ(S3StatusErrorNoSuchWebsiteConfiguration, none.outcome.status)
        << S3_get_status_name(none.outcome.status);
    EXPECT_EQ(0, none.configurationCalls);
    // Details are present because the error came from the server's answer. Requests the library
    // refuses by itself complete with null details, as RefusedBeforeSending checks.
    EXPECT_FALSE(none.outcome.errorDetailsNull);
    EXPECT_EQ("ErrorNoSuchWebsiteConfiguration",
              std::string(S3_get_status_name(none.outcome.status)));
    EXPECT_EQ("/" + bucket + "/?website", server->requests().back().target);
    EXPECT_EQ(404, server->requests().back().status);

    // Empties the log so that the count below covers the put alone and would show an extra
    // request.
    server->clearLog();
    // The error key holds a space, an ampersand and angle brackets. They travel in the XML body,
    // not in the URL, so they need XML escaping and no percent encoding.
    Outcome put = set(configuration("index.html", "errors/40 4 & <x>.html", kRules));
    ASSERT_EQ(S3StatusOK, put.status) << S3_get_status_name(put.status) << ": " << put.errorMessage;
    auto log = server->requests();
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ("PUT", log[0].method);
    EXPECT_EQ("/" + bucket + "/?website", log[0].target);
    EXPECT_EQ(GetParam() == S3SignatureV4 ? "v4" : "header", log[0].auth);
    EXPECT_FALSE(log[0].header("Content-MD5").empty());  // checked by the server
    // The body carries "&amp;", "&lt;" and "&gt;", while the space stays as it is.
    EXPECT_NE(std::string::npos, log[0].body.find("<Key>errors/40 4 &amp; &lt;x&gt;.html</Key>"));

    Site read = get();
    ASSERT_EQ(S3StatusOK, read.outcome.status) << S3_get_status_name(read.outcome.status);
    EXPECT_EQ(1, read.configurationCalls);
    EXPECT_EQ(1, read.outcome.propertiesCalls);
    EXPECT_EQ("index.html", read.suffix);
    // The escapes are undone on reading, so the caller gets back the key it set.
    EXPECT_EQ("errors/40 4 & <x>.html", read.errorKey);
    EXPECT_EQ("(null)", read.hostName);
    EXPECT_EQ("(null)", read.protocol);
    // Rules are the exception to unescaping: they are handed over as XML text, with "&amp;" and
    // "&lt;" still escaped, so that they can be sent again.
    EXPECT_EQ(kRules, read.rules);

    // New index and error documents, the routing rules as they were read.
    ASSERT_EQ(S3StatusOK, set(configuration("start.html", "missing.html", read.rules.c_str())).status);
    Site changed = get();
    ASSERT_EQ(S3StatusOK, changed.outcome.status);
    EXPECT_EQ("start.html", changed.suffix);
    EXPECT_EQ("missing.html", changed.errorKey);
    // The rules given to the second put were the ones read from the first. Equality here shows
    // that reading and writing back neither loses nor doubles escapes.
    EXPECT_EQ(read.rules, changed.rules);

    EXPECT_EQ(S3StatusOK, remove().status);
    EXPECT_EQ(S3StatusErrorNoSuchWebsiteConfiguration, get().outcome.status);
    EXPECT_EQ(S3StatusOK, remove().status);  // none there: still a success
}

// The redirect fields are the ones configuration() leaves null, so the structure is filled by
// hand. The get goes through a request context to cover the deferred path as well.
TEST_P(Website, RedirectEverythingThroughARequestContext)
{
    S3WebsiteConfiguration c = {};
    c.redirectHostName = "www.example.org";
    c.redirectProtocol = "https";
    ASSERT_EQ(S3StatusOK, set(c).status);

    S3RequestContext *requestContext = nullptr;
    ASSERT_EQ(S3StatusOK, S3_create_request_context(&requestContext));
    Site s;
    // Called directly, not through get(), because the request runs later and the Site must still
    // exist then.
    S3_get_website_configuration(&context, requestContext, &siteHandler, &s);
    // The call has merely queued the request; the callbacks run inside S3_runall_request_context.
    EXPECT_EQ(0, s.outcome.completeCalls);
    EXPECT_EQ(S3StatusOK, S3_runall_request_context(requestContext));
    // Released before the next ASSERT, which would leave the test early and leak the context.
    S3_destroy_request_context(requestContext);
    ASSERT_EQ(S3StatusOK, s.outcome.status) << S3_get_status_name(s.outcome.status);
    EXPECT_EQ("www.example.org", s.hostName);
    EXPECT_EQ("https", s.protocol);
    // Elements that were not sent come back as null rather than as empty strings.
    EXPECT_EQ("(null)", s.suffix);
    EXPECT_EQ("(null)", s.errorKey);
    EXPECT_EQ("(null)", s.rules);
    EXPECT_EQ(S3StatusOK, remove().status);
}

// An object a website answers with a redirect: stored with the header among
// the put's metadata, its location read back with S3_head_object_header.
TEST_P(Website, RedirectObjectsCarryAndGiveBackTheirLocation)
{
    // The name already is a complete header name. It must go out unchanged, without the
    // x-amz-meta- prefix that ordinary user metadata gets.
    const S3NameValue meta[] = {{"x-amz-website-redirect-location", "/new/page.html"}};
    S3PutProperties p = {};
    p.expires = -1;
    p.cannedAcl = S3CannedAclPublicRead;
    p.metaDataCount = 1;
    p.metaData = meta;
    Outcome put;
    // The object is empty, as the redirect sits in its headers. The content length of 0 checked at
    // the end comes from this size.
    S3_put_object(&context, "old/page.html", 0, &p, nullptr, &putHandler, &put);
    ASSERT_EQ(S3StatusOK, put.status) << S3_get_status_name(put.status) << ": " << put.errorMessage;
    EXPECT_EQ("/new/page.html", server->requests().back().header("x-amz-website-redirect-location"));
    // The independent client's HEAD.
    const testsupport::HttpResponse head = server->headObject(bucket, "old/page.html");
    ASSERT_EQ(200, head.status) << head.error;
    EXPECT_EQ("/new/page.html", head.header("x-amz-website-redirect-location"));

    const char *const location = "x-amz-website-redirect-location";
    // The size includes the terminating null: "/new/page.html" has 14 characters, so 15 just fits
    // and 14 fails with an empty string instead of a cut one. Header names match without regard to
    // case. A header the object lacks is a success with an empty value, while a missing object is
    // an error.
    struct Case
    {
        const char *key;
        const char *name;
        int size;
        S3Status status;
        const char *value;
    } cases[] = {
        {"old/page.html", location, 64, S3StatusOK, "/new/page.html"},
        {"old/page.html", "X-Amz-Website-Redirect-Location", 64, S3StatusOK, "/new/page.html"},
        {"old/page.html", location, 15, S3StatusOK, "/new/page.html"},  // just fits
        {"old/page.html", location, 14, S3StatusHeadersTooLong, ""},
        {"old/page.html", "x-amz-meta-none", 64, S3StatusOK, ""},
        {"no/such.html", location, 64, S3StatusHttpErrorNotFound, ""},
        {"old/page.html", "bad name", 64, S3StatusErrorInvalidArgument, ""},
        {"old/page.html", "", 64, S3StatusErrorInvalidArgument, ""},
        {"old/page.html", nullptr, 64, S3StatusErrorInvalidArgument, ""},
        {"old/page.html", location, 0, S3StatusErrorInvalidArgument, "ZZ"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + (c.name ? c.name : "(null)") + " " +
                     std::to_string(c.size));
        char value[64];
        // Fills the buffer with a known pattern and ends it after two characters, so an untouched
        // buffer reads "ZZ". The case with size 0 relies on this to show that nothing was written,
        // not even a terminator.
        memset(value, 'Z', sizeof value);
        value[2] = 0;
        Outcome o;
        S3_head_object_header(&context, c.key, c.name, c.size, value, nullptr, &responseHandler, &o);
        EXPECT_EQ(c.status, o.status) << S3_get_status_name(o.status);
        EXPECT_EQ(1, o.completeCalls);
        // The conditional binds more loosely than ||, so both statuses expect one call. A value
        // that does not fit still comes with a successful response, whose properties are reported;
        // the 404 and the refused arguments report none.
        EXPECT_EQ(c.status == S3StatusOK || c.status == S3StatusHeadersTooLong ? 1 : 0,
                  o.propertiesCalls);
        // Null details mark the calls refused for their arguments. The 404 does have details,
        // although a HEAD answer has no body to read an error from.
        EXPECT_EQ(c.status == S3StatusErrorInvalidArgument, o.errorDetailsNull);
        EXPECT_STREQ(c.value, value);
    }
    Outcome none;
    // A null buffer is refused even though the size claims 64 bytes.
    S3_head_object_header(&context, "old/page.html", location, 64, nullptr, nullptr,
                          &responseHandler, &none);
    EXPECT_EQ(S3StatusErrorInvalidArgument, none.status);

    // Through a request context: the value is there at the completion.
    S3RequestContext *requestContext = nullptr;
    ASSERT_EQ(S3StatusOK, S3_create_request_context(&requestContext));
    // Starts with a text that is neither empty nor the location, so a value that was not stored
    // would show up in the last check.
    char value[64] = "unset";
    Outcome later;
    S3_head_object_header(&context, "old/page.html", location, sizeof value, value, requestContext,
                          &responseHandler, &later);
    EXPECT_EQ(0, later.completeCalls);
    EXPECT_EQ(S3StatusOK, S3_runall_request_context(requestContext));
    S3_destroy_request_context(requestContext);
    EXPECT_EQ(S3StatusOK, later.status);
    EXPECT_EQ(0u, later.contentLength);
    EXPECT_STREQ("/new/page.html", value);
}

// Runs each Website test once per signature version. The generator gives readable names ending in
// V2 or V4 where gtest would use an index.
INSTANTIATE_TEST_SUITE_P(Signatures, Website, ::testing::Values(S3SignatureV2, S3SignatureV4),
                         [](const ::testing::TestParamInfo<S3SignatureVersion> &info) {
                             return std::string(info.param == S3SignatureV4 ? "V4" : "V2");
                         });

// ---------------------------------------------------------------------------
// Documents and answers through the scripted server

std::string md5Base64(const std::string &data)
{
    // Computes the expected Content-MD5 with OpenSSL, apart from the library under test.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
    // An MD5 digest of 16 bytes becomes 24 base64 characters, and EVP_EncodeBlock adds a
    // terminating null, so 25 of the 64 bytes are used. The returned length leaves the null out.
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, static_cast<int>(size));
    return std::string(reinterpret_cast<char *>(out), static_cast<size_t>(n));
}

// Each test gets its own server and its own library initialisation, because the script has to be
// known when the server is created.
class ScriptedWebsite : public ::testing::Test
{
protected:
    // An ASSERT in here returns from this function alone, so tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well. The script is a JSON array of answers.
    void start(const std::string &script)
    {
        server.reset(new ScriptedServer(script, false));
        ASSERT_TRUE(server->running()) << server->error();
        host = server->hostPort();
        ASSERT_EQ(S3StatusOK, S3_initialize("tests", 0, host.c_str()));
        // Set after S3_initialize has succeeded, so that TearDown does not shut down a library
        // that was not started.
        initialized = true;
        context = {host.c_str(), "bucket", S3ProtocolHTTP, S3UriStylePath, "AKID", "secret",
                   S3SignatureDefault, nullptr, nullptr};
    }

    void TearDown() override
    {
        if (initialized) {
            S3_deinitialize();
        }
    }

    // Destroyed with the fixture, after TearDown, so the server outlives the library's use of it.
    std::unique_ptr<ScriptedServer> server;
    std::string host;
    bool initialized = false;
    S3BucketContext context = {};
};

// The exact opening tag the library writes. DocumentsWritten compares whole bodies, so a change in
// the namespace or the spacing fails there; the scripted answers reuse it.
const std::string kHead = "<WebsiteConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
const std::string kTail = "</WebsiteConfiguration>";

// Compares the request bodies byte for byte, which fixes the order of the elements, the escaping
// and which fields are left out.
TEST_F(ScriptedWebsite, DocumentsWritten)
{
    const std::string longest(S3_MAX_WEBSITE_TEXT_SIZE, 'k');
    // The two tags take 13 + 14 = 27 characters, so the whole text is exactly as long as the limit
    // allows.
    const std::string longestRules = "<RoutingRule>" + std::string(S3_MAX_ROUTING_RULES_SIZE - 27, 'r') +
                                     "</RoutingRule>";
    S3WebsiteConfiguration redirect = {};
    redirect.redirectHostName = "h&o.example";
    redirect.redirectProtocol = "https";
    // The carriage return must be written as "&#13;", because an XML parser turns a literal CR LF
    // into a single LF. The line feed and the tab survive in element content and stay literal.
    S3WebsiteConfiguration everything = configuration("i\"'.html", "e\r\n\t.html", "<RoutingRule/>");
    everything.redirectHostName = "x";
    // Empty strings are left out just like null ones, so three empty texts give a document without
    // children. Rules are copied in unchanged, including comments, CDATA and blanks, unlike the
    // rules read back in AnswersRead.
    struct Case
    {
        const char *what;
        S3WebsiteConfiguration c;
        std::string document;
    } cases[] = {
        {"index and error", configuration("index.html", "a<b>&c.html"),
         kHead + "<IndexDocument><Suffix>index.html</Suffix></IndexDocument><ErrorDocument>"
                 "<Key>a&lt;b&gt;&amp;c.html</Key></ErrorDocument>" + kTail},
        {"every field",
         everything,
         kHead + "<IndexDocument><Suffix>i&quot;&apos;.html</Suffix></IndexDocument>"
                 "<ErrorDocument><Key>e&#13;\n\t.html</Key></ErrorDocument>"
                 "<RedirectAllRequestsTo><HostName>x</HostName></RedirectAllRequestsTo>"
                 "<RoutingRules><RoutingRule/></RoutingRules>" + kTail},
        {"redirect only", redirect,
         kHead + "<RedirectAllRequestsTo><HostName>h&amp;o.example</HostName>"
                 "<Protocol>https</Protocol></RedirectAllRequestsTo>" + kTail},
        {"empty texts left out", configuration("", "", ""), kHead + kTail},
        {"rules with comments and blanks kept",
         configuration(nullptr, nullptr, "\n <!-- a --><RoutingRule><![CDATA[<x>]]></RoutingRule>\n"),
         kHead + "<RoutingRules>\n <!-- a --><RoutingRule><![CDATA[<x>]]></RoutingRule>\n"
                 "</RoutingRules>" + kTail},
        {"longest texts", configuration(longest.c_str(), longest.c_str(), longestRules.c_str()),
         kHead + "<IndexDocument><Suffix>" + longest + "</Suffix></IndexDocument><ErrorDocument><Key>" +
             longest + "</Key></ErrorDocument><RoutingRules>" + longestRules + "</RoutingRules>" + kTail},
    };
    // Guards the 27 above: if a tag were edited, the case would quietly stop testing the limit.
    ASSERT_EQ(static_cast<size_t>(S3_MAX_ROUTING_RULES_SIZE), longestRules.size());
    // One step, repeated without end, answers all the requests of the loop.
    ASSERT_NO_FATAL_FAILURE(start("[{\"repeat\": -1, \"status\": 200}]"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        server->clearLog();
        Outcome o;
        S3_set_website_configuration(&context, &c.c, nullptr, &responseHandler, &o);
        EXPECT_EQ(S3StatusOK, o.status) << S3_get_status_name(o.status);
        auto log = server->requests();
        ASSERT_EQ(1u, log.size());
        EXPECT_EQ("PUT /bucket/?website HTTP/1.1", log[0].requestLine());
        EXPECT_EQ(c.document, log[0].body);
        // Digest and length are taken over the expected document, so both headers must describe
        // the escaped body as sent.
        EXPECT_EQ(md5Base64(c.document), log[0].header("Content-MD5"));
        EXPECT_EQ(std::to_string(c.document.size()), log[0].header("Content-Length"));
        EXPECT_EQ(0, testsupport::headerCount(log[0].headers(), "Expires"));
    }
}

// Faults the library must find by itself, before it opens a request. The refusal still arrives
// through the completion callback, once and without details.
TEST_F(ScriptedWebsite, RefusedBeforeSending)
{
    const std::string tooLong(S3_MAX_WEBSITE_TEXT_SIZE + 1, 'k');
    // With 27 characters of tags, filling up to the limit minus 26 gives one character too many.
    const std::string rulesTooLong = "<RoutingRule>" +
                                     std::string(S3_MAX_ROUTING_RULES_SIZE - 26, 'r') +
                                     "</RoutingRule>";
    S3WebsiteConfiguration hostTooLong = {};
    hostTooLong.redirectHostName = tooLong.c_str();
    // The rules have to be checked as a fragment on their own. The text that closes RoutingRules
    // and opens it again would give a well-formed document once placed between the tags, yet it
    // would smuggle in an IndexDocument.
    struct Case
    {
        const char *what;
        S3WebsiteConfiguration c;
        S3Status status;
    } cases[] = {
        {"suffix too long", configuration(tooLong.c_str(), nullptr), S3StatusXmlDocumentTooLarge},
        {"host too long", hostTooLong, S3StatusXmlDocumentTooLarge},
        {"rules too long", configuration(nullptr, nullptr, rulesTooLong.c_str()),
         S3StatusXmlDocumentTooLarge},
        {"control character", configuration("a\x01.html", nullptr), S3StatusErrorInvalidArgument},
        {"rules not closed", configuration(nullptr, nullptr, "<RoutingRule>"), S3StatusXmlParseFailure},
        {"rules closing their element",
         configuration(nullptr, nullptr, "</RoutingRules><IndexDocument><Suffix>x</Suffix>"
                                         "</IndexDocument><RoutingRules>"),
         S3StatusXmlParseFailure},
        {"rules closing it at the end", configuration(nullptr, nullptr, "</RoutingRules>"),
         S3StatusXmlParseFailure},
        {"comment left open", configuration(nullptr, nullptr, "<RoutingRule/><!--"),
         S3StatusXmlParseFailure},
        {"unknown entity", configuration(nullptr, nullptr, "<R>&ext;</R>"), S3StatusXmlParseFailure},
        {"document type", configuration(nullptr, nullptr, "<!DOCTYPE x [<!ENTITY a 'b'>]><R/>"),
         S3StatusXmlParseFailure},
        {"bare ampersand", configuration(nullptr, nullptr, "<R>a & b</R>"), S3StatusXmlParseFailure},
    };
    ASSERT_EQ(static_cast<size_t>(S3_MAX_ROUTING_RULES_SIZE + 1), rulesTooLong.size());
    // The script holds no answers, since no request should arrive.
    ASSERT_NO_FATAL_FAILURE(start("[]"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o;
        S3_set_website_configuration(&context, &c.c, nullptr, &responseHandler, &o);
        EXPECT_EQ(c.status, o.status) << S3_get_status_name(o.status);
        EXPECT_EQ(1, o.completeCalls);
        EXPECT_TRUE(o.errorDetailsNull);
    }
    // Checked after the loop, so it covers the refused calls together.
    EXPECT_TRUE(server->requests().empty());
}

// Makes one step of a script. jsonString quotes the document, whose quotes and line breaks would
// otherwise break the JSON.
std::string answer(const std::string &document, int status = 200)
{
    return "{\"status\": " + std::to_string(status) +
           ", \"headers\": [[\"Content-Type\", \"application/xml\"]], \"body\": " +
           jsonString(document) + "}";
}

// One scripted answer per case, read in order. A failed case must not reach the configuration
// callback, even when its document was good up to the fault.
TEST_F(ScriptedWebsite, AnswersRead)
{
    const std::string longest(S3_MAX_WEBSITE_TEXT_SIZE, 's');
    // "<R>" and "</R>" take 7 characters, so the rules as read are exactly at the limit; one more
    // "r" in a later case goes over it.
    const std::string longRules(S3_MAX_ROUTING_RULES_SIZE - 7, 'r');
    // Rules are rebuilt from the parsed XML: the comment goes, CDATA becomes escaped text, and
    // "<Redirect/>" becomes a pair of tags. The protocol has a much lower limit than the other
    // texts, as 17 characters already exceed it. The fields are left empty for failures, where
    // they are not compared.
    struct Case
    {
        const char *what;
        std::string step;
        S3Status status;
        std::vector<std::string> fields;  // suffix, error key, host, protocol, rules
    } cases[] = {
        {"every field, the rules written again",
         answer("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + kHead +
                "<IndexDocument><Suffix>i&amp;x.html</Suffix></IndexDocument>"
                "<ErrorDocument><Key>e&lt;.html</Key></ErrorDocument>"
                "<RedirectAllRequestsTo><HostName>h</HostName><Protocol>http</Protocol>"
                "</RedirectAllRequestsTo><RoutingRules>\n  <RoutingRule><!-- c --><Condition>"
                "<KeyPrefixEquals><![CDATA[a<b]]>&#13;&gt;</KeyPrefixEquals></Condition>"
                "<Redirect/></RoutingRule>\n</RoutingRules>" + kTail),
         S3StatusOK,
         {"i&x.html", "e<.html", "h", "http",
          "\n  <RoutingRule><Condition><KeyPrefixEquals>a&lt;b&#13;&gt;</KeyPrefixEquals>"
          "</Condition><Redirect></Redirect></RoutingRule>\n"}},
        {"empty elements are empty, missing ones null",
         answer(kHead + "<IndexDocument><Suffix/></IndexDocument><RoutingRules/>" + kTail),
         S3StatusOK, {"", "(null)", "(null)", "(null)", ""}},
        {"texts at their limits",
         answer(kHead + "<IndexDocument><Suffix>" + longest + "</Suffix></IndexDocument>"
                "<RoutingRules><R>" + longRules + "</R></RoutingRules>" + kTail),
         S3StatusOK, {longest, "(null)", "(null)", "(null)", "<R>" + longRules + "</R>"}},
        {"suffix over its limit",
         answer(kHead + "<IndexDocument><Suffix>" + longest + "s</Suffix></IndexDocument>" + kTail),
         S3StatusXmlDocumentTooLarge, {}},
        {"rules over their limit",
         answer(kHead + "<RoutingRules><R>" + longRules + "r</R></RoutingRules>" + kTail),
         S3StatusXmlDocumentTooLarge, {}},
        {"protocol over its limit",
         answer(kHead + "<RedirectAllRequestsTo><Protocol>" + std::string(17, 'p') +
                "</Protocol></RedirectAllRequestsTo>" + kTail),
         S3StatusXmlDocumentTooLarge, {}},
        {"cut document",
         answer(kHead + "<IndexDocument><Suffix>index.html</Suffix></IndexDocument>"),
         S3StatusXmlParseFailure, {}},
        {"cut inside a text", answer(kHead + "<IndexDocument><Suffix>ind"),
         S3StatusXmlParseFailure, {}},
        {"empty answer", answer(""), S3StatusXmlParseFailure, {}},
        {"another document", answer("<LocationConstraint>EU</LocationConstraint>"),
         S3StatusXmlParseFailure, {}},
        {"a suffix twice",
         answer(kHead + "<IndexDocument><Suffix>a</Suffix><Suffix>b</Suffix></IndexDocument>" + kTail),
         S3StatusXmlParseFailure, {}},
        {"rules twice", answer(kHead + "<RoutingRules/><RoutingRules/>" + kTail),
         S3StatusXmlParseFailure, {}},
        {"document type",
         answer("<!DOCTYPE WebsiteConfiguration [<!ENTITY x \"y\">]>" + kHead + kTail),
         S3StatusXmlParseFailure, {}},
        {"no configuration",
         answer("<Error><Code>NoSuchWebsiteConfiguration</Code><Message>The specified bucket does "
                "not have a website configuration</Message><BucketName>bucket</BucketName></Error>",
                404),
         S3StatusErrorNoSuchWebsiteConfiguration, {}},
    };
    // Joins the steps into one array. The script starts as "[" with size 1, so the first step gets
    // no comma before it.
    std::string script = "[";
    for (const Case &c : cases) {
        script += (script.size() > 1 ? "," : "") + c.step;
    }
    ASSERT_NO_FATAL_FAILURE(start(script + "]"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Site s;
        S3_get_website_configuration(&context, nullptr, &siteHandler, &s);
        EXPECT_EQ(c.status, s.outcome.status) << S3_get_status_name(s.outcome.status);
        EXPECT_EQ(1, s.outcome.completeCalls);
        EXPECT_EQ(c.status == S3StatusOK ? 1 : 0, s.configurationCalls);
        if (c.status == S3StatusOK) {
            // Compares the fields as one vector, so their order here must match the order in the
            // cases.
            EXPECT_EQ(c.fields, (std::vector<std::string>{s.suffix, s.errorKey, s.hostName,
                                                          s.protocol, s.rules}));
        }
    }
    auto log = server->requests();
    // One request per case: a broken answer is not asked for again, which would also shift the
    // later cases onto the wrong steps.
    ASSERT_EQ(std::size(cases), log.size());
    EXPECT_EQ("GET /bucket/?website HTTP/1.1", log[0].requestLine());
}

// The first answer is a valid but empty configuration, so the aborted status can come from nowhere
// but the callback.
TEST_F(ScriptedWebsite, CallbackStatusEndsTheRequestAndDeleteIsSent)
{
    ASSERT_NO_FATAL_FAILURE(start("[" + answer(kHead + kTail) + ", {\"status\": 204}]"));
    Site s;
    s.answer = S3StatusAbortedByCallback;
    S3_get_website_configuration(&context, nullptr, &siteHandler, &s);
    EXPECT_EQ(S3StatusAbortedByCallback, s.outcome.status);
    EXPECT_EQ(1, s.configurationCalls);
    // Shows that the callback really ran with null fields: a Site that was not filled would hold
    // an empty string.
    EXPECT_EQ("(null)", s.suffix);

    Outcome removed;
    S3_delete_website_configuration(&context, nullptr, &responseHandler, &removed);
    // A 204 answer without a body counts as success.
    EXPECT_EQ(S3StatusOK, removed.status) << S3_get_status_name(removed.status);
    EXPECT_EQ(1, removed.propertiesCalls);
    auto log = server->requests();
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ("DELETE /bucket/?website HTTP/1.1", log[1].requestLine());
}

}  // namespace
