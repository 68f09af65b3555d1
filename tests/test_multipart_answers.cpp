// Multipart answers a real server will not give, from the scripted server: a
// completion answered 200 with an Error document, truncated listings, upload
// ids over the limit, malformed documents and document types; and the
// requests as they went over the wire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files.h"
#include "ops_test_util.h"
#include "s3server.h"
#include "request.h"
#include "tolvane.h"

using opstest::jsonString;
using testsupport::md5Base64;
using testsupport::ScriptedLogEntry;
using testsupport::ScriptedServer;

namespace {

// Record of what one library call reported, passed to it as the callback data pointer and read by
// the test once the call is back. The callbacks below write into it, and the defaults are values a
// good answer would change, so a callback that never ran shows up as a failed check. Each call
// needs a fresh one, since counters add up and vectors grow.
struct Answer
{
    int completions = 0;
    // Starts as a failure, so a call that never completes cannot pass a check for S3StatusOK.
    S3Status status = S3StatusInternalError;
    bool detailsNull = true;
    // The same text stands for missing details and for details without a message; detailsNull
    // tells the two apart.
    std::string message = "(null)";
    int httpStatus = -1;
    int dataCalls = 0;  // upload id, result or list callbacks
    std::string uploadId;
    std::string location;
    std::string eTag;
    // This and the marker and size vectors get one entry per list callback, so their length shows
    // how many batches a page came in. names instead runs on across the batches.
    std::vector<int> truncatedFlags;
    std::vector<int> nextPartMarkers;
    std::vector<std::string> nextKeyMarkers;
    std::vector<std::string> nextUploadIdMarkers;
    std::vector<int> batchSizes;
    std::vector<std::string> names;  // part numbers, or keys
};

Answer *answerOf(void *data)
{
    return static_cast<Answer *>(data);
}

// Copies the message text into the Answer, which is read after the call has returned. Without
// details, message and httpStatus keep their defaults, and a null message becomes "(null)" because
// a std::string cannot be assigned from null.
void onComplete(S3Status status, const S3ErrorDetails *details, void *data)
{
    Answer *a = answerOf(data);
    a->completions++;
    a->status = status;
    a->detailsNull = details == nullptr;
    if (details) {
        a->message = details->message ? details->message : "(null)";
        a->httpStatus = details->httpStatus;
    }
}

// Counts the call as well as keeping the id, so a test can tell that no id was reported from an
// empty one. The id must not be null, as it is assigned to a std::string.
S3Status onUploadId(const char *uploadId, void *data)
{
    answerOf(data)->dataCalls++;
    answerOf(data)->uploadId = uploadId;
    return S3StatusOK;
}

S3Status onResult(const char *location, const char *eTag, void *data)
{
    answerOf(data)->dataCalls++;
    answerOf(data)->location = location;
    answerOf(data)->eTag = eTag;
    return S3StatusOK;
}

// May run several times for one listing: each run appends its own flag, marker and count, while
// the parts join one list. Returning S3StatusOK lets the listing go on.
S3Status onParts(int isTruncated, int nextPartNumberMarker, int count, const S3ListPart *parts,
                 void *data)
{
    Answer *a = answerOf(data);
    a->dataCalls++;
    a->truncatedFlags.push_back(isTruncated);
    a->nextPartMarkers.push_back(nextPartNumberMarker);
    a->batchSizes.push_back(count);
    for (int i = 0; i < count; i++) {
        // Number and ETag are joined with a colon, the ETag's own quotes included: part 6 with
        // ETag "e6" gives 6:"e6".
        a->names.push_back(std::to_string(parts[i].partNumber) + ":" + parts[i].eTag);
    }
    return S3StatusOK;
}

// Same scheme as onParts, with two markers per batch instead of one. Both markers are stored as
// std::string, so they must not be null, even when the answer names none.
S3Status onUploads(int isTruncated, const char *nextKeyMarker, const char *nextUploadIdMarker,
                   int count, const S3ListMultipartUpload *uploads, void *data)
{
    Answer *a = answerOf(data);
    a->dataCalls++;
    a->truncatedFlags.push_back(isTruncated);
    a->nextKeyMarkers.push_back(nextKeyMarker);
    a->nextUploadIdMarkers.push_back(nextUploadIdMarker);
    a->batchSizes.push_back(count);
    for (int i = 0; i < count; i++) {
        // Key, upload id and start time in seconds, separated by spaces, as in "p/k&1 u3
        // 1289422113". An upload without a start time is expected to show -1.
        a->names.push_back(std::string(uploads[i].key) + " " + uploads[i].uploadId + " " +
                           std::to_string(uploads[i].initiated));
    }
    return S3StatusOK;
}

// In these four handlers the first slot of the inner pair stays null and onComplete takes the
// second; the operation's own data callback follows. They hold no state, so calls share them and
// differ only in the Answer passed along.
const S3InitiateMultipartUploadHandler initiateHandler = {{nullptr, onComplete}, onUploadId};
const S3CompleteMultipartUploadHandler completeHandler = {{nullptr, onComplete}, onResult};
const S3ListPartsHandler partsHandler = {{nullptr, onComplete}, onParts};
const S3ListMultipartUploadsHandler uploadsHandler = {{nullptr, onComplete}, onUploads};

// One scripted answer of 200 per body, in order.
std::string scriptOf(const std::vector<std::string> &bodies)
{
    // The script is built as JSON text, one object per body; no bodies give "[]".
    std::string script = "[";
    for (const std::string &body : bodies) {
        // A size above 1 means something already follows the opening bracket, so a comma is due.
        // No quotes are written around the body here: jsonString has to supply them along with the
        // escaping.
        script += std::string(script.size() > 1 ? "," : "") +
                  "{\"status\": 200, \"headers\": [[\"Content-Type\", \"application/xml\"]], "
                  "\"body\": " + jsonString(body) + "}";
    }
    return script + "]";
}

// A scripted server and the library set up to talk to it.
class Scripted
{
public:
    // The server is started from the script first, because its address is needed for S3_initialize
    // and the bucket. The checks are EXPECT, as googletest's fatal ASSERT cannot be used in a
    // constructor; a server that did not start is therefore reported and the test body still runs.
    explicit Scripted(const std::vector<std::string> &bodies) : server(scriptOf(bodies))
    {
        EXPECT_TRUE(server.running()) << server.error();
        server.useCaBundle();
        host = server.hostPort();
        EXPECT_EQ(S3StatusOK, S3_initialize("tests", 0, host.c_str()));
        // The bucket holds a bare pointer into host, so host must not change afterwards, and a
        // copied Scripted would point into the original's string. Path style puts the bucket name
        // in the request path, which the expected request lines rely on.
        bucket = {host.c_str(), "bucket", S3ProtocolHTTPS, S3UriStylePath, "AKID", "secret",
                  S3SignatureDefault, nullptr, nullptr};
    }
    // The body of a destructor runs before the members are destroyed, so the library is shut down
    // while the server still exists.
    ~Scripted() { S3_deinitialize(); }

