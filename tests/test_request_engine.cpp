// The request engine against canned replies of a local scripted HTTPS server:
// the final status of every kind of answer, the callback contract, requests
// that never reach the network, the pool of request records and the library's
// set-up and tear-down.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <sys/utsname.h>

#include "request.h"
#include "s3server.h"
#include "test_request_util.h"
#include "tolvane.h"

using enginetest::Call;
using enginetest::Library;
using enginetest::Target;
using enginetest::textOf;
using testsupport::ScriptedLogEntry;
using testsupport::ScriptedServer;

namespace {

// Flattens the pairs into "name=value" items separated by semicolons, in the order the callbacks
// reported them: {Key, missing} and {RequestId, R1} give "Key=missing;RequestId=R1". An empty list
// gives an empty string, which is how the tables below write "no details".
std::string joined(const enginetest::Pairs& pairs)
{
    std::string text;
    for (const auto& p : pairs)
        text += (text.empty() ? "" : ";") + p.first + "=" + p.second;
    return text;
}

// A scripted server whose CA the library trusts.
struct Scripted : ScriptedServer {
    explicit Scripted(const std::string& script) : ScriptedServer(script) { useCaBundle(); }
};

// Overrides just the host; the bucket, the credentials and the path-style addressing stay at
// Target's defaults, which is why the redirect script can name engine-bucket in its path.
Target targetOf(const ScriptedServer& server)
{
    Target t;
    t.host = server.hostPort();
    return t;
}

// The document is spliced into a JSON string of the script. In a raw literal the backslashes stay
// in the text, so it is the JSON parser that turns them into quotes and a newline. Key and
// RequestId stand beside Code and Message so that the case can expect them as extra details.
const char kNoSuchKeyDocument[] =
    R"(<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchKey</Code>)"
    R"(<Message>The specified key does not exist.</Message><Key>missing</Key><RequestId>R1</RequestId></Error>)";

// GetWithoutSink is a GET whose data callback is null. Put sends the five bytes "hello"; the two
// upload sizes differ because the table expects a "100 Continue" for the large body and none for
// the small one under the server's default behaviour.
enum class Op { Get, GetWithoutSink, Head, Put, PutLarge, Delete };  // PutLarge: 1 MiB

// One row of the table: what the server is told to answer and what the caller must then see. The
// steps of all rows form a single script, so a row's requests must match the number of answers its
// step supplies, or the later rows would get the wrong answers.
struct StatusCase {
    const char* what;
    Op op;
    std::string step;    // script step(s) answering this case, JSON objects separated by commas
    int requests;        // requests the case makes
    S3Status status;
    int properties;      // properties callbacks
    const char* received;
    const char* message; // error message reported, "(null)" for none; {base}: the server's address
    const char* extra;   // extra error details, "name=value;..."
    int continues;       // PUT: "100 Continue" answers sent; -1 for other methods
};

// Left open after "repeat": a row appends the count and the closing brace, as in kRedirect +
// "11}". The location does not change, so a chain of redirects is the same answer given again and
// again.
const std::string kRedirect = R"({"status": 301, "headers": [["Location", "{base}/engine-bucket/moved"]], "repeat": )";

TEST(RequestEngineStatus, FinalStatusOfEachAnswer)
{
    const std::string doc = kNoSuchKeyDocument;
    // Some expectations follow from arithmetic. A body of 3 bytes declared as 10 leaves 7
    // outstanding, the number in the error text. Ten redirects are followed and the eleventh
    // request gets the final answer, hence 11 requests. With eleven redirects there are also 11
    // requests, because the last answer is one redirect too many and is reported instead of
    // followed.
    const StatusCase cases[] = {
        {"404 with error document", Op::Get,
         R"({"status": 404, "headers": [["Content-Type", "application/xml"]], "body": ")" + doc + "\"}", 1,
         S3StatusErrorNoSuchKey, 0, "", "The specified key does not exist.", "Key=missing;RequestId=R1", -1},
        {"404 without body", Op::Get, R"({"status": 404})", 1, S3StatusHttpErrorNotFound, 0, "", "HttpErrorNotFound", "",
         -1},
        {"503 without body", Op::Get, R"({"status": 503})", 1, S3StatusErrorSlowDown, 0, "", "ErrorSlowDown", "", -1},
        {"418 without body", Op::Get, R"({"status": 418})", 1, S3StatusHttpErrorUnknown, 0, "", "HttpErrorUnknown", "",
         -1},
        {"body stops early", Op::Get, R"({"status": 200, "body": "abc", "content_length": 10, "close": true})", 1,
         S3StatusConnectionFailed, 1, "abc", "ConnectionFailed: transfer closed with 7 bytes remaining to read", "",
         -1},
        {"eleven redirects", Op::Get, kRedirect + "11}", 11, S3StatusInternalError, 0, "",
         "InternalError: Maximum (10) redirects followed; redirect to {base}/engine-bucket/moved not followed", "", -1},
        {"ten redirects", Op::Get, kRedirect + R"(10}, {"status": 200, "body": "arrived"})", 11, S3StatusOK, 1,
         "arrived", "(null)", "", -1},
        {"body without a sink", Op::GetWithoutSink, R"({"status": 200, "body": "unwanted"})", 1,
         S3StatusInternalError, 1, "", "InternalError", "", -1},
        {"HEAD 200", Op::Head, R"({"status": 200, "headers": [["Content-Length", "5"]]})", 1, S3StatusOK, 1, "",
         "(null)", "", -1},
        {"HEAD 404", Op::Head, R"({"status": 404, "headers": [["Content-Length", "0"]]})", 1,
         S3StatusHttpErrorNotFound, 0, "", "HttpErrorNotFound", "", -1},
        {"DELETE 204", Op::Delete, R"({"status": 204})", 1, S3StatusOK, 1, "", "(null)", "", -1},
        // An upload's properties are its final answer's, after its body went.
        {"upload 200", Op::Put, R"({"status": 200, "headers": [["ETag", "\"e\""]]})", 1, S3StatusOK, 1, "",
         "(null)", "", 0},
        {"large upload 200", Op::PutLarge, R"({"status": 200})", 1, S3StatusOK, 1, "", "(null)", "", 1},
        {"upload without 100 Continue", Op::Put, R"({"status": 200, "continue": "never"})", 1, S3StatusOK, 1, "",
         "(null)", "", 0},
        {"upload with two 100 Continue", Op::Put, R"({"status": 200, "continue": 2})", 1, S3StatusOK, 1, "",
         "(null)", "", 2},
        {"upload 500 without body", Op::Put, R"({"status": 500})", 1, S3StatusErrorInternalError, 0, "",
         "ErrorInternalError", "", 0},
        {"upload refused 500 before its body", Op::PutLarge, R"({"status": 500, "read_body": false, "close": true})", 1,
         S3StatusErrorInternalError, 0, "", "ErrorInternalError", "", 0},
        {"upload 403 without document", Op::Put, R"({"status": 403})", 1, S3StatusHttpErrorForbidden, 0, "",
         "HttpErrorForbidden", "", 0},
        {"upload 403 with document", Op::Put,
         R"({"status": 403, "body": "<Error><Code>SignatureDoesNotMatch</Code><Message>bad</Message></Error>"})", 1,
         S3StatusErrorSignatureDoesNotMatch, 0, "", "bad", "", 0},
    };
    // Joins the steps into one JSON array. A script longer than one character already holds a step
    // after the "[", so a comma goes before each step but the first. A row with two objects in its
    // step simply adds two elements.
    std::string script = "[";
    for (const StatusCase& c : cases)
        script += (script.size() > 1 ? "," : "") + c.step;
    Scripted server(script + "]");
    ASSERT_TRUE(server.running()) << server.error();
    Library library;
    ASSERT_EQ(S3StatusOK, library.status);
    Target target = targetOf(server);

    size_t first = 0;  // log index of the case's first request
    for (const StatusCase& c : cases) {
        // A fresh recorder per row, so that its counters and its list of events start empty and
        // the contract check sees this request alone.
        Call call;
        // Set for every operation, but read just by the source callback of the two uploads. 1 <<
        // 20 is 1048576 bytes.
        call.upload = c.op == Op::PutLarge ? std::string(1 << 20, 'L') : "hello";
        // With no request context the operations complete before they return, so the checks can
        // follow at once. The last argument of the GetWithoutSink call is withSink; the values
        // before it repeat the defaults.
        switch (c.op) {
        case Op::Get: getObject(target, "k", call); break;
        case Op::GetWithoutSink: getObject(target, "k", call, nullptr, 0, 0, false); break;
        case Op::Head: headObject(target, "k", call); break;
        case Op::Put:
        case Op::PutLarge: putObject(target, "k", call); break;
        case Op::Delete: deleteObject(target, "k", call); break;
        }
        call.expectContract(c.what);
        EXPECT_EQ(c.status, call.status) << c.what << ": " << S3_get_status_name(call.status);
        EXPECT_EQ(c.properties, call.propertiesCalls) << c.what;
        EXPECT_EQ(c.received, call.received) << c.what;
        // Once a request has been attempted, the completion gets a details record even on success.
        // Requests refused beforehand get a null pointer instead, as
        // RequestsRefusedBeforeTheNetwork checks.
        EXPECT_FALSE(call.detailsNull) << c.what;
        // The server's address cannot stand in the table: the server is built from the table's
        // script, so its address is known only afterwards. The placeholder is therefore filled in
        // here; 6 is the length of "{base}".
        std::string message = c.message;
        const size_t base = message.find("{base}");
        if (base != std::string::npos)
            message.replace(base, 6, "https://" + server.hostPort());
        EXPECT_EQ(message, call.message) << c.what;
        EXPECT_EQ(c.extra, joined(call.extraDetails)) << c.what;

        std::vector<ScriptedLogEntry> log = server.requests();
        // The log grows over the whole test, so the expected size is the index of this row's first
        // request plus its own count. A mismatch ends the test, since the script and the table
        // would be out of step from here on and log[first] might not exist.
        ASSERT_EQ(first + c.requests, log.size()) << c.what;
        if (c.op == Op::Put || c.op == Op::PutLarge) {
            EXPECT_EQ(c.continues, log[first].continueSent) << c.what;
            // The row refused before its body tells the server not to read it, so there is nothing
            // to compare. The comparison is wrapped in EXPECT_TRUE so that a failure does not
            // print a megabyte of text.
            if (log[first].bodyRead) {
                EXPECT_TRUE(call.upload == log[first].body) << c.what;
            }
        }
        // Moves past this row's entries; a redirect row advances the index by 11, most others by
        // one.
        first = log.size();
    }
}

