// Signature version 4 signing suite: every folder under tests/signing-v4/
// describes one request (or a pre-signed URL) and holds the exact canonical
// request, string-to-sign, header lines and URI it must give, checked here
// byte for byte. tests/signing-v4/check_botocore.py checks the same folders
// against botocore's S3SigV4Auth and S3SigV4QueryAuth (CTest runs it as
// signing-v4.botocore).
// Folders with an expected-signature file reproduce the service's published
// examples, whose signatures were computed independently of this library.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "request.h"
#include "service.h"
#include "sigv4.h"

namespace {

namespace fs = std::filesystem;

const fs::path kCasesDir = fs::path(TOLVANE_SOURCE_DIR) / "tests" / "signing-v4";
const time_t kDefaultTime = 1369353600;  // 20130524T000000Z
const char kDefaultAccess[] = "AKIAIOSFODNN7EXAMPLE";
const char kDefaultSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

time_t caseTime = kDefaultTime;

time_t case_clock(void)
{
    return caseTime;
}

std::string readFile(const fs::path &path) { return testsupport::readFile(path.string()); }

// \t, \r, \n, \s (a space) and \\ in values, as the Python checker reads them.
std::string unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char c = text[++i];
            switch (c) {
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'n': out += '\n'; break;
            case 's': out += ' '; break;
            case '\\': out += '\\'; break;
            default: out += '\\'; out += c; break;
            }
        }
        else {
            out += text[i];
        }
    }
    return out;
}

struct CaseInput {
    std::map<std::string, std::string> fields;
    std::vector<std::pair<std::string, std::string>> meta;
    std::vector<std::pair<std::string, std::string>> headers;  // a service request's

    bool has(const char *name) const { return fields.count(name) != 0; }
    const char *text(const char *name) const
    {
        auto it = fields.find(name);
        return it == fields.end() ? nullptr : it->second.c_str();
    }
    int64_t number(const char *name, int64_t otherwise) const
    {
        return has(name) ? std::stoll(fields.at(name)) : otherwise;
    }
};

CaseInput parseInput(const fs::path &path)
{
    CaseInput input;
    std::istringstream lines(readFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        size_t eq = line.find('=');
        std::string name = line.substr(0, eq);
        std::string value = unescape(line.substr(eq + 1));
        if (name == "meta" || name == "header") {
            size_t colon = value.find(':');
            (name == "meta" ? input.meta : input.headers)
                .emplace_back(value.substr(0, colon), value.substr(colon + 1));
        }
        else {
            input.fields[name] = value;
        }
    }
    return input;
}

