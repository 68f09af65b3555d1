// The request engine against servers that misbehave: transfers that break
// after a successful status line, redirects elsewhere, upload lengths beyond
// what a signed 64-bit count holds, dropped connections and endpoints that
// never complete TLS.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "request.h"
#include "s3server.h"
#include "test_request_util.h"
#include "tolvane.h"

using enginetest::Call;
using enginetest::Library;
using enginetest::Target;
using testsupport::ScriptedLogEntry;
using testsupport::ScriptedServer;

namespace {

// A scripted HTTPS server whose CA the library trusts.
struct Scripted : ScriptedServer {
    // Trust is set up in the constructor, so a Scripted has to exist before the Library and the
    // requests that rely on it.
    explicit Scripted(const std::string& script) : ScriptedServer(script) { useCaBundle(); }
};

// Only the host is filled in; the other members keep Target's own defaults.
Target targetOf(const ScriptedServer& server)
{
    Target t;
    t.host = server.hostPort();
    return t;
}

// compare() clamps the count to the length of text, so a text shorter than the prefix is simply
// unequal: "Conn" does not start with "ConnectionFailed: ". An empty prefix matches any text.
bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

enum class Op { Get, Head, Put, Delete };

// Every operation uses the key "k", and the redirect URLs further down end in the same key. The
// outcome is left in call, which the caller then inspects.
void perform(Op op, const Target& target, Call& call)
{
    switch (op) {
    case Op::Get: getObject(target, "k", call); break;
    case Op::Head: headObject(target, "k", call); break;
    case Op::Put: putObject(target, "k", call); break;
    case Op::Delete: deleteObject(target, "k", call); break;
    }
}

// Sets a transfer time limit for the scope.
class Limit {
public:
    // The old value is saved before the new one is written, and the destructor puts it back even
    // when a failed ASSERT leaves the test early. The variable must outlive the Limit.
    Limit(long& variable, long value) : variable_(variable), saved_(variable) { variable_ = value; }
    ~Limit() { variable_ = saved_; }

private:
    // A reference, so that the change and the restoration both reach the library's own variable,
    // not a copy.
    long& variable_;
    long saved_;
};

// A listening socket of 127.0.0.1. The kernel completes the TCP handshake of
// every connection, so a client is connected; what then happens is up to
// serve (nothing at all when it is empty: TLS never completes).
class RawListener {
public:
    // Any failing step of the set-up leaves port_ at 0, which a test can check through port(). The
    // thread captures this, so the object has to stay where it was built.
    explicit RawListener(std::function<void(int)> serve = nullptr) : serve_(std::move(serve))
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        // sin_port stays zero from the initialisation, which makes the kernel choose a free port;
        // getsockname then reads the chosen one back into addr.
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 16) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
        // With serve the thread accepts exactly one connection and then ends. Without it nothing
        // calls accept, and a client stays in the listen queue, connected but unanswered.
        if (serve_)
            thread_ = std::thread([this] {
                int conn = accept(fd_, nullptr, nullptr);
                if (conn >= 0) {
                    serve_(conn);
                    close(conn);
                }
            });
    }
    ~RawListener()
    {
        // Without this the join below would wait forever if no client ever came. A serve_ already
        // running is not interrupted; the join waits for it to return.
        shutdown(fd_, SHUT_RDWR);  // ends a pending accept
        if (thread_.joinable())
            thread_.join();
        // Closed only after the join, so the thread cannot call accept on a descriptor number that
        // has meanwhile been given to something else.
        close(fd_);
    }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

private:
    std::function<void(int)> serve_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// ---------------------------------------------------------------------------
// A transfer that fails after a successful status line is a failure, whenever
// the header phase closed and whatever the properties callback answered.