TEST(RequestEngineStatus, StalledServerIsAbandonedAsAFailedConnection)
{
    // Nothing arrives: the low-speed rule (under 1024 bytes per second for
    // 15 seconds, here shortened to one; the default is checked elsewhere) ends it.
    Scripted server(R"([{"no_answer": true}])");
    ASSERT_TRUE(server.running()) << server.error();
    Library library;
    Call call;
    // The limit is a global of the engine, so its value is saved and put back right after the
    // request, ahead of the checks. The request runs entirely inside getObject, so the short limit
    // covers its whole life and no other test.
    const long lowSpeedTime = request_low_speed_time_seconds;
    request_low_speed_time_seconds = 1;
    getObject(targetOf(server), "k", call);
    request_low_speed_time_seconds = lowSpeedTime;
    call.expectContract("stalled");
    EXPECT_EQ(S3StatusConnectionFailed, call.status) << S3_get_status_name(call.status);
    EXPECT_EQ(0, call.propertiesCalls);
    // The server did log the request, so the failure came from waiting for the answer and not from
    // connecting.
    EXPECT_EQ(1u, server.requests().size());
}

TEST(RequestEngineStatus, TransportFailures)
{
    // The script holds no answers because no case should get as far as sending an HTTP request;
    // the last check of the test confirms it.
    Scripted server("[]");
    ASSERT_TRUE(server.running()) << server.error();
    Library library;
    // One row for each stage that can fail before a request is sent: resolving the name,
    // connecting, and verifying the certificate. The top-level domain "invalid" is reserved and
    // does not resolve, and the closed port was free a moment before.
    struct {
        const char* what;
        std::string host;
        bool trusted;  // the server's CA is the one the library verifies against
        S3Status status;
    } cases[] = {
        {"unknown host", "no-such-host.invalid", true, S3StatusNameLookupError},
        {"refused connection", "127.0.0.1:" + std::to_string(enginetest::closedPort()), true,
         S3StatusFailedToConnect},
        {"untrusted certificate", server.hostPort(), false, S3StatusServerFailedVerification},
    };
    for (const auto& c : cases) {
        Target target;
        target.host = c.host;
        Call call;
        // Set anew for each case, after the library was initialised, so a case does not inherit
        // the trust setting of the one before it.
        if (c.trusted)
            server.useCaBundle();
        else
            unsetenv("CURL_CA_BUNDLE");  // the system's authorities know nothing of it
        getObject(target, "k", call);
        call.expectContract(c.what);
        EXPECT_EQ(c.status, call.status) << c.what << ": " << S3_get_status_name(call.status);
        EXPECT_EQ(0, call.propertiesCalls) << c.what;
        EXPECT_FALSE(call.detailsNull) << c.what;
    }
    // The variable belongs to the process and the last case removed it, so it is set again before
    // the test ends.
    server.useCaBundle();
    EXPECT_TRUE(server.requests().empty());
}

