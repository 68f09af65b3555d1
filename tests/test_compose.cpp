// Composition of request headers, canonical texts, URIs and pre-signed URLs.
#include <gtest/gtest.h>

#include <memory>
#include <string.h>
#include <string>
#include <utility>
#include <vector>

#include "request.h"

namespace {

// The clock value behind the expected dates in these tests. The two date strings below spell out
// the same moment, and the signature literal in ToolUploadIsSigned covers it, so changing this
// number means changing those texts as well.
const time_t kFixedTime = 1175024202;  // Tue, 27 Mar 2007 19:36:42 GMT
// The line as sent: 12 characters of name, colon and blank, then a 29-character date, 41 in all.
// The byte counts in AmzHeaderLimits rest on that length.
const char kDateLine[] = "x-amz-date: Tue, 27 Mar 2007 19:36:42 GMT";
// The same line as it enters the signed text: no blank after the colon, and a newline as
// terminator instead of a NUL. That makes it 41 characters too.
const char kDateSigned[] = "x-amz-date:Tue, 27 Mar 2007 19:36:42 GMT\n";

// Has the signature that request_clock_seconds expects, so that it can be installed there in place
// of the real clock.
time_t fixed_clock(void)
{
    return kFixedTime;
}

// Fixture for tests whose output contains the current date. It pins the clock and owns one record
// of computed values. GoogleTest builds a new fixture object for each TEST_F, so tests do not
// share a record, but the rows of one table do, which means a row also runs on whatever the row
// before it left behind.
class Compose : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock hook is a global, so the old pointer has to be saved before it is overwritten.
        // Otherwise TearDown would have nothing to put back and later tests in the same program
        // would keep the frozen time.
        savedClock_ = request_clock_seconds;
        request_clock_seconds = fixed_clock;
        values_ = std::make_unique<RequestComputedValues>();
    }
    // GoogleTest calls this even when an ASSERT ended the test early, so the clock is restored on
    // failure too.
    void TearDown() override { request_clock_seconds = savedClock_; }

    RequestComputedValues &values() { return *values_; }

    // Copies the composed lines, in their present order, into strings that can be compared as a
    // whole. It reads amzHeadersCount entries, so the record must have been filled by a successful
    // compose_amz_headers first.
    std::vector<std::string> amzLines() const
    {
        return {values_->amzHeaders, values_->amzHeaders + values_->amzHeadersCount};
    }

private:
    time_t (*savedClock_)(void) = nullptr;
    std::unique_ptr<RequestComputedValues> values_;
};

S3PutProperties noPutProperties()
{
    S3PutProperties p = {};
    // Zeroing alone is not enough here: 0 is a valid expiry time and would send "Expires: Thu, 01
    // Jan 1970 00:00:00 GMT". A negative value means that no such header is wanted.
    p.expires = -1;
    return p;
}

S3GetConditions noGetConditions()
{
    S3GetConditions c = {};
    // As with the expiry time, 0 would be taken as 1 January 1970 and sent, so "no condition" has
    // to be stored as -1 in both time fields.
    c.ifModifiedSince = -1;
    c.ifNotModifiedSince = -1;
    return c;
}

S3BucketContext bucketContext(const char *host, const char *bucket, S3UriStyle style,
                              S3Protocol protocol = S3ProtocolHTTPS)
{
    // The values are matched to the struct's members by position, so this line depends on their
    // declared order. The fixed key pair "AKID" and "secretkey" feeds the literal signatures
    // further down; changing either one invalidates them.
    return S3BucketContext{host, bucket, protocol, style, "AKID", "secretkey", S3SignatureDefault, nullptr, nullptr};
}

RequestParams paramsFor(HttpRequestType type)
{
    // Everything not set below stays zero or null: no key, no sub-resource, no put properties, no
    // get conditions, and a start byte and byte count of 0, which together send no Range header.
    RequestParams p = {};
    p.httpRequestType = type;
    // Host "h" and bucket "b" are why the expected resources in the signing tests start with
    // "/b/".
    p.bucketContext = bucketContext("h", "b", S3UriStylePath);
    return p;
}

// ---- x-amz lines ------------------------------------------------------------

using Meta = std::vector<std::pair<const char *, const char *>>;

// One row of the x-amz table: the inputs of a request and two expected results, the lines as
// composed and the text that gets signed. They are kept apart because order, spacing and repeated
// names differ between the two.
struct AmzCase {
    const char *name;
    HttpRequestType type;
    bool withPut;
    // Held as a plain int so that a row can carry a number outside the named constants, such as
    // the 7 used below.
    int acl;  // as a C caller may store it
    Meta meta;
    const char *copyBucket;
    const char *copyKey;
    // The order is metadata, acl, date, copy source, then metadata directive. Lines that do not
    // apply are absent rather than empty.
    std::vector<std::string> sent;  // in composed order
    // Lines are sorted by name, lose the blank after the colon and end in a newline. Repeated
    // names become one line with their values joined by commas, so "n: A" and "n: B" give "n:A,B".
    std::string canonical;          // signed form, sorted
};

