// Signature version 4 on the wire: every operation against the local S3
// server with its version 4 check on (path and virtual-hosted addressing,
// awkward keys, dot segments and HTTP dates in either version), refusals of a
// wrong signature and of version 2 for a key the server holds to version 4,
// the security token, the trace with its signatures masked, and bodies over plain HTTP hashed before they are sent
// (also when a request context sends them later).
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "request.h"
#include "s3server.h"
#include "test_request_util.h"
#include "tolvane.h"

using enginetest::Call;
using enginetest::Library;
using testsupport::S3LogEntry;
using testsupport::S3Server;
using testsupport::ScriptedLogEntry;
using testsupport::ScriptedServer;

namespace {

const char kV4Key[] = "AKIDV4ONLYWIRETEST01";
const char kV4Secret[] = "v4only/wire+Secret0123456789abcdefghijkl";
const char kBucket[] = "wire-v4";

std::string digest(const std::string &data, const EVP_MD *md)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out, &size, md, nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; i++)
        text += std::string{hex[out[i] >> 4], hex[out[i] & 15]};
    return text;
}

std::string md5Base64(const std::string &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out, &size, EVP_md5(), nullptr);
    std::string text(4 * ((size + 2) / 3) + 1, '\0');
    text.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&text[0]), out,
                                static_cast<int>(size)));
    return text;
}

// The names after "SignedHeaders=" of a version 4 Authorization value.
std::set<std::string> signedNames(const std::string &authorization)
{
    std::set<std::string> names;
    size_t at = authorization.find("SignedHeaders=");
    if (at == std::string::npos)
        return names;
    at += 14;
    std::string list = authorization.substr(at, authorization.find(',', at) - at);
    std::stringstream in(list);
    for (std::string name; std::getline(in, name, ';');)
        names.insert(name);
    return names;
}