TEST(RequestEngineCallbacks, GetDeliversThePropertiesOnceBeforeTheBody)
{
    // The body is large enough to arrive in more than one piece, and the headers cover each
    // property that Call records, plus two metadata entries with different letter case.
    Scripted server(R"([{"status": 200, "body_size": 300000, "body_fill": "z", "headers": [
        ["x-amz-request-id", "REQ1"], ["x-amz-id-2", "ID2"], ["Content-Type", "text/plain"],
        ["ETag", "\"0123abcd\""], ["Server", "Scripted"], ["Last-Modified", "Tue, 27 Mar 2007 19:36:42 GMT"],
        ["x-amz-meta-color", "Blue"], ["x-amz-meta-Shape", "round"]]}])");
    ASSERT_TRUE(server.running()) << server.error();
    Library library;
    Call call;
    getObject(targetOf(server), "k", call);
    call.expectContract("get");
    EXPECT_EQ(S3StatusOK, call.status) << S3_get_status_name(call.status);
    // Must hold before events.front() is read: one properties call means that the list of events
    // is not empty.
    ASSERT_EQ(1, call.propertiesCalls);
    EXPECT_EQ("properties", call.events.front());
    // "properties" and "complete" account for two events, so more than three means at least two
    // "data" events.
    EXPECT_GT(call.events.size(), 3u);  // the body came in several pieces
    EXPECT_EQ(std::string(300000, 'z'), call.received);
    EXPECT_EQ("REQ1", call.requestId);
    EXPECT_EQ("ID2", call.requestId2);
    EXPECT_EQ("text/plain", call.contentType);
    // The entity tag is passed on with its quotation marks, as the server sent it.
    EXPECT_EQ("\"0123abcd\"", call.eTag);
    EXPECT_EQ("Scripted", call.server);
    EXPECT_EQ(300000u, call.contentLength);
    // The Last-Modified header above in seconds since 1970.
    EXPECT_EQ(1175024202, call.lastModified);
    // The prefix "x-amz-meta-" is removed, while the letter case of the rest of the name and the
    // order of the headers are kept.
    EXPECT_EQ("color=Blue;Shape=round", joined(call.metaData));
}