// Each row is composed, compared in sending order, then canonicalized and compared in signed form.
// For example, a storage-class entry with public-read is sent as storage class, acl, date, but
// signed as acl, date, storage class.
TEST_F(Compose, AmzHeaderLinesAndTheirSignedForm)
{
    const std::string d = kDateLine;
    const std::string ds = kDateSigned;
    const AmzCase cases[] = {
        {"no put properties: the date alone", HttpRequestTypeGET, false, S3CannedAclPrivate, {},
         nullptr, nullptr, {d}, ds},
        {"name lower-cased, blank after colon not signed", HttpRequestTypePUT, true,
         S3CannedAclPrivate, {{"X-Amz-Meta-Color", "Blue"}}, nullptr, nullptr,
         {"x-amz-meta-color: Blue", d}, "x-amz-date:Tue, 27 Mar 2007 19:36:42 GMT\n"
                                        "x-amz-meta-color:Blue\n"},
        {"no prefix added; tool upload order", HttpRequestTypePUT, true, S3CannedAclPublicRead,
         {{"x-amz-storage-class", "REDUCED_REDUNDANCY"}}, nullptr, nullptr,
         {"x-amz-storage-class: REDUCED_REDUNDANCY", "x-amz-acl: public-read", d},
         "x-amz-acl:public-read\n" + ds + "x-amz-storage-class:REDUCED_REDUNDANCY\n"},
        {"only ASCII capitals are lowered", HttpRequestTypePUT, true, S3CannedAclPrivate,
         {{"X-AMZ-META-Z", "z"}, {"X-AMZ-META-\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\xA9"}},
         nullptr, nullptr,
         {"x-amz-meta-z: z", "x-amz-meta-\xC3\x89t\xC3\x89: \xC3\x89t\xC3\xA9", d},
         // bytes from 0x80 compare as negative, so they sort before ASCII
         ds + "x-amz-meta-\xC3\x89t\xC3\x89:\xC3\x89t\xC3\xA9\nx-amz-meta-z:z\n"},
        {"trailing spaces and tabs dropped", HttpRequestTypePUT, true,
         S3CannedAclPrivate, {{"x-amz-meta-a", "one  "}, {"x-amz-meta-b", "two\t"},
                              {"x-amz-meta-c", "three\t  "}},
         nullptr, nullptr, {"x-amz-meta-a: one", "x-amz-meta-b: two", "x-amz-meta-c: three", d},
         ds + "x-amz-meta-a:one\nx-amz-meta-b:two\nx-amz-meta-c:three\n"},
        {"leading blanks dropped, inner ones kept", HttpRequestTypePUT, true, S3CannedAclPrivate,
         {{"x-amz-meta-a", "  \tx \t y"}}, nullptr, nullptr, {"x-amz-meta-a: x \t y", d},
         ds + "x-amz-meta-a:x \t y\n"},
        {"empty and all-space values leave the name and colon", HttpRequestTypePUT, true,
         S3CannedAclPrivate, {{"x-amz-meta-e", ""}, {"x-amz-meta-s", "   "}}, nullptr, nullptr,
         {"x-amz-meta-e:", "x-amz-meta-s:", d}, ds + "x-amz-meta-e:\nx-amz-meta-s:\n"},
        {"equal names join in composed order", HttpRequestTypePUT, true,
         S3CannedAclPrivate, {{"x-amz-meta-n", "A"}, {"X-Amz-Meta-N", "B"}}, nullptr, nullptr,
         {"x-amz-meta-n: A", "x-amz-meta-n: B", d}, ds + "x-amz-meta-n:A,B\n"},
        {"an empty value joins like any other", HttpRequestTypePUT, true,
         S3CannedAclPrivate, {{"x-amz-meta-n", ""}, {"x-amz-meta-n", "B"}, {"x-amz-meta-n", ""}},
         nullptr, nullptr, {"x-amz-meta-n:", "x-amz-meta-n: B", "x-amz-meta-n:", d},
         ds + "x-amz-meta-n:,B,\n"},
        {"a name that prefixes another sorts first", HttpRequestTypePUT, true,
         S3CannedAclPrivate, {{"x-amz-meta-ab", "2"}, {"x-amz-meta-a", "1"}}, nullptr, nullptr,
         {"x-amz-meta-ab: 2", "x-amz-meta-a: 1", d}, ds + "x-amz-meta-a:1\nx-amz-meta-ab:2\n"},
        {"private sends no acl", HttpRequestTypePUT, true, S3CannedAclPrivate, {}, nullptr,
         nullptr, {d}, ds},
        {"public-read-write", HttpRequestTypePUT, true, S3CannedAclPublicReadWrite, {}, nullptr,
         nullptr, {"x-amz-acl: public-read-write", d}, "x-amz-acl:public-read-write\n" + ds},
        {"authenticated-read", HttpRequestTypePUT, true, S3CannedAclAuthenticatedRead, {},
         nullptr, nullptr, {"x-amz-acl: authenticated-read", d},
         "x-amz-acl:authenticated-read\n" + ds},
        {"values above 3 are authenticated-read", HttpRequestTypePUT, true, 7, {}, nullptr,
         nullptr, {"x-amz-acl: authenticated-read", d}, "x-amz-acl:authenticated-read\n" + ds},
        {"copy with put properties: source then directive, source encoded",
         HttpRequestTypeCOPY, true, S3CannedAclPrivate, {}, "src", "a b/c+d%?\xc3\xa9",
         {d, "x-amz-copy-source: /src/a%20b/c%2Bd%25%3F%C3%A9", "x-amz-metadata-directive: REPLACE"},
         "x-amz-copy-source:/src/a%20b/c%2Bd%25%3F%C3%A9\n" + ds +
             "x-amz-metadata-directive:REPLACE\n"},
        {"copy without put properties: no directive", HttpRequestTypeCOPY, false,
         S3CannedAclPrivate, {}, "src", "k", {d, "x-amz-copy-source: /src/k"},
         "x-amz-copy-source:/src/k\n" + ds},
        {"copy with empty source key, no put properties", HttpRequestTypeCOPY, false,
         S3CannedAclPrivate, {}, "src", "", {d}, ds},
        {"copy with empty source key, put properties", HttpRequestTypeCOPY, true,
         S3CannedAclPrivate, {}, "src", "", {d, "x-amz-metadata-directive: REPLACE"},
         ds + "x-amz-metadata-directive:REPLACE\n"},
        {"copy source fields ignored on a PUT", HttpRequestTypePUT, false, S3CannedAclPrivate, {},
         "src", "k", {d}, ds},
    };
    for (const AmzCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Must be complete before its data pointer is taken below, since a later push_back could
        // move the elements, and must stay alive until the compose call is done.
        std::vector<S3NameValue> meta;
        for (const auto &m : c.meta) {
            meta.push_back({m.first, m.second});
        }
        S3PutProperties put = noPutProperties();
        // Copies the raw integer into the enum field, as a C caller's assignment would, without a
        // C++ cast of an out-of-range number. This relies on the enum having the size of an int.
        memcpy(&put.cannedAcl, &c.acl, sizeof(int));
        put.metaDataCount = static_cast<int>(meta.size());
        put.metaData = meta.data();
        RequestParams params = paramsFor(c.type);
        // Null put properties are a case of their own and not the same as empty ones: a copy
        // request sends "x-amz-metadata-directive: REPLACE" when a record is given and leaves it
        // out when the pointer is null.
        params.putProperties = c.withPut ? &put : nullptr;
        params.copySourceBucketName = c.copyBucket;
        params.copySourceKey = c.copyKey;

        // A failure here ends the whole test and not just this row, because the lines read next
        // would come from an incomplete record.
        ASSERT_EQ(S3StatusOK, compose_amz_headers(&params, &values()));
        // Checked before canonicalizing, so that the comparison sees the order in which the lines
        // were composed.
        EXPECT_EQ(c.sent, amzLines());
        canonicalize_amz_headers(&values());
        EXPECT_EQ(c.canonical, values().canonicalizedAmzHeaders);
    }
}

// Metadata entries named "m" with value "v", plus the given acl.
S3Status composeManyLines(RequestComputedValues *values, int metaCount, S3CannedAcl acl)
{
    // The entries are identical, so just their number matters. Each becomes "m: v" and a NUL, 5
    // bytes, which keeps the raw text small while the line count grows.
    std::vector<S3NameValue> meta(static_cast<size_t>(metaCount), S3NameValue{"m", "v"});
    S3PutProperties put = noPutProperties();
    put.cannedAcl = acl;
    put.metaDataCount = metaCount;
    put.metaData = meta.data();
    RequestParams params = paramsFor(HttpRequestTypePUT);
    params.putProperties = &put;
    // The metadata vector and the put properties are local and end with this function. Callers go
    // on to use the record afterwards, so this depends on the composed lines being the record's
    // own text and not pointers to the input.
    return compose_amz_headers(&params, values);
}

S3Status composeOneEntry(RequestComputedValues *values, const std::string &name,
                         const std::string &value)
{
    // Holds pointers into the caller's strings, which stay alive for the whole call because they
    // are passed by reference.
    S3NameValue entry{name.c_str(), value.c_str()};
    // The zeroed acl adds no line of its own, so the record ends up with the metadata line and the
    // date line. The byte counts in AmzHeaderLimits assume exactly these two.
    S3PutProperties put = noPutProperties();
    put.metaDataCount = 1;
    put.metaData = &entry;
    RequestParams params = paramsFor(HttpRequestTypePUT);
    params.putProperties = &put;
    return compose_amz_headers(&params, values);
}