    // Declared first because the constructor's initializer list starts it, and so destroyed last,
    // after the bucket and the host string it points into.
    ScriptedServer server;
    std::string host;
    S3BucketContext bucket;
};

// Must stay above kErrorDocument: constants of one source file are initialized in the order they
// are defined, and that one is built from this.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const std::string kErrorDocument =
    kDeclaration + "<Error><Code>InternalError</Code>"
    "<Message>We encountered an internal error. Please try again.</Message>"
    "<RequestId>656c76696e6727732072657175657374</RequestId></Error>";

// The ETag goes into the document as it is, so callers pass text that is already valid XML: &quot;
// or a plain quote both work, while a bare & or < would make the document malformed.
std::string completeResult(const std::string &eTag)
{
    return kDeclaration + "<CompleteMultipartUploadResult>"
           "<Location>https://bucket.example.com/big.tar</Location><Bucket>bucket</Bucket>"
           "<Key>big.tar</Key><ETag>" + eTag + "</ETag></CompleteMultipartUploadResult>";
}

// The HTTP status is 200 in each case, so the outcome can only come from the body. Two cases put
// whitespace ahead of an XML declaration, which XML itself does not allow; the library has to get
// past it before parsing.
TEST(MultipartAnswers, CompletionAnswered200WithAnErrorDocumentIsThatError)
{
    struct Case
    {
        const char *what;
        std::string body;
        S3Status status;
        // Where the document has no Message, the status name without its S3Status prefix is
        // expected, such as "ErrorNoSuchUpload". Success expects no message.
        std::string message;
    } cases[] = {
        {"internal error after keep-alive whitespace", "\n \r\n\t \n" + kErrorDocument,
         S3StatusErrorInternalError, "We encountered an internal error. Please try again."},
        {"no such upload", "<Error><Code>NoSuchUpload</Code></Error>", S3StatusErrorNoSuchUpload,
         "ErrorNoSuchUpload"},
        {"a code the library does not know", "<Error><Code>Mystery</Code></Error>",
         S3StatusErrorUnknown, "ErrorUnknown"},
        {"success after whitespace", "  \n\n" + completeResult("&quot;3858f62230ac3c915f300c664312c11f-2&quot;"),
         S3StatusOK, "(null)"},
    };
    // Answers are handed out in order, so bodies and calls must both walk the cases from first to
    // last.
    std::vector<std::string> bodies;
    for (const Case &c : cases) {
        bodies.push_back(c.body);
    }
    Scripted s(bodies);
    // The ETags need not match anything, since the scripted answer does not depend on what is
    // sent.
    const S3UploadedPart parts[] = {{1, "\"a\""}, {2, "\"b\""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Answer a;
        S3_complete_multipart_upload(&s.bucket, "big.tar", "up-1", 2, parts, nullptr,
                                     &completeHandler, &a);
        EXPECT_EQ(1, a.completions);
        EXPECT_EQ(c.status, a.status) << S3_get_status_name(a.status);
        // Details are expected on success too; together with the "(null)" message this shows that
        // they are present but carry no message.
        EXPECT_FALSE(a.detailsNull);
        EXPECT_EQ(c.message, a.message);
        EXPECT_EQ(200, a.httpStatus);
        // The result callback runs once for a real result and not at all when the body is an
        // error.
        EXPECT_EQ(c.status == S3StatusOK ? 1 : 0, a.dataCalls);
    }
    // One request per case: a repeated request would use up the answer meant for the next case.
    EXPECT_EQ(std::size(cases), s.server.requests().size());
}

// The service may join the parts a long while before its first answer byte:
// a completion waits for it past the rule that ends other silent transfers.
TEST(MultipartAnswers, CompletionMayAnswerAfterALongSilence)
{
    // The limit is a global of the library, so its old value is kept to be put back after the
    // call; otherwise later tests would run with a limit of one second.
    const long lowSpeed = request_low_speed_time_seconds;
    request_low_speed_time_seconds = 1;  // any other request silent this long is ended
    // Written out by hand because scriptOf has no way to set a delay. Three seconds of silence is
    // well over the limit of one, so a completion held to the usual rule would be ended before its
    // answer.
    ScriptedServer server("[{\"status\": 200, \"delay\": 3, \"headers\": [[\"Content-Type\", "
                          "\"application/xml\"]], \"body\": " +
                          jsonString(completeResult("&quot;3858f62230ac3c915f300c664312c11f-2&quot;")) +
                          "}]");
    ASSERT_TRUE(server.running()) << server.error();
    server.useCaBundle();
    const std::string host = server.hostPort();
    ASSERT_EQ(S3StatusOK, S3_initialize("tests", 0, host.c_str()));
    // Points into host, which therefore has to outlive the call.
    const S3BucketContext bucket = {host.c_str(), "bucket", S3ProtocolHTTPS, S3UriStylePath,
                                    "AKID", "secret", S3SignatureDefault, nullptr, nullptr};
    const S3UploadedPart parts[] = {{1, "\"a\""}, {2, "\"b\""}};
    Answer a;
    S3_complete_multipart_upload(&bucket, "big.tar", "up-1", 2, parts, nullptr, &completeHandler,
                                 &a);
    S3_deinitialize();
    request_low_speed_time_seconds = lowSpeed;
    EXPECT_EQ(S3StatusOK, a.status) << S3_get_status_name(a.status);
    EXPECT_EQ(1, a.completions);
}

// Uses the largest part count allowed, 10000, and checks the body as the server received it: its
// start, its end, the number of parts, the length and the digest.
TEST(MultipartAnswers, CompletionSendsEveryPartEscapedWithItsDigest)
{
    Scripted s({completeResult("\"9b2cf535f27731c974343645a3985328-10000\"")});
    std::vector<std::string> eTags;
    std::vector<S3UploadedPart> parts;
    for (int i = 1; i <= S3_MAX_PART_COUNT; i++) {
        // The strings are finished before any pointer to them is taken: a vector that grows moves
        // its strings, and c_str() pointers taken earlier could then dangle.
        eTags.push_back("\"" + std::to_string(i) + "\"");
    }
    // Index 1 is part 2. This ETag has the markup characters that the plain quoted ones lack:
    // ampersand, angle brackets and apostrophe.
    eTags[1] = "a&b<c>'d'";
    for (int i = 0; i < S3_MAX_PART_COUNT; i++) {
        parts.push_back({i + 1, eTags[i].c_str()});
    }
    Answer a;
    S3_complete_multipart_upload(&s.bucket, "dir/big file.tar", "id+/=", S3_MAX_PART_COUNT,
                                 parts.data(), nullptr, &completeHandler, &a);
    ASSERT_EQ(S3StatusOK, a.status) << S3_get_status_name(a.status);
    // The ETag comes back with its quotes, as they are part of the value.
    EXPECT_EQ("\"9b2cf535f27731c974343645a3985328-10000\"", a.eTag);
    EXPECT_EQ("https://bucket.example.com/big.tar", a.location);

    const auto requests = s.server.requests();
    ASSERT_EQ(1u, requests.size());
    const ScriptedLogEntry &r = requests[0];
    // In the key the slash stays and the space becomes %20. In the upload id + becomes %2B and =
    // becomes %3D, while the slash again stays.
    EXPECT_EQ("POST /bucket/dir/big%20file.tar?uploadId=id%2B/%3D HTTP/1.1", r.requestLine());
    const std::string head = "<CompleteMultipartUpload>"
                             "<Part><PartNumber>1</PartNumber><ETag>&quot;1&quot;</ETag></Part>"
                             "<Part><PartNumber>2</PartNumber><ETag>a&amp;b&lt;c&gt;&apos;d&apos;</ETag></Part>"
                             "<Part><PartNumber>3</PartNumber><ETag>&quot;3&quot;</ETag></Part>";
    const std::string tail = "<Part><PartNumber>10000</PartNumber><ETag>&quot;10000&quot;</ETag></Part>"
                             "</CompleteMultipartUpload>";
    EXPECT_EQ(head, r.body.substr(0, head.size()));
    // Guards the subtraction below: with a body shorter than the tail, the unsigned difference
    // would wrap round to a huge offset.
    ASSERT_GT(r.body.size(), tail.size());
    EXPECT_EQ(tail, r.body.substr(r.body.size() - tail.size()));
    size_t count = 0;
    // The search text ends in >, so <PartNumber> is not counted. Stepping one past each match
    // keeps find from returning the same one again.
    for (size_t at = 0; (at = r.body.find("<Part>", at)) != std::string::npos; at++) {
        count++;
    }
    EXPECT_EQ(10000u, count);
    EXPECT_EQ(std::to_string(r.body.size()), r.header("Content-Length"));
    // Worked out from the bytes the server received, so the digest has to cover the escaped body
    // exactly as sent.
    EXPECT_EQ(md5Base64(r.body), r.header("Content-MD5"));
    EXPECT_EQ("", r.header("Content-Type"));
}

// Four answers for four calls: a full page, a last page, a page that does not say whether it is
// truncated, and a listing of uploads. The request lines at the end show which arguments went out.
TEST(MultipartAnswers, TruncatedListingsAndTheirMarkers)
{
    std::string manyParts = kDeclaration + "<ListPartsResult><Bucket>bucket</Bucket><Key>k</Key>"
                            "<UploadId>up</UploadId><PartNumberMarker>5</PartNumberMarker>"
                            "<NextPartNumberMarker>45</NextPartNumberMarker><MaxParts>40</MaxParts>"
                            "<IsTruncated>true</IsTruncated>";
    // Parts 6 to 45 follow marker 5 and make 40, the number asked for, and the last of them equals
    // the next marker.
    for (int i = 6; i <= 45; i++) {
        manyParts += "<Part><PartNumber>" + std::to_string(i) + "</PartNumber>"
                     "<LastModified>2010-11-10T20:48:34.000Z</LastModified>"
                     "<ETag>&quot;e" + std::to_string(i) + "&quot;</ETag><Size>5242880</Size></Part>";
    }
    manyParts += "</ListPartsResult>";
    // No next marker is given here, and the callback is expected to get 0 for it.
    const std::string lastParts = "<ListPartsResult><IsTruncated>false</IsTruncated>"
                                  "<Part><PartNumber>46</PartNumber><ETag>\"e46\"</ETag>"
                                  "<Size>1</Size></Part></ListPartsResult>";
    const std::string unsaidParts = "<ListPartsResult><Part><PartNumber>47</PartNumber>"
                                    "<ETag>\"e47\"</ETag></Part></ListPartsResult>";
    // The markers sent back from the request differ from the next markers, so mixing them up would
    // show. The second upload has no start time.
    const std::string uploads =
        "<ListMultipartUploadsResult><Bucket>bucket</Bucket><KeyMarker>k&amp;1</KeyMarker>"
        "<UploadIdMarker>u+1</UploadIdMarker><NextKeyMarker>p/k&amp;2</NextKeyMarker>"
        "<NextUploadIdMarker>u2</NextUploadIdMarker><MaxUploads>2</MaxUploads>"
        "<IsTruncated>true</IsTruncated>"
        "<Upload><Key>p/k&amp;1</Key><UploadId>u3</UploadId><Initiated>2010-11-10T20:48:33.000Z</Initiated></Upload>"
        "<Upload><Key>p/k&amp;2</Key><UploadId>u2</UploadId></Upload>"
        "</ListMultipartUploadsResult>";
    Scripted s({manyParts, lastParts, unsaidParts, uploads});

    Answer first;
    S3_list_parts(&s.bucket, "k", "up", 5, 40, nullptr, &partsHandler, &first);
    EXPECT_EQ(S3StatusOK, first.status) << S3_get_status_name(first.status);
    // The 40 parts arrive as a batch of 32 and one of 8, and both carry the flag and marker of the
    // whole page.
    EXPECT_EQ((std::vector<int>{32, 8}), first.batchSizes);
    EXPECT_EQ((std::vector<int>{1, 1}), first.truncatedFlags);
    EXPECT_EQ((std::vector<int>{45, 45}), first.nextPartMarkers);
    ASSERT_EQ(40u, first.names.size());
    EXPECT_EQ("6:\"e6\"", first.names[0]);
    // The list begins at part 6, so index 39 is part 6 + 39 = 45, which also shows that the order
    // holds across the batches.
    EXPECT_EQ("45:\"e45\"", first.names[39]);

    Answer last, unsaid;
    // A maximum of 0 means no limit is asked for and a part marker of 0 means start at the
    // beginning: neither appears in the request lines below.
    S3_list_parts(&s.bucket, "k", "up", 45, 0, nullptr, &partsHandler, &last);
    S3_list_parts(&s.bucket, "k", "up", 0, 0, nullptr, &partsHandler, &unsaid);
    EXPECT_EQ(S3StatusOK, last.status);
    EXPECT_EQ((std::vector<int>{0}), last.truncatedFlags);
    EXPECT_EQ((std::vector<int>{0}), last.nextPartMarkers);
    // As a bucket listing: an answer that does not say may be truncated.
    EXPECT_EQ((std::vector<int>{1}), unsaid.truncatedFlags);

    Answer listed;
    S3_list_multipart_uploads(&s.bucket, "p/", "k&1", "u+1", 2, nullptr, &uploadsHandler, &listed);
    EXPECT_EQ(S3StatusOK, listed.status) << S3_get_status_name(listed.status);
    EXPECT_EQ((std::vector<int>{1}), listed.truncatedFlags);
    EXPECT_EQ(std::vector<std::string>{"p/k&2"}, listed.nextKeyMarkers);
    EXPECT_EQ(std::vector<std::string>{"u2"}, listed.nextUploadIdMarkers);
    // 20:48:33 on 10 November 2010 UTC is 1289422113 seconds after the epoch; the missing time of
    // the second upload becomes -1. The &amp; of the keys has been decoded.
    EXPECT_EQ((std::vector<std::string>{"p/k&1 u3 1289422113", "p/k&2 u2 -1"}), listed.names);

    const auto requests = s.server.requests();
    ASSERT_EQ(4u, requests.size());
    // The lines are compared whole, so the order of the query parameters counts too.
    EXPECT_EQ("GET /bucket/k?uploadId=up&max-parts=40&part-number-marker=5 HTTP/1.1",
              requests[0].requestLine());
    EXPECT_EQ("GET /bucket/k?uploadId=up&part-number-marker=45 HTTP/1.1", requests[1].requestLine());
    EXPECT_EQ("GET /bucket/k?uploadId=up HTTP/1.1", requests[2].requestLine());
    EXPECT_EQ("GET /bucket/?uploads&key-marker=k%261&prefix=p/&upload-id-marker=u%2B1&max-uploads=2 "
              "HTTP/1.1",
              requests[3].requestLine());
}

// Tries the limit from both sides, at exactly S3_MAX_UPLOAD_ID_SIZE characters and at one more, in
// the three places an id can arrive: a new upload, a listed upload and the next marker of a
// listing.
TEST(MultipartAnswers, UploadIdsOverTheLimitAreRefused)
{
    const std::string longest(S3_MAX_UPLOAD_ID_SIZE, 'i');
    const std::string over = longest + "i";
    auto initiated = [](const std::string &id) {
        return "<InitiateMultipartUploadResult><Bucket>bucket</Bucket><Key>k</Key><UploadId>" + id +
               "</UploadId></InitiateMultipartUploadResult>";
    };
    auto listedUpload = [](const std::string &id, const std::string &nextMarker) {
        return "<ListMultipartUploadsResult><NextUploadIdMarker>" + nextMarker +
               "</NextUploadIdMarker><Upload><Key>k</Key><UploadId>" + id +
               "</UploadId></Upload></ListMultipartUploadsResult>";
    };
    // The order has to match the calls below: two initiations, then three listings.
    Scripted s({initiated(longest), initiated(over), listedUpload(longest, longest),
                listedUpload(over, "u"), listedUpload("u", over)});

    Answer fits, overlong;
    S3_initiate_multipart_upload(&s.bucket, "k", nullptr, nullptr, &initiateHandler, &fits);
    S3_initiate_multipart_upload(&s.bucket, "k", nullptr, nullptr, &initiateHandler, &overlong);
    EXPECT_EQ(S3StatusOK, fits.status);
    EXPECT_EQ(longest, fits.uploadId);
    EXPECT_EQ(S3StatusUploadIdTooLong, overlong.status) << S3_get_status_name(overlong.status);
    // An overlong id is refused, not cut: the callback does not run, so no caller can go on with
    // an id that names no upload.
    EXPECT_EQ(0, overlong.dataCalls);
    EXPECT_EQ("UploadIdTooLong", overlong.message);

    Answer listedFits, listedOver, markerOver;
    S3_list_multipart_uploads(&s.bucket, nullptr, nullptr, nullptr, 0, nullptr, &uploadsHandler,
                              &listedFits);
    S3_list_multipart_uploads(&s.bucket, nullptr, nullptr, nullptr, 0, nullptr, &uploadsHandler,
                              &listedOver);
    S3_list_multipart_uploads(&s.bucket, nullptr, nullptr, nullptr, 0, nullptr, &uploadsHandler,
                              &markerOver);
    EXPECT_EQ(S3StatusOK, listedFits.status);
    EXPECT_EQ(std::vector<std::string>{longest}, listedFits.nextUploadIdMarkers);
    EXPECT_EQ(std::vector<std::string>{"k " + longest + " -1"}, listedFits.names);
    EXPECT_EQ(S3StatusUploadIdTooLong, listedOver.status);
    EXPECT_EQ(0, listedOver.dataCalls);
    EXPECT_EQ(S3StatusUploadIdTooLong, markerOver.status);
    // The listed upload "u" would fit here; the marker alone is enough to hold back the whole
    // batch.
    EXPECT_EQ(0, markerOver.dataCalls);
}

// Answers that are no documents of their kind: malformed, cut short, without
// what the call reports, or with a document type, which is refused before
// any of its declarations is read.
TEST(MultipartAnswers, MalformedAndDoctypeAnswersAreXmlParseFailures)
{
    const std::string doctype = kDeclaration + "<!DOCTYPE r [<!ENTITY x \"y\">]>";
    // Selects which call a case makes; each kind of answer has to be met by its own operation and
    // handler.
    enum Op { Initiate, Complete, Parts, Uploads };
    // The two size cases are one byte over their limits: an ETag of 257 against 256 and a key of
    // 1025 against 1024. Other bodies are well formed but lack the upload id or ETag that the call
    // has to report.
    struct Case
    {
        const char *what;
        Op op;
        std::string body;
    } cases[] = {
        {"initiate: tags crossed", Initiate,
         "<InitiateMultipartUploadResult><UploadId>abc</Key></InitiateMultipartUploadResult>"},
        {"initiate: cut short", Initiate, "<InitiateMultipartUploadResult><UploadId>abc</UploadId>"},
        {"initiate: no upload id", Initiate, "<InitiateMultipartUploadResult/>"},
        {"initiate: empty answer", Initiate, ""},
        {"initiate: document type", Initiate,
         doctype + "<InitiateMultipartUploadResult><UploadId>&x;</UploadId></InitiateMultipartUploadResult>"},
        {"complete: not XML", Complete, "<html>gateway busy"},
        {"complete: cut short", Complete, "<CompleteMultipartUploadResult><ETag>\"e-2\"</ETag>"},
        {"complete: no ETag", Complete, "<CompleteMultipartUploadResult><Key>k</Key></CompleteMultipartUploadResult>"},
        {"complete: document type", Complete, doctype + completeResult("\"e-2\"")},
        {"parts: part number not a number", Parts,
         "<ListPartsResult><Part><PartNumber>one</PartNumber></Part></ListPartsResult>"},
        {"parts: ETag over 256 bytes", Parts,
         "<ListPartsResult><Part><PartNumber>1</PartNumber><ETag>" + std::string(257, 'e') +
             "</ETag></Part></ListPartsResult>"},
        {"parts: cut short", Parts, "<ListPartsResult><IsTruncated>false</IsTruncated>"},
        {"parts: document type", Parts, doctype + "<ListPartsResult></ListPartsResult>"},
        {"uploads: key over 1024 bytes", Uploads,
         "<ListMultipartUploadsResult><Upload><Key>" + std::string(1025, 'k') +
             "</Key></Upload></ListMultipartUploadsResult>"},
        {"uploads: stray end tag", Uploads, "<ListMultipartUploadsResult></Upload>"},
        {"uploads: document type", Uploads, doctype + "<ListMultipartUploadsResult/>"},
    };
    std::vector<std::string> bodies;
    for (const Case &c : cases) {
        bodies.push_back(c.body);
    }
    Scripted s(bodies);
    const S3UploadedPart parts[] = {{1, "\"a\""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Answer a;
        // Arguments are kept to the least each call takes, as only the answer matters here.
        switch (c.op) {
        case Initiate:
            S3_initiate_multipart_upload(&s.bucket, "k", nullptr, nullptr, &initiateHandler, &a);
            break;
        case Complete:
            S3_complete_multipart_upload(&s.bucket, "k", "up", 1, parts, nullptr, &completeHandler,
                                         &a);
            break;
        case Parts:
            S3_list_parts(&s.bucket, "k", "up", 0, 0, nullptr, &partsHandler, &a);
            break;
        case Uploads:
            S3_list_multipart_uploads(&s.bucket, nullptr, nullptr, nullptr, 0, nullptr,
                                      &uploadsHandler, &a);
            break;
        }
        EXPECT_EQ(1, a.completions);
        EXPECT_EQ(S3StatusXmlParseFailure, a.status) << S3_get_status_name(a.status);
        // Holds for the cut-short initiation too, where a complete upload id had already arrived:
        // nothing is reported until the document has ended properly.
        EXPECT_EQ(0, a.dataCalls);
        // "XmlParseFailure" is 15 characters long; comparing just these leaves room for further
        // text after the name.
        EXPECT_EQ("XmlParseFailure", a.message.substr(0, 15));
    }
    // A bad answer is not asked for again; a second request would also shift the answers of the
    // cases after it.
    EXPECT_EQ(std::size(cases), s.server.requests().size());
}

}  // namespace