TEST(EngineBrokenTransfer, FailureWinsOverTheHeadersThatCameBefore)
{
    // 1 << 20 is 1048576 characters, far more than libcurl accepts for a single header line, so
    // the transfer breaks in the header phase itself.
    const std::string hugeHeader(1 << 20, 'h');
    struct Case {
        const char* what;
        Op op;
        std::string step;
        std::vector<S3Status> statuses;  // what libcurl's failure may be reported as
        // An empty text stands for the name of whichever status was reported. The huge-header rows
        // need this because two statuses are allowed there, and the message begins with the one
        // that came.
        const char* message;             // start of the message
    };
    const std::vector<S3Status> connection = {S3StatusConnectionFailed};
    // Where the body is cut short, the byte count in the message is the promise less what arrived:
    // 1000 - 0 = 1000 for the bare status line, 1000 - 10 = 990 after the ten digits.
    const Case cases[] = {
        {"GET: 200 promising 1000 bytes, then closed", Op::Get,
         R"({"status": 200, "content_length": 1000, "close": true})", connection,
         "ConnectionFailed: transfer closed with 1000 bytes remaining to read"},
        {"GET: the same after 10 bytes", Op::Get,
         R"({"status": 200, "body": "0123456789", "content_length": 1000, "close": true})", connection,
         "ConnectionFailed: transfer closed with 990 bytes remaining to read"},
        {"HEAD: one header line of 1 MB", Op::Head,
         R"({"status": 200, "headers": [["X-Huge", ")" + hugeHeader + R"("]]})",
         {S3StatusOutOfMemory, S3StatusConnectionFailed}, ""},
        {"GET: one header line of 1 MB", Op::Get,
         R"({"status": 200, "headers": [["X-Huge", ")" + hugeHeader + R"("]], "body": "abc"})",
         {S3StatusOutOfMemory, S3StatusConnectionFailed}, ""},
        {"DELETE: 200 promising 1000 bytes, then closed", Op::Delete,
         R"({"status": 200, "content_length": 1000, "close": true})", connection,
         "ConnectionFailed: transfer closed with 1000 bytes remaining to read"},
        {"PUT: 200 promising 1000 bytes, then closed", Op::Put,
         R"({"status": 200, "content_length": 1000, "close": true})", connection,
         "ConnectionFailed: transfer closed with 1000 bytes remaining to read"},
        {"GET: stalled after the headers until the low-speed rule", Op::Get,
         R"({"status": 200, "content_length": 1000, "stall": -1})", connection, "ConnectionFailed: "},
    };
    // The script holds one step per case in the order of the table, so a request made twice would
    // hand the next case the wrong step. The size is 1 while only the bracket is there, which
    // keeps a comma from the front of the first step.
    std::string script = "[";
    for (const Case& c : cases)
        script += (script.size() > 1 ? "," : "") + c.step;
    Scripted server(script + "]");
    ASSERT_TRUE(server.running()) << server.error();
    Library library;
    ASSERT_EQ(S3StatusOK, library.status);
    Limit lowSpeed(request_low_speed_time_seconds, 1);  // the stall is abandoned after a second

    for (const Case& c : cases) {
        Call call;
        // Set for every case, though only the PUT has a body to send.
        call.upload = "hello";
        perform(c.op, targetOf(server), call);
        call.expectContract(c.what);
        EXPECT_NE(c.statuses.end(), std::find(c.statuses.begin(), c.statuses.end(), call.status))
            << c.what << ": " << S3_get_status_name(call.status);
        EXPECT_TRUE(startsWith(call.message, c.message[0] ? c.message : S3_get_status_name(call.status)))
            << c.what << ": " << call.message;
    }
    // Each case made its one request: nothing was tried again.
    EXPECT_EQ(sizeof cases / sizeof cases[0], enginetest::requestsWhenLogged(server, 7).size());
}

