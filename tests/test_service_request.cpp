// Signed requests to another service's REST endpoint (S3_service_request):
// CloudFront served by moto behind a front end that checks every signature
// with botocore's signer (tests/s3server/awsservice.py), the exact requests
// and odd answers through the scripted server, and what is refused before
// anything is sent.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ops_test_util.h"
#include "s3server.h"
#include "tolvane.h"

using opstest::jsonString;
using testsupport::ScriptedServer;
using testsupport::ServerProcess;

namespace {

const char kAccess[] = "AKIDSERVICETEST00001";
// Both texts are also given to the server as its accepted credential, so a signature made with
// them must pass there. The slash and the plus make sure such characters are signed as they stand.
const char kSecret[] = "serviceTestSecret/0123456789+abcdefgh";

// What one request reported.
struct Answer
{
    // Counters rather than flags, so that a callback made twice is noticed as well as one left
    // out.
    int responseCalls = 0;
    int completeCalls = 0;
    int httpStatus = 0;
    std::vector<std::string> headers;  // "(null)" for a header that did not come
    std::string body;
    bool bodyBeforeResponse = false;
    // Starts as an error, so that a request whose completion is not reported cannot pass for a
    // success.
    S3Status status = S3StatusInternalError;
    bool detailsNull = false;
    std::string message;
    // -1 until the completion callback sets it, and again -1 if that callback gets no details.
    int detailsHttpStatus = -1;
    // Receives the service's error code. Its 64 bytes are the limit that the case of an
    // 80-character code goes beyond.
    char code[64];
    S3Status responseAnswer = S3StatusOK;  // what the response callback returns

    // Filled with Z and left without a NUL, so the checks for an empty code hold only if the
    // library itself wrote the terminator, on success and on refusal too.
    Answer() { memset(code, 'Z', sizeof(code)); }
};

// Copies the wanted headers in the order they were asked for, so tests can read them by index. A
// header that did not come has a null value, and building a string from null would be undefined.
S3Status onResponse(int httpStatus, int headerCount, const S3NameValue *headers, void *data)
{
    Answer *a = static_cast<Answer *>(data);
    a->responseCalls++;
    a->httpStatus = httpStatus;
    for (int i = 0; i < headerCount; i++) {
        a->headers.push_back(headers[i].value ? headers[i].value : "(null)");
    }
    // S3StatusOK unless a test has chosen another status to stop the request with.
    return a->responseAnswer;
}

S3Status onData(int size, const char *buffer, void *data)
{
    Answer *a = static_cast<Answer *>(data);
    // Once true it stays true, so a body piece that comes ahead of the response callback is still
    // seen after later pieces.
    a->bodyBeforeResponse = a->bodyBeforeResponse || a->responseCalls == 0;
    // Goes by the size given, without expecting a NUL, and joins the pieces of a body that comes
    // in parts.
    a->body.append(buffer, static_cast<size_t>(size));
    return S3StatusOK;
}

// Both the details and the message in them may be null. A missing message becomes an empty string,
// and detailsNull keeps the difference for the tests of refused requests.
void onComplete(S3Status status, const S3ErrorDetails *details, void *data)
{
    Answer *a = static_cast<Answer *>(data);
    a->completeCalls++;
    a->status = status;
    a->detailsNull = details == nullptr;
    a->message = details && details->message ? details->message : "";
    a->detailsHttpStatus = details ? details->httpStatus : -1;
}

// Filled by position: response, data, completion.
const S3ServiceHandler handler = {onResponse, onData, onComplete};

// A request of the service's kind with the test's credentials; get() points
// the record at the texts kept here.
struct Request
{
    // Zeroed first, so fields that no test sets, such as the query and the security token, stay
    // null.
    S3ServiceRequest r = {};
    std::string host;
    std::string path;
    std::vector<S3NameValue> headers;
    std::vector<const char *> wanted;
    std::string body;

