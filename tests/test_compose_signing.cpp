// Signing suite: every folder under tests/signing/ describes one request (or a
// pre-signed URL) and holds the exact string-to-sign, header lines and URI it
// must give. tests/signing/check_botocore.py checks the same folders against
// botocore's signer; folders named differs-* document where the two differ
// by design, and this test holds the library to its own behaviour there.
#include <gtest/gtest.h>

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
#include "util.h"

namespace {

namespace fs = std::filesystem;
using testsupport::readFile;

// Each folder under kCasesDir that has an "input" file becomes one run of a parameterized test.
// parseInput turns that file into a CaseInput, fillRequest builds library structures whose
// pointers lead back into it, and composeAll runs the composition steps on them. The composed
// string-to-sign, header lines and URI are then compared with the files beside the input. An input
// with a "presign" field takes a shorter path that checks only a generated URL and its signature.
// Composed requests read their time from caseTime through a replaced request clock, which the
// fixture puts back after each case.
const fs::path kCasesDir = fs::path(TOLVANE_SOURCE_DIR) / "tests" / "signing";
const time_t kDefaultTime = 1175024202;

// Global because case_clock is a plain function without arguments, so the test has no other way to
// hand it the time. Set it before composing a request.
time_t caseTime = kDefaultTime;

time_t case_clock(void)
{
    return caseTime;
}

// \t, \r, \n, \s (a space) and \\ in values, as the Python checker reads them.
std::string unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        // A backslash that ends the text has no partner, so it fails the length check and is
        // copied as it stands by the else branch.
        if (text[i] == '\\' && i + 1 < text.size()) {
            char c = text[++i];
            switch (c) {
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'n': out += '\n'; break;
            case 's': out += ' '; break;
            case '\\': out += '\\'; break;
            // An unknown escape keeps both characters: \q stays \q instead of losing its
            // backslash.
            default: out += '\\'; out += c; break;
            }
        }
        else {
            out += text[i];
        }
    }
    return out;
}

// The parsed input of one case. A repeated name in fields keeps its last value, while meta keeps
// every entry in file order, duplicates included.
struct CaseInput {
    std::map<std::string, std::string> fields;
    std::vector<std::pair<std::string, std::string>> meta;

    bool has(const char *name) const { return fields.count(name) != 0; }
    // Returns null for an absent field but "" for one written as "name=", so a case can tell the
    // two apart. The pointer belongs to the map's string and is good only while this object lives
    // and the field is not changed.
    const char *text(const char *name) const
    {
        auto it = fields.find(name);
        return it == fields.end() ? nullptr : it->second.c_str();
    }
    // The fallback serves absent fields only. A value that does not start with a number makes
    // std::stoll throw, which fails the case instead of hiding a typing error.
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
        // Splits at the first '=', so the value may contain more of them. Without any '=', npos +
        // 1 wraps to 0 and the whole line becomes both name and value, which is enough for fields
        // that are only tested with has().
        size_t eq = line.find('=');
        std::string name = line.substr(0, eq);
        std::string value = unescape(line.substr(eq + 1));
        if (name == "meta") {
            // The split comes after unescaping and at the first colon: "meta=a:b:c" gives the name
            // "a" and the value "b:c".
            size_t colon = value.find(':');
            input.meta.emplace_back(value.substr(0, colon), value.substr(colon + 1));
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
        // Entries without an input file are passed over, so other files may lie beside the case
        // folders.
        if (fs::exists(entry.path() / "input")) {
            names.push_back(entry.path().filename().string());
        }
    }
    // Directory iteration has no defined order; sorting keeps the test order the same on each run.
    std::sort(names.begin(), names.end());
    return names;
}

HttpRequestType requestType(const std::string &method)
{
    static const std::map<std::string, HttpRequestType> types = {
        {"GET", HttpRequestTypeGET}, {"HEAD", HttpRequestTypeHEAD}, {"PUT", HttpRequestTypePUT},
        {"COPY", HttpRequestTypeCOPY}, {"DELETE", HttpRequestTypeDELETE}};
    // An unknown method throws from at() rather than picking some default type.
    return types.at(method);
}