std::string lower(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Every header the request sent that the service requires signed is signed.
void expectSignedAsRequired(const S3LogEntry &entry, const std::string &what)
{
    const std::string authorization = entry.header("Authorization");
    ASSERT_EQ(0u, authorization.find("AWS4-HMAC-SHA256 Credential=")) << what << ": " << authorization;
    const std::set<std::string> names = signedNames(authorization);
    for (const char *required : {"host", "x-amz-content-sha256", "x-amz-date"})
        EXPECT_TRUE(names.count(required)) << what << ": " << required << " not signed";
    for (const auto &header : entry.headers) {
        const std::string name = lower(header.first);
        if (name.rfind("x-amz-", 0) == 0 || name == "content-md5" || name == "content-type" ||
            name == "range" || name == "host") {
            EXPECT_TRUE(names.count(name)) << what << ": " << name << " sent but not signed";
        }
    }
    EXPECT_EQ(1, entry.count("Host")) << what;
}

struct ListCall : Call {
    std::vector<std::string> keys;
    std::vector<std::string> prefixes;
    static S3Status onList(int, const char *, int count, const S3ListBucketContent *contents,
                           int prefixCount, const char **prefixes, void *data)
    {
        ListCall *c = static_cast<ListCall *>(data);
        c->note("list");
        for (int i = 0; i < count; i++)
            c->keys.push_back(contents[i].key);
        for (int i = 0; i < prefixCount; i++)
            c->prefixes.push_back(prefixes[i]);
        return S3StatusOK;
    }
};

struct LocationCall : Call {
    char location[64] = "unset";
};

class SigV4Wire : public ::testing::Test {
protected:
    static S3Server::Options options()
    {
        S3Server::Options o;
        o.moreCredentials = {{kV4Key, kV4Secret}};
        o.virtualHostBuckets = {kBucket};
        o.extraArgs = {"--sigv4", "--v4-only-key", kV4Key};
        return o;
    }

    void SetUp() override
    {
        ASSERT_TRUE(server.running()) << server.error();
        server.useCaBundle();
    }

    S3BucketContext context(S3UriStyle style, const char *bucket = kBucket) const
    {
        S3BucketContext c = {};
        c.hostName = style == S3UriStyleVirtualHost ? localhost.c_str() : hostPort.c_str();
        c.bucketName = bucket;
        c.protocol = S3ProtocolHTTPS;
        c.uriStyle = style;
        c.accessKeyId = kV4Key;
        c.secretAccessKey = kV4Secret;
        c.signatureVersion = S3SignatureV4;
        c.region = "us-east-1";
        return c;
    }

    // A path-style bucket signed with the given version: version 2 with the
    // server's own key, version 4 with the key held to it.
    S3BucketContext signedWith(S3SignatureVersion version, const char *bucket) const
    {
        S3BucketContext c = context(S3UriStylePath, bucket);
        if (version == S3SignatureV2) {
            c.accessKeyId = v2Key.c_str();
            c.secretAccessKey = v2Secret.c_str();
        }
        c.signatureVersion = version;
        return c;
    }

    S3Server server{options()};
    const std::string hostPort = server.hostPort();
    const std::string v2Key = server.accessKeyId();
    const std::string v2Secret = server.secretAccessKey();
    const std::string localhost = server.localhostPort();
};

TEST_F(SigV4Wire, EveryOperationInBothAddressingStyles)
{
    Library library("sigv4 wire");
    ASSERT_EQ(S3StatusOK, library.status);
    S3ResponseHandler handler = {&Call::onProperties, &Call::onComplete};
    std::vector<std::string> steps;
    auto check = [&](const Call &call, const std::string &what, S3Status expected = S3StatusOK) {
        call.expectContract(what);
        EXPECT_EQ(expected, call.status) << what << ": " << S3_get_status_name(call.status);
        steps.push_back(what);
    };

    {
        S3BucketContext c = context(S3UriStylePath);
        Call create;
        S3_create_bucket_context(&c, S3CannedAclPrivate, nullptr, nullptr, &handler, &create);
        check(create, "create the bucket");
    }

    const std::vector<std::string> keys = {
        "dir/a b+c~d!e*f'(1).html", "caf\xC3\xA9/na\xC3\xAFve \xC3\xBC.txt",
        "100% sure?#frag", "q=a&b=c;d:e@f,g$h", "dir/sub/page.html"};
    const std::string page = "<html><body>version four</body></html>\n";
    const std::string md5 = md5Base64(page);
    const S3NameValue meta[] = {{"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                                {"X-Amz-Meta-Color", "  Blue   and  green "}};
    S3PutProperties put = {};
    put.contentType = "text/html";
    put.md5 = md5.c_str();
    put.expires = -1;
    put.cannedAcl = S3CannedAclPublicRead;
    put.metaDataCount = 2;
    put.metaData = meta;

    for (S3UriStyle style : {S3UriStylePath, S3UriStyleVirtualHost}) {
        const std::string styleName = style == S3UriStylePath ? "path" : "virtual";
        SCOPED_TRACE(styleName);
        S3BucketContext c = context(style);
        for (const std::string &key : keys) {
            const std::string named = styleName + "/" + key;
            Call store;
            store.upload = page;
            S3PutObjectHandler putHandler = {handler, &Call::onSource};
            S3_put_object(&c, named.c_str(), page.size(), &put, nullptr, &putHandler, &store);
            check(store, "store " + named);

            Call range;
            S3GetObjectHandler getHandler = {handler, &Call::onData};
            S3_get_object(&c, named.c_str(), nullptr, 6, 10, nullptr, &getHandler, &range);
            check(range, "read a range of " + named);
            EXPECT_EQ(page.substr(6, 10), range.received);

            Call head;
            S3_head_object(&c, named.c_str(), nullptr, &handler, &head);
            check(head, "examine " + named);
            EXPECT_EQ(page.size(), head.contentLength);
        }

        ListCall list;
        S3ListBucketHandler listHandler = {handler, &ListCall::onList};
        const std::string prefix = styleName + "/dir/";
        S3_list_bucket(&c, prefix.c_str(), nullptr, "/", 0, nullptr, &listHandler, &list);
        check(list, "list " + prefix + " by directory");
        EXPECT_EQ(std::vector<std::string>{prefix + "a b+c~d!e*f'(1).html"}, list.keys);
        EXPECT_EQ(std::vector<std::string>{prefix + "sub/"}, list.prefixes);

        ListCall rest;
        const std::string marker = styleName + "/caf\xC3\xA9/na\xC3\xAFve \xC3\xBC.txt";
        S3_list_bucket(&c, (styleName + "/").c_str(), marker.c_str(), nullptr, 2, nullptr,
                       &listHandler, &rest);
        check(rest, "list after a unicode marker");
        EXPECT_EQ((std::vector<std::string>{styleName + "/dir/a b+c~d!e*f'(1).html",
                                            styleName + "/dir/sub/page.html"}),
                  rest.keys);

        Call copy;
        const std::string copied = styleName + "/copy of " + keys[0];
        S3_copy_object(&c, (styleName + "/" + keys[1]).c_str(), kBucket, copied.c_str(), nullptr,
                       nullptr, 0, nullptr, nullptr, &handler, &copy);
        check(copy, "copy " + keys[1]);

        LocationCall location;
        S3_test_bucket_context(&c, sizeof location.location, location.location, nullptr, &handler,
                               &location);
        check(location, "the bucket's location");

        Call removed;
        S3_delete_object(&c, copied.c_str(), nullptr, &handler, &removed);
        check(removed, "delete " + copied);
    }

    // Each request was signed with version 4 by the key that may use nothing else.
    std::vector<S3LogEntry> log = server.requests();
    ASSERT_EQ(steps.size(), log.size());
    for (size_t i = 0; i < log.size(); i++) {
        EXPECT_EQ("v4", log[i].auth) << steps[i];
        EXPECT_EQ(kV4Key, log[i].accessKey) << steps[i];
        EXPECT_GE(log[i].status, 200) << steps[i];
        EXPECT_LE(log[i].status, 299) << steps[i];
        expectSignedAsRequired(log[i], steps[i]);
    }
    EXPECT_EQ("/wire-v4/path/dir/a%20b%2Bc~d%21e%2Af%27%281%29.html", log[1].target);
    EXPECT_EQ("/virtual/dir/a%20b%2Bc~d%21e%2Af%27%281%29.html", log[1 + 3 * keys.size() + 5].target);
    EXPECT_EQ(std::string("wire-v4.") + localhost, log[1 + 3 * keys.size() + 5].header("Host"));
    EXPECT_EQ("UNSIGNED-PAYLOAD", log[1].header("x-amz-content-sha256"));

    // Read back independently (in one run of the client): every stored object as it was sent.
    std::vector<testsupport::HttpRequest> reads;
    for (const char *style : {"path/", "virtual/"}) {
        for (const std::string &key : keys)
            reads.push_back({"GET", S3Server::objectPath(kBucket, style + key), {}, "", false});
    }
    const std::vector<testsupport::HttpResponse> answers = server.request(reads);
    ASSERT_EQ(reads.size(), answers.size());
    size_t next = 0;
    for (const char *style : {"path/", "virtual/"}) {
        for (const std::string &key : keys) {
            const testsupport::HttpResponse &got = answers[next++];
            ASSERT_EQ(200, got.status) << style << key << got.error;
            EXPECT_EQ(page, got.body);
            EXPECT_EQ("text/html", got.header("Content-Type"));
            EXPECT_EQ("REDUCED_REDUNDANCY", got.header("x-amz-storage-class"));
            EXPECT_EQ("Blue   and  green", got.header("x-amz-meta-color"));
        }
    }

    // And the bucket goes again.
    std::vector<std::string> all;
    ASSERT_TRUE(server.listKeys(kBucket, all));
    S3BucketContext c = context(S3UriStylePath);
    for (const std::string &key : all) {
        Call removed;
        S3_delete_object(&c, key.c_str(), nullptr, &handler, &removed);
        EXPECT_EQ(S3StatusOK, removed.status) << key;
    }
    Call dropped;
    S3_delete_bucket_context(&c, nullptr, &handler, &dropped);
    EXPECT_EQ(S3StatusOK, dropped.status) << S3_get_status_name(dropped.status);
}

TEST_F(SigV4Wire, WrongSignatureAndVersionTwoAreRefused)
{
    ASSERT_TRUE(server.createBucket(kBucket));
    Library library;
    ASSERT_EQ(S3StatusOK, library.status);
    S3ResponseHandler handler = {&Call::onProperties, &Call::onComplete};

    S3BucketContext wrong = context(S3UriStylePath);
    wrong.secretAccessKey = "not/the/secret";
    Call refused;
    S3_head_object(&wrong, "k", nullptr, &handler, &refused);
    EXPECT_EQ(S3StatusHttpErrorForbidden, refused.status) << S3_get_status_name(refused.status);
    ListCall listed;
    S3ListBucketHandler listHandler = {handler, &ListCall::onList};
    S3_list_bucket(&wrong, nullptr, nullptr, nullptr, 0, nullptr, &listHandler, &listed);
    EXPECT_EQ(S3StatusErrorSignatureDoesNotMatch, listed.status)
        << S3_get_status_name(listed.status);

    // Another region goes into the credential scope and the key together; this
    // server derives the key from the scope it is given, so it serves it.
    S3BucketContext region = context(S3UriStylePath);
    region.region = "eu-west-1";
    Call regional;
    S3_head_object(&region, "k", nullptr, &handler, &regional);
    EXPECT_EQ(S3StatusHttpErrorNotFound, regional.status) << S3_get_status_name(regional.status);

    S3BucketContext two = context(S3UriStylePath);
    two.signatureVersion = S3SignatureV2;
    ListCall old;
    S3_list_bucket(&two, nullptr, nullptr, nullptr, 0, nullptr, &listHandler, &old);
    EXPECT_EQ(S3StatusErrorUnknown, old.status) << S3_get_status_name(old.status);
    EXPECT_EQ("The authorization mechanism you have provided is not supported. Please use "
              "AWS4-HMAC-SHA256.",
              old.message);

    std::vector<S3LogEntry> log = server.requests();
    ASSERT_LE(4u, log.size());
    log.erase(log.begin(), log.end() - 4);
    EXPECT_EQ("SignatureDoesNotMatch", log[1].errorCode);
    EXPECT_EQ(403, log[0].status);
    EXPECT_EQ(404, log[2].status);  // signed for eu-west-1, which this server does not check
    EXPECT_EQ("InvalidRequest", log[3].errorCode);
}

TEST_F(SigV4Wire, SecurityTokenIsSentSignedAndMaskedInTheTrace)
{
    ASSERT_TRUE(server.createBucket(kBucket));
    server.clearLog();
    const std::string token = "IQoJb3JpZ2luX2VjEXAMPLETOKEN/abc+def==";
    FILE *trace = tmpfile();
    ASSERT_NE(nullptr, trace);
    S3_set_thread_trace_stream(trace);
    {
        Library library;
        ASSERT_EQ(S3StatusOK, library.status);
        S3BucketContext c = context(S3UriStyleVirtualHost);
        c.securityToken = token.c_str();
        Call store;
        store.upload = "temporary";
        S3PutObjectHandler putHandler = {{&Call::onProperties, &Call::onComplete}, &Call::onSource};
        S3_put_object(&c, "with token", store.upload.size(), nullptr, nullptr, &putHandler, &store);
        EXPECT_EQ(S3StatusOK, store.status) << S3_get_status_name(store.status);
        Call read;
        S3GetObjectHandler getHandler = {{&Call::onProperties, &Call::onComplete}, &Call::onData};
        S3_get_object(&c, "with token", nullptr, 0, 0, nullptr, &getHandler, &read);
        EXPECT_EQ("temporary", read.received);
    }
    S3_set_thread_trace_stream(nullptr);
    rewind(trace);
    std::string text;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, trace)) > 0;)
        text.append(chunk, n);
    fclose(trace);

    std::vector<S3LogEntry> log = server.requests();
    ASSERT_EQ(2u, log.size());
    for (const S3LogEntry &entry : log) {
        EXPECT_EQ(token, entry.header("x-amz-security-token"));
        EXPECT_TRUE(signedNames(entry.header("Authorization")).count("x-amz-security-token"));
        const std::string authorization = entry.header("Authorization");
        const std::string signature = authorization.substr(authorization.find("Signature=") + 10);
        ASSERT_EQ(64u, signature.size()) << authorization;
        EXPECT_EQ(std::string::npos, text.find(signature)) << "signature in the trace";
        // What the trace shows: all of the line but the signature.
        EXPECT_NE(std::string::npos,
                  text.find("\nAuthorization: " + authorization.substr(0, authorization.size() - 64) +
                            "***\r\n"))
            << text;
    }
    EXPECT_EQ(std::string::npos, text.find(token)) << text;
    EXPECT_EQ(std::string::npos, text.find(kV4Secret));
    EXPECT_EQ(2u, [&] {
        size_t n = 0;
        for (size_t at = 0; (at = text.find("\nx-amz-security-token: ***\r\n", at)) != std::string::npos; at++)
            n++;
        return n;
    }()) << text;
}

