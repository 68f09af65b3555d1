// The local test servers and their fixture, exercised with plain libcurl and requests
// signed here with OpenSSL, without the library.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "files.h"
#include "s3server.h"

using testsupport::HeaderList;
using testsupport::httpDate;
using testsupport::HttpResponse;
using testsupport::S3LogEntry;
using testsupport::signatureV2;
using testsupport::md5Base64;
using testsupport::S3Server;
using testsupport::ScriptedLogEntry;
using testsupport::ScriptedServer;

namespace {

// What one Client request came to. The header and body callbacks fill it while the transfer runs;
// perform() adds the result code and the final status.
struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::vector<std::string> statusLines;  // every status line seen, interim ones included
    std::string body;
};

// One libcurl handle, so that consecutive requests may share a connection.
class Client {
public:
    explicit Client(const std::string& caBundle) : curl_(curl_easy_init()), ca_(caBundle) {}
    ~Client() { curl_easy_cleanup(curl_); }

    Reply perform(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                  const std::string& body = "")
    {
        Reply reply;
        // Clears the options of the previous request, so that a PUT's upload settings do not reach
        // the next GET, but keeps open connections. The tests that count connections depend on
        // that.
        curl_easy_reset(curl_);
        struct curl_slist* list = nullptr;
        for (const auto& h : headers)
            list = curl_slist_append(list, h.c_str());
        // A header name with nothing after the colon tells libcurl to leave out its default Accept
        // header. The scripted server test compares whole requests byte for byte and expects none.
        list = curl_slist_append(list, "Accept:");
        // onRead serves the upload from this copy.
        upload_ = body;
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Client::onHeader);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Client::onBody);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply);
        // Limits the whole transfer to 60 seconds, so a server that stops answering fails the test
        // instead of hanging it.
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
        if (method == "PUT") {
            curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
            // With the size known, libcurl sends a Content-Length, such as 5 for "hello", instead
            // of a chunked body.
            curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(curl_, CURLOPT_READFUNCTION, &Client::onRead);
            curl_easy_setopt(curl_, CURLOPT_READDATA, this);
        } else if (method == "HEAD") {
            // Makes the request a HEAD and tells libcurl not to wait for a body, although the
            // answer may state a Content-Length.
            curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
        } else if (method != "GET") {
            // Changes just the method word of what is otherwise a GET, so a body passed with such
            // a method is not sent.
            curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        reply.code = curl_easy_perform(curl_);
        // Stays 0 when no answer came, for instance when the connection was refused.
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
        // libcurl keeps a pointer to the header list and does not copy it, so it can be freed only
        // after the transfer.
        curl_slist_free_all(list);
        return reply;
    }

private:
    // libcurl calls this once for each header line, including those of interim answers such as 100
    // Continue. The data has no terminating NUL, hence the explicit length.
    static size_t onHeader(char* data, size_t size, size_t count, void* user)
    {
        std::string line(data, size * count);
        // Collects status lines without their CR LF and passes over the other headers. More than
        // one per reply is normal after an Expect header.
        if (line.compare(0, 5, "HTTP/") == 0)
            static_cast<Reply*>(user)->statusLines.push_back(line.substr(0, line.find("\r\n")));
        // Returning any other count than the one received would make libcurl abort the transfer.
        return size * count;
    }
    // A body may come in several pieces, so each is appended.
    static size_t onBody(char* data, size_t size, size_t count, void* user)
    {
        static_cast<Reply*>(user)->body.append(data, size * count);
        return size * count;
    }
    // Gives libcurl the next piece of upload_, at most as much as its buffer takes. sent_ marks
    // how far the upload has got between calls.
    static size_t onRead(char* buffer, size_t size, size_t count, void* user)
    {
        Client* self = static_cast<Client*>(user);
        size_t n = std::min(size * count, self->upload_.size() - self->sent_);
        self->upload_.copy(buffer, n, self->sent_);
        self->sent_ += n;
        // Resets once the last byte is handed out, leaving the client ready for its next upload.
        // With "hello", the first call returns 5 and clears the text; a further call finds 0 bytes
        // left and returns 0, which libcurl takes as the end.
        if (self->sent_ == self->upload_.size())
            self->sent_ = 0, self->upload_.clear();
        return n;
    }

    // Owned by the client from constructor to destructor. The connections it holds live as long,
    // which lets consecutive requests share one.
    CURL* curl_;
    std::string ca_;
    std::string upload_;
    size_t sent_ = 0;
};