std::vector<std::string> caseNames()
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(kCasesDir)) {
        if (fs::exists(entry.path() / "input")) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

HttpRequestType requestType(const std::string &method)
{
    static const std::map<std::string, HttpRequestType> types = {
        {"GET", HttpRequestTypeGET}, {"HEAD", HttpRequestTypeHEAD}, {"PUT", HttpRequestTypePUT},
        {"COPY", HttpRequestTypeCOPY}, {"DELETE", HttpRequestTypeDELETE}};
    return types.at(method);
}

S3CannedAcl cannedAcl(const char *name)
{
    static const std::map<std::string, S3CannedAcl> acls = {
        {"private", S3CannedAclPrivate}, {"public-read", S3CannedAclPublicRead},
        {"public-read-write", S3CannedAclPublicReadWrite},
        {"authenticated-read", S3CannedAclAuthenticatedRead}};
    return name ? acls.at(name) : S3CannedAclPrivate;
}

std::string sha256Hex(const std::string &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < size; i++) {
        snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// Everything a request description points at, kept alive together.
struct CaseRequest {
    std::vector<S3NameValue> meta;
    S3PutProperties put = {};
    S3GetConditions get = {};
    RequestParams params = {};
    std::string bodyHash;
};

S3BucketContext bucketContextOf(const CaseInput &in)
{
    S3BucketContext context = {};
    context.hostName = in.text("host");
    context.bucketName = in.text("bucket");
    context.protocol = in.has("protocol") && in.fields.at("protocol") == "http" ? S3ProtocolHTTP
                                                                               : S3ProtocolHTTPS;
    context.uriStyle = in.has("style") && in.fields.at("style") == "virtual"
                           ? S3UriStyleVirtualHost
                           : S3UriStylePath;
    context.accessKeyId = in.has("access") ? in.text("access") : kDefaultAccess;
    context.secretAccessKey = in.has("secret") ? in.text("secret") : kDefaultSecret;
    context.signatureVersion = S3SignatureV4;
    context.region = in.text("region");
    context.securityToken = in.text("token");
    return context;
}

void fillRequest(const CaseInput &in, CaseRequest *r)
{
    for (const auto &m : in.meta) {
        r->meta.push_back({m.first.c_str(), m.second.c_str()});
    }
    RequestParams &p = r->params;
    p.httpRequestType = requestType(in.fields.at("method"));
    p.bucketContext = bucketContextOf(in);
    p.key = in.text("key");
    p.subResource = in.text("sub");
    p.queryParams = in.text("query");
    p.copySourceBucketName = in.text("copy-bucket");
    p.copySourceKey = in.text("copy-key");
    p.startByte = static_cast<uint64_t>(in.number("start", 0));
    p.byteCount = static_cast<uint64_t>(in.number("count", 0));
    if (in.has("body")) {
        // What the engine does for a body over plain HTTP: hash it first.
        p.toS3CallbackTotalSize = static_cast<int64_t>(in.fields.at("body").size());
        r->bodyHash = sha256Hex(in.fields.at("body"));
        p.payloadSha256 = r->bodyHash.c_str();
    }
    else {
        p.toS3CallbackTotalSize = in.number("size", 0);
    }

    const char *putFields[] = {"put", "content-type", "md5", "cache-control", "disposition",
                               "encoding", "expires", "acl", "sha256", "disposition-raw",
                               "language"};
    bool withPut = !in.meta.empty();
    for (const char *f : putFields) {
        withPut = withPut || in.has(f);
    }
    if (withPut) {
        r->put.contentType = in.text("content-type");
        r->put.md5 = in.text("md5");
        r->put.cacheControl = in.text("cache-control");
        r->put.contentDispositionFilename = in.text("disposition");
        r->put.contentEncoding = in.text("encoding");
        r->put.contentDisposition = in.text("disposition-raw");
        r->put.contentLanguage = in.text("language");
        r->put.expires = in.number("expires", -1);
        r->put.cannedAcl = cannedAcl(in.text("acl"));
        r->put.metaDataCount = static_cast<int>(r->meta.size());
        r->put.metaData = r->meta.data();
        r->put.payloadSha256 = in.text("sha256");
        p.putProperties = &r->put;
    }
    if (in.has("if-match") || in.has("if-none-match") || in.has("if-modified-since") ||
        in.has("if-unmodified-since")) {
        r->get.ifModifiedSince = in.number("if-modified-since", -1);
        r->get.ifNotModifiedSince = in.number("if-unmodified-since", -1);
        r->get.ifMatchETag = in.text("if-match");
        r->get.ifNotMatchETag = in.text("if-none-match");
        p.getConditions = &r->get;
    }
}

// The composition steps in the order the request engine runs them.
S3Status composeAll(const RequestParams &params, RequestComputedValues *values)
{
    S3Status status = compose_amz_headers(&params, values);
    if (status == S3StatusOK) {
        status = compose_standard_headers(&params, values);
    }
    if (status == S3StatusOK) {
        status = encode_key(&params, values);
    }
    if (status == S3StatusOK) {
        canonicalize_amz_headers(values);
        status = canonicalize_resource(params.bucketContext.bucketName, params.subResource,
                                       values->urlEncodedKey, values->canonicalizedResource);
    }
    if (status == S3StatusOK) {
        status = compose_auth_header(&params, values);
    }
    return status;
}

// Header lines in sending order: Host, standard headers, Authorization,
// x-amz lines (libcurl's own Content-Length and the like left out).
std::string sentHeaders(const RequestComputedValues &v)
{
    const char *fields[] = {v.hostHeader, v.cacheControlHeader, v.contentTypeHeader,
                            v.md5Header, v.contentDispositionHeader, v.contentEncodingHeader,
                            v.contentLanguageHeader,
                            v.expiresHeader, v.ifModifiedSinceHeader,
                            v.ifUnmodifiedSinceHeader, v.ifMatchHeader, v.ifNoneMatchHeader,
                            v.rangeHeader, v.authorizationHeader, v.authorizationHeaderV4};
    std::string text;
    for (const char *f : fields) {
        if (*f) {
            text += std::string(f) + "\n";
        }
    }
    for (int i = 0; i < v.amzHeadersCount; i++) {
        text += std::string(v.amzHeaders[i]) + "\n";
    }
    return text;
}

struct Produced {
    std::string canonicalRequest, stringToSign, headers, uri;
};

// What the library makes of one folder's input.
::testing::AssertionResult produce(const CaseInput &in, Produced *out)
{
    caseTime = static_cast<time_t>(in.number("time", kDefaultTime));
    request_clock_seconds = case_clock;
    static char canonical[SIGV4_CANONICAL_REQUEST_SIZE];
    char stringToSign[SIGV4_STRING_TO_SIGN_SIZE];
    if (in.has("presign")) {
        const S3BucketContext context = bucketContextOf(in);
        const int64_t expires = caseTime + in.number("presign", 0);
        char url[S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE];
        S3Status status = S3_generate_authenticated_query_string(url, &context, in.text("key"),
                                                                 expires, in.text("sub"));
        if (status != S3StatusOK) {
            return ::testing::AssertionFailure() << "pre-signed URL: " << S3_get_status_name(status);
        }
        status = sigv4_query_texts(&context, in.text("key"), expires, in.text("sub"), canonical,
                                   sizeof(canonical), stringToSign, sizeof(stringToSign));
        if (status != S3StatusOK) {
            return ::testing::AssertionFailure() << "texts: " << S3_get_status_name(status);
        }
        *out = {canonical, stringToSign, "", std::string(url) + "\n"};
        return ::testing::AssertionSuccess();
    }
    if (in.has("service")) {
        // A request to another service (S3_service_request).
        std::vector<S3NameValue> headers;
        for (const auto &h : in.headers) {
            headers.push_back({h.first.c_str(), h.second.c_str()});
        }
        S3ServiceRequest r = {};
        r.method = in.text("method");
        r.hostName = in.text("host");
        r.protocol = in.has("protocol") && in.fields.at("protocol") == "http" ? S3ProtocolHTTP
                                                                             : S3ProtocolHTTPS;
        r.path = in.text("path");
        r.query = in.text("query");
        r.headerCount = static_cast<int>(headers.size());
        r.headers = headers.data();
        r.body = in.text("body");
        r.bodyLength = in.has("body") ? in.fields.at("body").size() : 0;
        r.service = in.text("service");
        r.region = in.text("region");
        r.accessKeyId = in.has("access") ? in.text("access") : kDefaultAccess;
        r.secretAccessKey = in.has("secret") ? in.text("secret") : kDefaultSecret;
        r.securityToken = in.text("token");
        auto composed = std::make_unique<ServiceComposed>();
        S3Status status = service_compose(&r, composed.get());
        if (status != S3StatusOK) {
            return ::testing::AssertionFailure() << "service: " << S3_get_status_name(status);
        }
        std::string lines;
        for (int i = 0; i < composed->lineCount; i++) {
            lines += std::string(composed->lines[i]) + "\n";
        }
        *out = {composed->canonicalRequest, composed->stringToSign, lines,
                std::string(composed->uri) + "\n"};
        return ::testing::AssertionSuccess();
    }
    CaseRequest request;
    fillRequest(in, &request);
    auto values = std::make_unique<RequestComputedValues>();
    S3Status status = composeAll(request.params, values.get());
    if (status != S3StatusOK) {
        return ::testing::AssertionFailure() << "composition: " << S3_get_status_name(status);
    }
    status = sigv4_request_texts(&request.params, values.get(), canonical, sizeof(canonical),
                                 stringToSign, sizeof(stringToSign));
    if (status != S3StatusOK) {
        return ::testing::AssertionFailure() << "texts: " << S3_get_status_name(status);
    }
    char uri[REQUEST_URI_SIZE];
    status = compose_uri(uri, sizeof(uri), &request.params.bucketContext, values->urlEncodedKey,
                         request.params.subResource, request.params.queryParams);
    if (status != S3StatusOK) {
        return ::testing::AssertionFailure() << "uri: " << S3_get_status_name(status);
    }
    *out = {canonical, stringToSign, sentHeaders(*values), std::string(uri) + "\n"};
    return ::testing::AssertionSuccess();
}

class SigningV4Case : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { savedClock_ = request_clock_seconds; }
    void TearDown() override { request_clock_seconds = savedClock_; }

    fs::path dir() const { return kCasesDir / GetParam(); }
    std::string expected(const char *name) const { return readFile(dir() / name); }

private:
    time_t (*savedClock_)(void) = nullptr;
};

TEST_P(SigningV4Case, MatchesExpectedFiles)
{
    const CaseInput in = parseInput(dir() / "input");
    Produced got;
    ASSERT_TRUE(produce(in, &got));
    if (getenv("SIGV4_SUITE_WRITE")) {
        // Writes the files of a new case; they are then checked by hand and
        // by check_botocore.py before they are committed.
        std::ofstream(dir() / "canonical-request", std::ios::binary) << got.canonicalRequest;
        std::ofstream(dir() / "string-to-sign", std::ios::binary) << got.stringToSign;
        if (!in.has("presign")) {
            std::ofstream(dir() / "headers", std::ios::binary) << got.headers;
        }
        std::ofstream(dir() / "uri", std::ios::binary) << got.uri;
    }
    EXPECT_EQ(expected("canonical-request"), got.canonicalRequest);
    EXPECT_EQ(expected("string-to-sign"), got.stringToSign);
    if (!in.has("presign")) {
        EXPECT_EQ(expected("headers"), got.headers);
    }
    EXPECT_EQ(expected("uri"), got.uri);

    // The published examples: the service's own signature.
    if (fs::exists(dir() / "expected-signature")) {
        std::string signature = expected("expected-signature");
        signature.erase(signature.find_last_not_of("\n") + 1);
        const std::string mark = in.has("presign") ? "X-Amz-Signature=" : "Signature=";
        const std::string &text = in.has("presign") ? got.uri : got.headers;
        EXPECT_NE(std::string::npos, text.find(mark + signature + "\n")) << text;
    }
}

std::string testName(const ::testing::TestParamInfo<std::string> &info)
{
    std::string name = info.param;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Folders, SigningV4Case, ::testing::ValuesIn(caseNames()), testName);

TEST(SigningV4Suite, HasCasesAndThePublishedExamples)
{
    EXPECT_GE(caseNames().size(), 20u);
    int published = 0;
    for (const std::string &name : caseNames()) {
        published += fs::exists(kCasesDir / name / "expected-signature");
    }
    // The S3 examples (the fifth signs a Date header: SigningV4Examples below) and one of
    // the general suite, for a service request.
    EXPECT_EQ(5, published);
}

}  // namespace