TEST(RequestEngineCallbacks, PropertiesOrSinkCallbackStopsTheTransfer)
{
    Scripted server(R"([{"status": 200, "body_size": 300000, "close": true, "repeat": 2}])");
    ASSERT_TRUE(server.running()) << server.error();
    Library library;
    // The status a callback returns becomes the final status of the request. An abort from the
    // sink takes effect after its first piece, although 300000 bytes would come in several; a
    // refusal from the properties callback comes before any piece, so the sink is not called at
    // all.
    struct {
        const char* what;
        S3Status propertiesResult, sinkResult, status;
        int dataCalls;
    } cases[] = {
        {"sink aborts", S3StatusOK, S3StatusAbortedByCallback, S3StatusAbortedByCallback, 1},
        {"properties refuse", S3StatusErrorAccessDenied, S3StatusOK, S3StatusErrorAccessDenied, 0},
    };
    for (const auto& c : cases) {
        Call call;
        call.propertiesResult = c.propertiesResult;
        call.sinkResult = c.sinkResult;
        getObject(targetOf(server), "k", call);
        call.expectContract(c.what);
        EXPECT_EQ(c.status, call.status) << c.what << ": " << S3_get_status_name(call.status);
        EXPECT_EQ(1, call.propertiesCalls) << c.what;
        EXPECT_EQ(c.dataCalls, std::count(call.events.begin(), call.events.end(), "data")) << c.what;
    }
}