// libcurl would resolve "." and ".." in a path after it was signed: the
// request would reach another key, or the bucket itself. The service keeps
// such keys as they are given.
TEST_F(SigV4Wire, DotSegmentsOfKeysAreSentAsSigned)
{
    Library library;
    ASSERT_EQ(S3StatusOK, library.status);
    const std::vector<std::string> keys = {"a/./b", "x/../y", "./lead", "trail/..", ".."};
    struct Version {
        S3SignatureVersion version;
        const char *bucket;
        const char *auth;  // as the server logs it
    } versions[] = {
        {S3SignatureV2, "dots-v2", "header"},
        {S3SignatureV4, "dots-v4", "v4"},
    };
    S3ResponseHandler handler = {&Call::onProperties, &Call::onComplete};
    S3PutObjectHandler putHandler = {handler, &Call::onSource};
    S3GetObjectHandler getHandler = {handler, &Call::onData};
    S3ListBucketHandler listHandler = {handler, &ListCall::onList};
    for (const Version &v : versions) {
        SCOPED_TRACE(v.bucket);
        ASSERT_TRUE(server.createBucket(v.bucket));
        server.clearLog();
        const S3BucketContext c = signedWith(v.version, v.bucket);
        for (const std::string &key : keys) {
            Call store;
            store.upload = "stored as " + key;
            S3_put_object(&c, key.c_str(), store.upload.size(), nullptr, nullptr, &putHandler, &store);
            EXPECT_EQ(S3StatusOK, store.status) << key << ": " << S3_get_status_name(store.status);
        }
        ListCall list;
        S3_list_bucket(&c, nullptr, nullptr, nullptr, 0, nullptr, &listHandler, &list);
        EXPECT_EQ(S3StatusOK, list.status) << S3_get_status_name(list.status);
        EXPECT_EQ((std::vector<std::string>{"..", "./lead", "a/./b", "trail/..", "x/../y"}), list.keys);
        for (const std::string &key : keys) {
            Call read;
            S3_get_object(&c, key.c_str(), nullptr, 0, 0, nullptr, &getHandler, &read);
            EXPECT_EQ(S3StatusOK, read.status) << key << ": " << S3_get_status_name(read.status);
            EXPECT_EQ("stored as " + key, read.received);
        }

        const std::vector<S3LogEntry> log = server.requests();
        ASSERT_EQ(2 * keys.size() + 1, log.size());
        for (size_t i = 0; i < keys.size(); i++) {
            const std::string path = std::string("/") + v.bucket + "/" + keys[i];
            EXPECT_EQ("PUT " + path, log[i].method + " " + log[i].target);
            EXPECT_EQ("GET " + path, log[keys.size() + 1 + i].method + " " + log[keys.size() + 1 + i].target);
        }
        for (const S3LogEntry &entry : log)
            EXPECT_EQ(v.auth, entry.auth) << entry.target;
    }
}

