// What the request engine puts on the wire: exact request bytes against canned
// replies, requests accepted, stored and read back by a local S3 server that
// checks every signature and digest, one kept-alive connection per set-up, and
// the transfer trace with its signatures masked.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "files.h"
#include "request.h"
#include "s3server.h"
#include "test_request_util.h"
#include "tolvane.h"

using enginetest::Call;
using enginetest::Library;
using enginetest::Target;
using enginetest::tuesdayMarch27th2007;
using enginetest::replaced;
using testsupport::S3LogEntry;
using testsupport::md5Base64;
using testsupport::md5Hex;
using testsupport::S3Server;
using testsupport::ScriptedLogEntry;
using testsupport::ScriptedServer;

namespace {



// ---------------------------------------------------------------------------
// Exact request bytes

TEST(RequestWire, ExactRequestBytesForEachMethod)
{
    // Nineteen bytes with the newline (6 + 5 + 7 + 1), hence the Content-Length of 19 in the
    // expected PUT. A change to this text must be carried over to that header.
    const std::string page = "<html>hello</html>\n";
    // The second name goes in with capitals and is expected on the wire as x-amz-meta-color, while
    // its value keeps its case.
    const S3NameValue metaData[] = {{"x-amz-storage-class", "REDUCED_REDUNDANCY"}, {"X-Amz-Meta-Color", "Blue"}};
    // The fields are positional. The 0 after "identity" is the expiry time and counts as a real
    // date: it goes out as Expires: Thu, 01 Jan 1970 00:00:00 GMT. The -1 in toolUpload further
    // down leaves that header out.
    const S3PutProperties put = {"text/html", "syjE49bees5Rkpd/wHn2RA==", "max-age=60", "page.html", "identity", 0,
                                 S3CannedAclPublicRead, 2, metaData, nullptr, nullptr, nullptr};
    // 1175024202 is Tue, 27 Mar 2007 19:36:42 GMT, the value expected in If-Modified-Since. The 0
    // is again a date rather than "unset", so If-Unmodified-Since is expected with the start of
    // 1970. The quotes are part of the two ETags.
    const S3GetConditions conditions = {1175024202, 0, "\"abc\"", "\"def\""};
    enum class Op { Put, Get, Head, Delete };
    // One operation with its canned reply and the outcome. The rows serve twice: their replies are
    // joined into the server's script, then the operations run in the same order, so row i is
    // answered by reply i.
    struct Case {
        const char* what;
        Op op;
        const char* reply;    // script step
        S3Status status;
        const char* received;
        // The host has to be a placeholder because the server's address is known only at run time.
        // The signatures can still be literals: this signing scheme covers the method, some
        // headers, the date and the resource, but not the Host header.
        std::string request;  // exact bytes; {host} and {ua} stand for the host and the User-Agent
    } cases[] = {
        {"PUT with every standard header", Op::Put, R"({"status": 200, "headers": [["ETag", "\"e\""]]})", S3StatusOK,
         "",
         "PUT /engine-bucket/dir/page%20one.html HTTP/1.1\r\n"
         "Host: {host}\r\n"
         "User-Agent: {ua}\r\n"
         "Accept: */*\r\n"
         "Content-Length: 19\r\n"
         "Cache-Control: max-age=60\r\n"
         "Content-Type: text/html\r\n"
         "Content-MD5: syjE49bees5Rkpd/wHn2RA==\r\n"
         "Content-Disposition: attachment; filename=\"page.html\"\r\n"
         "Content-Encoding: identity\r\n"
         "Expires: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
         "Authorization: AWS AKIDENGINETEST:pdzQwOkQp9Lp4/M9kCrUxwCGckk=\r\n"
         "x-amz-storage-class: REDUCED_REDUNDANCY\r\n"
         "x-amz-meta-color: Blue\r\n"
         "x-amz-acl: public-read\r\n"
         "x-amz-date: Tue, 27 Mar 2007 19:36:42 GMT\r\n"
         "\r\n" +
             page},
        {"GET with conditions and a range", Op::Get, R"({"status": 206, "body": "0123456789"})", S3StatusOK,
         "0123456789",
         "GET /engine-bucket/dir/page%20one.html HTTP/1.1\r\n"
         "Host: {host}\r\n"
         "User-Agent: {ua}\r\n"
         "Accept: */*\r\n"
         "If-Modified-Since: Tue, 27 Mar 2007 19:36:42 GMT\r\n"
         "If-Unmodified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
         "If-Match: \"abc\"\r\n"
         "If-None-Match: \"def\"\r\n"
         "Range: bytes=100-109\r\n"
         "Authorization: AWS AKIDENGINETEST:+Wlz+1Sr7Ku0lhX9a+y5DvzUPCo=\r\n"
         "x-amz-date: Tue, 27 Mar 2007 19:36:42 GMT\r\n"
         "\r\n"},
        {"HEAD", Op::Head, R"({"status": 200, "headers": [["Content-Length", "19"]]})", S3StatusOK, "",
         "HEAD /engine-bucket/dir/page%20one.html HTTP/1.1\r\n"
         "Host: {host}\r\n"
         "User-Agent: {ua}\r\n"
         "Accept: */*\r\n"
         "Authorization: AWS AKIDENGINETEST:DeBwzRItXOQwpuZYnNwXBlPJkWc=\r\n"
         "x-amz-date: Tue, 27 Mar 2007 19:36:42 GMT\r\n"
         "\r\n"},
        {"DELETE", Op::Delete, R"({"status": 204})", S3StatusOK, "",
         "DELETE /engine-bucket/dir/page%20one.html HTTP/1.1\r\n"
         "Host: {host}\r\n"
         "User-Agent: {ua}\r\n"
         "Accept: */*\r\n"
         "Authorization: AWS AKIDENGINETEST:FXDKwqp7stKyGdu7mUE7ugzJzUI=\r\n"
         "x-amz-date: Tue, 27 Mar 2007 19:36:42 GMT\r\n"
         "\r\n"},
    };
    // Joins the replies into one JSON array. The script is longer than the opening bracket from
    // the second reply on, so a comma goes before each reply but the first.
    std::string script = "[";
    for (const Case& c : cases)
        script += std::string(script.size() > 1 ? "," : "") + c.reply;
    ScriptedServer server(script + "]");
    ASSERT_TRUE(server.running()) << server.error();
    server.useCaBundle();
    // With the time held still, x-amz-date is the same in each run, and so are the signatures
    // computed over it. Under a running clock the literal Authorization values could not match.
    enginetest::FixedClock clock(&tuesdayMarch27th2007);
    Library library("ubuntu 10.04");
    ASSERT_EQ(S3StatusOK, library.status);
    Target target;
    target.host = server.hostPort();
    // The space must arrive as %20 while the slash stays as it is, as the expected request lines
    // show.
    const std::string key = "dir/page one.html";

    // An index rather than a range loop, since the same i picks the case and its entry in the
    // server's log.
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        Call call;
        call.upload = page;
        switch (c.op) {
        case Op::Put: enginetest::putObject(target, key, call, &put); break;
        // An offset of 100 and a count of 10 become Range: bytes=100-109, as the last byte is
        // inclusive: 100 + 10 - 1.
        case Op::Get: enginetest::getObject(target, key, call, &conditions, 100, 10); break;
        case Op::Head: enginetest::headObject(target, key, call); break;
        case Op::Delete: enginetest::deleteObject(target, key, call); break;
        }
        call.expectContract(c.what);
        // The replies carry 200, 206 and 204, and each of these is expected to come out as
        // S3StatusOK.
        EXPECT_EQ(c.status, call.status) << c.what << ": " << S3_get_status_name(call.status);
        EXPECT_EQ(c.received, call.received) << c.what;
        std::vector<ScriptedLogEntry> log = server.requests();
        // After case i the log must hold i + 1 requests, so an operation that sent nothing, or
        // sent its request twice, shows up here. Stopping on failure also keeps log[i] within
        // bounds.
        ASSERT_EQ(i + 1, log.size()) << c.what;
        std::string expected = replaced(replaced(c.request, "{host}", server.hostPort()), "{ua}", request_user_agent());
        EXPECT_EQ(expected, log[i].raw()) << c.what;
        // The same connection number for all four cases means that the connection is reused even
        // after the HEAD and the bodiless 204.
        EXPECT_EQ(1, log[i].conn) << c.what;
    }
}