TEST(RequestEngineCallbacks, UploadSource)
{
    // A repeat of -1 keeps giving the same answer for as many requests as come, so the rows need
    // no steps of their own.
    Scripted server(R"([{"status": 200, "repeat": -1}])");
    ASSERT_TRUE(server.running()) << server.error();
    Library library;
    // The letters run from a to w and start over every 23 bytes. As 23 divides no power of two, a
    // block of such a size that is lost, repeated or swapped shifts the pattern and shows up in
    // the comparison.
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>('a' + i % 23);
    // Overreport adds 7 to the count the source returns. With "hello" it claims 12 bytes where 5
    // remain; with the big body even a full buffer is claimed as 7 bytes more than it can hold. In
    // both cases the server must receive exactly the declared body.
    struct {
        const char* what;
        Call::Source source;
        std::string upload;
        S3Status status;
        std::string stored;  // body the server received
        bool complete;       // the whole declared body arrived
    } cases[] = {
        {"in several pieces", Call::Source::Normal, big, S3StatusOK, big, true},
        {"claims more than remains", Call::Source::Overreport, "hello", S3StatusOK, "hello", true},
        {"claims more than offered", Call::Source::Overreport, big, S3StatusOK, big, true},
        {"fails", Call::Source::Fail, "hello", S3StatusAbortedByCallback, "", false},
    };
    for (const auto& c : cases) {
        // Emptied so that log[0] below is this case's request.
        server.clearLog();
        Call call;
        call.source = c.source;
        call.upload = c.upload;
        putObject(targetOf(server), "k", call);
        call.expectContract(c.what);
        EXPECT_EQ(c.status, call.status) << c.what << ": " << S3_get_status_name(call.status);
        // The answer's properties, once it came; none for an upload that failed.
        EXPECT_EQ(c.status == S3StatusOK ? 1 : 0, call.propertiesCalls) << c.what;
        // The failed upload breaks off its body, and the server logs it only on noticing the
        // closed connection, possibly after putObject has returned; hence the wait instead of a
        // direct look at the log.
        std::vector<ScriptedLogEntry> log = enginetest::requestsWhenLogged(server, 1);
        ASSERT_EQ(1u, log.size()) << c.what;
        // Holds for the failed upload too: the length is declared in the headers, before the
        // source is asked for the body.
        EXPECT_EQ(std::to_string(c.upload.size()), log[0].header("Content-Length")) << c.what;
        EXPECT_TRUE(c.stored == log[0].body) << c.what;
        EXPECT_EQ(c.complete, log[0].bodyComplete) << c.what;
    }
}