// googletest builds a new fixture object for each test, so each one gets a server of its own with
// an empty request log and no buckets.
class S3ServerTest : public ::testing::Test {
protected:
    // The server is started by its constructor, which cannot make a test fail. Checking here keeps
    // the test body from running against a server that did not come up.
    void SetUp() override { ASSERT_TRUE(server.running()) << server.error(); }

    // A version 2 signed request: header lines plus the Authorization line.
    std::vector<std::string> signedHeaders(const std::string& method, const std::string& resource,
                                           const std::string& md5, const std::string& type,
                                           std::vector<std::string> amz, const std::string& secret,
                                           const std::string& akid = "")
    {
        // Placed first among the x-amz- lines; the current time is taken at signing.
        amz.insert(amz.begin(), "x-amz-date:" + httpDate(time(nullptr)));
        // The date line stays empty because x-amz-date carries the time instead. A GET without
        // digest and type therefore starts as GET followed by four line ends.
        std::string toSign = method + "\n" + md5 + "\n" + type + "\n\n";
        std::vector<std::string> sorted = amz;
        // The signature covers the x-amz- lines in sorted order, while the request sends them as
        // given. Sorting a copy keeps the two apart; callers pass lower-case names and no blank
        // after the colon, which is the form that gets signed.
        std::sort(sorted.begin(), sorted.end());
        for (const auto& line : sorted)
            toSign += line + "\n";
        toSign += resource;
        std::vector<std::string> headers;
        if (!md5.empty())
            headers.push_back("Content-MD5: " + md5);
        if (!type.empty())
            headers.push_back("Content-Type: " + type);
        // Turns the signed form into a header line: "x-amz-acl:public-read" becomes "x-amz-acl:
        // public-read".
        for (const auto& line : amz)
            headers.push_back(line.substr(0, line.find(':')) + ": " + line.substr(line.find(':') + 1));
        // An empty akid means the server's own key. A test passes another one to be refused as
        // unknown while the secret is right.
        headers.push_back("Authorization: AWS " + (akid.empty() ? server.accessKeyId() : akid) + ":" +
                          signatureV2(secret, toSign));
        return headers;
    }

    // Static, as it is called while the server member is being initialized. The named bucket is
    // the one a test later addresses through the host name.
    static S3Server::Options options()
    {
        S3Server::Options o;
        o.virtualHostBuckets = {"presign-bucket"};
        return o;
    }

    S3Server server{options()};
};