S3CannedAcl cannedAcl(const char *name)
{
    static const std::map<std::string, S3CannedAcl> acls = {
        {"private", S3CannedAclPrivate}, {"public-read", S3CannedAclPublicRead},
        {"public-read-write", S3CannedAclPublicReadWrite},
        {"authenticated-read", S3CannedAclAuthenticatedRead}};
    // No acl field means private, but a misspelt one throws.
    return name ? acls.at(name) : S3CannedAclPrivate;
}

// Everything a request description points at, kept alive together.
struct CaseRequest {
    std::vector<S3NameValue> meta;
    S3PutProperties put = {};
    S3GetConditions get = {};
    // Once filled, params points at put and get in this same object, and put points at the buffer
    // of meta. A copy would still point into the original, so fill the object where it will be
    // used.
    RequestParams params = {};
};

// Borrows its strings from the input, which must outlive the context. Only the exact words "http"
// and "virtual" change the defaults of HTTPS and path style; an absent host or bucket stays null.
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
    context.accessKeyId = in.has("access") ? in.text("access") : "AKID";
    context.secretAccessKey = in.has("secret") ? in.text("secret") : "secretkey";
    return context;
}

// Copies no text: names, values and header strings remain pointers into the input, so the input
// must stay alive and unchanged until the last use of the request.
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

    const char *putFields[] = {"put", "content-type", "md5", "cache-control", "disposition",
                               "encoding", "expires", "acl", "disposition-raw", "language"};
    // The put properties are attached if there is metadata or any listed field. The "put" field's
    // own value is never read; it lets a case ask for put properties that hold nothing but
    // defaults.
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
        // An absent date becomes -1, which keeps it apart from 0, itself a valid second.
        r->put.expires = in.number("expires", -1);
        r->put.cannedAcl = cannedAcl(in.text("acl"));
        r->put.metaDataCount = static_cast<int>(r->meta.size());
        // Taken only after the loop above has added all entries, since a later push_back could
        // move the buffer and leave this pointer dangling.
        r->put.metaData = r->meta.data();
        p.putProperties = &r->put;
    }
    // Without any of the four conditions getConditions stays null, so cases also cover requests
    // that have no conditions structure at all.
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
    // The first step that fails ends the chain and its status is returned, so later steps do not
    // work on half-filled values.
    S3Status status = compose_amz_headers(&params, values);
    if (status == S3StatusOK) {
        status = compose_standard_headers(&params, values);
    }
    if (status == S3StatusOK) {
        status = encode_key(&params, values);
    }
    if (status == S3StatusOK) {
        canonicalize_amz_headers(values);
        // Reads the urlEncodedKey that encode_key has just written, so it cannot move ahead of
        // that step.
        status = canonicalize_resource(params.bucketContext.bucketName, params.subResource,
                                       values->urlEncodedKey, values->canonicalizedResource);
    }
    if (status == S3StatusOK) {
        status = compose_auth_header(&params, values);
    }
    return status;
}

// Header lines in sending order: standard headers, Authorization, x-amz lines.
std::string sentHeaders(const RequestComputedValues &v)
{
    const char *fields[] = {v.cacheControlHeader, v.contentTypeHeader, v.md5Header,
                            v.contentDispositionHeader, v.contentEncodingHeader,
                            v.contentLanguageHeader,
                            v.expiresHeader, v.ifModifiedSinceHeader,
                            v.ifUnmodifiedSinceHeader, v.ifMatchHeader, v.ifNoneMatchHeader,
                            v.rangeHeader, v.authorizationHeader};
    std::string text;
    for (const char *f : fields) {
        // An empty buffer stands for a header that is not sent; it is skipped so that the text has
        // no blank lines.
        if (*f) {
            text += std::string(f) + "\n";
        }
    }
    for (int i = 0; i < v.amzHeadersCount; i++) {
        text += std::string(v.amzHeaders[i]) + "\n";
    }
    return text;
}