TEST(RequestEngineCallbacks, RequestsRefusedBeforeTheNetwork)
{
    Scripted server("[]");
    ASSERT_TRUE(server.running()) << server.error();
    Library library;
    // Refused at once, inside the call, although a context would run it later.
    S3RequestContext* made = nullptr;
    ASSERT_EQ(S3StatusOK, S3_create_request_context(&made));
    // Owned from here on, so the context is destroyed even when an assertion leaves the test
    // early. Being declared after library, it also goes before the library is torn down.
    std::unique_ptr<S3RequestContext, void (*)(S3RequestContext*)> context(made, &S3_destroy_request_context);
    // The rows sit just past the limits. The length limit depends on the addressing style: 64
    // characters are too long for a virtual host, whereas the path-style row needs 256. The last
    // row repeats an invalid name with a request context, to show that the refusal does not wait
    // for the context to run.
    struct {
        const char* what;
        std::string bucket;
        S3UriStyle style;
        std::string key;
        S3RequestContext* context;
        S3Status status;
    } cases[] = {
        {"empty name", "", S3UriStylePath, "k", nullptr, S3StatusInvalidBucketNameTooShort},
        {"two characters", "ab", S3UriStylePath, "k", nullptr, S3StatusInvalidBucketNameTooShort},
        {"first character", "-abc", S3UriStylePath, "k", nullptr, S3StatusInvalidBucketNameFirstCharacter},
        {"underscore, virtual host", "bad_name", S3UriStyleVirtualHost, "k", nullptr,
         S3StatusInvalidBucketNameCharacter},
        {"dash dot, virtual host", "ab-.cd", S3UriStyleVirtualHost, "k", nullptr,
         S3StatusInvalidBucketNameCharacterSequence},
        {"dotted quad", "10.0.0.1", S3UriStylePath, "k", nullptr, S3StatusInvalidBucketNameDotQuadNotation},
        {"64 characters, virtual host", std::string(64, 'b'), S3UriStyleVirtualHost, "k", nullptr,
         S3StatusInvalidBucketNameTooLong},
        {"256 characters", std::string(256, 'b'), S3UriStylePath, "k", nullptr, S3StatusInvalidBucketNameTooLong},
        {"key of 1025 bytes", "engine-bucket", S3UriStylePath, std::string(1025, 'k'), nullptr,
         S3StatusUriTooLong},
        {"invalid name, in a request context", "-abc", S3UriStylePath, "k", context.get(),
         S3StatusInvalidBucketNameFirstCharacter},
    };
    for (const auto& c : cases) {
        Target target = targetOf(server);
        target.bucket = c.bucket;
        target.uriStyle = c.style;
        Call get;
        getObject(target, c.key, get, nullptr, 0, 0, true, c.context);
        Call put;
        put.upload = "hello";
        // The context holds pointers into target, which must therefore outlive the call.
        // S3_put_object is called directly because the putObject helper takes no request context.
        S3BucketContext ctx = target.context();
        S3PutObjectHandler handler = {{&Call::onProperties, &Call::onComplete}, &Call::onSource};
        S3_put_object(&ctx, c.key.c_str(), 5, nullptr, c.context, &handler, &put);
        for (const Call* call : {&get, &put}) {
            EXPECT_EQ(c.status, call->status) << c.what << ": " << S3_get_status_name(call->status);
            EXPECT_TRUE(call->detailsNull) << c.what;
            // Exactly one event: neither the properties callback nor the source was called, and
            // the completion came inside the call, since nothing here ever runs the context.
            EXPECT_EQ(std::vector<std::string>{"complete"}, call->events) << c.what;
        }
    }

    // A listing query that makes the URI longer than 3601 characters: refused
    // when the request record is set up.
    const std::string prefix(1024, ' '), marker(300, ' ');
    const Target target = targetOf(server);
    S3BucketContext ctx = target.context();
    S3ListBucketHandler handler = {{&Call::onProperties, &Call::onComplete}, nullptr};
    Call list;
    // Percent-encoded, a space takes three characters, so the 1024 + 300 spaces need 3972 and
    // exceed the limit by themselves. The null list callback in the handler does no harm, as no
    // listing arrives.
    S3_list_bucket(&ctx, prefix.c_str(), marker.c_str(), nullptr, 0, nullptr, &handler, &list);
    EXPECT_EQ(S3StatusUriTooLong, list.status) << S3_get_status_name(list.status);
    EXPECT_TRUE(list.detailsNull);
    EXPECT_EQ(std::vector<std::string>{"complete"}, list.events);

    // Covers the whole table and the listing: not one of these calls reached the server.
    EXPECT_TRUE(server.requests().empty());
}

// ---------------------------------------------------------------------------
// The pool