// Three separate limits are pinned: the raw text in bytes, the length of a name, and the number of
// lines. The rows sit on both sides of each boundary. With 2723 characters of value the sum is 3 +
// 2723 + 1 + 42 = 2769, the full size.
TEST_F(Compose, AmzHeaderLimits)
{
    // "n: " + value + NUL, then the date line (41 characters + NUL): 2769 bytes in all.
    struct Case {
        const char *name;
        // The name has its own limit of 2043 characters. With 2044 and an empty value the raw text
        // would need only about 2090 bytes, far below 2769, and it is still refused.
        std::string metaName;
        // For trailing spaces the untrimmed line has to fit first: 3 + 2700 + 65 + 1 = 2769 passes
        // and 66 spaces do not. Once trimmed, the line is short enough for the date line to follow
        // it.
        std::string value;
        S3Status status;
    } cases[] = {
        {"exactly 2769 bytes", "n", std::string(2723, 'v'), S3StatusOK},
        {"one byte more", "n", std::string(2724, 'v'), S3StatusMetaDataHeadersTooLong},
        {"trailing spaces count before they are dropped", "n",
         std::string(2700, 'v') + std::string(66, ' '), S3StatusMetaDataHeadersTooLong},
        {"trailing spaces dropped before the next line", "n",
         std::string(2700, 'v') + std::string(65, ' '), S3StatusOK},
        {"name of 2043 characters", std::string(2043, 'a'), "", S3StatusOK},
        {"name of 2044 characters", std::string(2044, 'a'), "", S3StatusMetaDataHeadersTooLong},
        {"name alone too long for the raw text", std::string(2043, 'a'), std::string(800, 'v'),
         S3StatusMetaDataHeadersTooLong},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The record is reused across rows, including after refused ones, so a failed attempt must
        // not affect the next composition.
        EXPECT_EQ(c.status, composeOneEntry(&values(), c.metaName, c.value));
    }

    // The sorted copy used for signing holds 157 lines: metadata, acl and date together.
    EXPECT_EQ(S3StatusOK, composeManyLines(&values(), 155, S3CannedAclPublicRead));
    // 155 metadata lines, one acl line and one date line. This is the largest number accepted.
    EXPECT_EQ(157, values().amzHeadersCount);
    canonicalize_amz_headers(&values());
    // Builds the single line that 155 entries of the same name collapse into: one "m:v" followed
    // by 154 times ",v".
    std::string joined = "m:v";
    for (int i = 1; i < 155; i++) {
        joined += ",v";
    }
    // The "m:" is cut off and put back, which leaves the text unchanged. The line comes first
    // because "m" sorts before "x".
    EXPECT_EQ("m:" + joined.substr(2) + "\nx-amz-acl:public-read\n" + kDateSigned,
              std::string(values().canonicalizedAmzHeaders));
    // Without an acl line there is room for one more metadata entry: 156 plus the date is again
    // 157. Adding the acl in the next check makes 158, which is refused.
    EXPECT_EQ(S3StatusOK, composeManyLines(&values(), 156, S3CannedAclPrivate));
    EXPECT_EQ(S3StatusMetaDataHeadersTooLong,
              composeManyLines(&values(), 156, S3CannedAclPublicRead));
    EXPECT_EQ(S3StatusMetaDataHeadersTooLong, composeManyLines(&values(), 157, S3CannedAclPrivate));
    // 400 entries take 2000 bytes and the date 42, which is well inside the 2769 bytes of raw
    // text. The refusal therefore comes from the number of lines and not from their size.
    EXPECT_EQ(S3StatusMetaDataHeadersTooLong, composeManyLines(&values(), 400, S3CannedAclPrivate));
}

// Takes the raw text at its full 2769 bytes. The signed form drops one blank from each of the two
// lines and has newlines where the NULs were, so 2767 characters must come out uncut.
TEST_F(Compose, LongestAmzTextIsSignedWhole)
{
    ASSERT_EQ(S3StatusOK, composeOneEntry(&values(), "n", std::string(2723, 'v')));
    canonicalize_amz_headers(&values());
    EXPECT_EQ("n:" + std::string(2723, 'v') + "\n" + kDateSigned,
              values().canonicalizedAmzHeaders);
}

// ---- standard headers -------------------------------------------------------

struct StandardCase {
    const char *name;
    S3PutProperties put;
    bool withPut;
    S3GetConditions get;
    // Like withPut, this chooses between passing the record and passing null. The first two rows
    // of the table show that both lead to no headers when nothing is set.
    bool withGet;
    uint64_t startByte;
    // 0 means "to the end", so 100 with 0 gives "bytes=100-". Otherwise the last byte is start
    // plus count minus 1: 100 with 50 gives "bytes=100-149". Both values at 0 send no Range
    // header.
    uint64_t byteCount;
    S3Status status;
    // Compared only when the expected status is S3StatusOK; rows that expect an error leave it
    // empty.
    std::vector<std::string> sent;  // non-empty fields in sending order
};

std::vector<std::string> standardLines(const RequestComputedValues &v)
{
    // The array fixes the order the expected lists must follow. The authorization header is not
    // among them, so the caller checks it separately.
    const char *fields[] = {v.cacheControlHeader, v.contentTypeHeader, v.md5Header,
                            v.contentDispositionHeader, v.contentEncodingHeader,
                            v.contentLanguageHeader, v.expiresHeader, v.ifModifiedSinceHeader,
                            v.ifUnmodifiedSinceHeader, v.ifMatchHeader, v.ifNoneMatchHeader,
                            v.rangeHeader};
    std::vector<std::string> lines;
    for (const char *f : fields) {
        // An empty field means that the header is not sent, so it is left out of the list instead
        // of appearing as an empty string.
        if (*f) {
            lines.push_back(f);
        }
    }
    return lines;
}

S3PutProperties putWith(const char *cacheControl, const char *contentType, const char *md5,
                        const char *disposition, const char *encoding, int64_t expires = -1)
{
    // Fields without a parameter, such as the acl and the metadata, keep their empty defaults.
    S3PutProperties p = noPutProperties();
    p.cacheControl = cacheControl;
    p.contentType = contentType;
    p.md5 = md5;
    p.contentDispositionFilename = disposition;
    p.contentEncoding = encoding;
    p.expires = expires;
    return p;
}

S3GetConditions getWith(int64_t modifiedSince, int64_t unmodifiedSince, const char *ifMatch,
                        const char *ifNoneMatch)
{
    // Filled by position, so the struct's member order matters: the two times are of the same
    // type, and so are the two tags, and a swap would compile without complaint. The second time
    // is the one sent as If-Unmodified-Since.
    return S3GetConditions{modifiedSince, unmodifiedSince, ifMatch, ifNoneMatch};
}

