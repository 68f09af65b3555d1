// Status names, the retryable set and bucket name validation.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "patterns.h"
#include "tolvane.h"

// The same functions as a C caller sees them: any int may come in.
extern "C" const char *statusNameOfInt(int status) __asm__("S3_get_status_name");
// The assembler label binds this declaration to the library's own symbol, so a test can pass -1 or
// INT_MAX as a plain int. Casting such values to S3Status would be undefined in C++, since they
// lie outside the enumeration's range.
extern "C" int statusIsRetryableInt(int status) __asm__("S3_status_is_retryable");

namespace {

// Every "S3StatusXxx = N" of the S3Status enumeration in the public header,
// so that names are checked against the header itself, not a second copy.
std::vector<std::pair<int, std::string>> headerStatuses()
{
    std::ifstream in(TOLVANE_SOURCE_DIR "/inc/tolvane.h");
    std::stringstream text;
    text << in.rdbuf();
    const std::string header = text.str();
    // The closing name is found first and the opening searched backwards from it, so an
    // enumeration that stands earlier in the header is not taken for this one.
    const size_t end = header.find("} S3Status;");
    const size_t begin = header.rfind("typedef enum", end);
    const std::string body = header.substr(begin, end - begin);

    std::vector<std::pair<int, std::string>> result;
    // Group 1 is the name without its prefix and group 2 the number, so "S3StatusNameLookupError =
    // 43" gives {43, "NameLookupError"}. An enumerator without an explicit number does not match
    // and would be missing from the result.
    for (const std::vector<std::string> &entry :
         testsupport::matchesIn(body, R"(\bS3Status(\w+)\s*=\s*(\d+))")) {
        result.emplace_back(std::stoi(entry[2]), entry[1]);
    }
    return result;
}

} // namespace

TEST(StatusName, EveryHeaderStatusMapsToItsName)
{
    const auto statuses = headerStatuses();
    // 123 statuses means the values 0 to 122. A new status changes this count, the loop bound in
    // the retryable test and the first value that counts as out of range.
    ASSERT_EQ(123u, statuses.size());
    for (size_t i = 0; i < statuses.size(); i++) {
        // Position must equal value, which rules out gaps, duplicates and reordering in the
        // header's numbering.
        EXPECT_EQ(static_cast<int>(i), statuses[i].first) << "numbering of " << statuses[i].second;
        EXPECT_EQ(statuses[i].second, S3_get_status_name(static_cast<S3Status>(statuses[i].first)))
            << "status " << statuses[i].first;
    }
}

TEST(StatusName, KnownExamples)
{
    // These names are written out by hand, so they test the function without relying on the header
    // parsing above.
    EXPECT_STREQ("OK", S3_get_status_name(S3StatusOK));
    EXPECT_STREQ("AbortedByCallback", S3_get_status_name(S3StatusAbortedByCallback));
    EXPECT_STREQ("ErrorSignatureDoesNotMatch", S3_get_status_name(S3StatusErrorSignatureDoesNotMatch));
    EXPECT_STREQ("BadMD5", S3_get_status_name(S3StatusBadMD5));
    EXPECT_STREQ("HttpErrorUnknown", S3_get_status_name(S3StatusHttpErrorUnknown));
    EXPECT_STREQ("ErrorNoSuchWebsiteConfiguration",
                 S3_get_status_name(S3StatusErrorNoSuchWebsiteConfiguration));
    EXPECT_STREQ("UploadIdTooLong", S3_get_status_name(S3StatusUploadIdTooLong));
    EXPECT_STREQ("ErrorInvalidPartOrder", S3_get_status_name(S3StatusErrorInvalidPartOrder));
}

TEST(StatusName, OutOfRangeIsUnknown)
{
    // 123 is the first value past the last status, 127 and 128 lie on either side of the signed
    // byte limit, and the negative values test the lower bound.
    for (int value : {123, 124, 127, 128, 1000, INT_MAX, -1, -118, INT_MIN}) {
        EXPECT_STREQ("Unknown", statusNameOfInt(value)) << value;
    }
}

TEST(StatusRetryable, ExactlyTheSevenTransientStatuses)
{
    // The set holds bare numbers; the checks after it tie each one to its enumerator, so a
    // renumbered status shows up here by name.
    const std::set<int> retryable = {43, 44, 46, 63, 95, 100, 104};
    EXPECT_EQ(S3StatusNameLookupError, 43);
    EXPECT_EQ(S3StatusFailedToConnect, 44);
    EXPECT_EQ(S3StatusConnectionFailed, 46);
    EXPECT_EQ(S3StatusErrorInternalError, 63);
    EXPECT_EQ(S3StatusErrorOperationAborted, 95);
    EXPECT_EQ(S3StatusErrorRequestTimeout, 100);
    EXPECT_EQ(S3StatusErrorSlowDown, 104);
    // Covers both directions: a listed status must give exactly 1, not just any nonzero value, and
    // the others 0.
    for (int s = 0; s <= 122; s++) {
        EXPECT_EQ(retryable.count(s) ? 1 : 0, S3_status_is_retryable(static_cast<S3Status>(s)))
            << S3_get_status_name(static_cast<S3Status>(s));
    }
    for (int value : {123, 1000, -1}) {
        EXPECT_EQ(0, statusIsRetryableInt(value)) << value;
    }
}