// Expires and the conditional dates go as HTTP dates, ending in GMT, and are
// signed as they are sent; the service keeps Expires as it came and judges
// the conditions by their dates.
TEST_F(SigV4Wire, DatesGoAsHttpDatesSignedAsSent)
{
    Library library;
    ASSERT_EQ(S3StatusOK, library.status);
    struct Date {
        int64_t seconds;
        const char *text;
    } dates[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {1175024202, "Tue, 27 Mar 2007 19:36:42 GMT"},
        {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},
    };
    struct Version {
        S3SignatureVersion version;
        const char *bucket;
        const char *auth;  // as the server logs it
    } versions[] = {
        {S3SignatureV2, "dates-v2", "header"},
        {S3SignatureV4, "dates-v4", "v4"},
    };
    S3ResponseHandler handler = {&Call::onProperties, &Call::onComplete};
    S3PutObjectHandler putHandler = {handler, &Call::onSource};
    S3GetObjectHandler getHandler = {handler, &Call::onData};
    for (const Version &v : versions) {
        SCOPED_TRACE(v.bucket);
        ASSERT_TRUE(server.createBucket(v.bucket));
        server.clearLog();
        const S3BucketContext c = signedWith(v.version, v.bucket);
        std::vector<testsupport::HttpRequest> heads;
        for (const Date &date : dates) {
            const std::string key = "expires " + std::to_string(date.seconds);
            S3PutProperties put = {};
            put.expires = date.seconds;
            Call store;
            store.upload = "dated";
            S3_put_object(&c, key.c_str(), store.upload.size(), &put, nullptr, &putHandler, &store);
            EXPECT_EQ(S3StatusOK, store.status) << key << ": " << S3_get_status_name(store.status);
            heads.push_back({"HEAD", S3Server::objectPath(v.bucket, key), {}, "", false});
        }
        // Stored since 1970: modified since then, and not unmodified.
        const S3GetConditions since = {0, -1, nullptr, nullptr};
        const S3GetConditions unmodified = {-1, 0, nullptr, nullptr};
        Call modified, refused;
        S3_get_object(&c, "expires 0", &since, 0, 0, nullptr, &getHandler, &modified);
        EXPECT_EQ(S3StatusOK, modified.status) << S3_get_status_name(modified.status);
        EXPECT_EQ("dated", modified.received);
        S3_get_object(&c, "expires 0", &unmodified, 0, 0, nullptr, &getHandler, &refused);
        EXPECT_EQ(S3StatusErrorPreconditionFailed, refused.status)
            << S3_get_status_name(refused.status);

        const std::vector<S3LogEntry> log = server.requests();
        const size_t count = sizeof dates / sizeof dates[0];
        ASSERT_EQ(count + 2, log.size());
        for (size_t i = 0; i < count; i++)
            EXPECT_EQ(dates[i].text, log[i].header("Expires"));
        EXPECT_EQ(dates[0].text, log[count].header("If-Modified-Since"));
        EXPECT_EQ(dates[0].text, log[count + 1].header("If-Unmodified-Since"));
        for (const S3LogEntry &entry : log) {
            EXPECT_EQ(v.auth, entry.auth) << entry.target;
            if (v.version == S3SignatureV4) {
                expectSignedAsRequired(entry, entry.target);
                const std::set<std::string> names = signedNames(entry.header("Authorization"));
                for (const char *name : {"expires", "if-modified-since", "if-unmodified-since"})
                    EXPECT_EQ(entry.count(name), static_cast<int>(names.count(name))) << name;
            }
        }

        // Read back independently: Expires as it was sent.
        const std::vector<testsupport::HttpResponse> stored = server.request(heads);
        ASSERT_EQ(count, stored.size());
        for (size_t i = 0; i < count; i++) {
            EXPECT_EQ(200, stored[i].status) << stored[i].error;
            EXPECT_EQ(dates[i].text, stored[i].header("Expires"));
        }
    }
}