// The rows cover absent, empty, blank and padded values as well as times and ranges. Empty text is
// accepted and sends nothing, while text made up only of blanks is an error. In the huge-range row
// start plus count is 2 to the 64th minus 1, the largest value that does not wrap.
TEST_F(Compose, StandardHeaders)
{
    const S3PutProperties none = noPutProperties();
    const S3GetConditions noGet = noGetConditions();
    const StandardCase cases[] = {
        {"nothing given", none, false, noGet, false, 0, 0, S3StatusOK, {}},
        {"empty records", none, true, noGet, true, 0, 0, S3StatusOK, {}},
        {"all text headers", putWith("max-age=60", "text/html", "rkWMUhtoqOr9PKW4ryV6vg==",
                                     "a b.txt", "gzip"), true, noGet, false, 0, 0, S3StatusOK,
         {"Cache-Control: max-age=60", "Content-Type: text/html",
          "Content-MD5: rkWMUhtoqOr9PKW4ryV6vg==",
          "Content-Disposition: attachment; filename=\"a b.txt\"", "Content-Encoding: gzip"}},
        {"leading and trailing blanks trimmed", putWith(nullptr, " \t text/html \t ", nullptr,
                                                        nullptr, nullptr),
         true, noGet, false, 0, 0, S3StatusOK, {"Content-Type: text/html"}},
        {"inner blanks kept", putWith(nullptr, "text/html; charset=utf-8", nullptr, nullptr,
                                      nullptr),
         true, noGet, false, 0, 0, S3StatusOK, {"Content-Type: text/html; charset=utf-8"}},
        {"empty content type sends nothing", putWith(nullptr, "", nullptr, nullptr, nullptr),
         true, noGet, false, 0, 0, S3StatusOK, {}},
        {"blank content type", putWith(nullptr, " \t ", nullptr, nullptr, nullptr), true, noGet,
         false, 0, 0, S3StatusBadContentType, {}},
        {"expires 0", putWith(nullptr, nullptr, nullptr, nullptr, nullptr, 0), true, noGet, false,
         0, 0, S3StatusOK, {"Expires: Thu, 01 Jan 1970 00:00:00 GMT"}},
        {"expires -1", putWith(nullptr, nullptr, nullptr, nullptr, nullptr, -1), true, noGet,
         false, 0, 0, S3StatusOK, {}},
        {"expires in 2007", putWith(nullptr, nullptr, nullptr, nullptr, nullptr, kFixedTime), true,
         noGet, false, 0, 0, S3StatusOK, {"Expires: Tue, 27 Mar 2007 19:36:42 GMT"}},
        {"get conditions", none, false,
         getWith(kFixedTime, 951782400, " \"etag1\" ", "\"etag2\""), true, 0, 0, S3StatusOK,
         {"If-Modified-Since: Tue, 27 Mar 2007 19:36:42 GMT",
          "If-Unmodified-Since: Tue, 29 Feb 2000 00:00:00 GMT", "If-Match: \"etag1\"",
          "If-None-Match: \"etag2\""}},
        {"negative times send nothing", none, false, getWith(-1, -5, nullptr, ""), true, 0, 0,
         S3StatusOK, {}},
        {"range with count", none, false, noGet, false, 100, 50, S3StatusOK,
         {"Range: bytes=100-149"}},
        {"range to the end", none, false, noGet, false, 100, 0, S3StatusOK, {"Range: bytes=100-"}},
        {"first byte only", none, false, noGet, false, 0, 1, S3StatusOK, {"Range: bytes=0-0"}},
        {"huge range", none, false, noGet, false, 18446744073709551614ull, 1, S3StatusOK,
         {"Range: bytes=18446744073709551614-18446744073709551614"}},
        {"put and get together, sending order", putWith("c", "t", nullptr, nullptr, nullptr, 0),
         true, getWith(0, -1, "e", nullptr), true, 5, 5, S3StatusOK,
         {"Cache-Control: c", "Content-Type: t", "Expires: Thu, 01 Jan 1970 00:00:00 GMT",
          "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT", "If-Match: e",
          "Range: bytes=5-9"}},
    };
    for (const StandardCase &c : cases) {
        SCOPED_TRACE(c.name);
        RequestParams params = paramsFor(HttpRequestTypeGET);
        params.putProperties = c.withPut ? &c.put : nullptr;
        params.getConditions = c.withGet ? &c.get : nullptr;
        params.startByte = c.startByte;
        params.byteCount = c.byteCount;
        // The fill also overwrites the x-amz lines and their count with garbage, so amzLines()
        // must not be used after it. Writing raw bytes like this requires the record to remain
        // plain data.
        memset(&values(), 'x', sizeof(RequestComputedValues));  // fields must be cleared
        EXPECT_EQ(c.status, compose_standard_headers(&params, &values()));
        if (c.status == S3StatusOK) {
            EXPECT_EQ(c.sent, standardLines(values()));
            // The fill put text into this field as well, so an empty string shows that composing
            // the standard headers also resets an authorization line from an earlier request.
            EXPECT_STREQ("", values().authorizationHeader);
        }
    }
}

// Each text header: its longest accepted value, and one character more.
TEST_F(Compose, TextHeaderLengthLimits)
{
    enum Slot { CacheControl, ContentType, Md5, Disposition, Encoding, IfMatch, IfNoneMatch };
    struct Case {
        Slot slot;
        // Each limit is 127 minus the fixed text of the header. "Content-Type: " has 14
        // characters, leaving 113. The disposition has 43 before the file name and a closing quote
        // after it, leaving 83.
        size_t longest;
        S3Status tooLong;
        // Reported for a value made up of blanks only, as opposed to one that is too long.
        S3Status bad;
    } cases[] = {
        {CacheControl, 112, S3StatusCacheControlTooLong, S3StatusBadCacheControl},
        {ContentType, 113, S3StatusContentTypeTooLong, S3StatusBadContentType},
        {Md5, 114, S3StatusMD5TooLong, S3StatusBadMD5},
        {Disposition, 83, S3StatusContentDispositionFilenameTooLong,
         S3StatusBadContentDispositionFilename},
        {Encoding, 109, S3StatusContentEncodingTooLong, S3StatusBadContentEncoding},
        {IfMatch, 117, S3StatusIfMatchETagTooLong, S3StatusBadIfMatchETag},
        {IfNoneMatch, 112, S3StatusIfNotMatchETagTooLong, S3StatusBadIfNotMatchETag},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(S3_get_status_name(c.tooLong));
        // Puts the text into a single header and leaves the rest unset, so that the status can
        // come from no other field. The result stays in the shared record, where the checks below
        // read it. The pointer into the text is used only during the call.
        auto compose = [&](const std::string &text) {
            S3PutProperties put = noPutProperties();
            S3GetConditions get = noGetConditions();
            const char *v = text.c_str();
            switch (c.slot) {
            case CacheControl: put.cacheControl = v; break;
            case ContentType: put.contentType = v; break;
            case Md5: put.md5 = v; break;
            case Disposition: put.contentDispositionFilename = v; break;
            case Encoding: put.contentEncoding = v; break;
            case IfMatch: get.ifMatchETag = v; break;
            case IfNoneMatch: get.ifNotMatchETag = v; break;
            }
            RequestParams params = paramsFor(HttpRequestTypeGET);
            params.putProperties = &put;
            params.getConditions = &get;
            return compose_standard_headers(&params, &values());
        };
        EXPECT_EQ(S3StatusOK, compose(std::string(c.longest, 'a')));
        std::vector<std::string> lines = standardLines(values());
        // An ASSERT because the next line reads the first element, which would not exist if no
        // header had been composed.
        ASSERT_EQ(1u, lines.size());
        // The same total for all seven headers, whatever the length of their names.
        EXPECT_EQ(127u, lines[0].size());
        // Leading blanks are skipped before the length is measured, so three of them in front of a
        // value of full length do no harm. Trailing ones are treated differently, as the check
        // after next shows.
        EXPECT_EQ(S3StatusOK, compose("\t  " + std::string(c.longest, 'a')));
        EXPECT_EQ(c.tooLong, compose(std::string(c.longest + 1, 'a')));
        // The length is tested before trailing blanks are removed.
        EXPECT_EQ(c.tooLong, compose(std::string(c.longest, 'a') + " "));
        EXPECT_EQ(c.bad, compose(" "));
        EXPECT_EQ(S3StatusOK, compose(""));
        // Also shows that the long value accepted earlier is gone from the record and that an
        // empty value does not leave the old header standing.
        EXPECT_TRUE(standardLines(values()).empty());
    }
}