TEST(RequestPool, SequentialRequestsReuseOneRecordAndItsConnection)
{
    Scripted server(R"([{"status": 200, "repeat": -1}])");
    ASSERT_TRUE(server.running()) << server.error();
    Library library;
    // Each request finishes and gives its record back before the next one starts, so the same
    // record can serve all forty.
    for (int i = 0; i < 40; i++) {
        Call call;
        headObject(targetOf(server), "k", call);
        call.expectContract("request " + std::to_string(i));
        EXPECT_EQ(S3StatusOK, call.status) << i;
    }
    // The pool counts idle records. A single one after forty requests means that no second record
    // was kept.
    EXPECT_EQ(1, request_pool_size());
    std::vector<ScriptedLogEntry> log = server.requests();
    ASSERT_EQ(40u, log.size());
    for (const ScriptedLogEntry& e : log)
        EXPECT_EQ(1, e.conn) << e.index;
}

// Each completion starts the next request, so the records of all of them are
// held at once and then released one after the other.
struct Nested {
    Target target;
    int started = 0;
    // Stays -1 unless the innermost completion is reached, so a chain that stops early cannot pass
    // for an empty pool.
    int poolAtDeepest = -1;
    std::vector<S3Status> statuses;

    // Without a request context S3_get_object runs the request before returning, so the
    // completion, and through it the next start(), happens inside this call. The calls thus nest
    // 33 deep, and the local context and handler of each level stay alive until its request is
    // over.
    void start()
    {
        started++;
        S3BucketContext ctx = target.context();
        S3GetObjectHandler handler = {{nullptr, &Nested::onComplete}, nullptr};
        S3_get_object(&ctx, "k", nullptr, 0, 0, nullptr, &handler, this);
    }
    static void onComplete(S3Status status, const S3ErrorDetails*, void* data)
    {
        Nested* n = static_cast<Nested*>(data);
        n->statuses.push_back(status);
        // 33 is one more than the number of records the pool keeps, the smallest chain that shows
        // the limit.
        if (n->started < 33)
            n->start();
        else
            n->poolAtDeepest = request_pool_size();
    }
};

TEST(RequestPool, ThirtyThreeReleasesKeepThirtyTwoRecords)
{
    Library library;
    Nested nested;
    // A refused connection ends each request quickly and needs no server.
    nested.target.host = "127.0.0.1:" + std::to_string(enginetest::closedPort());
    nested.start();
    // At the deepest point all 33 records are still in use, because a record returns to the pool
    // only after its completion callback has returned.
    EXPECT_EQ(0, nested.poolAtDeepest);
    EXPECT_EQ(std::vector<S3Status>(33, S3StatusFailedToConnect), nested.statuses);
    // As the nested calls unwind, 33 records are released; the pool keeps 32 and the last one is
    // not retained.
    EXPECT_EQ(32, request_pool_size());
}

// ---------------------------------------------------------------------------
// Set-up and tear-down

std::string platform()
{
    struct utsname u;
    EXPECT_EQ(0, uname(&u));
    // The system name and the machine separated by a space, such as "Linux x86_64"; without a
    // machine name the space is left out as well.
    return std::string(u.sysname) + (u.machine[0] ? std::string(" ") + u.machine : "");
}

TEST(RequestLibrary, UserAgentNamesTheCallerTheLibraryAndThePlatform)
{
    const std::string longInfo(300, 'i');
    // A null and an empty info both become "Unknown". The user agent is cut at 255 characters:
    // "Mozilla/4.0 (Compatible; " takes 25 of them, so 230 of the 300 letters remain and the
    // library's name, the platform and the closing bracket are lost.
    struct {
        const char* info;
        std::string expected;
    } cases[] = {
        {"ubuntu 10.04", "Mozilla/4.0 (Compatible; ubuntu 10.04; tolvane 2.1; " + platform() + ")"},
        {nullptr, "Mozilla/4.0 (Compatible; Unknown; tolvane 2.1; " + platform() + ")"},
        {"", "Mozilla/4.0 (Compatible; Unknown; tolvane 2.1; " + platform() + ")"},
        {longInfo.c_str(), ("Mozilla/4.0 (Compatible; " + longInfo).substr(0, 255)},
    };
    for (const auto& c : cases) {
        // Created inside the loop so that the pair is closed before the next row; an
        // initialisation nested in another one would keep the first user agent.
        Library library(c.info);
        ASSERT_EQ(S3StatusOK, library.status);
        EXPECT_EQ(c.expected, request_user_agent()) << textOf(c.info);
    }
}