// The steps build on each other: the bucket has to exist before the object is stored, and the
// object before it is read back. The refused requests in between must neither break the connection
// nor change what is stored.
TEST_F(S3ServerTest, SignedRequestsAreCheckedStoredAndReadBackOverOneConnection)
{
    const std::string body = "<html>hello</html>\n";
    const std::string secret = server.secretAccessKey();
    struct Case {
        const char* what;
        std::string method, resource, body;
        // Signed while the table is being built, over the same resource that is then requested.
        // The negative cases each spoil one thing: the digest, the secret or the key id.
        std::vector<std::string> headers;
        long status;
        const char* code;  // error document code, "" for none
    } cases[] = {
        {"create bucket", "PUT", "/fixture-bucket/", "", signedHeaders("PUT", "/fixture-bucket/", "", "", {}, secret),
         200, ""},
        {"store with digest, ACL, class, metadata", "PUT", "/fixture-bucket/dir/a+b.html", body,
         signedHeaders("PUT", "/fixture-bucket/dir/a+b.html", md5Base64(body), "text/html",
                       {"x-amz-acl:public-read", "x-amz-meta-color:Blue", "x-amz-storage-class:REDUCED_REDUNDANCY"},
                       secret),
         200, ""},
        {"wrong digest", "PUT", "/fixture-bucket/bad", body,
         signedHeaders("PUT", "/fixture-bucket/bad", md5Base64("other"), "", {}, secret), 400, "BadDigest"},
        {"wrong secret", "GET", "/fixture-bucket/dir/a+b.html", "",
         signedHeaders("GET", "/fixture-bucket/dir/a+b.html", "", "", {}, "not-the-secret"), 403,
         "SignatureDoesNotMatch"},
        {"unknown key", "GET", "/fixture-bucket/dir/a+b.html", "",
         signedHeaders("GET", "/fixture-bucket/dir/a+b.html", "", "", {}, secret, "AKIDUNKNOWN"), 403,
         "InvalidAccessKeyId"},
        {"read back", "GET", "/fixture-bucket/dir/a+b.html", "",
         signedHeaders("GET", "/fixture-bucket/dir/a+b.html", "", "", {}, secret), 200, ""},
    };
    Client client(server.caBundle());
    for (const Case& c : cases) {
        std::vector<std::string> headers = c.headers;
        // Makes libcurl hold the body back until the server sends its interim answer, which the
        // status lines and the log then prove.
        if (c.method == "PUT")
            headers.push_back("Expect: 100-continue");
        Reply reply = client.perform(c.method, server.url(c.resource), headers, c.body);
        EXPECT_EQ(CURLE_OK, reply.code) << c.what;
        EXPECT_EQ(c.status, reply.status) << c.what << ": " << reply.body;
        // An empty code means success, where there is no error document to search.
        if (*c.code) {
            EXPECT_NE(std::string::npos, reply.body.find(std::string("<Code>") + c.code + "</Code>")) << c.what;
        }
        if (c.method == "PUT") {  // exactly one interim answer before the final one
            // back() on an empty vector is undefined, so the test has to stop here if no status
            // line came.
            ASSERT_FALSE(reply.statusLines.empty()) << c.what;
            EXPECT_EQ((std::vector<std::string>{"HTTP/1.1 100 Continue", reply.statusLines.back()}),
                      reply.statusLines)
                << c.what;
        }
        if (std::string(c.what) == "read back") {
            EXPECT_EQ(body, reply.body);
        }
    }

    std::vector<S3LogEntry> log = server.requests();
    // The next loop indexes cases by log position, so the counts have to agree first. It also
    // shows that no request was repeated.
    ASSERT_EQ(std::size(cases), log.size());
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(1, log[i].conn) << cases[i].what;  // one TLS connection carried them all
        // The sequence number counts from 0, whereas the first connection is number 1.
        EXPECT_EQ(static_cast<int>(i), log[i].seq);
        EXPECT_EQ(cases[i].method, log[i].method);
        EXPECT_EQ(cases[i].resource, log[i].target);
        EXPECT_EQ(cases[i].status, log[i].status);
        EXPECT_EQ(cases[i].code, log[i].errorCode);
        EXPECT_EQ(cases[i].method == "PUT" ? 1 : 0, log[i].continueSent);
        // The refused upload counts as well: its body was read in full before the digest was found
        // wrong.
        EXPECT_EQ(static_cast<long long>(cases[i].body.size()), log[i].bodyLength);
        EXPECT_EQ(cases[i].body, log[i].body);
        EXPECT_EQ(server.hostPort(), log[i].header("host"));
    }
    // Entry 1 is the stored object. The name is asked for in another case than it was sent in, so
    // the lookup has to ignore case.
    EXPECT_EQ("Blue", log[1].header("X-Amz-Meta-Color"));
    EXPECT_EQ("header", log[1].auth);
    EXPECT_EQ(server.accessKeyId(), log[1].accessKey);

    // Read back independently: "+" in a path is a space, as at the service.
    HttpResponse head = server.headObject("fixture-bucket", "dir/a b.html");
    ASSERT_EQ(200, head.status) << head.error;
    EXPECT_EQ("REDUCED_REDUNDANCY", head.header("x-amz-storage-class"));
    EXPECT_EQ("text/html", head.header("Content-Type"));
    EXPECT_EQ("Blue", head.header("x-amz-meta-color"));
    // The 19 bytes of the page, line end included.
    EXPECT_EQ(std::to_string(body.size()), head.header("Content-Length"));
    EXPECT_FALSE(head.header("x-amz-request-id").empty());
    EXPECT_EQ(200, server.getObject("fixture-bucket", "dir/a b.html").status);
    EXPECT_EQ(body, server.getObject("fixture-bucket", "dir/a b.html").body);
    HttpResponse acl = server.objectAcl("fixture-bucket", "dir/a b.html");
    EXPECT_NE(std::string::npos, acl.body.find("<URI>http://acs.amazonaws.com/groups/global/AllUsers</URI>"
                                               "</Grantee><Permission>READ</Permission>"))
        << acl.body;
    std::vector<std::string> keys;
    ASSERT_TRUE(server.listKeys("fixture-bucket", keys));
    // One key in the listing shows that the upload refused with BadDigest left no object behind.
    EXPECT_EQ(std::vector<std::string>{"dir/a b.html"}, keys);
}