// Most rows contain two faults, and the status tells which one is found first. Checks run cache
// control, type, MD5, disposition, encoding, if-match, if-none-match. A value that is too long in
// an earlier field wins over a blank one in a later field.
TEST_F(Compose, StandardHeaderCheckOrder)
{
    // Longer than any of the text header limits, the largest of which is 117. The rows keep
    // pointers into it, so it has to outlive the table.
    const std::string longText(200, 'a');
    struct Case {
        const char *name;
        S3PutProperties put;
        S3GetConditions get;
        S3Status status;
    } cases[] = {
        {"cache control before content type", putWith(" ", " ", nullptr, nullptr, nullptr),
         noGetConditions(), S3StatusBadCacheControl},
        {"too-long type before bad md5",
         putWith(nullptr, longText.c_str(), "\t", nullptr, nullptr), noGetConditions(),
         S3StatusContentTypeTooLong},
        {"md5 before disposition", putWith(nullptr, nullptr, longText.c_str(), " ", nullptr),
         noGetConditions(), S3StatusMD5TooLong},
        {"disposition before encoding", putWith(nullptr, nullptr, nullptr, " ", " "),
         noGetConditions(), S3StatusBadContentDispositionFilename},
        {"put properties before get conditions", putWith(nullptr, nullptr, nullptr, nullptr, " "),
         getWith(-1, -1, " ", nullptr), S3StatusBadContentEncoding},
        {"if-match before if-none-match", noPutProperties(),
         getWith(-1, -1, longText.c_str(), " "), S3StatusIfMatchETagTooLong},
        {"if-none-match alone", noPutProperties(), getWith(-1, -1, "e", " "),
         S3StatusBadIfNotMatchETag},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RequestParams params = paramsFor(HttpRequestTypeGET);
        params.putProperties = &c.put;
        params.getConditions = &c.get;
        EXPECT_EQ(c.status, compose_standard_headers(&params, &values()));
    }
}

// ---- key, resource, verb ----------------------------------------------------

TEST_F(Compose, EncodeKey)
{
    // Declared outside the table because a row stores a pointer to its characters.
    const std::string longest(1024, 'k');
    struct Case {
        const char *name;
        const char *key;
        S3Status status;
        // Letters, digits, the slash and -_.!~*'() pass through unchanged. Other bytes become a
        // percent sign and two upper-case hex digits, so a space turns into %20 and the two UTF-8
        // bytes of an accented e into %C3%A9.
        std::string encoded;
    } cases[] = {
        {"null key", nullptr, S3StatusOK, ""},
        {"empty key", "", S3StatusOK, ""},
        {"space as %20, plus escaped, slash kept", "dir/a b+c.html", S3StatusOK,
         "dir/a%20b%2Bc.html"},
        {"unreserved kept", "a-_.!~*'()/Z9", S3StatusOK, "a-_.!~*'()/Z9"},
        {"reserved escaped", "?#&=%:;,@$[]\"", S3StatusOK,
         "%3F%23%26%3D%25%3A%3B%2C%40%24%5B%5D%22"},
        {"UTF-8 bytes escaped upper-case", "caf\xC3\xA9", S3StatusOK, "caf%C3%A9"},
        {"1024 bytes", longest.c_str(), S3StatusOK, longest},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RequestParams params = paramsFor(HttpRequestTypeGET);
        params.key = c.key;
        EXPECT_EQ(c.status, encode_key(&params, &values()));
        // A null key and an empty one must both leave an empty string, even when the previous row
        // had filled the field.
        EXPECT_EQ(c.encoded, values().urlEncodedKey);
    }
    std::string tooLong(1025, 'k');
    RequestParams params = paramsFor(HttpRequestTypeGET);
    params.key = tooLong.c_str();
    // The limit of 1024 applies to the key before encoding. These 1025 letters need no escaping
    // and would fit easily into the 3072 characters that an accepted key may grow to.
    EXPECT_EQ(S3StatusUriTooLong, encode_key(&params, &values()));
    // The longest key of all-escaped bytes fills the field exactly.
    std::string escaped(1024, ' ');
    params.key = escaped.c_str();
    EXPECT_EQ(S3StatusOK, encode_key(&params, &values()));
    // 1024 spaces at three characters each, "%20", make 3072.
    EXPECT_EQ(3072u, strlen(values().urlEncodedKey));
}

// The form is a slash, the bucket with a slash of its own, the key, then a question mark and the
// sub-resource. Without a bucket its part disappears along with the slash, so key "k" gives "/k"
// and not "//k". Null and empty arguments count as the same.
TEST(CanonicalResource, Forms)
{
    struct Case {
        const char *bucket;
        const char *subResource;
        // Expected in encoded form and copied as it stands: "k%20l" comes out unchanged, not
        // escaped a second time.
        const char *key;
        const char *resource;
    } cases[] = {
        {nullptr, nullptr, nullptr, "/"},
        {"", "", "", "/"},
        {"b", nullptr, "", "/b/"},
        {"b", nullptr, "some/key", "/b/some/key"},
        {"b", "location", "", "/b/?location"},
        {"b", "acl", "k%20l", "/b/k%20l?acl"},
        {nullptr, "location", "k", "/k?location"},
    };
    for (const Case &c : cases) {
        char buffer[REQUEST_RESOURCE_SIZE];
        EXPECT_EQ(S3StatusOK, canonicalize_resource(c.bucket, c.subResource, c.key, buffer));
        EXPECT_STREQ(c.resource, buffer);
    }
    // The largest request resource fills the field: bucket 255, key 3072, "location".
    const std::string bucket(255, 'b');
    const std::string key(3072, 'k');
    char buffer[REQUEST_RESOURCE_SIZE];
    EXPECT_EQ(S3StatusOK, canonicalize_resource(bucket.c_str(), "location", key.c_str(), buffer));
    // 1 + 255 + 1 + 3072 + 1 + 8 characters. The extra letter of "locations" in the next check is
    // the one that no longer fits.
    EXPECT_EQ(3338u, strlen(buffer));
    EXPECT_EQ(S3StatusUriTooLong,
              canonicalize_resource(bucket.c_str(), "locations", key.c_str(), buffer));
    EXPECT_EQ(3338u, strlen(buffer));  // cut but terminated
}