// A properties callback that would refuse the headers changes nothing: the
// transfer's failure decides, and headers that may be cut short are not
// reported at all.
TEST(EngineBrokenTransfer, RefusingPropertiesCallbackDoesNotHideTheFailure)
{
    const std::string hugeHeader(1 << 20, 'h');
    // Each step is repeated twice, matching the loops below: requests one and two are closed
    // early, three and four get the huge header. Swapping the two loops would pair the steps with
    // the wrong labels.
    Scripted server(R"([{"status": 200, "content_length": 1000, "close": true, "repeat": 2},
                        {"status": 200, "headers": [["X-Huge", ")" + hugeHeader + R"("]], "repeat": 2}])");
    ASSERT_TRUE(server.running()) << server.error();
    Library library;
    for (const bool huge : {false, true}) {
        for (const S3Status propertiesResult : {S3StatusOK, S3StatusErrorAccessDenied}) {
            const std::string what = std::string(huge ? "huge header" : "closed early") + ", properties " +
                                     S3_get_status_name(propertiesResult);
            Call call;
            // If the callback were run, its AccessDenied answer could take the place of the
            // transfer's failure. The call count checked below shows that it was not even asked.
            call.propertiesResult = propertiesResult;
            getObject(targetOf(server), "k", call);
            call.expectContract(what);
            // libcurl reports a header it cannot hold as out of memory.
            EXPECT_TRUE(call.status == S3StatusConnectionFailed || (huge && call.status == S3StatusOutOfMemory))
                << what << ": " << S3_get_status_name(call.status);
            // Zero also holds when the callback would have agreed, so the answer it was given to
            // return plays no part.
            EXPECT_EQ(0, call.propertiesCalls) << what;
        }
    }
}

// ---------------------------------------------------------------------------
// Redirects