namespace {

struct BucketCase
{
    std::string name;
    S3Status virtualHost;
    S3Status path;
};

// Repeats the alphabet, so letters(28) ends in "ab". With lower-case letters alone, length is the
// one thing a validator can object to.
std::string letters(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += static_cast<char>('a' + i % 26);
    }
    return s;
}

// Works on its own copy of the string; pos must be below its length.
std::string withCharAt(std::string s, size_t pos, char c)
{
    s[pos] = c;
    return s;
}

} // namespace

constexpr S3Status OK = S3StatusOK;
constexpr S3Status TooLong = S3StatusInvalidBucketNameTooLong;
constexpr S3Status TooShort = S3StatusInvalidBucketNameTooShort;
constexpr S3Status First = S3StatusInvalidBucketNameFirstCharacter;
constexpr S3Status Char = S3StatusInvalidBucketNameCharacter;
constexpr S3Status Seq = S3StatusInvalidBucketNameCharacterSequence;
constexpr S3Status DotQuad = S3StatusInvalidBucketNameDotQuadNotation;

TEST(BucketName, TableInBothStyles)
{
    // Rows with two faults fix the order of checks. In virtual-host style "a_.-b" gives Char
    // because the underscore comes before ".-", while "a.-_b" gives Seq because the sequence is
    // complete first. With a blank at index 65 of 70 letters, virtual-host style stops at its
    // limit of 63, but path style gets as far as the blank. Literals such as "\xC3" "ab" are split
    // because a and b are hex digits and would otherwise join the escape.
    const BucketCase cases[] = {
        // Length limits: 63 in virtual-host style, 255 in path style.
        BucketCase{letters(63), OK, OK},
        BucketCase{letters(64), TooLong, OK},
        BucketCase{letters(255), TooLong, OK},
        BucketCase{letters(256), TooLong, TooLong},
        BucketCase{letters(63) + "_", TooLong, OK},
        BucketCase{"abc", OK, OK},
        BucketCase{"ab", TooShort, TooShort},
        BucketCase{"a", TooShort, TooShort},
        BucketCase{"", TooShort, TooShort},
        // First character.
        BucketCase{"-ab", First, First},
        BucketCase{".ab", First, First},
        BucketCase{"_ab", First, First},
        BucketCase{" ab", First, First},
        BucketCase{"\xC3" "ab", First, First},
        BucketCase{"-", First, First},
        // Characters and sequences.
        BucketCase{"my_bucket", Char, OK},
        BucketCase{"a.-b", Seq, OK},
        BucketCase{"a-.b", Seq, OK},
        BucketCase{"a..b", OK, OK},
        BucketCase{"a--b", OK, OK},
        BucketCase{"ab-", OK, OK},
        BucketCase{"ab.", OK, OK},
        BucketCase{"MyBucket", OK, OK},
        BucketCase{"a b", Char, Char},
        BucketCase{"ab\x7F", Char, Char},
        BucketCase{"a\xC3\xA9" "b", Char, Char},
        BucketCase{"a/b", Char, Char},
        BucketCase{"a:b", Char, Char},
        BucketCase{"a_.-b", Char, OK},
        BucketCase{"a.-_b", Seq, OK},
        // Dotted numbers.
        BucketCase{"192.168.1.1", DotQuad, DotQuad},
        BucketCase{"10.0.0.1", DotQuad, DotQuad},
        BucketCase{"1.2", DotQuad, DotQuad},
        BucketCase{"1.2.3.4.5", DotQuad, DotQuad},
        BucketCase{"192.168.1.x", OK, OK},
        BucketCase{"1-2.3", OK, OK},
        BucketCase{"1_2.3", Char, OK},
        BucketCase{"123", OK, OK},
        // The first refused character decides, before the length limit.
        BucketCase{withCharAt(letters(70), 10, ' '), Char, Char},
        BucketCase{withCharAt(letters(70), 65, ' '), TooLong, Char},
        BucketCase{withCharAt(letters(300), 200, ' '), TooLong, Char},
        BucketCase{withCharAt(letters(300), 260, ' '), TooLong, TooLong},
    };
    for (const BucketCase &c : cases) {
        SCOPED_TRACE("\"" + c.name + "\" (" + std::to_string(c.name.size()) + " chars)");
        // Comparing names instead of enumerators makes a failure print readable statuses.
        EXPECT_STREQ(S3_get_status_name(c.virtualHost),
                     S3_get_status_name(S3_validate_bucket_name(c.name.c_str(), S3UriStyleVirtualHost)));
        EXPECT_STREQ(S3_get_status_name(c.path),
                     S3_get_status_name(S3_validate_bucket_name(c.name.c_str(), S3UriStylePath)));
    }
}

TEST(BucketName, NullIsTooShort)
{
    // A null name must be answered with a status, the same one that the empty name gets in the
    // table.
    EXPECT_EQ(TooShort, S3_validate_bucket_name(nullptr, S3UriStyleVirtualHost));
    EXPECT_EQ(TooShort, S3_validate_bucket_name(nullptr, S3UriStylePath));
}