TEST(Verb, ForEachType)
{
    EXPECT_STREQ("GET", http_request_type_to_verb(HttpRequestTypeGET));
    EXPECT_STREQ("HEAD", http_request_type_to_verb(HttpRequestTypeHEAD));
    EXPECT_STREQ("PUT", http_request_type_to_verb(HttpRequestTypePUT));
    // A copy is sent as a PUT; what sets it apart is the x-amz-copy-source header and not the
    // verb.
    EXPECT_STREQ("PUT", http_request_type_to_verb(HttpRequestTypeCOPY));
    EXPECT_STREQ("DELETE", http_request_type_to_verb(HttpRequestTypeDELETE));
    // A number that matches none of the types above gets the same verb as DELETE. Anyone adding a
    // type has to give it a verb explicitly or it will be sent as a delete.
    EXPECT_STREQ("DELETE", http_request_type_to_verb(static_cast<HttpRequestType>(7)));
}

// ---- sorting ----------------------------------------------------------------

TEST(HeaderOrder, Headerle)
{
    // The row with the accented letter works on signed bytes: C3 read that way is -61, which is
    // below "a" at 97, so the non-ASCII name comes first.
    struct Case {
        const char *a;
        const char *b;
        int le;
    } cases[] = {
        {"x-amz-a: 1", "x-amz-b: 1", 1},
        {"x-amz-b: 1", "x-amz-a: 1", 0},
        {"x-amz-a: 2", "x-amz-a: 1", 1},  // equal names keep their order
        {"x-amz-a: 1", "x-amz-ab: 1", 1},  // proper prefix
        {"x-amz-ab: 1", "x-amz-a: 1", 0},
        {"x-amz-meta-\xC3\xA9: 1", "x-amz-meta-a: 1", 1},  // signed bytes
        {"x-amz-meta-a: 1", "x-amz-meta-\xC3\xA9: 1", 0},
        {"a: z", "a: a", 1},  // values never compared
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " <= " + c.b);
        // Reduces the result to 0 or 1, so that the test depends on true or false and not on a
        // particular non-zero value.
        EXPECT_EQ(c.le, headerle(c.a, c.b) ? 1 : 0);
    }
}

// The three lines with the same name must keep the order first, second, third. Canonicalization
// depends on this, since it joins repeated names in the order in which they were composed.
TEST(HeaderOrder, GnomeSort)
{
    const char *lines[] = {"x-amz-meta-b: 1", "x-amz-date: d", "x-amz-meta-a: first",
                           "x-amz-acl: public-read", "x-amz-meta-a: second",
                           "x-amz-meta-a: third", "x-amz-meta-ab: x"};
    // Sorts the array of pointers in place. The strings themselves are literals and are not moved
    // or changed.
    header_gnome_sort(lines, 7);
    const std::vector<std::string> expected = {
        "x-amz-acl: public-read", "x-amz-date: d", "x-amz-meta-a: first",
        "x-amz-meta-a: second", "x-amz-meta-a: third", "x-amz-meta-ab: x", "x-amz-meta-b: 1"};
    EXPECT_EQ(expected, std::vector<std::string>(lines, lines + 7));
    header_gnome_sort(lines, 0);  // nothing to do
    const char *one[] = {"z: 1"};
    header_gnome_sort(one, 1);
    EXPECT_STREQ("z: 1", one[0]);
}

// ---- signing ----------------------------------------------------------------

// The steps in the order the request engine runs them.
S3Status composeAll(const RequestParams &params, RequestComputedValues *values)
{
    // The order matters. The signature covers the x-amz lines, the MD5, the content type and the
    // resource, so these must be ready before the authorization header is made. Composing the
    // standard headers also empties that header, so it cannot come after signing. The first
    // failure stops the chain and its status is returned.
    S3Status status = compose_amz_headers(&params, values);
    if (status == S3StatusOK) {
        status = compose_standard_headers(&params, values);
    }
    if (status == S3StatusOK) {
        status = encode_key(&params, values);
    }
    if (status == S3StatusOK) {
        // Has no status to check. It works on lines that compose_amz_headers has already held to
        // the size and count limits.
        canonicalize_amz_headers(values);
        // Takes the key from the record and not from the request, so encode_key must have run by
        // now.
        status = canonicalize_resource(params.bucketContext.bucketName, params.subResource,
                                       values->urlEncodedKey, values->canonicalizedResource);
    }
    if (status == S3StatusOK) {
        status = compose_auth_header(&params, values);
    }
    return status;
}

std::string stringToSign(const RequestParams &params, const RequestComputedValues &values)
{
    // Large enough for the biggest pieces tested here: 2767 characters of x-amz text, 3338 of
    // resource, and the verb, MD5 and content type, which together add a few hundred at most.
    char buffer[8192];
    // An EXPECT and not an ASSERT, because ASSERT macros return without a value and cannot be used
    // in a function that returns a string.
    EXPECT_EQ(S3StatusOK, compose_string_to_sign(&params, &values, buffer, sizeof(buffer)));
    return buffer;
}

// Runs the whole chain and checks both the text to sign and the resulting header. The text has the
// verb, MD5, content type and date on a line each, then the x-amz lines and the resource. The date
// line is empty because the date is signed as x-amz-date.
TEST_F(Compose, ToolUploadIsSigned)
{
    S3NameValue storage{"x-amz-storage-class", "REDUCED_REDUNDANCY"};
    S3PutProperties put = putWith(nullptr, "text/html", "rkWMUhtoqOr9PKW4ryV6vg==", nullptr,
                                  nullptr);
    put.cannedAcl = S3CannedAclPublicRead;
    put.metaDataCount = 1;
    put.metaData = &storage;
    RequestParams params = paramsFor(HttpRequestTypePUT);
    params.key = "page.html";
    params.putProperties = &put;

    ASSERT_EQ(S3StatusOK, composeAll(params, &values()));
    EXPECT_EQ("PUT\nrkWMUhtoqOr9PKW4ryV6vg==\ntext/html\n\nx-amz-acl:public-read\n"
              "x-amz-date:Tue, 27 Mar 2007 19:36:42 GMT\n"
              "x-amz-storage-class:REDUCED_REDUNDANCY\n/b/page.html",
              stringToSign(params, values()));
    // The signature is fixed by the text above and the secret key. A change to the clock value,
    // the key pair, the bucket or any signed header changes it.
    EXPECT_STREQ("Authorization: AWS AKID:61pJFBqxFLODZ1zubZeGjXy0wpQ=",
                 values().authorizationHeader);
}

// With no put properties the MD5, type and date lines are all empty, which gives the four newlines
// after the verb. The sub-resource is part of the signed resource, so it still appears at the end.
TEST_F(Compose, BodilessRequestSignsDateAndResourceOnly)
{
    const HttpRequestType types[] = {HttpRequestTypeGET, HttpRequestTypeHEAD,
                                     HttpRequestTypeDELETE};
    for (HttpRequestType type : types) {
        RequestParams params = paramsFor(type);
        params.subResource = "location";
        ASSERT_EQ(S3StatusOK, composeAll(params, &values()));
        EXPECT_EQ(std::string(http_request_type_to_verb(type)) + "\n\n\n\n" + kDateSigned +
                      "/b/?location",
                  stringToSign(params, values()));
    }
}