    Request(const std::string &hostName, const char *method, const std::string &requestPath,
            S3Protocol protocol)
        : host(hostName), path(requestPath)
    {
        r.method = method;
        r.protocol = protocol;
        r.service = "cloudfront";
        r.region = "us-east-1";
        r.accessKeyId = kAccess;
        r.secretAccessKey = kSecret;
    }
    // Takes the pointers and counts anew on each call. Call it after the last change to the texts
    // and after the Request was last moved or copied, because either can leave old pointers
    // dangling. It overwrites the host, path, header and body fields of r; others, such as method
    // or region, keep what a test put there.
    const S3ServiceRequest *get()
    {
        r.hostName = host.c_str();
        r.path = path.c_str();
        r.headerCount = static_cast<int>(headers.size());
        r.headers = headers.data();
        r.responseHeaderCount = static_cast<int>(wanted.size());
        r.responseHeaders = wanted.data();
        r.body = body.data();
        r.bodyLength = body.size();
        return &r;
    }
};

// Sends one request and returns what its callbacks recorded. The tests use it without a context,
// in which case the request has finished when S3_service_request returns.
Answer send(Request &request, S3RequestContext *context = nullptr)
{
    Answer a;
    S3_service_request(request.get(), sizeof(a.code), a.code, context, &handler, &a);
    return a;
}

// Paths go in as they are, so a caller has to escape them for XML first. The quantity is taken
// from the list, so it agrees with the number of items.
std::string invalidationBatch(const std::vector<std::string> &paths, const std::string &reference)
{
    std::string items;
    for (const std::string &p : paths) {
        items += "<Path>" + p + "</Path>";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<InvalidationBatch xmlns=\"http://cloudfront.amazonaws.com/doc/2020-05-31/\">"
           "<Paths><Quantity>" + std::to_string(paths.size()) + "</Quantity><Items>" + items +
           "</Items></Paths><CallerReference>" + reference + "</CallerReference>"
           "</InvalidationBatch>";
}

// ---------------------------------------------------------------------------
// CloudFront, as moto serves it

class CloudFront : public ::testing::Test
{
protected:
    // Runs once for the whole suite, since starting the server and creating the distribution are
    // slow compared with a request. The tests therefore share one distribution and tell their
    // invalidations apart by caller reference.
    static void SetUpTestSuite()
    {
        server = new ServerProcess();
        // The server accepts the one credential that the tests sign with.
        ASSERT_TRUE(server->start(TOLVANE_SOURCE_DIR "/tests/s3server/awsservice.py",
                                  {"--cert", server->certFile(), "--key", server->keyFile(),
                                   "--credential", std::string(kAccess) + ":" + kSecret}))
            << server->error();
        setenv("CURL_CA_BUNDLE", server->caBundle().c_str(), 1);
        // The distribution comes from an independent client: boto3.
        const std::string code =
            "import boto3\n"
            "c = boto3.client('cloudfront', endpoint_url='https://" + server->hostPort() +
            "', verify='" + server->caBundle() + "', aws_access_key_id='" + kAccess +
            "', aws_secret_access_key='" + kSecret + "', region_name='us-east-1')\n"
            "origin = {'Id': 'site', 'DomainName': 'www.example.org.s3.amazonaws.com',"
            " 'S3OriginConfig': {'OriginAccessIdentity': ''}}\n"
            "d = c.create_distribution(DistributionConfig={'CallerReference': 'tests',"
            " 'Origins': {'Quantity': 1, 'Items': [origin]}, 'DefaultCacheBehavior':"
            " {'TargetOriginId': 'site', 'ViewerProtocolPolicy': 'allow-all', 'MinTTL': 0,"
            " 'ForwardedValues': {'QueryString': False, 'Cookies': {'Forward': 'none'}},"
            " 'TrustedSigners': {'Enabled': False, 'Quantity': 0}}, 'Comment': '',"
            " 'Enabled': True})\n"
            "print(d['Distribution']['Id'])\n";
        // The script prints just the new distribution's id; a Python error gives a non-zero exit
        // code, and its text is shown on failure.
        testsupport::ProcessResult made = testsupport::runProcess({"python3", "-c", code});
        ASSERT_EQ(0, made.exitCode) << made.err;
        // Keeps the first line without its line end, whether that is LF or CR LF. The id becomes
        // part of request paths, where a line end would be refused.
        distribution = made.out.substr(0, made.out.find_first_of("\r\n"));
        ASSERT_FALSE(distribution.empty());
        ASSERT_EQ(S3StatusOK, S3_initialize("tests", 0, nullptr));
    }

    static void TearDownTestSuite()
    {
        S3_deinitialize();
        delete server;
        server = nullptr;
    }

    void SetUp() override { ASSERT_NE(nullptr, server); }

    // POST to this path creates an invalidation; with a slash and an id added it names a single
    // one.
    static std::string invalidationPath(const std::string &id)
    {
        return "/2020-05-31/distribution/" + id + "/invalidation";
    }

    // The order of the wanted names fixes the indexes the tests use: 0 is Location, 1 the request
    // id and 2 the ETag. The names and values are literals, so the pointers stay good when the
    // Request is copied.
    static Request invalidation(const std::string &path, const std::string &body)
    {
        Request request(server->hostPort(), "POST", path, S3ProtocolHTTPS);
        request.headers.push_back({"Content-Type", "text/xml"});
        request.wanted = {"Location", "x-amzn-RequestId", "ETag"};
        request.body = body;
        return request;
    }

    // Static because SetUpTestSuite, which fills them, runs without a fixture object.
    static ServerProcess *server;
    static std::string distribution;
};

ServerProcess *CloudFront::server = nullptr;
std::string CloudFront::distribution;

TEST_F(CloudFront, CreateInvalidationAndReadItBack)
{
    // The third path is already escaped for XML. The answer repeats it in that form, so the same
    // text can be searched for.
    const std::vector<std::string> paths = {"/index.html", "/docs/*", "/a&amp;b.html"};
    const std::string path = invalidationPath(distribution);
    Request request = invalidation(path, invalidationBatch(paths, "publish-1"));
    Answer a = send(request);
    ASSERT_EQ(S3StatusOK, a.status) << S3_get_status_name(a.status) << ": " << a.message;
    EXPECT_EQ(1, a.responseCalls);
    EXPECT_EQ(1, a.completeCalls);
    EXPECT_FALSE(a.bodyBeforeResponse);
    EXPECT_EQ(201, a.httpStatus);
    EXPECT_EQ(201, a.detailsHttpStatus);
    // Success leaves an empty code, not the Z filling the buffer started with.
    EXPECT_STREQ("", a.code);
    ASSERT_EQ(3u, a.headers.size());
    // The Location names the service's public host, not the local server that answered.
    const std::string prefix = "https://cloudfront.amazonaws.com" + path + "/";
    // Stops the test if the prefix is missing, because the substr() on the next line would throw
    // on a shorter Location and otherwise yield a wrong id.
    ASSERT_EQ(prefix, a.headers[0].substr(0, prefix.size()));
    const std::string id = a.headers[0].substr(prefix.size());
    EXPECT_FALSE(a.headers[1].empty());
    // No ETag came with this answer; the place in the list is kept with a null value, so the
    // headers after it would not move up.
    EXPECT_EQ("(null)", a.headers[2]);

    EXPECT_NE(std::string::npos, a.body.find("<Invalidation")) << a.body;
    EXPECT_NE(std::string::npos, a.body.find("<Id>" + id + "</Id>")) << a.body;
    EXPECT_NE(std::string::npos, a.body.find("<Quantity>3</Quantity>")) << a.body;
    for (const std::string &p : paths) {
        EXPECT_NE(std::string::npos, a.body.find("<Path>" + p + "</Path>")) << p;
    }

    // A GET without a body signs the empty body's hash.
    const std::string one = path + "/" + id;
    // Uses the id from the Location, so this also proves that the invalidation was stored and not
    // just acknowledged.
    Request get(server->hostPort(), "GET", one, S3ProtocolHTTPS);
    Answer got = send(get);
    EXPECT_EQ(S3StatusOK, got.status) << S3_get_status_name(got.status) << ": " << got.message;
    EXPECT_EQ(200, got.httpStatus);
    EXPECT_NE(std::string::npos, got.body.find("<Id>" + id + "</Id>")) << got.body;
    EXPECT_NE(std::string::npos, got.body.find("<CallerReference>publish-1<")) << got.body;
}

// Checks how a refusal is reported: the status where the library has one for the code, and the
// service's own code and message in any case.
TEST_F(CloudFront, RefusalsCarryTheServiceCodeAndMessage)
{
    const std::string batch = invalidationBatch({"/index.html"}, "refused");
    const std::string wrongPath = invalidationPath("E000NOSUCHDIST");
    const std::string rightPath = invalidationPath(distribution);
    struct Case
    {
        const char *what;
        std::string path;
        const char *secret;
        const char *service;
        int httpStatus;
        // Codes without a status of their own give S3StatusErrorUnknown, as NoSuchDistribution
        // does, so a caller has to look at the code text to tell them apart.
        S3Status status;
        const char *code;
        const char *message;
    } cases[] = {
        {"no such distribution", wrongPath, kSecret, "cloudfront", 404, S3StatusErrorUnknown,
         "NoSuchDistribution", "The specified distribution does not exist."},
        {"wrong secret", rightPath, "not-the-secret", "cloudfront", 403,
         S3StatusErrorSignatureDoesNotMatch, "SignatureDoesNotMatch",
         "The request signature we calculated does not match the signature you provided."},
        {"scoped to another service", rightPath, kSecret, "s3", 403, S3StatusErrorUnknown,
         "InvalidSignatureException", "Credential should be scoped to correct service: 'cloudfront'."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Request request = invalidation(c.path, batch);
        // Set on the record directly: get() does not touch these two fields.
        request.r.secretAccessKey = c.secret;
        request.r.service = c.service;
        Answer a = send(request);
        EXPECT_EQ(c.status, a.status) << S3_get_status_name(a.status);
        EXPECT_EQ(1, a.completeCalls);
        // An error answer goes through the same callbacks as a success: first the response, then
        // the body, which a caller therefore still receives.
        EXPECT_EQ(1, a.responseCalls);
        EXPECT_EQ(c.httpStatus, a.httpStatus);
        EXPECT_EQ(c.httpStatus, a.detailsHttpStatus);
        EXPECT_STREQ(c.code, a.code);
        EXPECT_EQ(c.message, a.message);
        EXPECT_NE(std::string::npos, a.body.find(std::string("<Code>") + c.code)) << a.body;
    }
}

TEST_F(CloudFront, RequestsRunTogetherInAContext)
{
    S3RequestContext *context = nullptr;
    ASSERT_EQ(S3StatusOK, S3_create_request_context(&context));
    const std::string path = invalidationPath(distribution);
    const std::string distributionPath = "/2020-05-31/distribution/" + distribution;
    std::vector<Request> requests;
    requests.push_back(invalidation(path, invalidationBatch({"/a.html"}, "context-1")));
    requests.push_back(invalidation(path, invalidationBatch({"/b.html", "/c.html"}, "context-2")));
    requests.emplace_back(server->hostPort(), "GET", distributionPath, S3ProtocolHTTPS);
    // Sized once, before the loop. The addresses of its elements are handed to the library, so the
    // vector must not grow until the requests have finished.
    std::vector<Answer> answers(requests.size());
    // get() is called here, when the vector of requests is complete, since adding an element may
    // move the earlier ones and their texts.
    for (size_t i = 0; i < requests.size(); i++) {
        S3_service_request(requests[i].get(), sizeof(answers[i].code), answers[i].code, context,
                           &handler, &answers[i]);
        // The body and the request were copied: the caller's may go at once.
        requests[i].body.assign(requests[i].body.size(), 'X');
    }
    // Given a context, S3_service_request just queues the request; nothing completes until the
    // context is run.
    for (const Answer &a : answers) {
        EXPECT_EQ(0, a.completeCalls);
    }
    EXPECT_EQ(S3StatusOK, S3_runall_request_context(context));
    // Comes after the run, when the requests in the context have completed.
    S3_destroy_request_context(context);
    // In the order of the requests: the two POSTs create something, the GET reads.
    const int expected[] = {201, 201, 200};
    for (size_t i = 0; i < answers.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(S3StatusOK, answers[i].status) << answers[i].message;
        EXPECT_EQ(1, answers[i].completeCalls);
        EXPECT_EQ(expected[i], answers[i].httpStatus);
    }
    EXPECT_NE(std::string::npos, answers[1].body.find("<Path>/c.html</Path>"));
    EXPECT_NE(std::string::npos, answers[2].body.find("<Id>" + distribution + "</Id>"));
}

// ---------------------------------------------------------------------------
// The exact request, and answers the service does not give

class ScriptedService : public ::testing::Test
{
protected:
    // Starts the scripted server without TLS and then the library. An ASSERT here leaves just this
    // function, so the tests wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    void start(const std::string &script)
    {
        server.reset(new ScriptedServer(script, false));
        ASSERT_TRUE(server->running()) << server->error();
        ASSERT_EQ(S3StatusOK, S3_initialize("tests", 0, nullptr));
        // Set last, so that TearDown calls S3_deinitialize only after an initialization that
        // succeeded.
        initialized = true;
    }

    void TearDown() override
    {
        if (initialized) {
            S3_deinitialize();
        }
    }

    // A good request to the running server. start() has to come first, as the server pointer is
    // null until then.
    Request request(const char *method = "POST",
                    const char *path = "/2020-05-31/distribution/EDFDVBD6EXAMPLE/invalidation")
    {
        return Request(server->hostPort(), method, path, S3ProtocolHTTP);
    }

    std::unique_ptr<ScriptedServer> server;
    bool initialized = false;
};

TEST_F(ScriptedService, TheRequestAsSent)
{
    // One step for each of the three requests below: with a body and a token, with a query and
    // another region, and with no body.
    ASSERT_NO_FATAL_FAILURE(start("[{\"status\": 201, \"body\": \"<Invalidation/>\"}, "
                                  "{\"status\": 204}, {\"status\": 200}]"));
    Request post = request();
    // The blanks around the value must be gone on the wire. They must not be signed either, as a
    // signature covers trimmed values.
    post.headers.push_back({"Content-Type", "  text/xml  "});
    post.body = invalidationBatch({"/index.html"}, "wire");
    post.r.securityToken = "session/token+1";
    Answer a = send(post);
    EXPECT_EQ(S3StatusOK, a.status) << S3_get_status_name(a.status) << ": " << a.message;

    // The path and the query are given already escaped and are expected in the request line
    // unchanged, so %20 must not become %2520.
    Request remove = request("DELETE", "/2020-05-31/distribution/E1/a%20b");
    remove.r.query = "Marker=a%2Fb&MaxItems=2";
    remove.r.region = "eu-west-1";
    EXPECT_EQ(S3StatusOK, send(remove).status);

    Request empty = request("POST", "/2020-05-31/distribution/E1/invalidation");
    EXPECT_EQ(S3StatusOK, send(empty).status);

    auto log = server->requests();
    // Stops here on another count, since the entries are read by index below.
    ASSERT_EQ(3u, log.size());
    EXPECT_EQ("POST /2020-05-31/distribution/EDFDVBD6EXAMPLE/invalidation HTTP/1.1",
              log[0].requestLine());
    EXPECT_EQ(server->hostPort(), log[0].header("Host"));
    EXPECT_EQ("text/xml", log[0].header("Content-Type"));
    EXPECT_EQ(std::to_string(post.body.size()), log[0].header("Content-Length"));
    EXPECT_EQ(post.body, log[0].body);
    // The token travels as a header and is listed among the signed ones below.
    EXPECT_EQ("session/token+1", log[0].header("x-amz-security-token"));
    EXPECT_EQ(0, testsupport::headerCount(log[0].headers(), "x-amz-content-sha256"));
    // The body's length is known beforehand, so it goes with a Content-Length and not in chunks.
    EXPECT_EQ(0, testsupport::headerCount(log[0].headers(), "Transfer-Encoding"));
    EXPECT_EQ(0, testsupport::headerCount(log[0].headers(), "Expect"));
    const std::string auth = log[0].header("Authorization");
    const std::string date = log[0].header("x-amz-date");
    // The basic ISO form such as 20200531T000000Z has 16 characters. Its first 8 are the day,
    // which the credential scope repeats.
    ASSERT_EQ(16u, date.size());
    // The signature, 64 hexadecimal digits of an HMAC-SHA256, changes with the time and is cut off
    // before comparing. What remains fixes the scope and the sorted list of signed headers.
    EXPECT_EQ("AWS4-HMAC-SHA256 Credential=" + std::string(kAccess) + "/" + date.substr(0, 8) +
                  "/us-east-1/cloudfront/aws4_request, SignedHeaders="
                  "content-type;host;x-amz-date;x-amz-security-token, Signature=",
              auth.substr(0, auth.size() - 64));

    EXPECT_EQ("DELETE /2020-05-31/distribution/E1/a%20b?Marker=a%2Fb&MaxItems=2 HTTP/1.1",
              log[1].requestLine());
    EXPECT_NE(std::string::npos, log[1].header("Authorization").find("/eu-west-1/cloudfront/"));
    // A DELETE without a body states no length, unlike the POST below.
    EXPECT_EQ(0, testsupport::headerCount(log[1].headers(), "Content-Length"));

    // A POST without a body still says so.
    EXPECT_EQ("0", log[2].header("Content-Length"));
    EXPECT_EQ("", log[2].body);
}

TEST_F(ScriptedService, OddAnswers)
{
    // Well formed up to its end, where the closing ErrorResponse tag is missing. Its code must not
    // be used: the 503 decides instead, giving ErrorSlowDown, although the body still reaches the
    // caller.
    const std::string cut = "<?xml version=\"1.0\"?><ErrorResponse><Error><Code>Throttling</Code>"
                            "<Message>Rate exceeded</Message></Error>";
    // 80 characters do not fit the 64-byte code buffer. The expected result is an empty code, not
    // the first 63 characters, so a caller cannot mistake a cut code for a real one.
    const std::string longCode(80, 'C');
    struct Case
    {
        const char *what;
        std::string step;
        // Names are matched without regard to case. Two headers of one name are trimmed and
        // joined: "a" and " b " become "a, b".
        std::vector<const char *> wanted;
        S3Status status;
        int httpStatus;
        std::string code;
        // An empty message or body in the table means that it is not checked in that case; the
        // code and the headers are compared even when empty.
        std::string message;
        std::vector<std::string> headers;
        std::string body;
    } cases[] = {
        {"unknown code, S3's own error form",
         "{\"status\": 400, \"body\": \"<Error><Code>Throttling</Code><Message>Rate exceeded"
         "</Message></Error>\"}",
         {}, S3StatusErrorUnknown, 400, "Throttling", "Rate exceeded", {}, ""},
        {"known code after blanks",
         "{\"status\": 403, \"body\": \"\\n  <ErrorResponse><Error><Code>AccessDenied</Code>"
         "</Error></ErrorResponse>\"}",
         {}, S3StatusErrorAccessDenied, 403, "AccessDenied", "", {}, ""},
        {"JSON error: the HTTP status decides",
         "{\"status\": 400, \"body\": \"{\\\"__type\\\": \\\"ValidationException\\\"}\"}", {},
         S3StatusHttpErrorBadRequest, 400, "", "HttpErrorBadRequest", {},
         "{\"__type\": \"ValidationException\"}"},
        {"cut error document is not used", "{\"status\": 503, \"body\": " + jsonString(cut) + "}",
         {}, S3StatusErrorSlowDown, 503, "", "ErrorSlowDown", {}, cut},
        {"code longer than the buffer",
         "{\"status\": 400, \"body\": \"<Error><Code>" + longCode + "</Code></Error>\"}", {},
         S3StatusErrorUnknown, 400, "", "", {}, ""},
        {"headers joined, folded, absent",
         "{\"status\": 200, \"headers\": [[\"X-Many\", \"a\"], [\"x-many\", \" b \"], "
         "[\"X-Folded\", \"one\"], [\"X-Other\", \"z\"]], \"body\": \"ok\"}",
         {"x-many", "X-FOLDED", "Missing"}, S3StatusOK, 200, "", "", {"a, b", "one", "(null)"},
         "ok"},
        {"header at its limit",
         "{\"status\": 200, \"headers\": [[\"X-Long\", \"" + std::string(2048, 'v') + "\"]]}",
         {"X-Long"}, S3StatusOK, 200, "", "", {std::string(2048, 'v')}, ""},
        {"header over its limit",
         "{\"status\": 200, \"headers\": [[\"X-Long\", \"" + std::string(2049, 'v') + "\"]]}",
         {"X-Long"}, S3StatusHeadersTooLong, 200, "", "HeadersTooLong", {}, ""},
        {"redirect not followed",
         "{\"status\": 301, \"headers\": [[\"Location\", \"https://elsewhere.example/\"]]}",
         {"Location"}, S3StatusErrorPermanentRedirect, 301, "",
         "ErrorPermanentRedirect: redirect to https://elsewhere.example/ not followed",
         {"https://elsewhere.example/"}, ""},
    };
    std::string script = "[";
    for (const Case &c : cases) {
        // Once a step follows the opening bracket the size is above 1 and a comma goes in between.
        script += (script.size() > 1 ? "," : "") + c.step;
    }
    ASSERT_NO_FATAL_FAILURE(start(script + "]"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Request r = request("GET", "/2020-05-31/distribution");
        r.wanted = c.wanted;
        Answer a = send(r);
        // A complete error document decides the status by its code. Without a usable one, as with
        // the JSON body, the HTTP status does.
        EXPECT_EQ(c.status, a.status) << S3_get_status_name(a.status);
        EXPECT_EQ(1, a.completeCalls);
        EXPECT_EQ(c.httpStatus, a.detailsHttpStatus);
        EXPECT_STREQ(c.code.c_str(), a.code);
        if (!c.message.empty()) {
            EXPECT_EQ(c.message, a.message);
        }
        // A wanted header may have 2048 characters; one more ends the request before the response
        // callback. The completion details still carry the 200 that the server sent.
        if (c.status != S3StatusHeadersTooLong) {
            EXPECT_EQ(1, a.responseCalls);
            EXPECT_EQ(c.httpStatus, a.httpStatus);
            EXPECT_EQ(c.headers, a.headers);
        }
        else {
            EXPECT_EQ(0, a.responseCalls);
        }
        if (!c.body.empty()) {
            EXPECT_EQ(c.body, a.body);
        }
    }
}

// Any status but S3StatusOK from the response callback ends the request. That status becomes the
// final one, and the body is not delivered.
TEST_F(ScriptedService, TheResponseCallbackCanStopTheRequest)
{
    ASSERT_NO_FATAL_FAILURE(start("[{\"status\": 200, \"body\": \"never read\"}]"));
    Request r = request("GET", "/2020-05-31/distribution");
    Answer a;
    a.responseAnswer = S3StatusAbortedByCallback;
    S3_service_request(r.get(), sizeof(a.code), a.code, nullptr, &handler, &a);
    EXPECT_EQ(S3StatusAbortedByCallback, a.status);
    EXPECT_EQ(1, a.responseCalls);
    EXPECT_EQ("", a.body);
}

// Each case must fail in the library's own checks. The completion callback still runs once, so a
// caller can rely on it for refused requests too.
TEST_F(ScriptedService, RefusedBeforeSending)
{
    // An empty script is enough, as no request should arrive.
    ASSERT_NO_FATAL_FAILURE(start("[]"));
    // These texts and lists live until the end of the test: the changes below store pointers into
    // some of them, which have to stay good while the request is made.
    const std::string longPath = "/" + std::string(3600, 'p');
    const std::string longValue(8200, 'v');
    // One more than allowed. Each entry is valid by itself, so it is the count that gets refused.
    std::vector<S3NameValue> manyHeaders(S3_MAX_SERVICE_HEADER_COUNT + 1, {"X-Any", "1"});
    std::vector<const char *> manyWanted(S3_MAX_SERVICE_RESPONSE_HEADERS + 1, "X-Any");
    struct Case
    {
        const char *what;
        // Spoils one thing in an otherwise good request, so the refusal can be put down to that.
        // The record is filled afterwards, so changes to the texts and lists take effect.
        std::function<void(Request &)> change;
        S3Status status;
    } cases[] = {
        {"lower-case method", [](Request &r) { r.r.method = "post"; }, S3StatusErrorInvalidArgument},
        {"no method", [](Request &r) { r.r.method = nullptr; }, S3StatusErrorInvalidArgument},
        {"host with a slash", [](Request &r) { r.host = "a/b"; }, S3StatusErrorInvalidArgument},
        {"relative path", [](Request &r) { r.path = "2020-05-31/x"; }, S3StatusErrorInvalidArgument},
        {"dot segment", [](Request &r) { r.path = "/a/../b"; }, S3StatusErrorInvalidArgument},
        {"empty segment", [](Request &r) { r.path = "/a//b"; }, S3StatusErrorInvalidArgument},
        {"space in the path", [](Request &r) { r.path = "/a b"; }, S3StatusErrorInvalidArgument},
        {"bad escape", [](Request &r) { r.path = "/a%2"; }, S3StatusErrorInvalidArgument},
        {"fragment in the query", [](Request &r) { r.r.query = "a=1#x"; }, S3StatusErrorInvalidArgument},
        {"upper-case service", [](Request &r) { r.r.service = "CloudFront"; },
         S3StatusErrorInvalidArgument},
        {"no service", [](Request &r) { r.r.service = ""; }, S3StatusErrorInvalidArgument},
        {"region with a slash", [](Request &r) { r.r.region = "us/east"; },
         S3StatusErrorInvalidArgument},
        {"access key with a comma", [](Request &r) { r.r.accessKeyId = "AK,ID"; },
         S3StatusErrorInvalidArgument},
        {"token with a blank", [](Request &r) { r.r.securityToken = "a b"; },
         S3StatusErrorInvalidArgument},
        {"header value with CR LF",
         [](Request &r) { r.headers.push_back({"X-A", "1\r\nX-B: 2"}); }, S3StatusErrorInvalidArgument},
        {"header name with a blank", [](Request &r) { r.headers.push_back({"X A", "1"}); },
         S3StatusErrorInvalidArgument},
        {"Authorization set by the caller",
         [](Request &r) { r.headers.push_back({"authorization", "x"}); }, S3StatusErrorInvalidArgument},
        {"Host set by the caller", [](Request &r) { r.headers.push_back({"HOST", "x"}); },
         S3StatusErrorInvalidArgument},
        {"too many headers", [&](Request &r) { r.headers = manyHeaders; },
         S3StatusErrorInvalidArgument},
        {"too many response headers", [&](Request &r) { r.wanted = manyWanted; },
         S3StatusErrorInvalidArgument},
        {"response header name with a colon", [](Request &r) { r.wanted = {"Location:"}; },
         S3StatusErrorInvalidArgument},
        {"body length without a body", [](Request &) {}, S3StatusErrorInvalidArgument},
        {"address too long", [&](Request &r) { r.path = longPath; }, S3StatusUriTooLong},
        {"header line too long", [&](Request &r) { r.headers.push_back({"X-A", longValue.c_str()}); },
         S3StatusHeadersTooLong},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Request r = request();
        c.change(r);
        // Filled after the change, or a new path or header list would not be in the record.
        const S3ServiceRequest *given = r.get();
        // This case cannot be made by its change function, because get() would overwrite both
        // fields. They are set afterwards, in the record that given points to.
        if (!strcmp(c.what, "body length without a body")) {
            r.r.body = nullptr;
            r.r.bodyLength = 3;
        }
        Answer a;
        S3_service_request(given, sizeof(a.code), a.code, nullptr, &handler, &a);
        EXPECT_EQ(c.status, a.status) << S3_get_status_name(a.status);
        EXPECT_EQ(1, a.completeCalls);
        // No details come with a refused request, so a completion callback has to test the pointer
        // before using it.
        EXPECT_TRUE(a.detailsNull);
        EXPECT_EQ(0, a.responseCalls);
        EXPECT_STREQ("", a.code);
    }
    // Asked once after the loop, so it covers the whole table: not one of the refused requests
    // reached the server.
    EXPECT_TRUE(server->requests().empty());
}

}  // namespace