// ---------------------------------------------------------------------------
// Plain HTTP: the body's hash is signed, so it is known before the body goes.

class PlainHttp : public ::testing::Test {
protected:
    S3BucketContext context(const ScriptedServer &server) const
    {
        S3BucketContext c = {};
        c.hostName = hostOf(server);
        c.bucketName = "plain";
        c.protocol = S3ProtocolHTTP;
        c.uriStyle = S3UriStylePath;
        c.accessKeyId = "AKIDPLAINHTTP";
        c.secretAccessKey = "plain/secret";
        c.signatureVersion = S3SignatureV4;
        return c;
    }

    const char *hostOf(const ScriptedServer &server) const
    {
        host_ = server.hostPort();
        return host_.c_str();
    }

    mutable std::string host_;
};

TEST_F(PlainHttp, BodyHashedFromTheDataOrTakenAsGiven)
{
    ScriptedServer server(R"([{"status": 200, "repeat": -1}])", false);
    ASSERT_TRUE(server.running()) << server.error();
    Library library;
    ASSERT_EQ(S3StatusOK, library.status);
    const std::string small = "Welcome to Amazon S3.";
    std::string large((9 << 20) + 3, '\0');  // held in a temporary file, not in memory
    for (size_t i = 0; i < large.size(); i++)
        large[i] = static_cast<char>((i * 131) >> 5);
    const std::string givenHash = digest(small, EVP_sha256());
    struct Case {
        const char *what;
        const std::string *body;
        const char *given;     // hash passed in the put properties
        std::string expected;  // x-amz-content-sha256 sent
    } cases[] = {
        {"small body, hashed by the library", &small, nullptr, givenHash},
        {"large body, hashed by the library", &large, nullptr, digest(large, EVP_sha256())},
        {"hash given by the caller", &small, givenHash.c_str(), givenHash},
        {"wrong hash given: sent as given, for the server to refuse", &small,
         "0000000000000000000000000000000000000000000000000000000000000000",
         "0000000000000000000000000000000000000000000000000000000000000000"},
    };
    const S3BucketContext c = context(server);
    for (const Case &test : cases) {
        SCOPED_TRACE(test.what);
        server.clearLog();
        Call call;
        call.upload = *test.body;
        S3PutProperties put = {};
        put.expires = -1;
        put.payloadSha256 = test.given;
        S3PutObjectHandler handler = {{&Call::onProperties, &Call::onComplete}, &Call::onSource};
        S3_put_object(&c, "object", test.body->size(), &put, nullptr, &handler, &call);
        call.expectContract(test.what);
        EXPECT_EQ(S3StatusOK, call.status) << S3_get_status_name(call.status);
        EXPECT_EQ(test.body->size(), call.sent);  // the source was read once
        std::vector<ScriptedLogEntry> log = server.requests();
        ASSERT_EQ(1u, log.size());
        EXPECT_EQ(test.expected, log[0].header("x-amz-content-sha256"));
        EXPECT_TRUE(log[0].bodyComplete);
        EXPECT_EQ(test.body->size(), log[0].body.size());
        EXPECT_TRUE(*test.body == log[0].body);
        EXPECT_TRUE(signedNames(log[0].header("Authorization")).count("x-amz-content-sha256"));
    }
}

