// Multipart uploads against the local S3 server, signed with version 2 and 4,
// with and without a request context: start, parts, listings, completion and
// abort, the object read back with the independent client. The answers a real
// server will not give are in test_multipart_answers.cpp.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "files.h"
#include "ops_test_util.h"
#include "s3server.h"
#include "tolvane.h"

using opstest::noProperties;
using opstest::Outcome;
using testsupport::md5Base64;
using testsupport::md5Hex;
using testsupport::S3Server;

namespace {

// What one multipart call reported through its callbacks.
struct Step
{
    // Filled by the shared recorders of opstest. For an upload its upload text is the body to send
    // and must be set before the call.
    Outcome outcome;
    std::string uploadId;
    // Counted, because a callback made twice would leave the same text behind and go unnoticed.
    int uploadIdCalls = 0;
    std::string location;
    std::string finalETag;
    int resultCalls = 0;
    // Entries of all pages one after the other. The copied structs still hold the library's own
    // eTag pointers, so the texts are kept apart and only the numbers, sizes and times are read
    // from here.
    std::vector<S3ListPart> parts;            // texts in partETags
    std::vector<std::string> partETags;
    // One entry for each listing callback, so a listing read in two pages leaves two flags, in the
    // order of the pages.
    std::vector<int> truncatedFlags;
    std::vector<int> nextPartMarkers;
    std::vector<std::string> uploadKeys;
    std::vector<std::string> uploadIds;
    std::vector<int64_t> initiated;
};

// Every request in these tests must pass a Step as its callback data, since all callbacks cast it
// back here without a check.
Step *stepOf(void *data)
{
    return static_cast<Step *>(data);
}

S3Status onProperties(const S3ResponseProperties *p, void *data)
{
    return opstest::recordProperties(p, &stepOf(data)->outcome);
}

void onComplete(S3Status status, const S3ErrorDetails *details, void *data)
{
    opstest::recordComplete(status, details, &stepOf(data)->outcome);
}

// Hands out the next piece of the body; outcome.uploadOffset shows how far it got, which the
// single-put test uses to prove that nothing was sent.
int onUploadData(int size, char *buffer, void *data)
{
    return opstest::supplyUpload(size, buffer, &stepOf(data)->outcome);
}

S3Status onUploadId(const char *uploadId, void *data)
{
    // Copied at once, so the id can be used for later requests after the callback has returned.
    stepOf(data)->uploadId = uploadId;
    stepOf(data)->uploadIdCalls++;
    return S3StatusOK;
}

S3Status onResult(const char *location, const char *eTag, void *data)
{
    stepOf(data)->location = location;
    stepOf(data)->finalETag = eTag;
    stepOf(data)->resultCalls++;
    return S3StatusOK;
}

// Adds to what is there and clears nothing, so one Step passed to several requests gathers all
// their pages.
S3Status onParts(int isTruncated, int nextPartNumberMarker, int count, const S3ListPart *parts,
                 void *data)
{
    Step *s = stepOf(data);
    s->truncatedFlags.push_back(isTruncated);
    s->nextPartMarkers.push_back(nextPartNumberMarker);
    for (int i = 0; i < count; i++) {
        s->parts.push_back(parts[i]);
        s->partETags.push_back(parts[i].eTag);
    }
    return S3StatusOK;
}

// The two unnamed arguments, the markers for a next page, are not recorded: these tests expect
// their uploads on one page.
S3Status onUploads(int isTruncated, const char *, const char *, int count,
                   const S3ListMultipartUpload *uploads, void *data)
{
    Step *s = stepOf(data);
    s->truncatedFlags.push_back(isTruncated);
    for (int i = 0; i < count; i++) {
        s->uploadKeys.push_back(uploads[i].key);
        s->uploadIds.push_back(uploads[i].uploadId);
        s->initiated.push_back(uploads[i].initiated);
    }
    return S3StatusOK;
}

// The inner braces are the response callbacks every request shares, followed by the one callback
// that belongs to the kind of request.
const S3InitiateMultipartUploadHandler initiateHandler = {{onProperties, onComplete}, onUploadId};
// Serves for parts and also for the whole objects of the single-put test, as both send a body in
// the same way.
const S3PutObjectHandler partHandler = {{onProperties, onComplete}, onUploadData};
const S3CompleteMultipartUploadHandler completeHandler = {{onProperties, onComplete}, onResult};
const S3ResponseHandler abortHandler = {onProperties, onComplete};
const S3ListPartsHandler partsHandler = {{onProperties, onComplete}, onParts};
const S3ListMultipartUploadsHandler uploadsHandler = {{onProperties, onComplete}, onUploads};

// Bytes that differ from part to part and from one place to the next.
std::string bytes(size_t size, unsigned seed)
{
    std::string out(size, '\0');
    // Unsigned arithmetic wraps, so any seed will do. Each seed gives its own sequence, so parts
    // that were swapped or mixed up would not compare equal.
    uint32_t x = seed * 2654435761u + 1;
    for (char &c : out) {
        x = x * 1664525u + 1013904223u;
        // The top byte, because the low bits of such a generator repeat quickly.
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// The ETag the service gives an object made of these parts: the MD5 of their
// MD5 digests one after the other, then "-" and their number, in quotes.
std::string multipartETag(const std::vector<std::string> &parts)
{
    // Raw digests of 16 bytes each, not their hex text: for two parts the outer MD5 runs over 32
    // bytes and the result ends in -2.
    std::string digests;
    for (const std::string &part : parts) {
        const std::string hex = md5Hex(part);
        for (size_t i = 0; i < hex.size(); i += 2) {
            // Two hex digits make one byte, so "ff" becomes 255.
            digests += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
    }
    return "\"" + md5Hex(digests) + "-" + std::to_string(parts.size()) + "\"";
}

// 5242880 bytes. A completion with a smaller part before the last is refused, as
// ServiceRefusesBadPartListsWithTheirStatuses shows.
const size_t kMinPart = 5 * 1024 * 1024;  // every part but the last, at the service

// Both servers are started once and shared by all tests of the suite, so uploads and objects
// outlive a test. Tests keep apart by using keys of their own and clear the request log before
// they count requests.
class Multipart : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        S3Server::Options tlsOptions;
        tlsOptions.extraArgs = {"--sigv4"};
        tls = new S3Server(tlsOptions);
        // Copied from the TLS server's options, so both servers run with the same extra argument
        // and differ only in the transport.
        S3Server::Options plainOptions = tlsOptions;
        plainOptions.plainHttp = true;
        plain = new S3Server(plainOptions);
        // A failed assertion leaves this function at once, so the buckets and the library are set
        // up only when both servers run.
        ASSERT_TRUE(tls->running()) << tls->error();
        ASSERT_TRUE(plain->running()) << plain->error();
        tls->useCaBundle();
        ASSERT_TRUE(tls->createBucket("uploads"));
        ASSERT_TRUE(plain->createBucket("uploads"));
        // The TLS server is the library's default host; the plain one is reached because bucketFor
        // names a host in every bucket context.
        ASSERT_EQ(S3StatusOK, S3_initialize("tests", 0, tls->hostPort().c_str()));
    }

    static void TearDownTestSuite()
    {
        // The library is shut down while the servers still exist, and the pointers are cleared so
        // that nothing can use a deleted server.
        S3_deinitialize();
        delete tls;
        delete plain;
        tls = plain = nullptr;
    }

    void SetUp() override
    {
        // Ends a test early when the suite has no server, instead of letting it follow a null
        // pointer.
        ASSERT_NE(nullptr, tls);
    }

    struct Mode
    {
        const char *name;
        S3SignatureVersion signature;
        // True sends the requests through a request context, where they wait until run is called;
        // false makes each call finish before it returns.
        bool context;
        bool plainHttp;
    };

    static const S3Server &serverFor(const Mode &mode)
    {
        return mode.plainHttp ? *plain : *tls;
    }

    // The server's host stays in hosts so that the context's pointer lives on.
    static S3BucketContext bucketFor(const Mode &mode)
    {
        // Static, because the returned context holds only pointers to the host's text and is used
        // long after this function has ended.
        static std::string tlsHost, plainHost;
        tlsHost = tls->hostPort();
        plainHost = plain->hostPort();
        S3BucketContext c = {};
        c.hostName = mode.plainHttp ? plainHost.c_str() : tlsHost.c_str();
        c.bucketName = "uploads";
        c.protocol = mode.plainHttp ? S3ProtocolHTTP : S3ProtocolHTTPS;
        // The bucket goes into the path, as in /uploads/k, so the host stays the server's own
        // address and needs no name for each bucket.
        c.uriStyle = S3UriStylePath;
        // The TLS server's keys are used for the plain server too, so both have to accept the same
        // pair.
        c.accessKeyId = tls->accessKeyId().c_str();
        c.secretAccessKey = tls->secretAccessKey().c_str();
        c.signatureVersion = mode.signature;
        return c;
    }

    // Runs what was added to the context (when there is one) to the end.
    static void run(S3RequestContext *context)
    {
        // Without a context there is nothing left to do. A failure here leaves only this helper,
        // and the caller still finds it in the status it checks next.
        if (context) {
            ASSERT_EQ(S3StatusOK, S3_runall_request_context(context));
        }
    }

    // For tests that need an upload but do not test its start. An empty id is returned when the
    // start failed.
    static std::string initiate(const S3BucketContext &bucket, const char *key,
                                S3RequestContext *context = nullptr)
    {
        Step s;
        S3PutProperties properties = noProperties();
        S3_initiate_multipart_upload(&bucket, key, &properties, context, &initiateHandler, &s);
        // Must come before s is read, and before s goes out of scope, because a request in a
        // context calls back only now.
        run(context);
        EXPECT_EQ(S3StatusOK, s.outcome.status) << S3_get_status_name(s.outcome.status);
        return s.uploadId;
    }

    static S3Server *tls;
    static S3Server *plain;
};

S3Server *Multipart::tls = nullptr;
S3Server *Multipart::plain = nullptr;

using ContextPtr = std::unique_ptr<S3RequestContext, void (*)(S3RequestContext *)>;

// Gives an empty pointer when no context is wanted, so a test can pass context.get() in both
// cases: null makes the calls run at once.
ContextPtr contextFor(bool wanted)
{
    S3RequestContext *made = nullptr;
    if (wanted) {
        EXPECT_EQ(S3StatusOK, S3_create_request_context(&made));
    }
    // The deleter is not called for a null pointer, so an empty ContextPtr needs no special case.
    return ContextPtr(made, [](S3RequestContext *c) { S3_destroy_request_context(c); });
}

TEST_F(Multipart, StartPartsListingsCompleteAndTheObjectReadsBack)
{
    const Mode modes[] = {
        {"v2", S3SignatureV2, false, false},
        {"v2 in a context", S3SignatureV2, true, false},
        {"v4", S3SignatureV4, false, false},
        {"v4 in a context", S3SignatureV4, true, false},
        {"v4 over plain HTTP in a context", S3SignatureV4, true, true},
    };
    for (size_t m = 0; m < std::size(modes); m++) {
        const Mode &mode = modes[m];
        SCOPED_TRACE(mode.name);
        const S3Server &server = serverFor(mode);
        const S3BucketContext bucket = bucketFor(mode);
        ContextPtr context = contextFor(mode.context);
        // One key for each mode, so the listings by key find only this round's upload. The slash
        // and the space make the key's encoding and signing count.
        const std::string key = "big/file " + std::to_string(m) + ".tar";
        // The first part has exactly the least size allowed before the last, the second about 1000
        // bytes. The seeds are 1 and 2 in the first round and 9 and 10 in the fifth, so no two
        // parts of the test share one.
        const std::vector<std::string> data = {bytes(kMinPart, 2 * m + 1), bytes(1000 + m, 2 * m + 2)};
        // Leaves only this round's requests in the log, which are counted near the end.
        server.clearLog();

        // Started with the headers a put takes.
        S3NameValue meta[] = {{"x-amz-meta-origin", "tests"},
                              {"x-amz-storage-class", "REDUCED_REDUNDANCY"}};
        S3PutProperties properties = noProperties();
        properties.contentType = "application/x-tar";
        properties.cacheControl = "max-age=60";
        properties.cannedAcl = S3CannedAclPublicRead;
        // Has to match the length of meta, since the library gets only a pointer and this count.
        properties.metaDataCount = 2;
        properties.metaData = meta;
        Step started;
        S3_initiate_multipart_upload(&bucket, key.c_str(), &properties, context.get(),
                                     &initiateHandler, &started);
        // In a context the request is sent here, so the key, the properties and started must stay
        // alive until this returns.
        run(context.get());
        ASSERT_EQ(S3StatusOK, started.outcome.status) << S3_get_status_name(started.outcome.status);
        EXPECT_EQ(1, started.uploadIdCalls);
        EXPECT_EQ(1, started.outcome.propertiesCalls);
        // Every following request needs the id, so going on without one would only pile up
        // failures.
        ASSERT_FALSE(started.uploadId.empty());
        const char *uploadId = started.uploadId.c_str();

        // The last part first; in a context both are in flight together. The
        // MD5 goes as the argument, or in the properties.
        Step parts[2];
        // Held outside the loop because requests in a context go out after it, when run is called,
        // and the texts they point to must still be there.
        const std::string md5s[2] = {md5Base64(data[0]), md5Base64(data[1])};
        S3PutProperties withMd5 = noProperties();
        withMd5.md5 = md5s[1].c_str();
        // Part 2 is handed over before part 1, so the parts' order in the object must come from
        // their numbers and not from the order of the calls.
        for (int i : {1, 0}) {
            parts[i].outcome.upload = data[i];
            S3_upload_part(&bucket, key.c_str(), uploadId, i + 1, data[i].size(),
                           i == 0 ? md5s[0].c_str() : nullptr, i == 1 ? &withMd5 : nullptr,
                           context.get(), &partHandler, &parts[i]);
        }
        run(context.get());
        for (int i : {0, 1}) {
            EXPECT_EQ(S3StatusOK, parts[i].outcome.status) << i << S3_get_status_name(parts[i].outcome.status);
            EXPECT_EQ(1, parts[i].outcome.propertiesCalls) << i;
            // The ETag of a part is the MD5 of its content in quotes; only the completed object
            // gets the combined form.
            EXPECT_EQ("\"" + md5Hex(data[i]) + "\"", parts[i].outcome.eTag) << i;
        }

        // Listed a part a page.
        Step listed;
        // The marker is the last part number already seen. With one part a page, marker 0 gives
        // part 1 with more to come, and marker 1 gives part 2 and the end.
        for (int marker : {0, 1}) {
            S3_list_parts(&bucket, key.c_str(), uploadId, marker, 1, context.get(), &partsHandler,
                          &listed);
            run(context.get());
            EXPECT_EQ(S3StatusOK, listed.outcome.status) << marker;
        }
        ASSERT_EQ(2u, listed.parts.size());
        // First page cut off, second page not; both are in the one Step because the callback adds
        // to it.
        EXPECT_EQ((std::vector<int>{1, 0}), listed.truncatedFlags);
        EXPECT_EQ((std::vector<int>{1, 2}), listed.nextPartMarkers);
        for (int i : {0, 1}) {
            EXPECT_EQ(i + 1, listed.parts[i].partNumber);
            EXPECT_EQ(data[i].size(), listed.parts[i].size);
            EXPECT_EQ(parts[i].outcome.eTag, listed.partETags[i]);
            // A lower bound that a date left at zero or read wrongly as a small number would not
            // reach.
            EXPECT_GT(listed.parts[i].lastModified, 1600000000);
        }

        Step pending;
        // The key serves as the prefix here, so uploads under other keys stay out of the answer.
        S3_list_multipart_uploads(&bucket, key.c_str(), nullptr, nullptr, 0, context.get(),
                                  &uploadsHandler, &pending);
        run(context.get());
        EXPECT_EQ(S3StatusOK, pending.outcome.status);
        EXPECT_EQ(std::vector<std::string>{key}, pending.uploadKeys);
        EXPECT_EQ(std::vector<std::string>{started.uploadId}, pending.uploadIds);
        ASSERT_EQ(1u, pending.initiated.size());
        EXPECT_GT(pending.initiated[0], 0);

        // The ETags are those the server returned for the parts, listed by rising part number.
        // They point into parts, which therefore has to outlive the completion.
        const S3UploadedPart uploaded[] = {{1, parts[0].outcome.eTag.c_str()},
                                           {2, parts[1].outcome.eTag.c_str()}};
        Step completed;
        S3_complete_multipart_upload(&bucket, key.c_str(), uploadId, 2, uploaded, context.get(),
                                     &completeHandler, &completed);
        run(context.get());
        ASSERT_EQ(S3StatusOK, completed.outcome.status)
            << S3_get_status_name(completed.outcome.status) << ": " << completed.outcome.errorMessage;
        EXPECT_EQ(1, completed.resultCalls);
        // The combined ETag is worked out from the data here, so the server's answer is checked
        // against an independent value.
        EXPECT_EQ(multipartETag(data), completed.finalETag);
        EXPECT_NE(std::string::npos, completed.location.find("big/file")) << completed.location;

        // Every request went with the signature asked for, sub-resources and all.
        const auto requests = server.requests();
        int ours = 0;
        for (const auto &r : requests) {
            ours++;
            EXPECT_EQ(mode.signature == S3SignatureV4 ? "v4" : "header", r.auth) << r.target;
        }
        // One start, two parts, two pages of parts, one listing of uploads and one completion make
        // seven. A request sent twice would show here.
        EXPECT_EQ(7, ours);

        // Read back by the independent client, byte for byte, with its headers.
        auto object = server.getObject("uploads", key);
        EXPECT_EQ(200, object.status);
        // Compared inside EXPECT_TRUE so that a difference prints the size and not more than five
        // million bytes.
        EXPECT_TRUE(object.body == data[0] + data[1]) << object.body.size() << " bytes";
        EXPECT_EQ(multipartETag(data), object.header("ETag"));
        EXPECT_EQ("application/x-tar", object.header("Content-Type"));
        EXPECT_EQ("max-age=60", object.header("Cache-Control"));
        EXPECT_EQ("tests", object.header("x-amz-meta-origin"));
        EXPECT_EQ("REDUCED_REDUNDANCY", object.header("x-amz-storage-class"));
        // The public-read ACL given at the start must have reached the finished object, where it
        // shows as a grant to the group of all users.
        EXPECT_NE(std::string::npos,
                  server.objectAcl("uploads", key).body.find("global/AllUsers"));

        Step after;
        S3_list_multipart_uploads(&bucket, key.c_str(), nullptr, nullptr, 0, context.get(),
                                  &uploadsHandler, &after);
        run(context.get());
        EXPECT_EQ(S3StatusOK, after.outcome.status);
        // Completion ends the upload, so the listing that showed it before must now be empty.
        EXPECT_TRUE(after.uploadKeys.empty());

    }
}

TEST_F(Multipart, AbortedUploadIsGoneWithItsParts)
{
    for (S3SignatureVersion signature : {S3SignatureV2, S3SignatureV4}) {
        SCOPED_TRACE(signature);
        const Mode mode = {"", signature, false, false};
        const S3BucketContext bucket = bucketFor(mode);
        // The signature goes into the key, so the second round cannot meet anything left by the
        // first.
        const std::string key = "aborted-" + std::to_string(signature);
        const std::string uploadId = initiate(bucket, key.c_str());
        ASSERT_FALSE(uploadId.empty());
        Step part;
        part.outcome.upload = "a part never used";
        S3_upload_part(&bucket, key.c_str(), uploadId.c_str(), 1, part.outcome.upload.size(),
                       nullptr, nullptr, nullptr, &partHandler, &part);
        // The part must really be stored, or the abort would have nothing to clear away.
        ASSERT_EQ(S3StatusOK, part.outcome.status);

        Step aborted;
        S3_abort_multipart_upload(&bucket, key.c_str(), uploadId.c_str(), nullptr, &abortHandler,
                                  &aborted);
        EXPECT_EQ(S3StatusOK, aborted.outcome.status) << S3_get_status_name(aborted.outcome.status);
        EXPECT_EQ(1, aborted.outcome.completeCalls);

        Step listed;
        S3_list_parts(&bucket, key.c_str(), uploadId.c_str(), 0, 0, nullptr, &partsHandler, &listed);
        // Asking for the parts of an upload that is gone is an error with a status of its own, not
        // an empty list.
        EXPECT_EQ(S3StatusErrorNoSuchUpload, listed.outcome.status)
            << S3_get_status_name(listed.outcome.status);
        // This refusal comes from the server, so its error details must reach the callback, unlike
        // the refusals made before sending.
        EXPECT_FALSE(listed.outcome.errorDetailsNull);
        Step again;
        S3_abort_multipart_upload(&bucket, key.c_str(), uploadId.c_str(), nullptr, &abortHandler,
                                  &again);
        // A second abort is answered like one for an id that never existed, so a caller repeating
        // an abort must expect this status.
        EXPECT_EQ(S3StatusErrorNoSuchUpload, again.outcome.status);
        Step pending;
        S3_list_multipart_uploads(&bucket, key.c_str(), nullptr, nullptr, 0, nullptr,
                                  &uploadsHandler, &pending);
        EXPECT_EQ(S3StatusOK, pending.outcome.status);
        EXPECT_TRUE(pending.uploadIds.empty());
        EXPECT_EQ(404, tls->headObject("uploads", key).status);
    }
}

// Upload ids the server did not give, with bytes that must be encoded in the
// query and signed decoded (version 2) or re-encoded (version 4): the
// server's own signers accept them and it answers that there is no such
// upload, not that the signature is wrong.
TEST_F(Multipart, UploadIdsAreEncodedAndSignedAsTheServiceReadsThem)
{
    // The first id mixes characters that must be escaped in a query with some that need not be;
    // the second has exactly the greatest length allowed, which must still be sent.
    const std::string ids[] = {"a+b=c d&e/f%41~", std::string(S3_MAX_UPLOAD_ID_SIZE, 'u')};
    for (S3SignatureVersion signature : {S3SignatureV2, S3SignatureV4}) {
        const S3BucketContext bucket = bucketFor({"", signature, false, false});
        for (const std::string &id : ids) {
            // Only the first 20 characters, to keep the long id out of the trace.
            SCOPED_TRACE(std::to_string(signature) + " " + id.substr(0, 20));
            tls->clearLog();
            Step listed, aborted;
            S3_list_parts(&bucket, "k", id.c_str(), 0, 0, nullptr, &partsHandler, &listed);
            S3_abort_multipart_upload(&bucket, "k", id.c_str(), nullptr, &abortHandler, &aborted);
            EXPECT_EQ(S3StatusErrorNoSuchUpload, listed.outcome.status)
                << S3_get_status_name(listed.outcome.status) << ": " << listed.outcome.errorMessage;
            EXPECT_EQ(S3StatusErrorNoSuchUpload, aborted.outcome.status)
                << S3_get_status_name(aborted.outcome.status);
            const auto requests = tls->requests();
            ASSERT_EQ(2u, requests.size());
            if (id[0] == 'a') {
                // The plus becomes %2B, the equals sign %3D, the space %20 and the ampersand %26,
                // while slash and tilde stay. The percent sign becomes %25, so %41 is sent as
                // %2541 and is not taken for an escape already made. The abort was sent second,
                // hence requests[1].
                EXPECT_EQ("/uploads/k?uploadId=a%2Bb%3Dc%20d%26e/f%2541~", requests[1].target);
            }
        }
    }
}

TEST_F(Multipart, ServiceRefusesBadPartListsWithTheirStatuses)
{
    const S3BucketContext bucket = bucketFor({"", S3SignatureV2, false, false});
    const std::string small[] = {"first part, too small", "second part"};
    // Describes a completion the server must refuse: the part numbers to list, whether their ETags
    // are replaced by a false one, and the status expected.
    struct Case
    {
        const char *what;
        std::vector<int> numbers;
        bool wrongETag;
        S3Status status;
    } cases[] = {
        {"a part under 5 MiB before the last", {1, 2}, false, S3StatusErrorEntityTooSmall},
        {"an ETag the part does not have", {1}, true, S3StatusErrorInvalidPart},
        {"a part never uploaded", {3}, false, S3StatusErrorInvalidPart},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new upload for each case under the same key, because the parts of an earlier, refused
        // one must not count.
        const std::string uploadId = initiate(bucket, "refused");
        std::string eTags[2];
        for (int i : {0, 1}) {
            Step part;
            part.outcome.upload = small[i];
            S3_upload_part(&bucket, "refused", uploadId.c_str(), i + 1, small[i].size(), nullptr,
                           nullptr, nullptr, &partHandler, &part);
            ASSERT_EQ(S3StatusOK, part.outcome.status);
            // The false ETag is well formed but is the MD5 of neither part, so the library sends
            // it and the server has to find the mismatch.
            eTags[i] = c.wrongETag ? "\"" + md5Hex("other") + "\"" : part.outcome.eTag;
        }
        std::vector<S3UploadedPart> list;
        for (int number : c.numbers) {
            // Number 2 takes the second part's ETag, every other number the first's. Part 3 is
            // thus listed with an ETag that exists, and only its number is unknown to the server.
            list.push_back({number, eTags[number == 2 ? 1 : 0].c_str()});
        }
        Step completed;
        S3_complete_multipart_upload(&bucket, "refused", uploadId.c_str(),
                                     static_cast<int>(list.size()), list.data(), nullptr,
                                     &completeHandler, &completed);
        EXPECT_EQ(c.status, completed.outcome.status) << S3_get_status_name(completed.outcome.status);
        // The result callback is for a completed object only and must stay silent after an error.
        EXPECT_EQ(0, completed.resultCalls);
        EXPECT_FALSE(completed.outcome.errorMessage.empty());
        // A refused completion must not leave an object behind. All cases share the key, so this
        // holds only as long as none of them succeeds.
        EXPECT_EQ(404, tls->headObject("uploads", "refused").status);
    }
}

TEST_F(Multipart, BadArgumentsAreRefusedBeforeSending)
{
    const S3BucketContext bucket = bucketFor({"", S3SignatureV4, false, false});
    // One character above the limit; UploadIdsAreEncodedAndSignedAsTheServiceReadsThem shows that
    // an id of exactly the limit is still sent.
    const std::string longId(S3_MAX_UPLOAD_ID_SIZE + 1, 'u');
    const std::string longETag(1025, 'e');
    const S3UploadedPart good = {1, "\"e\""};
    // One entry more than allowed, each of them well formed when taken alone.
    std::vector<S3UploadedPart> tooMany(S3_MAX_PART_COUNT + 1, good);
    const S3UploadedPart numberZero[] = {{0, "\"e\""}};
    const S3UploadedPart numberOver[] = {{S3_MAX_PART_COUNT + 1, "\"e\""}};
    const S3UploadedPart nullETag[] = {{1, nullptr}};
    const S3UploadedPart lineBreak[] = {{1, "\"e\"\r\nX: y"}};
    const S3UploadedPart overlong[] = {{1, longETag.c_str()}};
    struct Case
    {
        const char *what;
        // The calls capture the test's variables by reference, so they may run only inside this
        // test. Each gets a new Step to report into.
        std::function<void(Step *)> call;
        S3Status status;
    } cases[] = {
        {"part number 0", [&](Step *s) {
             // The size is 0, so no body has to be set up for a request that must never leave.
             S3_upload_part(&bucket, "k", "id", 0, 0, nullptr, nullptr, nullptr, &partHandler, s);
         }, S3StatusErrorInvalidArgument},
        {"part number 10001", [&](Step *s) {
             S3_upload_part(&bucket, "k", "id", S3_MAX_PART_COUNT + 1, 0, nullptr, nullptr,
                            nullptr, &partHandler, s);
         }, S3StatusErrorInvalidArgument},
        {"part of an upload id over the limit", [&](Step *s) {
             S3_upload_part(&bucket, "k", longId.c_str(), 1, 0, nullptr, nullptr, nullptr,
                            &partHandler, s);
         }, S3StatusUploadIdTooLong},
        {"abort of an upload id over the limit", [&](Step *s) {
             S3_abort_multipart_upload(&bucket, "k", longId.c_str(), nullptr, &abortHandler, s);
         }, S3StatusUploadIdTooLong},
        {"parts of an upload id over the limit", [&](Step *s) {
             S3_list_parts(&bucket, "k", longId.c_str(), 0, 0, nullptr, &partsHandler, s);
         }, S3StatusUploadIdTooLong},
        {"upload id marker over the limit", [&](Step *s) {
             // The long id is passed as the marker from which the listing goes on, to which the
             // same limit applies.
             S3_list_multipart_uploads(&bucket, nullptr, "k", longId.c_str(), 0, nullptr,
                                       &uploadsHandler, s);
         }, S3StatusUploadIdTooLong},
        {"no upload id", [&](Step *s) {
             S3_abort_multipart_upload(&bucket, "k", nullptr, nullptr, &abortHandler, s);
         }, S3StatusErrorInvalidArgument},
        {"no key: the bucket itself", [&](Step *s) {
             S3_abort_multipart_upload(&bucket, "", "id", nullptr, &abortHandler, s);
         }, S3StatusErrorInvalidArgument},
        {"start without a key", [&](Step *s) {
             S3_initiate_multipart_upload(&bucket, nullptr, nullptr, nullptr, &initiateHandler, s);
         }, S3StatusErrorInvalidArgument},
        {"no parts", [&](Step *s) {
             // The array itself is valid, so the count of 0 alone must cause the refusal.
             S3_complete_multipart_upload(&bucket, "k", "id", 0, &good, nullptr, &completeHandler, s);
         }, S3StatusErrorInvalidArgument},
        {"10001 parts", [&](Step *s) {
             S3_complete_multipart_upload(&bucket, "k", "id", S3_MAX_PART_COUNT + 1, tooMany.data(),
                                          nullptr, &completeHandler, s);
         }, S3StatusErrorInvalidArgument},
        {"complete with part number 0", [&](Step *s) {
             S3_complete_multipart_upload(&bucket, "k", "id", 1, numberZero, nullptr,
                                          &completeHandler, s);
         }, S3StatusErrorInvalidArgument},
        {"complete with part number 10001", [&](Step *s) {
             S3_complete_multipart_upload(&bucket, "k", "id", 1, numberOver, nullptr,
                                          &completeHandler, s);
         }, S3StatusErrorInvalidArgument},
        {"null ETag", [&](Step *s) {
             S3_complete_multipart_upload(&bucket, "k", "id", 1, nullETag, nullptr,
                                          &completeHandler, s);
         }, S3StatusErrorInvalidArgument},
        {"ETag with a line break", [&](Step *s) {
             S3_complete_multipart_upload(&bucket, "k", "id", 1, lineBreak, nullptr,
                                          &completeHandler, s);
         }, S3StatusErrorInvalidArgument},
        {"ETag over 1024 bytes", [&](Step *s) {
             S3_complete_multipart_upload(&bucket, "k", "id", 1, overlong, nullptr,
                                          &completeHandler, s);
         }, S3StatusErrorInvalidArgument},
        {"complete of an upload id over the limit", [&](Step *s) {
             S3_complete_multipart_upload(&bucket, "k", longId.c_str(), 1, &good, nullptr,
                                          &completeHandler, s);
         }, S3StatusUploadIdTooLong},
    };
    // Cleared so that the check after the loop sees only what these calls might have sent.
    tls->clearLog();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Step s;
        c.call(&s);
        EXPECT_EQ(c.status, s.outcome.status) << S3_get_status_name(s.outcome.status);
        // A refused call still completes, and exactly once, so a caller waiting for the complete
        // callback is never left without an answer.
        EXPECT_EQ(1, s.outcome.completeCalls);
        // No server was asked, so there are no error details to hand over.
        EXPECT_TRUE(s.outcome.errorDetailsNull);
        EXPECT_EQ(0, s.outcome.propertiesCalls);
        EXPECT_EQ(0, s.uploadIdCalls + s.resultCalls);
    }
    // One check for all the cases: not a single request may have reached the server.
    EXPECT_TRUE(tls->requests().empty());
}

// The server's single-put limit (the service refuses a PUT above 5 GB), which
// the tool's tests use to force a file into parts: a whole object above it is
// refused before its body is sent, a part of the same size is taken.
TEST(MultipartSinglePutLimit, ObjectAboveTheLimitIsRefusedAndGoesInParts)
{
    // A server of its own, because the suite's shared ones run without this limit.
    S3Server::Options options;
    // 1 MiB, so the limit can be passed with a small body.
    options.maxSinglePut = 1024 * 1024;
    S3Server server(options);
    ASSERT_TRUE(server.running()) << server.error();
    server.useCaBundle();
    ASSERT_TRUE(server.createBucket("limited"));
    const std::string host = server.hostPort();
    // The library was shut down at the end of the Multipart suite, or never started if this test
    // runs alone, so it is initialised here and released again below.
    ASSERT_EQ(S3StatusOK, S3_initialize("tests", 0, host.c_str()));
    const S3BucketContext bucket = {host.c_str(), "limited", S3ProtocolHTTPS, S3UriStylePath,
                                    server.accessKeyId().c_str(), server.secretAccessKey().c_str(),
                                    S3SignatureV2, nullptr, nullptr};
    // Exactly 1048576 bytes, the limit itself, which must still be accepted; over is one byte
    // longer and must not be.
    const std::string fits = bytes(1024 * 1024, 7);
    const std::string over = fits + "!";

    Step whole, single;
    whole.outcome.upload = fits;
    S3_put_object(&bucket, "fits", fits.size(), nullptr, nullptr, &partHandler, &whole);
    EXPECT_EQ(S3StatusOK, whole.outcome.status) << S3_get_status_name(whole.outcome.status);
    single.outcome.upload = over;
    S3_put_object(&bucket, "over", over.size(), nullptr, nullptr, &partHandler, &single);
    EXPECT_EQ(S3StatusErrorEntityTooLarge, single.outcome.status)
        << S3_get_status_name(single.outcome.status);
    EXPECT_EQ(0u, single.outcome.uploadOffset);  // refused at 100 Continue

    Step started, part, completed;
    S3_initiate_multipart_upload(&bucket, "over", nullptr, nullptr, &initiateHandler, &started);
    part.outcome.upload = over;
    // The same body that was refused as a whole object: the limit applies to a single put and not
    // to a part.
    S3_upload_part(&bucket, "over", started.uploadId.c_str(), 1, over.size(), nullptr, nullptr,
                   nullptr, &partHandler, &part);
    EXPECT_EQ(S3StatusOK, part.outcome.status) << S3_get_status_name(part.outcome.status);
    // A single part is also the last one, so the 5 MiB minimum does not stand in the way of this
    // small upload.
    const S3UploadedPart parts[] = {{1, part.outcome.eTag.c_str()}};
    S3_complete_multipart_upload(&bucket, "over", started.uploadId.c_str(), 1, parts, nullptr,
                                 &completeHandler, &completed);
    EXPECT_EQ(S3StatusOK, completed.outcome.status);
    // An object made of a single part still gets the combined form ending in -1, not the plain MD5
    // of its content.
    EXPECT_EQ(multipartETag({over}), completed.finalETag);
    S3_deinitialize();
    // The server's own client reads the object back, so this works after the library has been shut
    // down.
    EXPECT_TRUE(server.getObject("limited", "over").body == over);
}

}  // namespace