// The two lengths sit on either side of the field's limit: 19 + 79 + 1 + 28 = 127, and one
// character more would make 128.
TEST_F(Compose, AccessKeyIdLengthInAuthorization)
{
    // "Authorization: AWS " + id + ":" + 28 characters fits 127 for ids up to 79.
    const std::string longest(79, 'A');
    RequestParams params = paramsFor(HttpRequestTypeGET);
    params.bucketContext.accessKeyId = longest.c_str();
    ASSERT_EQ(S3StatusOK, composeAll(params, &values()));
    EXPECT_EQ(127u, strlen(values().authorizationHeader));
    // A longer id would cut the line; it is refused rather than sent broken.
    const std::string tooLong(80, 'A');
    params.bucketContext.accessKeyId = tooLong.c_str();
    EXPECT_EQ(S3StatusHeadersTooLong, composeAll(params, &values()));
    // The successful request before this one had filled the field with 127 characters, so the
    // empty string shows that a refused request does not keep the old authorization.
    EXPECT_STREQ("", values().authorizationHeader);
}

TEST_F(Compose, StringToSignReportsASmallBuffer)
{
    RequestParams params = paramsFor(HttpRequestTypeGET);
    ASSERT_EQ(S3StatusOK, composeAll(params, &values()));
    std::string whole = stringToSign(params, values());
    // One more than the text length, for the terminating NUL. This is the smallest buffer that is
    // accepted.
    std::vector<char> exact(whole.size() + 1);
    EXPECT_EQ(S3StatusOK, compose_string_to_sign(&params, &values(), exact.data(),
                                                 static_cast<int>(exact.size())));
    EXPECT_EQ(S3StatusHeadersTooLong, compose_string_to_sign(&params, &values(), exact.data(),
                                                             static_cast<int>(whole.size())));
    // With a size one smaller the function reports the failure but still leaves a terminated
    // string, the text without its last character. Callers have to go by the status, since the
    // buffer looks valid.
    EXPECT_EQ(whole.substr(0, whole.size() - 1), exact.data());
}

// ---- URIs -------------------------------------------------------------------

// Protocol and style as a C caller may store them, values out of range included.
S3BucketContext withRawEnums(S3BucketContext context, int protocol, int style)
{
    // The context was passed by value, so the caller's copy is not touched. The raw copy relies on
    // both enums being as large as an int.
    memcpy(&context.protocol, &protocol, sizeof(int));
    memcpy(&context.uriStyle, &style, sizeof(int));
    return context;
}