TEST_F(PlainHttp, SourceThatFailsWhileHashedSendsNothing)
{
    ScriptedServer server(R"([{"status": 200, "repeat": -1}])", false);
    ASSERT_TRUE(server.running()) << server.error();
    Library library;
    ASSERT_EQ(S3StatusOK, library.status);
    const S3BucketContext c = context(server);
    struct Case {
        const char *what;
        Call::Source source;
        size_t available;  // bytes the source has of the declared 100
        S3Status status;
    } cases[] = {
        {"source aborts", Call::Source::Fail, 100, S3StatusAbortedByCallback},
        {"source ends early", Call::Source::Normal, 40, S3StatusErrorIncompleteBody},
    };
    for (const Case &test : cases) {
        Call call;
        call.source = test.source;
        call.upload = std::string(test.available, 'b');
        S3PutObjectHandler handler = {{&Call::onProperties, &Call::onComplete}, &Call::onSource};
        S3_put_object(&c, "object", 100, nullptr, nullptr, &handler, &call);
        call.expectContract(test.what);
        EXPECT_EQ(test.status, call.status) << test.what << ": " << S3_get_status_name(call.status);
        EXPECT_TRUE(call.detailsNull) << test.what;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(PlainHttp, BucketCreationDocumentIsHashed)
{
    ScriptedServer server(R"([{"status": 200}])", false);
    ASSERT_TRUE(server.running()) << server.error();
    Library library;
    ASSERT_EQ(S3StatusOK, library.status);
    const S3BucketContext c = context(server);
    Call call;
    S3ResponseHandler handler = {&Call::onProperties, &Call::onComplete};
    S3_create_bucket_context(&c, S3CannedAclPrivate, "eu-west-1", nullptr, &handler, &call);
    EXPECT_EQ(S3StatusOK, call.status) << S3_get_status_name(call.status);
    std::vector<ScriptedLogEntry> log = server.requests();
    ASSERT_EQ(1u, log.size());
    const std::string document =
        "<CreateBucketConfiguration><LocationConstraint>eu-west-1</LocationConstraint>"
        "</CreateBucketConfiguration>";
    EXPECT_EQ(document, log[0].body);
    EXPECT_EQ(digest(document, EVP_sha256()), log[0].header("x-amz-content-sha256"));
    EXPECT_EQ("PUT /plain/ HTTP/1.1", log[0].requestLine());
}

// Through a request context the request runs after the call that made it has
// returned: the body read and hashed in that call must outlive it.
class PlainHttpContext : public ::testing::Test {
protected:
    static S3Server::Options options()
    {
        S3Server::Options o;
        o.moreCredentials = {{kV4Key, kV4Secret}};
        o.plainHttp = true;
        o.extraArgs = {"--sigv4", "--v4-only-key", kV4Key};
        return o;
    }

    void SetUp() override
    {
        ASSERT_TRUE(server.running()) << server.error();
        ASSERT_TRUE(server.createBucket(kBucket));
        server.clearLog();
    }

    S3BucketContext context(const char *secret = kV4Secret) const
    {
        S3BucketContext c = {};
        c.hostName = hostPort.c_str();
        c.bucketName = kBucket;
        c.protocol = S3ProtocolHTTP;
        c.uriStyle = S3UriStylePath;
        c.accessKeyId = kV4Key;
        c.secretAccessKey = secret;
        c.signatureVersion = S3SignatureV4;
        return c;
    }

    S3Server server{options()};
    const std::string hostPort = server.hostPort();
};

TEST_F(PlainHttpContext, HeldBodiesAreSentWhenTheContextRuns)
{
    Library library;
    ASSERT_EQ(S3StatusOK, library.status);
    std::string large((9 << 20) + 3, '\0');  // held in a temporary file, not in memory
    for (size_t i = 0; i < large.size(); i++)
        large[i] = static_cast<char>((i * 131) >> 5);
    struct Case {
        std::string key;
        std::string body;
        const char *secret;
        S3Status status;
    } cases[] = {
        {"small.txt", "Welcome to Amazon S3.", kV4Secret, S3StatusOK},
        {"several reads.bin", std::string(200000, 'm'), kV4Secret, S3StatusOK},
        {"large.bin", large, kV4Secret, S3StatusOK},
        {"refused.txt", "signed with the wrong secret", "not/the/secret",
         S3StatusErrorSignatureDoesNotMatch},
    };
    const size_t count = sizeof cases / sizeof cases[0];
    std::vector<Call> calls(count);
    S3PutObjectHandler handler = {{&Call::onProperties, &Call::onComplete}, &Call::onSource};

    S3RequestContext *requestContext = nullptr;
    ASSERT_EQ(S3StatusOK, S3_create_request_context(&requestContext));
    for (size_t i = 0; i < count; i++) {
        const S3BucketContext c = context(cases[i].secret);
        calls[i].upload = cases[i].body;
        S3_put_object(&c, cases[i].key.c_str(), cases[i].body.size(), nullptr, requestContext,
                      &handler, &calls[i]);
        EXPECT_EQ(0, calls[i].completions) << cases[i].key;
    }
    EXPECT_TRUE(server.requests().empty());
    ASSERT_EQ(S3StatusOK, S3_runall_request_context(requestContext));
    S3_destroy_request_context(requestContext);

    std::vector<testsupport::HttpRequest> reads;
    for (size_t i = 0; i < count; i++) {
        const Case &test = cases[i];
        calls[i].expectContract(test.key);
        EXPECT_EQ(test.status, calls[i].status) << test.key << ": " << S3_get_status_name(calls[i].status);
        EXPECT_EQ(test.body.size(), calls[i].sent) << test.key;  // the source was read once
        reads.push_back({"GET", S3Server::objectPath(kBucket, test.key), {}, "", false});
    }
    std::vector<S3LogEntry> log = server.requests();
    ASSERT_EQ(count, log.size());
    for (const S3LogEntry &entry : log) {
        const Case *test = nullptr;
        for (const Case &c : cases) {
            if (entry.target == S3Server::objectPath(kBucket, c.key))
                test = &c;
        }
        ASSERT_NE(nullptr, test) << entry.target;
        EXPECT_EQ(digest(test->body, EVP_sha256()), entry.header("x-amz-content-sha256")) << test->key;
        EXPECT_EQ(static_cast<long long>(test->body.size()), entry.bodyLength) << test->key;
    }

    // Read back independently: what was stored is what the source gave.
    const std::vector<testsupport::HttpResponse> answers = server.request(reads);
    ASSERT_EQ(count, answers.size());
    for (size_t i = 0; i < count; i++) {
        const bool stored = cases[i].status == S3StatusOK;
        EXPECT_EQ(stored ? 200 : 404, answers[i].status) << cases[i].key << answers[i].error;
        if (stored) {
            EXPECT_TRUE(cases[i].body == answers[i].body) << cases[i].key;
        }
    }

    // A context destroyed before it ran ends its requests once each, body unsent.
    server.clearLog();
    ASSERT_EQ(S3StatusOK, S3_create_request_context(&requestContext));
    std::vector<Call> unsent(2);
    const S3BucketContext c = context();
    for (size_t i = 0; i < unsent.size(); i++) {
        unsent[i].upload = cases[i * 2].body;
        S3_put_object(&c, "never sent", unsent[i].upload.size(), nullptr, requestContext, &handler,
                      &unsent[i]);
    }
    S3_destroy_request_context(requestContext);
    for (const Call &call : unsent) {
        call.expectContract("destroyed unrun");
        EXPECT_EQ(S3StatusInterrupted, call.status) << S3_get_status_name(call.status);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(SigV4Trace, SignedUrlsOfARedirectionAreMasked)
{
    ScriptedServer server(
        R"([{"status": 307, "headers": [["Location", "{base}/moved/k?X-Amz-Signature=feedface0123&X-Amz-Security-Token=TOKENVALUE987&x=1"]]},
            {"status": 200, "body": "moved"}])");
    ASSERT_TRUE(server.running()) << server.error();
    server.useCaBundle();
    Library library;
    ASSERT_EQ(S3StatusOK, library.status);
    enginetest::Target target;
    target.host = server.hostPort();
    FILE *trace = tmpfile();
    ASSERT_NE(nullptr, trace);
    S3_set_thread_trace_stream(trace);
    Call call;
    enginetest::getObject(target, "k", call);
    S3_set_thread_trace_stream(nullptr);
    EXPECT_EQ("moved", call.received);
    rewind(trace);
    std::string text;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, trace)) > 0;)
        text.append(chunk, n);
    fclose(trace);

    std::vector<ScriptedLogEntry> log = server.requests();
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ("GET /moved/k?X-Amz-Signature=feedface0123&X-Amz-Security-Token=TOKENVALUE987&x=1 HTTP/1.1",
              log[1].requestLine());
    EXPECT_EQ(std::string::npos, text.find("feedface0123")) << text;
    EXPECT_EQ(std::string::npos, text.find("TOKENVALUE987")) << text;
    EXPECT_NE(std::string::npos,
              text.find("> GET /moved/k?X-Amz-Signature=***&X-Amz-Security-Token=***&x=1 HTTP/1.1\r\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("< Location: ")) << text;
}

}  // namespace