// ---------------------------------------------------------------------------
// A real S3 server

struct ListCall : Call {
    std::vector<std::string> keys;
    // Runs as a plain C callback, so the object comes in through data, the last argument given to
    // S3_list_bucket. That argument has to be a ListCall and not a bare Call, or the cast would be
    // wrong. Keys are appended, so a listing delivered in several calls would add up in order.
    static S3Status onList(int, const char*, int count, const S3ListBucketContent* contents, int, const char**,
                           void* data)
    {
        ListCall* c = static_cast<ListCall*>(data);
        c->note("list");
        for (int i = 0; i < count; i++)
            c->keys.push_back(contents[i].key);
        return S3StatusOK;
    }
};

// googletest builds a new fixture for each test, so each has its own server, bucket and log, and
// no objects are left over from another test.
class S3ServerWire : public ::testing::Test {
protected:
    // A failed ASSERT here makes googletest skip the test body, so the tests may take a running
    // server and an existing bucket for granted.
    void SetUp() override
    {
        ASSERT_TRUE(server.running()) << server.error();
        server.useCaBundle();
        ASSERT_TRUE(server.createBucket("engine-bucket"));
        // The tests index the log from 0 and compare its exact size, so it has to start with their
        // own first request, not with anything from the set-up.
        server.clearLog();
        target.host = server.hostPort();
        // The server checks signatures, so the target must sign with the key pair that the server
        // knows. RefusedRequestsReportTheServicesErrorCode changes just the secret to provoke a
        // refusal.
        target.accessKeyId = server.accessKeyId();
        target.secretAccessKey = server.secretAccessKey();
    }