TEST(RequestLibrary, DefaultHostOf254CharactersIsTheLongestAccepted)
{
    const std::string host(254, 'h');
    {
        // The inner block ends this pair before the longer host is tried, so that attempt meets an
        // uninitialised library.
        Library library("long host", host.c_str());
        ASSERT_EQ(S3StatusOK, library.status);
        // Requests without a host of their own go to the default host.
        char url[S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE];
        // The null host selects the default host. The query string is generated without contacting
        // the server, so the host need not exist.
        S3BucketContext ctx = {nullptr, "engine-bucket", S3ProtocolHTTPS, S3UriStylePath, "AKID", "secret", S3SignatureDefault, nullptr, nullptr};
        ASSERT_EQ(S3StatusOK, S3_generate_authenticated_query_string(url, &ctx, "k", 0, nullptr));
        EXPECT_EQ("https://" + host + "/engine-bucket/k?", std::string(url).substr(0, host.size() + 25));
    }
    const std::string tooLong(255, 'h');
    EXPECT_EQ(S3StatusUriTooLong, S3_initialize("too long", 0, tooLong.c_str()));
}

TEST(RequestLibrary, FailedFirstInitialisationLeavesTheLibraryUninitialised)
{
    Scripted server(R"([{"status": 200}])");
    ASSERT_TRUE(server.running()) << server.error();
    const std::string tooLong(255, 'h');
    // One character over the limit, as in the test above; this time a valid initialisation
    // follows.
    ASSERT_EQ(S3StatusUriTooLong, S3_initialize("failed", 0, tooLong.c_str()));

    // Not paired with S3_deinitialize: the next call initialises for real.
    Library library("second try", server.hostPort().c_str());
    ASSERT_EQ(S3StatusOK, library.status);
    // Had the failed call counted as an open pair, this one would be nested and its user agent
    // would be ignored.
    EXPECT_NE(std::string::npos, std::string(request_user_agent()).find("; second try;"));
    Call call;
    headObject(Target{}, "k", call);  // no host of its own: the default host
    EXPECT_EQ(S3StatusOK, call.status) << S3_get_status_name(call.status);
    ASSERT_EQ(1u, server.requests().size());
    // The default host is used together with its port, both for the connection and for the Host
    // header.
    EXPECT_EQ(server.hostPort(), server.requests()[0].header("Host"));
}

TEST(RequestLibrary, NestedPairsInitialiseAndTearDownOnce)
{
    Scripted server(R"([{"status": 200, "repeat": -1}])");
    ASSERT_TRUE(server.running()) << server.error();
    // Called directly and not through Library, because the test has to close the inner and the
    // outer pair at chosen points.
    ASSERT_EQ(S3StatusOK, S3_initialize("outer", 0, server.hostPort().c_str()));
    // Nested in the outer pair, so it succeeds but its user agent and host are not adopted. The
    // host does not resolve, which would make the request below fail if it had replaced the outer
    // one.
    ASSERT_EQ(S3StatusOK, S3_initialize("inner", 0, "inner.invalid"));
    EXPECT_NE(std::string::npos, std::string(request_user_agent()).find("; outer;"));
    // Closes the inner pair; the library stays up until the outer one is closed too.
    S3_deinitialize();

    // Still initialised, with the outer pair's default host.
    Call call;
    headObject(Target{}, "k", call);
    EXPECT_EQ(S3StatusOK, call.status) << S3_get_status_name(call.status);
    EXPECT_EQ(1u, server.requests().size());
    // The finished request left its record in the pool, so the empty pool at the end of the test
    // proves that the last tear-down released it.
    EXPECT_EQ(1, request_pool_size());
    S3_deinitialize();

    // Torn down: the next pair starts afresh with an empty pool.
    Library again("again");
    ASSERT_EQ(S3StatusOK, again.status);
    EXPECT_NE(std::string::npos, std::string(request_user_agent()).find("; again;"));
    EXPECT_EQ(0, request_pool_size());
}

}  // namespace