TEST(EngineRedirects, FollowedOnlyToHttpsAndNeverWithABody)
{
    // The body "arrived" marks an answer from the redirect's destination, which lets a followed
    // GET be told from one answered by the origin.
    Scripted elsewhere(R"([{"status": 200, "body": "arrived", "repeat": -1}])");
    // Passing false gives a server without TLS, to be reached through the http URL below. It is
    // not a Scripted, as there is no CA to trust.
    ScriptedServer plain(R"([{"status": 200, "body": "arrived", "repeat": -1}])", false);
    ASSERT_TRUE(elsewhere.running()) << elsewhere.error();
    ASSERT_TRUE(plain.running()) << plain.error();
    const std::string clearUrl = "http://" + plain.hostPort() + "/engine-bucket/k";
    const std::string otherUrl = "https://" + elsewhere.hostPort() + "/engine-bucket/k";
    // The text has no double quotes, backslashes or line breaks, so it can be placed in a JSON
    // string of the script without escaping. A changed document has to keep to that.
    const std::string document =
        "<Error><Code>TemporaryRedirect</Code><Message>Please re-send this request to the specified "
        "temporary endpoint.</Message><Endpoint>engine-bucket.s3-eu-west-1.example</Endpoint></Error>";

    struct Case {
        const char* what;
        Op op;
        int code;
        std::string location;  // empty: none
        std::string body;
        S3Status status;
        std::string message;   // the details' message, "(null)" for none
        std::string extra;     // an extra detail expected, "name=value"
        // The number of requests this one case may add to each server, not running totals.
        int plainRequests, elsewhereRequests;
    };
    // For a refused redirect without an error document the message is the status name, a colon and
    // this text, with the Location value word for word.
    const std::string notFollowed = "redirect to " + clearUrl + " not followed";
    const std::string otherNotFollowed = "redirect to " + otherUrl + " not followed";
    // PUT and DELETE are refused even towards https, while GET and HEAD are refused only towards
    // http. A refused redirect takes its status from the code: 307 gives MovedTemporarily, 301
    // PermanentRedirect and 302 Unknown. When the answer carries an error document, as in the
    // third row, the document's code and message win over the "not followed" text.
    const Case cases[] = {
        {"PUT 307 to http", Op::Put, 307, clearUrl, "", S3StatusHttpErrorMovedTemporarily,
         "HttpErrorMovedTemporarily: " + notFollowed, "", 0, 0},
        {"PUT 307 to another https host", Op::Put, 307, otherUrl, "", S3StatusHttpErrorMovedTemporarily,
         "HttpErrorMovedTemporarily: " + otherNotFollowed, "", 0, 0},
        {"PUT 307 with an error document", Op::Put, 307, otherUrl, document, S3StatusErrorTemporaryRedirect,
         "Please re-send this request to the specified temporary endpoint.",
         "Endpoint=engine-bucket.s3-eu-west-1.example", 0, 0},
        {"DELETE 301 to another https host", Op::Delete, 301, otherUrl, "", S3StatusErrorPermanentRedirect,
         "ErrorPermanentRedirect: " + otherNotFollowed, "", 0, 0},
        {"GET 307 to http", Op::Get, 307, clearUrl, "", S3StatusHttpErrorMovedTemporarily,
         "HttpErrorMovedTemporarily: " + notFollowed, "", 0, 0},
        {"HEAD 302 to http", Op::Head, 302, clearUrl, "", S3StatusHttpErrorUnknown,
         "HttpErrorUnknown: " + notFollowed, "", 0, 0},
        {"GET 307 to another https host", Op::Get, 307, otherUrl, "", S3StatusOK, "(null)", "", 0, 1},
        {"HEAD 301 to another https host", Op::Head, 301, otherUrl, "", S3StatusOK, "(null)", "", 0, 1},
    };
    std::string script = "[";
    for (const Case& c : cases) {
        // One step per case, in table order, so the case at hand always meets its own redirect at
        // the origin.
        script += std::string(script.size() > 1 ? "," : "") + R"({"status": )" + std::to_string(c.code) +
                  R"(, "headers": [["Location", ")" + c.location + R"("]], "body": ")" + c.body + R"("})";
    }
    Scripted origin(script + "]");
    ASSERT_TRUE(origin.running()) << origin.error();
    // Both HTTPS servers trusted: each made its own CA.
    const std::string bothCas = origin.dir() + "/both-ca.pem";
    {
        // The inner block ends the stream's life, which flushes and closes the file before its
        // name is handed to libcurl.
        std::ofstream out(bothCas);
        out << std::ifstream(origin.caBundle()).rdbuf() << std::ifstream(elsewhere.caBundle()).rdbuf();
    }
    // Placed after both HTTPS servers are built and before the Library, so that the file with the
    // two CAs is the setting in force once requests begin.
    setenv("CURL_CA_BUNDLE", bothCas.c_str(), 1);
    Library library;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The logs grow through the whole test, so each case compares with the counts just before
        // it. On elsewhere the GET 307 row takes the count from 0 to 1 and the HEAD 301 row from 1
        // to 2.
        const size_t originBefore = origin.requests().size();
        const size_t plainBefore = plain.requests().size();
        const size_t elsewhereBefore = elsewhere.requests().size();
        Call call;
        call.upload = "the body stays with its addressee";
        perform(c.op, targetOf(origin), call);
        call.expectContract(c.what);
        EXPECT_EQ(c.status, call.status) << S3_get_status_name(call.status);
        EXPECT_EQ(c.message, call.message);
        if (c.op == Op::Get && c.status == S3StatusOK) {
            EXPECT_EQ("arrived", call.received);
        }
        if (!c.extra.empty()) {
            // The expected detail may stand anywhere in the list, since other details of the
            // document are allowed beside it.
            bool found = false;
            for (const auto& d : call.extraDetails)
                found = found || d.first + "=" + d.second == c.extra;
            EXPECT_TRUE(found) << c.extra;
        }
        const auto originLog = origin.requests();
        // An ASSERT, because back() below needs a log that is not empty. Exactly one more request
        // also means the origin was not asked again.
        ASSERT_EQ(originBefore + 1, originLog.size());
        // The refusal concerns the second address only: the origin itself still receives the
        // complete body.
        if (c.op == Op::Put) {
            EXPECT_EQ(call.upload, originLog.back().body);
        }
        EXPECT_EQ(plainBefore + c.plainRequests, plain.requests().size());
        EXPECT_EQ(elsewhereBefore + c.elsewhereRequests, elsewhere.requests().size());
    }
}