    S3Server server;
    Target target;
};

TEST_F(S3ServerWire, SignedRequestsAreAcceptedStoredAndReadBackOverOneConnection)
{
    // Grows to a little over 3000 bytes, each line carrying its own offset, so a range read from
    // the wrong place gives different text. It stays far below the 1 MiB at which an upload waits
    // for 100 Continue.
    std::string page = "<html><body>";
    while (page.size() < 3000)
        page += "<p>line " + std::to_string(page.size()) + "</p>\n";
    page += "</body></html>\n";
    std::string big(3 << 20, '\0');  // several read and write callbacks each way
    // A pattern that runs through many byte values, zero included: i = 0 gives 0, i = 1 gives 7919
    // >> 3 = 989, cut to the byte 221, and i = 2 gives 1979, cut to 187. Text handling that
    // stopped at a zero byte would be noticed at once.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>((i * 7919) >> 3);
    // Has to outlive toolUpload, which holds a pointer into this string.
    const std::string md5 = md5Base64(page);
    const S3NameValue metaData[] = {{"x-amz-storage-class", "REDUCED_REDUNDANCY"}, {"x-amz-meta-color", "Blue"}};
    // The null fields and the expiry of -1 must add no headers; the exact list of header names
    // checked near the end relies on that.
    const S3PutProperties toolUpload = {"text/html", md5.c_str(), nullptr, nullptr, nullptr, -1,
                                        S3CannedAclPublicRead, 2, metaData, nullptr, nullptr, nullptr};

    Library library("ubuntu 10.04");
    ASSERT_EQ(S3StatusOK, library.status);
    // What one request should look like in the server's log. The library's status and the HTTP
    // status are kept apart because they differ in kind: 200, 204 and 206 all map to S3StatusOK.
    struct Step {
        const char* what;
        const char* method;
        S3Status status;
        int status_code;  // HTTP status the server sent
    };
    std::vector<Step> steps;
    // Checks a finished call and records its step. The steps are later compared with the log by
    // index, so each request sent before the log is read must pass through here once, in the order
    // sent; one left out would shift all that follow.
    auto check = [&](const Call& call, const Step& step) {
        call.expectContract(step.what);
        EXPECT_EQ(step.status, call.status) << step.what << ": " << S3_get_status_name(call.status);
        steps.push_back(step);
    };

    Call put;
    put.upload = page;
    enginetest::putObject(target, "dir/page one.html", put, &toolUpload);
    check(put, {"store the page", "PUT", S3StatusOK, 200});
    // The answer's properties: the ETag of what was stored.
    EXPECT_EQ(1, put.propertiesCalls);
    EXPECT_EQ("\"" + md5Hex(page) + "\"", put.eTag);

    Call head;
    enginetest::headObject(target, "dir/page one.html", head);
    check(head, {"examine the page", "HEAD", S3StatusOK, 200});
    ASSERT_EQ(1, head.propertiesCalls);
    // The length comes from the header alone, as a HEAD reply has no body to measure.
    EXPECT_EQ(page.size(), head.contentLength);
    EXPECT_EQ("\"" + md5Hex(page) + "\"", head.eTag);
    // The x-amz-meta- prefix is gone from the reported name. The test for emptiness keeps a lost
    // header a plain failure instead of a read past the vector.
    EXPECT_EQ("color=Blue", head.metaData.empty() ? "" : head.metaData[0].first + "=" + head.metaData[0].second);
    // The page was stored moments ago, so its time must lie after March 2007; a missing date
    // reported as -1 fails as well.
    EXPECT_GT(head.lastModified, 1175024202);
    EXPECT_NE("(null)", head.requestId);

    Call get;
    enginetest::getObject(target, "dir/page one.html", get);
    check(get, {"read the page", "GET", S3StatusOK, 200});
    EXPECT_EQ(page, get.received);
    EXPECT_EQ(1, get.propertiesCalls);

    Call range;
    // Asks for 50 bytes from offset 100, that is bytes 100 to 149. The server answers 206, still
    // reported as S3StatusOK.
    enginetest::getObject(target, "dir/page one.html", range, nullptr, 100, 50);
    check(range, {"read a range", "GET", S3StatusOK, 206});
    EXPECT_EQ(page.substr(100, 50), range.received);

    Call bigPut;
    bigPut.upload = big;
    enginetest::putObject(target, "big", bigPut);
    check(bigPut, {"store a large object", "PUT", S3StatusOK, 200});
    Call bigGet;
    enginetest::getObject(target, "big", bigGet);
    check(bigGet, {"read the large object", "GET", S3StatusOK, 200});
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 3 MiB each.
    EXPECT_TRUE(big == bigGet.received);

    ListCall list;
    S3BucketContext ctx = target.context();
    S3ListBucketHandler listHandler = {{&Call::onProperties, &Call::onComplete}, &ListCall::onList};
    S3_list_bucket(&ctx, nullptr, nullptr, nullptr, 0, nullptr, &listHandler, &list);
    check(list, {"list the bucket", "GET", S3StatusOK, 200});
    // Keys come back in sorted order, not in the order stored: "big" was written after the page
    // but is listed first.
    EXPECT_EQ((std::vector<std::string>{"big", "dir/page one.html"}), list.keys);

    Call del;
    enginetest::deleteObject(target, "big", del);
    check(del, {"delete the large object", "DELETE", S3StatusOK, 204});
    Call gone;
    // A reply to HEAD carries no body, so there is no error document to name the cause and the
    // status stays the general one for 404. The GET below gets the document and reports
    // S3StatusErrorNoSuchKey for the same missing object.
    enginetest::headObject(target, "big", gone);
    check(gone, {"examine the deleted object", "HEAD", S3StatusHttpErrorNotFound, 404});
    EXPECT_EQ(0, gone.propertiesCalls);
    Call missing;
    enginetest::getObject(target, "big", missing);
    check(missing, {"read the deleted object", "GET", S3StatusErrorNoSuchKey, 404});
    EXPECT_NE("(null)", missing.message);
    EXPECT_EQ("", missing.received);

    // One kept-alive connection carried every request; the server checked each signature.
    std::vector<S3LogEntry> log = server.requests();
    // Both sequences are walked with one index below, so a difference in length must end the test
    // here.
    ASSERT_EQ(steps.size(), log.size());
    for (size_t i = 0; i < log.size(); i++) {
        const char* what = steps[i].what;
        EXPECT_EQ(log[0].conn, log[i].conn) << what;
        // Requests are numbered from 0 within their connection; equal to i throughout, they show
        // that no other request came in between.
        EXPECT_EQ(static_cast<int>(i), log[i].seq) << what;
        EXPECT_EQ(steps[i].method, log[i].method) << what;
        EXPECT_EQ(steps[i].status_code, log[i].status) << what;
        EXPECT_EQ("header", log[i].auth) << what;
        EXPECT_EQ(server.accessKeyId(), log[i].accessKey) << what;
        EXPECT_EQ(request_user_agent(), log[i].header("User-Agent")) << what;
        // Only a body of 1 MiB or more waits for the server's 100 Continue.
        const bool large = log[i].method == "PUT" && log[i].bodyLength >= (1 << 20);
        // The page of about 3000 bytes gives 0, the 3145728 bytes of the large object give 1.
        EXPECT_EQ(large ? 1 : 0, log[i].continueSent) << what;
        EXPECT_EQ(large ? "100-continue" : "", log[i].header("Expect")) << what;
        // Uploads announce their size with Content-Length instead of being sent in chunks.
        EXPECT_EQ(0, log[i].count("Transfer-Encoding")) << what;
    }
    EXPECT_EQ("/engine-bucket/dir/page%20one.html", log[0].target);
    // The names are compared as a list, so order, spelling and the absence of further headers are
    // all checked.
    std::vector<std::string> names;
    for (const auto& header : log[0].headers)
        names.push_back(header.first);
    EXPECT_EQ((std::vector<std::string>{"Host", "User-Agent", "Accept", "Content-Length", "Content-Type", "Content-MD5",
                                        "Authorization", "x-amz-storage-class", "x-amz-meta-color", "x-amz-acl",
                                        "x-amz-date"}),
              names);
    EXPECT_EQ(md5, log[0].header("Content-MD5"));
    EXPECT_EQ(page, log[0].body);
    // Entry 4 is the large upload: page PUT, HEAD, GET and range GET take entries 0 to 3. A step
    // inserted before it moves this index.
    EXPECT_EQ(static_cast<long long>(big.size()), log[4].bodyLength);

    // Read back independently.
    EXPECT_EQ(page, server.getObject("engine-bucket", "dir/page one.html").body);
    testsupport::HttpResponse stored = server.headObject("engine-bucket", "dir/page one.html");
    EXPECT_EQ("REDUCED_REDUNDANCY", stored.header("x-amz-storage-class"));
    EXPECT_EQ("Blue", stored.header("x-amz-meta-color"));
    // The public-read ACL of the upload has to show as READ granted to the group of all users.
    EXPECT_NE(std::string::npos, server.objectAcl("engine-bucket", "dir/page one.html")
                                     .body.find("<URI>http://acs.amazonaws.com/groups/global/AllUsers</URI>"
                                                "</Grantee><Permission>READ</Permission>"));
}