// Reads the same private object through several kinds of address, then compares that with
// anonymous reads of a private and a public one.
TEST_F(S3ServerTest, FixtureClientStoresKeysAndServesPreSignedAndAnonymousReads)
{
    ASSERT_TRUE(server.createBucket("presign-bucket"));
    // The name mixes UTF-8 bytes with a blank, a plus, a percent sign and a question mark,
    // characters that have to be escaped in a path. The blank after \xA9 also ends the hexadecimal
    // escape.
    const std::string key = "caf\xC3\xA9 key+%?.txt";
    ASSERT_TRUE(server.putObject("presign-bucket", key, "secret bytes", {{"x-amz-acl", "private"}}));
    ASSERT_TRUE(server.putObject("presign-bucket", "open", "public bytes", {{"x-amz-acl", "public-read"}}));
    std::vector<std::string> keys;
    ASSERT_TRUE(server.listKeys("presign-bucket", keys));
    // The keys are listed in byte order: the name starting with c comes before "open".
    EXPECT_EQ((std::vector<std::string>{key, "open"}), keys);

    const std::string path = S3Server::objectPath("presign-bucket", key);
    // The plus is escaped as %2B and the blank as %20, since a bare plus in a path would be read
    // as a blank.
    EXPECT_EQ("/presign-bucket/caf%C3%A9%20key%2B%25%3F.txt", path);
    long future = static_cast<long>(time(nullptr)) + 300;
    long past = static_cast<long>(time(nullptr)) - 10;
    // Builds a version 2 address whose signature travels in the query. The expiry time, in seconds
    // since 1970, takes the place of the date in the signed text, so changing it in the address
    // would spoil the signature.
    auto queryUrl = [&](long expires, const std::string& secret, bool virtualHost = false) {
        std::string sig = signatureV2(secret, "GET\n\n\n" + std::to_string(expires) + "\n" + path);
        std::string encoded;
        // A Base64 signature can contain plus, slash and equals signs, which have a meaning of
        // their own in an address. An unescaped plus, for one, would be read as a blank.
        for (char c : sig)
            encoded += c == '+' ? "%2B" : c == '=' ? "%3D" : c == '/' ? "%2F" : std::string(1, c);
        std::string query = "?AWSAccessKeyId=" + server.accessKeyId() + "&Expires=" + std::to_string(expires) +
                            "&Signature=" + encoded;
        // The search starts at 1 to pass the leading slash, so it finds the one after
        // "/presign-bucket" at index 15. What remains is the key's path, while the signature still
        // covers the path with the bucket.
        if (virtualHost)  // same signed resource, bucket in the host name
            return "https://presign-bucket." + server.localhostPort() + path.substr(path.find('/', 1)) + query;
        return server.url(path + query);
    };
    struct Case {
        const char* what;
        std::string url;
        long status;
        const char* body;  // expected body, or a piece of the error document
    } cases[] = {
        {"query signature", queryUrl(future, server.secretAccessKey()), 200, "secret bytes"},
        {"virtual host", queryUrl(future, server.secretAccessKey(), true), 200, "secret bytes"},
        {"botocore pre-signed", server.presignedUrl("presign-bucket", key, 300), 200, "secret bytes"},
        {"expired", queryUrl(past, server.secretAccessKey()), 403, "Request has expired"},
        {"wrong secret", queryUrl(future, "wrong"), 403, "<Code>SignatureDoesNotMatch</Code>"},
        {"anonymous private", server.url(path), 403, "<Code>AccessDenied</Code>"},
        {"anonymous public-read", server.url("/presign-bucket/open"), 200, "public bytes"},
    };
    Client client(server.caBundle());
    for (const Case& c : cases) {
        Reply reply = client.perform("GET", c.url, {});
        EXPECT_EQ(c.status, reply.status) << c.what << ": " << reply.body;
        // A search, not a comparison, because for errors the table holds just a piece of the
        // document.
        EXPECT_NE(std::string::npos, reply.body.find(c.body)) << c.what << ": " << reply.body;
    }
    std::vector<S3LogEntry> log = server.requests();
    // The log may also hold the fixture's own calls from above, so the cases are counted from its
    // end. Without this check the subtraction below could wrap around, as sizes are unsigned.
    ASSERT_LE(std::size(cases), log.size());
    // The entry of the first case: the last seven entries belong to the seven cases, in order.
    const S3LogEntry& presigned = log[log.size() - std::size(cases)];
    EXPECT_EQ("query", presigned.auth);
    EXPECT_EQ("anonymous", log.back().auth);
}