// Each row gives the parts of a URI and the exact result. The first of sub-resource and query is
// introduced by a question mark and a query after it by an ampersand. Without a bucket both styles
// give just the host and a slash.
TEST(Uri, Forms)
{
    // The default host is a global used when a context has no host of its own, as in the "default
    // host" row.
    snprintf(defaultHostNameG, sizeof(defaultHostNameG), "%s", "default.example");
    struct Case {
        const char *name;
        S3BucketContext context;
        const char *key;
        const char *subResource;
        // Null and empty differ here: null adds nothing, while an empty query still adds the
        // question mark. For the sub-resource, an empty string is the same as null.
        const char *query;
        const char *uri;
    } cases[] = {
        {"path style", bucketContext("h", "b", S3UriStylePath), "k/l", nullptr, nullptr,
         "https://h/b/k/l"},
        {"virtual host style", bucketContext("h", "b", S3UriStyleVirtualHost), "k/l", nullptr,
         nullptr, "https://b.h/k/l"},
        {"plain http", bucketContext("h", "b", S3UriStylePath, S3ProtocolHTTP), "k", nullptr,
         nullptr, "http://h/b/k"},
        {"unknown protocol is https", withRawEnums(bucketContext("h", "b", S3UriStylePath), 5, 1),
         "k", nullptr, nullptr, "https://h/b/k"},
        {"unknown style is path style",
         withRawEnums(bucketContext("h", "b", S3UriStylePath), 1, 9), "k", nullptr, nullptr,
         "http://h/b/k"},
        {"default host", bucketContext(nullptr, "b", S3UriStyleVirtualHost), "k", nullptr,
         nullptr, "https://b.default.example/k"},
        {"no bucket", bucketContext("h", nullptr, S3UriStyleVirtualHost), "", nullptr, nullptr,
         "https://h/"},
        {"empty bucket", bucketContext("h", "", S3UriStylePath), nullptr, nullptr, nullptr,
         "https://h/"},
        {"bucket request", bucketContext("h", "b", S3UriStylePath), "", nullptr, nullptr,
         "https://h/b/"},
        {"sub-resource", bucketContext("h", "b", S3UriStylePath), "", "location", nullptr,
         "https://h/b/?location"},
        {"sub-resource and query", bucketContext("h", "b", S3UriStylePath), "", "location",
         "prefix=a", "https://h/b/?location&prefix=a"},
        {"query alone", bucketContext("h", "b", S3UriStyleVirtualHost), "",
         nullptr, "prefix=a&max-keys=990", "https://b.h/?prefix=a&max-keys=990"},
        {"empty query adds a lone ?", bucketContext("h", "b", S3UriStylePath), "", nullptr, "",
         "https://h/b/?"},
        {"empty sub-resource is left out", bucketContext("h", "b", S3UriStylePath), "k", "", "q",
         "https://h/b/k?q"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[REQUEST_URI_SIZE];
        EXPECT_EQ(S3StatusOK,
                  compose_uri(buffer, sizeof(buffer), &c.context, c.key, c.subResource, c.query));
        EXPECT_STREQ(c.uri, buffer);
    }
    // Emptied again so that later tests do not pick up this host name. The checks in the loop are
    // EXPECTs, which do not return early, so a failed row cannot skip this line.
    defaultHostNameG[0] = 0;
}

TEST(Uri, LengthLimit)
{
    // "https://h/b/" is 12 characters; a URI may hold bufferSize - 1.
    S3BucketContext context = bucketContext("h", "b", S3UriStylePath);
    // The longest key that fits: 12 characters of prefix plus this key make REQUEST_URI_SIZE - 1,
    // and the last byte is for the NUL.
    const std::string fits(REQUEST_URI_SIZE - 1 - 12, 'k');
    const std::string over(REQUEST_URI_SIZE - 12, 'k');
    char buffer[REQUEST_URI_SIZE];
    EXPECT_EQ(S3StatusOK, compose_uri(buffer, sizeof(buffer), &context, fits.c_str(), nullptr,
                                      nullptr));
    EXPECT_EQ(3601u, strlen(buffer));
    EXPECT_EQ(S3StatusUriTooLong, compose_uri(buffer, sizeof(buffer), &context, over.c_str(),
                                              nullptr, nullptr));
    // The key alone fills the buffer, so even the lone question mark of an empty query is one
    // character too many.
    EXPECT_EQ(S3StatusUriTooLong,
              compose_uri(buffer, sizeof(buffer), &context, fits.c_str(), nullptr, ""));
    EXPECT_EQ(S3StatusUriTooLong,
              compose_uri(buffer, sizeof(buffer), &context, fits.c_str(), "a", nullptr));
    // After a refusal the buffer must still hold a terminated string.
    EXPECT_LT(strlen(buffer), sizeof(buffer));
    // Each piece is tested: the scheme alone fills 8 bytes.
    char small[9];
    EXPECT_EQ(S3StatusUriTooLong,
              compose_uri(small, sizeof(small) - 1, &context, "", nullptr, nullptr));
    EXPECT_EQ(S3StatusUriTooLong, compose_uri(small, sizeof(small), &context, "", nullptr, nullptr));
    EXPECT_STREQ("https://", small);
}

// ---- pre-signed URLs --------------------------------------------------------

TEST(PresignedUrl, ExactText)
{
    struct Case {
        const char *name;
        // The first two rows differ only in URI style and share one signature: what is signed
        // names the bucket and key, not the host.
        S3BucketContext context;
        const char *key;
        // Values below 0 or above 2147483647 are replaced by 2147483647. The rows for -5 and
        // 2147483648 show the same signature as the one for the maximum, so the replaced value is
        // both signed and sent.
        int64_t expires;
        // Comes first in the query, before the access key id, and is covered by the signature as
        // well.
        const char *resource;
        const char *url;
    } cases[] = {
        {"signature with + and / escaped as %2B, / kept",
         bucketContext("h", "b", S3UriStylePath), "k/a b", 1175024208, nullptr,
         "https://h/b/k/a%20b?AWSAccessKeyId=AKID&Expires=1175024208&"
         "Signature=Ot%2BpgQoKE9GR/kw0CyM5ECWPAzA%3D"},
        {"virtual host, same signature", bucketContext("h", "b", S3UriStyleVirtualHost), "k/a b",
         1175024208, nullptr,
         "https://b.h/k/a%20b?AWSAccessKeyId=AKID&Expires=1175024208&"
         "Signature=Ot%2BpgQoKE9GR/kw0CyM5ECWPAzA%3D"},
        {"sub-resource signed and sent", bucketContext("h", "b", S3UriStylePath), nullptr,
         1175024202, "location",
         "https://h/b/?location&AWSAccessKeyId=AKID&Expires=1175024202&"
         "Signature=dFY72irBaWEjrIExEG30jIQw12U%3D"},
        {"expires 0 kept", bucketContext("h", "b", S3UriStylePath), "k/a b", 0, nullptr,
         "https://h/b/k/a%20b?AWSAccessKeyId=AKID&Expires=0&"
         "Signature=X7U7kfEnvcaZrTGpeIESAFFGjbw%3D"},
        {"latest expires kept", bucketContext("h", "b", S3UriStylePath), "k/a b", 2147483647,
         nullptr,
         "https://h/b/k/a%20b?AWSAccessKeyId=AKID&Expires=2147483647&"
         "Signature=qHRKfW31lzk8iINcQ/tx0t7Cd9s%3D"},
        {"negative expires clamped", bucketContext("h", "b", S3UriStylePath), "k/a b", -5,
         nullptr,
         "https://h/b/k/a%20b?AWSAccessKeyId=AKID&Expires=2147483647&"
         "Signature=qHRKfW31lzk8iINcQ/tx0t7Cd9s%3D"},
        {"expires past 2038 clamped", bucketContext("h", "b", S3UriStylePath), "k/a b",
         2147483648LL, nullptr,
         "https://h/b/k/a%20b?AWSAccessKeyId=AKID&Expires=2147483647&"
         "Signature=qHRKfW31lzk8iINcQ/tx0t7Cd9s%3D"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE];
        EXPECT_EQ(S3StatusOK, S3_generate_authenticated_query_string(buffer, &c.context, c.key,
                                                                     c.expires, c.resource));
        EXPECT_STREQ(c.url, buffer);
    }
}

// Three limits are tested one at a time: the raw key, the signed resource and the finished URL.
// The inputs for one stay within the other two, so that a refusal can only come from the limit
// meant.
TEST(PresignedUrl, Limits)
{
    char buffer[S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE];
    S3BucketContext context = bucketContext("h", "b", S3UriStylePath);

    const std::string key1024(1024, 'k');
    EXPECT_EQ(S3StatusOK,
              S3_generate_authenticated_query_string(buffer, &context, key1024.c_str(), 0, nullptr));
    const std::string key1025(1025, 'k');
    EXPECT_EQ(S3StatusUriTooLong,
              S3_generate_authenticated_query_string(buffer, &context, key1025.c_str(), 0, nullptr));

    // Signed resource "/" + bucket + "/" + key + "?" + sub-resource: at most 3343 characters.
    // The bucket name is not validated here.
    const std::string key(1024, ' ');  // 3072 encoded characters
    // 267 characters: 3343 less three separators, the encoded key and a one-letter sub-resource.
    // Together with "x" the resource is exactly at its limit, and with "xx" one over.
    const std::string bucket(3343 - 3 - 3072 - 1, 'b');
    S3BucketContext bigBucket = bucketContext("h", bucket.c_str(), S3UriStyleVirtualHost);
    char sub2[] = "xx";
    char sub1[] = "x";
    EXPECT_EQ(S3StatusOK,
              S3_generate_authenticated_query_string(buffer, &bigBucket, key.c_str(), 0, sub1));
    // Being strictly below 3468 leaves room for the one character that "xx" adds to the URL.
    EXPECT_LT(strlen(buffer), 3468u);  // so the next refusal is the resource's
    EXPECT_EQ(S3StatusUriTooLong,
              S3_generate_authenticated_query_string(buffer, &bigBucket, key.c_str(), 0, sub2));

    // URL length: find the exact boundary by growing the host name.
    // https:// + host + /b/ + key + ?AWSAccessKeyId=AKID&Expires=0&Signature=<encoded>
    S3BucketContext probe = bucketContext("h", "b", S3UriStylePath);
    ASSERT_EQ(S3StatusOK,
              S3_generate_authenticated_query_string(buffer, &probe, key.c_str(), 0, nullptr));
    // Measured instead of calculated, because the length of the encoded signature depends on how
    // many of its characters need escaping. The host is not signed, so a longer host leaves the
    // signature and its length as they are.
    const size_t base = strlen(buffer);  // with a one-character host
    // The one character already counted, plus whatever is missing to
    // S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE - 1. The last byte is needed for the NUL.
    const std::string host(1 + (S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE - 1 - base), 'h');
    S3BucketContext fits = bucketContext(host.c_str(), "b", S3UriStylePath);
    EXPECT_EQ(S3StatusOK,
              S3_generate_authenticated_query_string(buffer, &fits, key.c_str(), 0, nullptr));
    EXPECT_EQ(3468u, strlen(buffer));
    // One character more brings the URL to 3469, which no longer leaves room for the NUL.
    const std::string hostOver = host + "h";
    S3BucketContext over = bucketContext(hostOver.c_str(), "b", S3UriStylePath);
    EXPECT_EQ(S3StatusUriTooLong,
              S3_generate_authenticated_query_string(buffer, &over, key.c_str(), 0, nullptr));
}

}  // namespace