TEST_F(S3ServerWire, EachSetUpOpensItsOwnConnection)
{
    // Library lives for one round of the loop, so its destructor runs before the next round sets
    // up anew. Two rounds of two requests make the four log entries.
    for (int pair = 0; pair < 2; pair++) {
        Library library;
        ASSERT_EQ(S3StatusOK, library.status);
        for (int i = 0; i < 2; i++) {
            Call call;
            // No object has this name, so each request ends in a 404; the connection must survive
            // that to serve the second request of the round.
            enginetest::headObject(target, "none", call);
            EXPECT_EQ(S3StatusHttpErrorNotFound, call.status) << S3_get_status_name(call.status);
        }
    }
    std::vector<S3LogEntry> log = server.requests();
    ASSERT_EQ(4u, log.size());
    // Numbers are taken relative to the first, since set-up may have used connections before. If
    // the first is 3, the four must be 3, 3, 4, 4.
    EXPECT_EQ((std::vector<int>{log[0].conn, log[0].conn, log[0].conn + 1, log[0].conn + 1}),
              (std::vector<int>{log[0].conn, log[1].conn, log[2].conn, log[3].conn}));
}

TEST_F(S3ServerWire, RefusedRequestsReportTheServicesErrorCode)
{
    Library library;
    // A copy with the same access key, so the server recognises the key and refuses for the
    // signature alone.
    Target wrongSecret = target;
    wrongSecret.secretAccessKey = "not-the-secret";
    // A well-formed digest of different content. The request is signed with the right secret, so
    // it passes the signature check and fails on the digest.
    const std::string otherMd5 = md5Base64("other bytes");
    const S3PutProperties badDigest = {nullptr, otherMd5.c_str(), nullptr, nullptr, nullptr, -1,
                                       S3CannedAclPrivate, 0, nullptr, nullptr, nullptr, nullptr};
    struct {
        const char* what;
        bool upload;
        const Target* target;
        const S3PutProperties* properties;
        S3Status status;
    } cases[] = {
        {"upload with a wrong signature", true, &wrongSecret, nullptr, S3StatusErrorSignatureDoesNotMatch},
        {"upload with a wrong digest", true, &target, &badDigest, S3StatusErrorBadDigest},
        {"read with a wrong signature", false, &wrongSecret, nullptr, S3StatusErrorSignatureDoesNotMatch},
    };
    for (const auto& c : cases) {
        Call call;
        call.upload = "some bytes";
        if (c.upload)
            enginetest::putObject(*c.target, "refused", call, c.properties);
        else
            enginetest::getObject(*c.target, "refused", call);
        call.expectContract(c.what);
        EXPECT_EQ(c.status, call.status) << c.what << ": " << S3_get_status_name(call.status);
        // The properties callback belongs to successful answers; a refusal must reach the caller
        // through the status and message alone.
        EXPECT_EQ(0, call.propertiesCalls) << c.what;
        EXPECT_NE("(null)", call.message) << c.what;
    }
    // Asked of the server directly: neither refused upload may have left an object behind.
    EXPECT_EQ(404, server.getObject("engine-bucket", "refused").status);
}

