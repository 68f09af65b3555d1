// Signature version 4 pieces, offline: the published example that signs a
// Date header, the encodings, the canonical query and headers, the signing
// key cache, the bucket context's new fields and what they refuse, and that
// version 2 composes exactly as it always did.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "request.h"
#include "sigv4.h"
#include "tolvane.h"
#include "util.h"

namespace {

const char kAccess[] = "AKIAIOSFODNN7EXAMPLE";
const char kSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const time_t kExampleTime = 1369353600;  // 20130524T000000Z

time_t exampleClock(void)
{
    return kExampleTime;
}

class ExampleClock {
public:
    ExampleClock() : saved_(request_clock_seconds) { request_clock_seconds = exampleClock; }
    ~ExampleClock() { request_clock_seconds = saved_; }

private:
    time_t (*saved_)(void);
};

std::string signatureOf(const char *secret, const char *amzTime, const char *region,
                        const std::string &stringToSign)
{
    unsigned char key[32];
    sigv4_signing_key(key, secret, amzTime, region);
    char hex[SIGV4_HASH_SIZE];
    sigv4_signature(hex, key, stringToSign.c_str());
    return hex;
}

TEST(SigV4Examples, PutWithDateHeaderAndBodyHash)
{
    // The service's second example: the request carries a Date header too,
    // which this library never sends, so it is signed through the pieces.
    const char *lines[] = {
        "Host: examplebucket.s3.amazonaws.com",
        "Date: Fri, 24 May 2013 00:00:00 GMT",
        "x-amz-date: 20130524T000000Z",
        "x-amz-storage-class: REDUCED_REDUNDANCY",
        "x-amz-content-sha256: 44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
    };
    char path[64];
    ASSERT_EQ(17, sigv4_uri_encode(path, sizeof path, "/test$file.text", 15, 1));
    EXPECT_STREQ("/test%24file.text", path);
    char canonical[2048];
    char signedHeaders[256];
    ASSERT_EQ(S3StatusOK,
              sigv4_canonical_request("PUT", path, "", lines, 5,
                                      "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
                                      canonical, sizeof canonical, signedHeaders,
                                      sizeof signedHeaders));
    EXPECT_STREQ("date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class", signedHeaders);
    EXPECT_EQ("PUT\n/test%24file.text\n\n"
              "date:Fri, 24 May 2013 00:00:00 GMT\n"
              "host:examplebucket.s3.amazonaws.com\n"
              "x-amz-content-sha256:44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072\n"
              "x-amz-date:20130524T000000Z\n"
              "x-amz-storage-class:REDUCED_REDUNDANCY\n\n"
              "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class\n"
              "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
              std::string(canonical));
    char stringToSign[SIGV4_STRING_TO_SIGN_SIZE];
    ASSERT_EQ(S3StatusOK, sigv4_string_to_sign("20130524T000000Z", "us-east-1", canonical,
                                               stringToSign, sizeof stringToSign));
    EXPECT_EQ("98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd",
              signatureOf(kSecret, "20130524T000000Z", "us-east-1", stringToSign));
}

TEST(SigV4Encoding, StrictUriEncoding)
{
    struct Case {
        const char *in;
        int keepSlash;
        const char *out;
    } cases[] = {
        {"AZaz09-_.~", 1, "AZaz09-_.~"},
        {"a b+c", 1, "a%20b%2Bc"},
        {"!*'()", 1, "%21%2A%27%28%29"},
        {"a/b//c", 1, "a/b//c"},
        {"a/b", 0, "a%2Fb"},
        {"caf\xC3\xA9", 1, "caf%C3%A9"},
        {"%=&?#", 1, "%25%3D%26%3F%23"},
        {"", 1, ""},
    };
    for (const Case &c : cases) {
        char out[64];
        EXPECT_EQ(static_cast<int>(strlen(c.out)),
                  sigv4_uri_encode(out, sizeof out, c.in, static_cast<int>(strlen(c.in)),
                                   c.keepSlash))
            << c.in;
        EXPECT_STREQ(c.out, out) << c.in;
    }
    char small[3];
    EXPECT_EQ(-1, sigv4_uri_encode(small, sizeof small, " ", 1, 1));  // needs 3 and a terminator
    EXPECT_STREQ("", small);
    EXPECT_EQ(2, sigv4_uri_encode(small, sizeof small, "ab", 2, 1));
    EXPECT_EQ(-1, sigv4_uri_encode(small, sizeof small, "abc", 3, 1));
}

TEST(SigV4Encoding, KeyLimitMatchesVersionTwo)
{
    char out[REQUEST_URL_ENCODED_KEY_SIZE];
    const std::string longest(S3_MAX_KEY_SIZE, '\xFF');  // every byte grows to three
    EXPECT_EQ(S3StatusOK, sigv4_encode_key(longest.c_str(), out));
    EXPECT_EQ(3 * S3_MAX_KEY_SIZE, static_cast<int>(strlen(out)));
    EXPECT_EQ(S3StatusUriTooLong, sigv4_encode_key((longest + "a").c_str(), out));
    EXPECT_EQ(S3StatusOK, sigv4_encode_key(nullptr, out));
    EXPECT_STREQ("", out);
}

TEST(SigV4CanonicalQuery, DecodedReencodedAndSorted)
{
    struct Case {
        const char *sent;
        const char *canonical;
    } cases[] = {
        {"", ""},
        {"lifecycle", "lifecycle="},
        {"max-keys=2&prefix=J", "max-keys=2&prefix=J"},
        {"prefix=J&max-keys=2", "max-keys=2&prefix=J"},
        {"prefix=a/b&delimiter=/", "delimiter=%2F&prefix=a%2Fb"},
        {"prefix=a%3db%26c", "prefix=a%3Db%26c"},            // lower-case escapes re-written
        {"prefix=a+b", "prefix=a%2Bb"},                      // "+" is a plus
        {"prefix=100%&x=%zz%4", "prefix=100%25&x=%25zz%254"},  // stray "%" kept as a byte
        {"a=2&a=1&&b&", "a=1&a=2&b="},
        {"Z=1&a=1&_=1&~=1", "Z=1&_=1&a=1&~=1"},
        {"k=caf%C3%A9~!", "k=caf%C3%A9~%21"},
    };
    for (const Case &c : cases) {
        char out[256];
        ASSERT_EQ(S3StatusOK, sigv4_canonical_query(c.sent, out, sizeof out)) << c.sent;
        EXPECT_STREQ(c.canonical, out) << c.sent;
    }
    char tiny[8];
    EXPECT_EQ(S3StatusUriTooLong, sigv4_canonical_query("prefix=abcdef", tiny, sizeof tiny));
    std::string many;
    for (int i = 0; i < 600; i++)
        many += "a&";
    char big[4096];
    EXPECT_EQ(S3StatusQueryParamsTooLong, sigv4_canonical_query(many.c_str(), big, sizeof big));
}

TEST(SigV4CanonicalHeaders, TrimmedJoinedAndSorted)
{
    const char *lines[] = {"Host: h", "X-Amz-Meta-B:  two   words ", "x-amz-meta-a: 1",
                           "x-amz-meta-b:\tlater\t", "Content-Type: text/plain"};
    char canonical[1024];
    char signedHeaders[256];
    ASSERT_EQ(S3StatusOK, sigv4_canonical_request("GET", "/", "", lines, 5, SIGV4_EMPTY_SHA256,
                                                  canonical, sizeof canonical, signedHeaders,
                                                  sizeof signedHeaders));
    EXPECT_EQ(std::string("GET\n/\n\ncontent-type:text/plain\nhost:h\nx-amz-meta-a:1\n"
                          "x-amz-meta-b:two words,later\n\n"
                          "content-type;host;x-amz-meta-a;x-amz-meta-b\n") +
                  SIGV4_EMPTY_SHA256,
              canonical);
    char small[32];
    EXPECT_EQ(S3StatusHeadersTooLong,
              sigv4_canonical_request("GET", "/", "", lines, 5, SIGV4_EMPTY_SHA256, small,
                                      sizeof small, signedHeaders, sizeof signedHeaders));
}

TEST(SigV4Time, IsoBasicFormInUtc)
{
    char out[SIGV4_TIME_SIZE];
    ASSERT_TRUE(sigv4_format_time(out, sizeof out, kExampleTime));
    EXPECT_STREQ("20130524T000000Z", out);
    ASSERT_TRUE(sigv4_format_time(out, sizeof out, 1175024202));
    EXPECT_STREQ("20070327T193642Z", out);
    char small[SIGV4_TIME_SIZE - 1];
    EXPECT_FALSE(sigv4_format_time(small, sizeof small, kExampleTime));
}

TEST(SigV4SigningKey, DerivedOncePerSecretDateAndRegion)
{
    const std::string stringToSign = "AWS4-HMAC-SHA256\n20990101T000000Z\nscope\nhash";
    // A secret no other test uses, so the cache starts without it.
    const char *secret = "cache/test+secret";
    const unsigned long before = sigv4_key_derivations();
    const std::string first = signatureOf(secret, "20990101T000000Z", "us-east-1", stringToSign);
    EXPECT_EQ(before + 1, sigv4_key_derivations());
    // The same day, region and secret: served from the cache, same key.
    EXPECT_EQ(first, signatureOf(secret, "20990101T235959Z", "us-east-1", stringToSign));
    EXPECT_EQ(before + 1, sigv4_key_derivations());
    // Each of the three changes the key.
    EXPECT_NE(first, signatureOf(secret, "20990102T000000Z", "us-east-1", stringToSign));
    EXPECT_NE(first, signatureOf(secret, "20990101T000000Z", "eu-west-1", stringToSign));
    EXPECT_NE(first, signatureOf("cache/other", "20990101T000000Z", "us-east-1", stringToSign));
    EXPECT_EQ(before + 4, sigv4_key_derivations());
    // A cached key signs exactly as a fresh one: the first again, after others.
    EXPECT_EQ(first, signatureOf(secret, "20990101T000000Z", "us-east-1", stringToSign));
}

TEST(SigV4SigningKey, SharedByThreads)
{
    const std::string stringToSign = "AWS4-HMAC-SHA256\n20980101T000000Z\nscope\nthreads";
    const std::string expected = signatureOf("threads/secret", "20980101T000000Z", "r1", stringToSign);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; i++) {
                const char *region = (i + t) % 2 ? "r1" : "r2";
                std::string got = signatureOf("threads/secret", "20980101T000000Z", region,
                                              stringToSign);
                if (region[1] == '1' && got != expected)
                    wrong++;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(0, wrong.load());
}

// ---- composition through the request engine's steps ----------------------

struct Composed {
    S3Status status;
    std::unique_ptr<RequestComputedValues> values = std::make_unique<RequestComputedValues>();
};

Composed compose(const RequestParams &params)
{
    Composed c;
    RequestComputedValues *v = c.values.get();
    c.status = compose_amz_headers(&params, v);
    if (c.status == S3StatusOK)
        c.status = compose_standard_headers(&params, v);
    if (c.status == S3StatusOK)
        c.status = encode_key(&params, v);
    if (c.status == S3StatusOK) {
        canonicalize_amz_headers(v);
        c.status = canonicalize_resource(params.bucketContext.bucketName, params.subResource,
                                         v->urlEncodedKey, v->canonicalizedResource);
    }
    if (c.status == S3StatusOK)
        c.status = compose_auth_header(&params, v);
    return c;
}

S3BucketContext exampleContext(int version)
{
    S3BucketContext context = {};
    context.hostName = "s3.amazonaws.com";
    context.bucketName = "examplebucket";
    context.protocol = S3ProtocolHTTPS;
    context.uriStyle = S3UriStyleVirtualHost;
    context.accessKeyId = kAccess;
    context.secretAccessKey = kSecret;
    memcpy(&context.signatureVersion, &version, sizeof version);
    return context;
}

RequestParams getParams(const S3BucketContext &context, const char *key = "test.txt")
{
    RequestParams params = {};
    params.httpRequestType = HttpRequestTypeGET;
    params.bucketContext = context;
    params.key = key;
    return params;
}

std::string allLines(const RequestComputedValues &v)
{
    std::string text = std::string(v.hostHeader) + "|" + v.authorizationHeader + "|" +
                       v.authorizationHeaderV4 + "|" + v.urlEncodedKey + "|" +
                       v.canonicalizedAmzHeaders + "|" + v.canonicalizedResource;
    for (int i = 0; i < v.amzHeadersCount; i++)
        text += std::string("|") + v.amzHeaders[i];
    return text;
}

TEST(SigV4Context, ZeroAndTwoAreVersionTwoByteForByte)
{
    ExampleClock clock;
    RequestParams zero = getParams(exampleContext(0), "a b!(x).txt");
    RequestParams two = getParams(exampleContext(2), "a b!(x).txt");
    Composed a = compose(zero);
    Composed b = compose(two);
    ASSERT_EQ(S3StatusOK, a.status);
    ASSERT_EQ(S3StatusOK, b.status);
    EXPECT_EQ(allLines(*a.values), allLines(*b.values));
    EXPECT_STREQ("", a.values->hostHeader);
    EXPECT_STREQ("", a.values->authorizationHeaderV4);
    EXPECT_EQ(0, strncmp("Authorization: AWS AKIAIOSFODNN7EXAMPLE:", a.values->authorizationHeader, 40));
    EXPECT_STREQ("a%20b!(x).txt", a.values->urlEncodedKey);  // version 2 keeps "!()" bare
    EXPECT_STREQ("x-amz-date: Fri, 24 May 2013 00:00:00 GMT", a.values->amzHeaders[0]);
    EXPECT_EQ(1, a.values->amzHeadersCount);
}

TEST(SigV4Context, VersionFourComposesItsOwnLines)
{
    ExampleClock clock;
    Composed c = compose(getParams(exampleContext(4), "a b!(x).txt"));
    ASSERT_EQ(S3StatusOK, c.status);
    EXPECT_STREQ("", c.values->authorizationHeader);
    EXPECT_STREQ("Host: examplebucket.s3.amazonaws.com", c.values->hostHeader);
    EXPECT_STREQ("a%20b%21%28x%29.txt", c.values->urlEncodedKey);
    ASSERT_EQ(2, c.values->amzHeadersCount);
    EXPECT_STREQ("x-amz-date: 20130524T000000Z", c.values->amzHeaders[0]);
    EXPECT_STREQ("x-amz-content-sha256: " SIGV4_EMPTY_SHA256, c.values->amzHeaders[1]);
    EXPECT_EQ(0, strncmp("Authorization: AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/"
                         "us-east-1/s3/aws4_request, SignedHeaders=host;x-amz-content-sha256;"
                         "x-amz-date, Signature=",
                         c.values->authorizationHeaderV4, 150));
}

TEST(SigV4Context, UnknownVersionsAreRefusedBeforeAnythingIsSent)
{
    ExampleClock clock;
    for (int version : {1, 3, 5, -1, 40}) {
        EXPECT_EQ(S3StatusErrorInvalidArgument, compose(getParams(exampleContext(version))).status)
            << version;
        const S3BucketContext context = exampleContext(version);
        char url[S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE];
        EXPECT_EQ(S3StatusErrorInvalidArgument,
                  S3_generate_authenticated_query_string(url, &context, "k", kExampleTime + 60,
                                                         nullptr))
            << version;
        EXPECT_STREQ("", url);
    }
}

TEST(SigV4Context, Region)
{
    ExampleClock clock;
    struct Case {
        const char *region;
        S3Status status;
        const char *scope;  // in the Credential
    } cases[] = {
        {nullptr, S3StatusOK, "/20130524/us-east-1/s3/aws4_request"},
        {"", S3StatusOK, "/20130524/us-east-1/s3/aws4_request"},
        {"eu-west-1", S3StatusOK, "/20130524/eu-west-1/s3/aws4_request"},
        {"my_zone.group-2", S3StatusOK, "/20130524/my_zone.group-2/s3/aws4_request"},
        {"eu west", S3StatusErrorInvalidArgument, nullptr},
        {"eu/west", S3StatusErrorInvalidArgument, nullptr},
        {"eu-west-1\r\nX: y", S3StatusErrorInvalidArgument, nullptr},
    };
    for (const Case &c : cases) {
        S3BucketContext context = exampleContext(4);
        context.region = c.region;
        Composed composed = compose(getParams(context));
        EXPECT_EQ(c.status, composed.status) << (c.region ? c.region : "(null)");
        if (c.scope) {
            EXPECT_NE(nullptr, strstr(composed.values->authorizationHeaderV4, c.scope));
        }
    }
    const std::string longest(SIGV4_REGION_MAX, 'r');
    S3BucketContext context = exampleContext(4);
    context.region = longest.c_str();
    EXPECT_EQ(S3StatusOK, compose(getParams(context)).status);
    const std::string longer = longest + "r";
    context.region = longer.c_str();
    EXPECT_EQ(S3StatusErrorInvalidArgument, compose(getParams(context)).status);
}

TEST(SigV4Context, AccessKeyThatCannotBeACredentialIsRefused)
{
    ExampleClock clock;
    for (const char *key : {"AKID\r", "AK ID", "AK/ID", "AK,ID"}) {
        S3BucketContext context = exampleContext(4);
        context.accessKeyId = key;
        EXPECT_EQ(S3StatusErrorInvalidArgument, compose(getParams(context)).status) << key;
    }
}

TEST(SigV4Context, SecurityTokenInBothVersions)
{
    ExampleClock clock;
    const char *token = "FQoGZXIvYXdzEJr//////////wEaDExample+Token=";
    for (int version : {2, 4}) {
        SCOPED_TRACE(version);
        S3BucketContext context = exampleContext(version);
        context.securityToken = token;
        Composed c = compose(getParams(context));
        ASSERT_EQ(S3StatusOK, c.status);
        ASSERT_EQ(version == 4 ? 3 : 2, c.values->amzHeadersCount);
        EXPECT_EQ(std::string("x-amz-security-token: ") + token, c.values->amzHeaders[1]);
        if (version == 4) {
            EXPECT_NE(nullptr, strstr(c.values->authorizationHeaderV4,
                                      "SignedHeaders=host;x-amz-content-sha256;x-amz-date;"
                                      "x-amz-security-token, "));
        }
        else {
            // Version 2 signs it with the other x-amz lines.
            char stringToSign[4096];
            const RequestParams params = getParams(context);
            ASSERT_EQ(S3StatusOK, compose_string_to_sign(&params, c.values.get(), stringToSign,
                                                         sizeof stringToSign));
            EXPECT_EQ(std::string("GET\n\n\n\nx-amz-date:Fri, 24 May 2013 00:00:00 GMT\n"
                                  "x-amz-security-token:") +
                          token + "\n/examplebucket/test.txt",
                      stringToSign);
        }
        for (const char *bad : {"tok en", "tok\r\nen", "tok\xC3\xA9n"}) {
            context.securityToken = bad;
            EXPECT_EQ(S3StatusErrorInvalidArgument, compose(getParams(context)).status) << bad;
        }
    }
}

TEST(SigV4Payload, HashByMethodSchemeAndBody)
{
    ExampleClock clock;
    const std::string given = "44CE7DD67C959E0D3524FFAC1771DFBBA87D2B6B4B4E99E42034A8B803F8B072";
    struct Case {
        const char *what;
        HttpRequestType type;
        S3Protocol protocol;
        int64_t size;
        const char *hash;  // given by the caller
        S3Status status;
        const char *sent;
    } cases[] = {
        {"GET", HttpRequestTypeGET, S3ProtocolHTTPS, 0, nullptr, S3StatusOK, SIGV4_EMPTY_SHA256},
        {"DELETE over HTTP", HttpRequestTypeDELETE, S3ProtocolHTTP, 0, nullptr, S3StatusOK,
         SIGV4_EMPTY_SHA256},
        {"copy", HttpRequestTypeCOPY, S3ProtocolHTTP, 0, nullptr, S3StatusOK, SIGV4_EMPTY_SHA256},
        {"empty PUT", HttpRequestTypePUT, S3ProtocolHTTP, 0, nullptr, S3StatusOK,
         SIGV4_EMPTY_SHA256},
        {"PUT over HTTPS", HttpRequestTypePUT, S3ProtocolHTTPS, 5, nullptr, S3StatusOK,
         SIGV4_UNSIGNED_PAYLOAD},
        {"PUT over HTTPS, hash given", HttpRequestTypePUT, S3ProtocolHTTPS, 5, given.c_str(),
         S3StatusOK, SIGV4_UNSIGNED_PAYLOAD},
        {"PUT over HTTP, hash given", HttpRequestTypePUT, S3ProtocolHTTP, 5, given.c_str(),
         S3StatusOK, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
        {"PUT over HTTP, hash too short", HttpRequestTypePUT, S3ProtocolHTTP, 5,
         "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b07",
         S3StatusErrorInvalidArgument, nullptr},
        {"PUT over HTTP, hash too long", HttpRequestTypePUT, S3ProtocolHTTP, 5,
         "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b0721",
         S3StatusErrorInvalidArgument, nullptr},
        {"PUT over HTTP, not hexadecimal", HttpRequestTypePUT, S3ProtocolHTTP, 5,
         "g4ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
         S3StatusErrorInvalidArgument, nullptr},
    };
    for (const Case &c : cases) {
        S3BucketContext context = exampleContext(4);
        context.protocol = c.protocol;
        S3PutProperties put = {};
        put.expires = -1;
        put.payloadSha256 = c.hash;
        RequestParams params = getParams(context);
        params.httpRequestType = c.type;
        params.toS3CallbackTotalSize = c.size;
        params.putProperties = &put;
        char out[SIGV4_HASH_SIZE];
        EXPECT_EQ(c.status, sigv4_payload_hash(&params, out)) << c.what;
        if (c.sent) {
            EXPECT_STREQ(c.sent, out) << c.what;
        }
    }
}

// ---- pre-signed URLs ---------------------------------------------------------

TEST(SigV4Presign, LifetimeFromOneSecondToSevenDays)
{
    ExampleClock clock;
    const S3BucketContext context = exampleContext(4);
    struct Case {
        int64_t lifetime;
        S3Status status;
    } cases[] = {
        {-5, S3StatusErrorInvalidArgument}, {0, S3StatusErrorInvalidArgument},
        {1, S3StatusOK},                    {604800, S3StatusOK},
        {604801, S3StatusErrorInvalidArgument},
    };
    for (const Case &c : cases) {
        char url[S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE];
        EXPECT_EQ(c.status, S3_generate_authenticated_query_string(
                                url, &context, "test.txt", kExampleTime + c.lifetime, nullptr))
            << c.lifetime;
        if (c.status == S3StatusOK) {
            EXPECT_NE(nullptr, strstr(url, ("&X-Amz-Expires=" + std::to_string(c.lifetime) + "&").c_str()));
        }
        else {
            EXPECT_STREQ("", url);
        }
    }
}

TEST(SigV4Presign, UrlThatDoesNotFitIsRefused)
{
    ExampleClock clock;
    S3BucketContext context = exampleContext(4);
    const std::string key(S3_MAX_KEY_SIZE, '%');  // 3072 characters encoded
    char url[S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE];
    EXPECT_EQ(S3StatusOK, S3_generate_authenticated_query_string(url, &context, key.c_str(),
                                                                 kExampleTime + 60, nullptr));
    EXPECT_LT(strlen(url), sizeof url);
    const std::string token(200, 'T');
    context.securityToken = token.c_str();
    EXPECT_EQ(S3StatusUriTooLong, S3_generate_authenticated_query_string(
                                      url, &context, key.c_str(), kExampleTime + 60, nullptr));
    EXPECT_STREQ("", url);

    // The bucket of a pre-signed URL is not validated: a host name that
    // outgrows the signed Host line is refused, not cut.
    S3BucketContext huge = exampleContext(4);
    const std::string bucket(S3_MAX_BUCKET_NAME_SIZE, 'b');
    const std::string host(S3_MAX_HOSTNAME_SIZE - 1, 'h');
    huge.bucketName = bucket.c_str();
    huge.hostName = host.c_str();
    EXPECT_EQ(S3StatusUriTooLong, S3_generate_authenticated_query_string(
                                      url, &huge, "k", kExampleTime + 60, nullptr));
    EXPECT_STREQ("", url);
}

}  // namespace