// Later requests of the batch read what earlier ones stored, so the expected answers hold only if
// the server takes them in the order given.
TEST_F(S3ServerTest, BatchOfRequestsIsAnsweredInOrderOneRequestEach)
{
    // Each entry gives method, path, headers, body and whether to send it unsigned. Just the fifth
    // is unsigned.
    const std::vector<testsupport::HttpRequest> batch = {
        {"PUT", "/batch-bucket/", {}, "", false},
        {"PUT", "/batch-bucket/a%20b", {{"Content-Type", "text/plain"}, {"x-amz-acl", "public-read"}},
         "bytes of a b", false},
        {"GET", "/batch-bucket/a%20b", {}, "", false},
        {"HEAD", "/batch-bucket/a%20b", {}, "", false},
        {"GET", "/batch-bucket/a%20b", {}, "", true},
        {"GET", "/batch-bucket/missing", {}, "", false},
    };
    const std::vector<HttpResponse> answers = server.request(batch);
    // The answers are matched to the requests by index from here on.
    ASSERT_EQ(batch.size(), answers.size());
    EXPECT_EQ(200, answers[0].status) << answers[0].error;
    EXPECT_EQ(200, answers[1].status) << answers[1].body;
    EXPECT_EQ("bytes of a b", answers[2].body);
    EXPECT_EQ("text/plain", answers[2].header("Content-Type"));
    // "bytes of a b" is 12 bytes long. A HEAD states that length but carries no body.
    EXPECT_EQ("12", answers[3].header("Content-Length"));
    EXPECT_EQ("", answers[3].body);
    EXPECT_EQ("bytes of a b", answers[4].body);  // public-read, so anonymous reads it
    EXPECT_EQ(404, answers[5].status);
    EXPECT_NE(std::string::npos, answers[5].body.find("<Code>NoSuchKey</Code>")) << answers[5].body;

    const std::vector<S3LogEntry> log = server.requests();
    // One log entry for each request: nothing was retried and no helper request slipped in
    // between.
    ASSERT_EQ(batch.size(), log.size());
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(batch[i].method, log[i].method);
        EXPECT_EQ(batch[i].pathAndQuery, log[i].target);
        EXPECT_EQ(batch[i].anonymous ? "anonymous" : "header", log[i].auth) << i;
        EXPECT_EQ(static_cast<long long>(batch[i].body.size()), log[i].bodyLength);
    }
    EXPECT_EQ("public-read", log[1].header("x-amz-acl"));
}