// ---------------------------------------------------------------------------
// The trace

TEST_F(S3ServerWire, TraceOnStandardErrorMasksTheSignature)
{
    Library library;
    Call put, get;
    put.upload = "traced bytes";
    // Everything written to standard error from here to stop() is collected, so both transfers
    // must lie between the two.
    enginetest::StderrCapture capture;
    enginetest::putObject(target, "traced", put);
    enginetest::getObject(target, "traced", get);
    std::string trace = capture.stop();
    EXPECT_EQ(S3StatusOK, put.status) << S3_get_status_name(put.status);
    EXPECT_EQ(S3StatusOK, get.status) << S3_get_status_name(get.status);

    std::vector<S3LogEntry> log = server.requests();
    ASSERT_EQ(2u, log.size());
    for (const S3LogEntry& entry : log) {
        const std::string authorization = entry.header("Authorization");
        // The header reads "AWS key:signature", so the signature starts after the colon. It is
        // Base64 of a 20-byte HMAC-SHA1, which always takes 28 characters. The length check
        // matters: an empty signature would make the search in the trace meaningless.
        const std::string signature = authorization.substr(authorization.find(':') + 1);
        ASSERT_EQ(28u, signature.size()) << authorization;
        EXPECT_EQ(std::string::npos, trace.find(signature)) << "signature " << signature << " in the trace";
    }
    EXPECT_EQ(std::string::npos, trace.find(server.secretAccessKey()));
    // A leading newline ties the text to the start of a line. The masked header still shows the
    // access key, with *** in place of the signature.
    for (const std::string& line : std::vector<std::string>{"> PUT /engine-bucket/traced HTTP/1.1\r\n", "> GET /engine-bucket/traced HTTP/1.1\r\n",
          "\nAuthorization: AWS " + server.accessKeyId() + ":***\r\n", "\nx-amz-date: ",
          "< HTTP/1.1 200 OK\r\n", "* Connection #"}) {
        EXPECT_NE(std::string::npos, trace.find(line)) << line << " missing from the trace:\n" << trace;
    }
    // The small body went without waiting for the server's 100 Continue.
    EXPECT_EQ(std::string::npos, trace.find("100 Continue"));
    // Counts the masked headers, one for each of the two requests. Stepping at past the start of
    // each match lets find go on to the next; without it the loop would find the same one for
    // ever.
    EXPECT_EQ(2u, [&] {
        size_t count = 0;
        for (size_t at = 0; (at = trace.find("Authorization: AWS " + server.accessKeyId() + ":***", at)) !=
                            std::string::npos;
             at++)
            count++;
        return count;
    }());
}

}  // namespace