std::string encodedSignature(const std::string &stringToSign, const char *secret)
{
    unsigned char hmac[20];
    HMAC_SHA1(hmac, reinterpret_cast<const unsigned char *>(secret),
              static_cast<int>(strlen(secret)),
              reinterpret_cast<const unsigned char *>(stringToSign.data()),
              static_cast<int>(stringToSign.size()));
    // 20 bytes make 7 Base64 groups of 4 characters, the last one padded: 28 characters, plus the
    // terminating zero written at the returned length.
    char signature[29];
    signature[base64Encode(hmac, 20, signature)] = 0;
    // Room for the worst case, in which each of the 28 characters turns into a three-character %XX
    // escape.
    char encoded[3 * 28 + 1];
    urlEncode(encoded, signature, 28);
    return encoded;
}

class SigningCase : public ::testing::TestWithParam<std::string> {
protected:
    // The test body overwrites this global function pointer. Restoring it in TearDown works even
    // when an ASSERT leaves the body early, so no other test inherits the fixed clock.
    void SetUp() override { savedClock_ = request_clock_seconds; }
    void TearDown() override { request_clock_seconds = savedClock_; }

    fs::path dir() const { return kCasesDir / GetParam(); }
    std::string expected(const char *name) const { return readFile(dir() / name); }

private:
    time_t (*savedClock_)(void) = nullptr;
};

TEST_P(SigningCase, MatchesExpectedFiles)
{
    const CaseInput in = parseInput(dir() / "input");
    if (in.has("presign")) {
        const S3BucketContext context = bucketContextOf(in);
        char url[S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE];
        ASSERT_EQ(S3StatusOK, S3_generate_authenticated_query_string(
                                  url, &context, in.text("key"), in.number("presign", 0),
                                  in.text("sub")));
        // The expected file ends in a newline that the URL lacks, so one is added here.
        EXPECT_EQ(expected("uri"), std::string(url) + "\n");
        // The URL's signature is the one of the expected string-to-sign.
        const std::string signature = "&Signature=" +
            encodedSignature(expected("string-to-sign"), context.secretAccessKey);
        const std::string text(url);
        // The signature must be the last parameter. The min keeps the start position from wrapping
        // below zero: for a URL of 10 characters and a signature text of 40 the start is 0, and
        // the comparison fails normally instead of substr throwing.
        EXPECT_EQ(signature, text.substr(text.size() - std::min(text.size(), signature.size())));
        return;
    }

    caseTime = static_cast<time_t>(in.number("time", kDefaultTime));
    request_clock_seconds = case_clock;
    CaseRequest request;
    fillRequest(in, &request);
    auto values = std::make_unique<RequestComputedValues>();
    ASSERT_EQ(S3StatusOK, composeAll(request.params, values.get()));

    char stringToSign[8192];
    ASSERT_EQ(S3StatusOK, compose_string_to_sign(&request.params, values.get(), stringToSign,
                                                 sizeof(stringToSign)));
    // No newline is added here, unlike for the URI, so this file must end exactly where the
    // composed string does.
    EXPECT_EQ(expected("string-to-sign"), stringToSign);
    EXPECT_EQ(expected("headers"), sentHeaders(*values));

    char uri[REQUEST_URI_SIZE];
    ASSERT_EQ(S3StatusOK, compose_uri(uri, sizeof(uri), &request.params.bucketContext,
                                      values->urlEncodedKey, request.params.subResource,
                                      request.params.queryParams));
    EXPECT_EQ(expected("uri"), std::string(uri) + "\n");
}

// GoogleTest allows no '-' in test names, so "differs-x" runs as "differs_x". Two folders that
// differ only in '-' against '_' would collide.
std::string testName(const ::testing::TestParamInfo<std::string> &info)
{
    std::string name = info.param;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Folders, SigningCase, ::testing::ValuesIn(caseNames()), testName);

// Guards against a suite that passes because it found hardly any folders to run.
TEST(SigningSuite, HasCases)
{
    EXPECT_GE(caseNames().size(), 20u);
}

}  // namespace