// ---------------------------------------------------------------------------
// Upload lengths

struct SizeProbe {
    // One entry per call of the source callback, so an empty vector means that the engine never
    // asked for data.
    std::vector<int> offered;
    bool completed = false;
    // Starts as a status that no check below expects, so a completion callback that never ran
    // cannot pass for a result.
    S3Status status = S3StatusInternalError;
    bool detailsNull = false;

    // The negative return aborts the upload, which the last part of the test sees as
    // S3StatusAbortedByCallback.
    static int onSource(int size, char*, void* data)
    {
        static_cast<SizeProbe*>(data)->offered.push_back(size);
        return -1;  // one look at the offered size is enough
    }
    static void onComplete(S3Status status, const S3ErrorDetails* details, void* data)
    {
        SizeProbe* p = static_cast<SizeProbe*>(data);
        p->completed = true;
        p->status = status;
        // Only the pointer is examined, during the callback; nothing of the details is kept for
        // later.
        p->detailsNull = details == nullptr;
    }
};

// Read as a signed 64-bit count, 2^63 turns into the most negative value and UINT64_MAX into -1,
// so neither can be passed on as a length. The refusal must come before the source is asked and
// before anything reaches the server.
TEST(EngineUploadLength, LengthsOf2To63OrMoreAreRefusedBeforeSending)
{
    Scripted server(R"([{"status": 200, "repeat": -1}])");
    ASSERT_TRUE(server.running()) << server.error();
    Library library;
    const Target target = targetOf(server);
    for (const uint64_t length : {uint64_t{1} << 63, (uint64_t{1} << 63) + 1, UINT64_MAX}) {
        SCOPED_TRACE(length);
        SizeProbe probe;
        S3BucketContext ctx = target.context();
        // The inner braces hold the properties callback, null here, and the completion callback;
        // the source callback follows. The probe passed to S3_put_object comes back to both as
        // data.
        S3PutObjectHandler handler = {{nullptr, &SizeProbe::onComplete}, &SizeProbe::onSource};
        S3_put_object(&ctx, "k", length, nullptr, nullptr, &handler, &probe);
        EXPECT_TRUE(probe.completed);
        EXPECT_EQ(S3StatusErrorEntityTooLarge, probe.status) << S3_get_status_name(probe.status);
        EXPECT_TRUE(probe.detailsNull);
        EXPECT_TRUE(probe.offered.empty());
    }
    // Checked once after the loop, so it covers all three lengths together.
    EXPECT_TRUE(server.requests().empty());

    // The largest length accepted: the source is offered no more than
    // libcurl's buffer (at most 2 MiB), and never a negative size.
    SizeProbe probe;
    S3BucketContext ctx = target.context();
    S3PutObjectHandler handler = {{nullptr, &SizeProbe::onComplete}, &SizeProbe::onSource};
    S3_put_object(&ctx, "k", uint64_t{INT64_MAX}, nullptr, nullptr, &handler, &probe);
    EXPECT_EQ(S3StatusAbortedByCallback, probe.status) << S3_get_status_name(probe.status);
    // Exactly one call: after the -1 the source is not asked again.
    ASSERT_EQ(1u, probe.offered.size());
    // The callback takes an int, and 9223372036854775807 cut down to 32 bits would be -1. The
    // offered size therefore has to be limited before the conversion.
    EXPECT_GT(probe.offered[0], 0);
    EXPECT_LE(probe.offered[0], 2 << 20);
    const auto log = enginetest::requestsWhenLogged(server, 1);
    ASSERT_EQ(1u, log.size());
    // The header goes out before the source is asked for data, so the full length of
    // 9223372036854775807 is announced although no body follows.
    EXPECT_EQ(std::to_string(INT64_MAX), log[0].header("Content-Length"));
}