// Tells two kinds of failure apart. goDown() and comeUp() make the server unreachable and bring it
// back with its objects; kill() and start() bring back an empty one.
TEST_F(S3ServerTest, OutageKeepsObjectsWhileRestartStartsEmptyOnTheSamePort)
{
    ASSERT_TRUE(server.createBucket("outage-bucket"));
    ASSERT_TRUE(server.putObject("outage-bucket", "k", "kept"));
    const int port = server.port();
    Client client(server.caBundle());

    ASSERT_TRUE(server.goDown()) << server.error();
    // A refused connection is the expected sign of the outage, not an HTTP error.
    EXPECT_EQ(CURLE_COULDNT_CONNECT, client.perform("GET", server.url("/"), {}).code);
    ASSERT_TRUE(server.comeUp()) << server.error();
    EXPECT_EQ("kept", server.getObject("outage-bucket", "k").body);

    ASSERT_TRUE(server.kill());
    EXPECT_EQ(CURLE_COULDNT_CONNECT, client.perform("GET", server.url("/"), {}).code);
    ASSERT_TRUE(server.start()) << server.error();
    // Addresses made before the restart stay valid because the port is the same.
    EXPECT_EQ(port, server.port());
    HttpResponse gone = server.getObject("outage-bucket", "k");
    EXPECT_EQ(404, gone.status);
    // NoSuchBucket and not NoSuchKey: the bucket went with the object.
    EXPECT_NE(std::string::npos, gone.body.find("<Code>NoSuchBucket</Code>"));
}

// A server that cannot start does not throw from its constructor. It reports through running() and
// error(), which is why the other tests check running() first.
TEST(S3ServerFixture, StartFailureIsReportedWithTheServersMessage)
{
    S3Server::Options options;
    options.extraArgs = {"--no-such-option"};
    S3Server server(options);
    EXPECT_FALSE(server.running());
    EXPECT_NE(std::string::npos, server.error().find("--no-such-option")) << server.error();
}

// With a value of 2 the first request is answered normally and the second with 503 SlowDown.
TEST(S3ServerFixture, SlowdownEveryNthRequest)
{
    S3Server::Options options;
    options.slowdownEvery = 2;
    S3Server server(options);
    ASSERT_TRUE(server.running()) << server.error();
    HttpResponse first = server.request("GET", "/");
    HttpResponse second = server.request("GET", "/");
    EXPECT_EQ(200, first.status) << first.body;
    EXPECT_EQ(503, second.status);
    EXPECT_NE(std::string::npos, second.body.find("<Code>SlowDown</Code>"));
}

// Replace {host} in expected bytes.
std::string withHost(std::string text, const std::string& host)
{
    // Goes on until no {host} is left, replacing its 6 characters each time. The replacement must
    // not contain {host} itself, or the loop would not end.
    for (size_t at; (at = text.find("{host}")) != std::string::npos;)
        text.replace(at, 6, host);
    return text;
}

// The answers follow the order of the script, so the table serves three times: to build the
// script, to send the requests and to check the log.
TEST(ScriptedServerTest, RepliesFromTheScriptAndLogsTheExactRequestBytes)
{
    struct Case {
        const char* what;
        // Raw string literals, so that the quotes of the JSON need no escaping.
        const char* step;  // JSON of the script step
        std::string method, path, body;
        std::vector<std::string> headers;
        // A reply can carry status 200 and still fail: in "body stops early" 3 of the 10 announced
        // bytes arrive before the connection closes, which libcurl reports as a partial file.
        CURLcode code;
        long status;
        std::string replyBody;
        std::string request;  // exact request bytes, {host} for 127.0.0.1:PORT
        int continueSent;
    } cases[] = {
        {"error document", R"({"status": 404, "headers": [["Content-Type", "application/xml"]],
                               "body": "<Error><Code>NoSuchKey</Code></Error>"})",
         "GET", "/missing?x=1", "", {}, CURLE_OK, 404, "<Error><Code>NoSuchKey</Code></Error>",
         "GET /missing?x=1 HTTP/1.1\r\nHost: {host}\r\n\r\n", 0},
        {"upload with one interim answer", R"({"status": 200, "headers": [["ETag", "\"e\""]]})", "PUT", "/up",
         "hello", {"Expect: 100-continue"}, CURLE_OK, 200, "",
         "PUT /up HTTP/1.1\r\nHost: {host}\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello", 1},
        {"body stops early", R"({"status": 200, "body": "abc", "content_length": 10, "close": true})", "GET",
         "/cut", "", {}, CURLE_PARTIAL_FILE, 200, "abc", "GET /cut HTTP/1.1\r\nHost: {host}\r\n\r\n", 0},
        {"no body at all", R"({"status": 418, "reason": "I'm a teapot"})", "GET", "/tea", "", {}, CURLE_OK, 418, "",
         "GET /tea HTTP/1.1\r\nHost: {host}\r\n\r\n", 0},
    };
    std::string script = "[";
    for (const Case& c : cases)
        script += std::string(script.size() > 1 ? "," : "") + c.step;
    script += "]";
    ScriptedServer server(script);
    ASSERT_TRUE(server.running()) << server.error();

    Client client(server.caBundle());
    for (const Case& c : cases) {
        Reply reply = client.perform(c.method, server.url(c.path), c.headers, c.body);
        EXPECT_EQ(c.code, reply.code) << c.what;
        EXPECT_EQ(c.status, reply.status) << c.what;
        EXPECT_EQ(c.replyBody, reply.body) << c.what;
    }
    std::vector<ScriptedLogEntry> log = server.requests();
    ASSERT_EQ(std::size(cases), log.size());
    for (size_t i = 0; i < log.size(); ++i) {
        // The port differs from run to run, so the expected text gets the server's address filled
        // in here.
        EXPECT_EQ(withHost(cases[i].request, server.hostPort()), log[i].raw()) << cases[i].what;
        EXPECT_EQ(static_cast<int>(i), log[i].step);
        EXPECT_EQ(cases[i].continueSent, log[i].continueSent) << cases[i].what;
        EXPECT_TRUE(log[i].bodyComplete);
    }
    EXPECT_EQ("PUT /up HTTP/1.1", log[1].requestLine());
    EXPECT_EQ("5", log[1].header("content-length"));
    EXPECT_EQ((std::vector<int>{1, 1, 1, 2}),
              (std::vector<int>{log[0].conn, log[1].conn, log[2].conn, log[3].conn}));  // reconnect after close

    // Beyond the script: 500 and the request still logged.
    Reply extra = client.perform("GET", server.url("/more"), {});
    EXPECT_EQ(500, extra.status);
    ASSERT_EQ(std::size(cases) + 1, server.requests().size());
    // -1 marks a request that no step of the script answered.
    EXPECT_EQ(-1, server.requests().back().step);
}

// One step serves two requests: /start and the first /next are both redirected, and the second
// /next gets the body. That makes three logged requests for one call.
TEST(ScriptedServerTest, PlainHttpAndRedirectChainToItself)
{
    ScriptedServer server(R"([{"status": 301, "headers": [["Location", "{base}/next"]], "repeat": 2},
                              {"status": 200, "body": "arrived"}])",
                          false);
    ASSERT_TRUE(server.running()) << server.error();
    CURL* curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, server.url("/start").c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    // The unary plus turns the lambda into a plain function pointer. curl_easy_setopt takes
    // variable arguments, so the lambda object itself would be passed as it is and not be
    // converted.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    EXPECT_EQ(CURLE_OK, curl_easy_perform(curl));
    curl_easy_cleanup(curl);
    EXPECT_EQ("arrived", body);
    std::vector<ScriptedLogEntry> log = server.requests();
    // The entries are read by index below, so the test stops here if the chain had another length.
    ASSERT_EQ(3u, log.size());
    EXPECT_EQ("GET /start HTTP/1.1", log[0].requestLine());
    EXPECT_EQ("GET /next HTTP/1.1", log[2].requestLine());
}

}  // namespace