// ---------------------------------------------------------------------------
// Dropped connections

TEST(EngineDroppedConnections, AreConnectionFailuresWorthRetrying)
{
    for (const CURLcode code : {CURLE_GOT_NOTHING, CURLE_RECV_ERROR, CURLE_SEND_ERROR, CURLE_SSL_CONNECT_ERROR}) {
        EXPECT_EQ(S3StatusConnectionFailed, request_curl_code_to_status(code)) << curl_easy_strerror(code);
    }
    EXPECT_EQ(1, S3_status_is_retryable(S3StatusConnectionFailed));

    // These steps serve the first three rows of cases in the same order. The third reads 65536
    // bytes of an upload of 8388608, so the client is still sending when the reset arrives.
    Scripted server(R"([
        {"raw": "", "close": true},
        {"raw": "HTTP/1.1 2", "reset": true},
        {"read_bytes": 65536, "raw": "", "reset": true}
    ])");
    ASSERT_TRUE(server.running()) << server.error();
    // Speaks plain HTTP where TLS is expected.
    RawListener notTls([](int conn) {
        // The client reads these bytes as the start of a TLS record, which they are not, so its
        // handshake fails. The 1 taken off the size below leaves out the string's terminating
        // zero.
        const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        (void)!write(conn, answer, sizeof answer - 1);
    });
    Library library;
    struct {
        const char* what;
        Op op;
        std::string host;
        std::string upload;
    } cases[] = {
        {"closed without an answer", Op::Get, server.hostPort(), ""},
        {"reset in the status line", Op::Get, server.hostPort(), ""},
        {"reset while the body is sent", Op::Put, server.hostPort(), std::string(8 << 20, 'b')},
        {"no TLS from the server", Op::Get, notTls.hostPort(), ""},
    };
    for (const auto& c : cases) {
        // Built by hand instead of through targetOf(), as the last row points to a RawListener.
        Target target;
        target.host = c.host;
        Call call;
        call.upload = c.upload;
        perform(c.op, target, call);
        call.expectContract(c.what);
        EXPECT_EQ(S3StatusConnectionFailed, call.status) << c.what << ": " << S3_get_status_name(call.status);
        EXPECT_EQ(1, S3_status_is_retryable(call.status)) << c.what;
        EXPECT_TRUE(startsWith(call.message, "ConnectionFailed: ")) << c.what << ": " << call.message;
    }
}

// ---------------------------------------------------------------------------
// Connection set-up time

TEST(EngineConnectTimeout, ThirtySecondsForTcpAndTlsTogether)
{
    // Read with no Limit in scope, so these are the defaults: 30000 ms and 15 s. That holds only
    // as long as each Limit of the other tests has restored its variable.
    EXPECT_EQ(30000, request_connect_timeout_ms);
    EXPECT_EQ(15, request_low_speed_time_seconds);
}

TEST(EngineConnectTimeout, EndpointThatNeverCompletesTlsIsAbandoned)
{
    RawListener silent;  // takes the connection, never answers the TLS greeting
    // Port 0 would mean that the listener's set-up failed, and the request would then fail for a
    // different reason.
    ASSERT_NE(0, silent.port());
    Library library;
    // 200 ms instead of 30000 keeps the test short. The TCP connection itself succeeds, so what
    // runs out is the time for TLS, which shows that one limit spans both.
    Limit connect(request_connect_timeout_ms, 200);
    Target target;
    target.host = silent.hostPort();
    Call call;
    getObject(target, "k", call);
    call.expectContract("silent endpoint");
    EXPECT_EQ(S3StatusConnectionFailed, call.status) << S3_get_status_name(call.status);
    EXPECT_TRUE(startsWith(call.message, "ConnectionFailed: ")) << call.message;
    // A refused connection would give the same status and prefix; only this word shows that the
    // time limit ended the attempt.
    EXPECT_NE(std::string::npos, call.message.find("timeout")) << call.message;
}

}  // namespace
