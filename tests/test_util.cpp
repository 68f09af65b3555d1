// The library's encoding, signing and parsing helpers.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "util.h"

namespace {

// Checks each helper against tables of fixed results and, where an independent answer can be had,
// against one computed another way: OpenSSL's base64 encoder and an HMAC built from plain SHA-1
// digests. Small wrappers turn the helpers' raw output buffers into strings, so that a mismatch
// prints readably. The buffers are pre-filled or sized to the byte, which makes a missing
// terminator or a write too far show up. The tests share no state and can run in any order.
std::string hex(const unsigned char *bytes, size_t n)
{
    std::string s;
    // Two digits and the terminator. The bytes are unsigned, so 0xff prints as "ff"; a negative
    // char would be widened to more digits than fit here.
    char two[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        s += two;
    }
    return s;
}

// urlEncode into a heap buffer of exactly the documented size, so that any
// write past it is caught by the address sanitizer.
struct Encoded
{
    int result;
    std::string text;
};

Encoded encode(const char *src, int maxSrcSize)
{
    // Each input byte can grow to three characters, and one is added for the terminator: a limit
    // of 1024 gives 3073, a limit of 0 gives 1. The '#' fill leaves no zero byte that could stand
    // in for a terminator urlEncode did not write.
    std::vector<char> dest(3 * static_cast<size_t>(maxSrcSize) + 1, '#');
    Encoded e;
    e.result = urlEncode(dest.data(), src, maxSrcSize);
    e.text = dest.data();
    return e;
}

} // namespace

// ---- urlEncode ----

struct UrlCase
{
    const char *src;
    int max;
    const char *expected;
    int result;
};

TEST(UrlEncode, Table)
{
    // Result 0 goes with a source longer than the limit, and the text is then still terminated and
    // holds the encoding of the first max bytes: "a b c" with limit 3 gives "a%20b". A source
    // exactly at the limit succeeds.
    const UrlCase cases[] = {
        // A space is %20, never "+", so every server reads it as a space.
        UrlCase{"a b/c~d(1)", 1024, "a%20b/c~d(1)", 1},
        UrlCase{"my page.html", 1024, "my%20page.html", 1},
        UrlCase{"a+b", 1024, "a%2Bb", 1},
        UrlCase{"AZaz09-_.!~*'()/", 1024, "AZaz09-_.!~*'()/", 1},
        UrlCase{"dir/sub dir/file", 1024, "dir/sub%20dir/file", 1},
        UrlCase{"caf\xC3\xA9", 1024, "caf%C3%A9", 1},
        UrlCase{"?&=#%\"<>", 1024, "%3F%26%3D%23%25%22%3C%3E", 1},
        UrlCase{"\t\n\x01\x7F\xFF", 1024, "%09%0A%01%7F%FF", 1},
        UrlCase{"", 1024, "", 1},
        UrlCase{"", 0, "", 1},
        // The limit counts input bytes.
        UrlCase{"abc", 3, "abc", 1},
        UrlCase{"abcd", 3, "abc", 0},
        UrlCase{"   ", 3, "%20%20%20", 1},
        UrlCase{"a b c", 3, "a%20b", 0},
        UrlCase{"a", 0, "", 0},
        UrlCase{"\xFF\xFF\xFF\xFF", 4, "%FF%FF%FF%FF", 1},
        UrlCase{"\xFF\xFF\xFF\xFF\xFF", 4, "%FF%FF%FF%FF", 0},
    };
    for (const UrlCase &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.src + "\" max " + std::to_string(c.max));
        const Encoded e = encode(c.src, c.max);
        EXPECT_EQ(c.result, e.result);
        EXPECT_EQ(c.expected, e.text);
    }
}

TEST(UrlEncode, EveryByteValue)
{
    // The slash is in this set too, so the separators inside a key stay as they are.
    const std::string unreserved =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.!~*'()/";
    // Starts at 1 because a zero byte would end the source and leave nothing to encode.
    for (int b = 1; b < 256; b++) {
        const char src[2] = {static_cast<char>(b), 0};
        // Room for the longest form, a percent sign with two digits, and its terminator.
        char expected[4];
        if (unreserved.find(static_cast<char>(b)) != std::string::npos) {
            std::snprintf(expected, sizeof expected, "%c", b);
        }
        else {
            // The doubled percent sign prints one, and the digits are upper case with a leading
            // zero: byte 10 becomes "%0A".
            std::snprintf(expected, sizeof expected, "%%%02X", b);
        }
        const Encoded e = encode(src, 1);
        EXPECT_EQ(1, e.result) << b;
        EXPECT_EQ(expected, e.text) << b;
    }
}

TEST(UrlEncode, NullGivesEmptyText)
{
    // Filled beforehand, so the empty text can only come from a terminator that urlEncode wrote
    // itself.
    char dest[4] = {'x', 'y', 'z', 0};
    EXPECT_EQ(1, urlEncode(dest, nullptr, 1));
    EXPECT_STREQ("", dest);
}

TEST(UrlEncode, KeyOfMaximumLengthFitsItsBuffer)
{
    // Each of these bytes is escaped, so the text takes 3072 characters and, with its terminator,
    // fills the buffer made by encode to the last byte.
    const std::string key(1024, '\xE2');
    Encoded e = encode(key.c_str(), 1024);
    EXPECT_EQ(1, e.result);
    EXPECT_EQ(3u * 1024, e.text.size());

    // One byte over the limit: the call reports 0 but leaves the first 1024 bytes encoded.
    const std::string longer(1025, 'k');
    e = encode(longer.c_str(), 1024);
    EXPECT_EQ(0, e.result);
    EXPECT_EQ(std::string(1024, 'k'), e.text);
}

// ---- base64Encode ----

struct Base64Case
{
    // A string with its own length rather than a pointer, because some inputs consist of zero
    // bytes. Those rows use the count constructor, since a literal would end at the first zero.
    std::string in;
    std::string out;
};

TEST(Base64, Table)
{
    // The rows cover the three possible remainders of a length divided by 3, which give no, two or
    // one padding sign. The bytes FB FF BF split into the six-bit values 62, 63, 62, 63 and so
    // reach the last two characters of the alphabet, "+/+/".
    const Base64Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string(1, '\0'), "AA=="},
        {std::string(2, '\0'), "AAA="},
        {std::string(3, '\0'), "AAAA"},
        {"\xFF\xFF", "//8="},
        {"\xFB\xFF\xBF", "+/+/"},
    };
    for (const Base64Case &c : cases) {
        SCOPED_TRACE(c.out);
        // One character more than the text needs. It must still be '#' afterwards: base64Encode
        // returns the length and writes no terminator, so callers cannot treat its output as a C
        // string.
        std::vector<char> out(c.out.size() + 1, '#');
        const int n = base64Encode(reinterpret_cast<const unsigned char *>(c.in.data()),
                                   static_cast<int>(c.in.size()), out.data());
        EXPECT_EQ(static_cast<int>(c.out.size()), n);
        EXPECT_EQ(c.out, std::string(out.data(), static_cast<size_t>(n)));
        EXPECT_EQ('#', out[c.out.size()]) << "wrote past the encoded text";
    }
}

TEST(Base64, EveryLengthAgreesWithOpenSsl)
{
    unsigned char in[100];
    for (int i = 0; i < 100; i++) {
        // The step is odd, so the values do not repeat within the 100 bytes; they wrap at 256, as
        // at i = 7, where 270 becomes 14.
        in[i] = static_cast<unsigned char>(i * 37 + 11);
    }
    for (int len = 0; len <= 100; len++) {
        // The longest input, 100 bytes, encodes to 4 * 34 = 136 characters, and EVP_EncodeBlock
        // adds a terminator that it leaves out of its count.
        char ours[140];
        unsigned char theirs[140];
        const int n = base64Encode(in, len, ours);
        const int m = EVP_EncodeBlock(theirs, in, len);
        // Stops the test on a wrong length, before n is used below to read from the buffer.
        ASSERT_EQ(4 * ((len + 2) / 3), n) << len;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(theirs), static_cast<size_t>(m)),
                  std::string(ours, static_cast<size_t>(n)))
            << len;
    }
}

// ---- HMAC_SHA1 ----

namespace {

std::string hmacHex(const std::string &key, const std::string &message)
{
    // A SHA-1 digest is 20 bytes long; HMAC_SHA1 gets no size for this buffer.
    unsigned char mac[20];
    HMAC_SHA1(mac, reinterpret_cast<const unsigned char *>(key.data()), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char *>(message.data()),
              static_cast<int>(message.size()));
    return hex(mac, sizeof mac);
}

// Returns the raw digest, not hex, because the callers feed it back in as a key or as input to a
// second digest.
std::string sha1(const std::string &data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char *>(md), n);
}

// RFC 2104 written out: the key is hashed when longer than the block, then
// padded, and the two nested digests are taken.
std::string referenceHmacHex(std::string key, const std::string &message)
{
    // A key of exactly 64 bytes is used as it stands; from 65 on, its 20-byte digest takes its
    // place.
    if (key.size() > 64) {
        key = sha1(key);
    }
    // Must follow the hashing, so that a digest is padded to the block size as well.
    key.resize(64, '\0');
    std::string inner(64, '\0');
    std::string outer(64, '\0');
    for (size_t i = 0; i < 64; i++) {
        inner[i] = static_cast<char>(key[i] ^ 0x36);
        outer[i] = static_cast<char>(key[i] ^ 0x5c);
    }
    // The inner digest enters the outer one as 20 raw bytes after the 64 bytes of the outer pad.
    const std::string mac = sha1(outer + sha1(inner + message));
    return hex(reinterpret_cast<const unsigned char *>(mac.data()), mac.size());
}

// Builds a string from numbers, which spares the table a long run of escapes.
std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values) {
        s += static_cast<char>(v);
    }
    return s;
}

} // namespace

struct HmacCase
{
    std::string key;
    std::string data;
    std::string mac;
};

TEST(Hmac, Rfc2202Vectors)
{
    const HmacCase cases[] = {
        HmacCase{std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        HmacCase{"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        HmacCase{std::string(20, '\xaa'), std::string(50, '\xdd'),
                 "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        HmacCase{bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                        22, 23, 24, 25}),
                 std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        HmacCase{std::string(20, '\x0c'), "Test With Truncation",
                 "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        // Keys longer than the 64-byte block are hashed first.
        HmacCase{std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
                 "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        HmacCase{std::string(80, '\xaa'),
                 "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
                 "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
        HmacCase{"", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
    };
    for (const HmacCase &c : cases) {
        SCOPED_TRACE(c.mac);
        EXPECT_EQ(c.mac, hmacHex(c.key, c.data));
    }
}

TEST(Hmac, EveryKeyLengthFollowsRfc2104)
{
    const std::string message = "GET\n\n\nThu, 17 Nov 2005 18:49:58 GMT\n/bucket/key";
    std::string key;
    for (int len = 0; len <= 130; len++) {
        // Compared before the key grows, so the key has exactly len bytes here: the loop begins
        // with an empty key and crosses the step from 64 to 65, where hashing sets in.
        EXPECT_EQ(referenceHmacHex(key, message), hmacHex(key, message)) << "key length " << len;
        key += static_cast<char>(len * 13 + 7);
    }
}

TEST(Hmac, LongKeyIsHashedNotCut)
{
    const std::string key65(65, 'k');
    // If the key were cut at the block size, these two would be equal.
    EXPECT_NE(hmacHex(key65.substr(0, 64), "message"), hmacHex(key65, "message"));
    // Using the digest directly as a short key must give the same result as the 65-byte key.
    EXPECT_EQ(hmacHex(sha1(key65), "message"), hmacHex(key65, "message"));
}

// ---- parseIso8601Time ----

struct TimeCase
{
    const char *text;
    // Seconds since 1970 in UTC, negative before it. The value -1 also marks a refused text, so no
    // row uses the last second of 1969.
    int64_t seconds;
};

TEST(Iso8601, Table)
{
    // An offset is subtracted to reach UTC: 19:50:30+02:00 and 15:20:30-02:30 are both 17:50:30.
    // It counts only in the form with a colon; "+0200" and "+02" are passed over like other
    // trailing text. Fractions are dropped, not rounded, so .999999 stays in the same second. A
    // day of October 32 becomes November 1.
    const TimeCase cases[] = {
        TimeCase{"2009-10-12T17:50:30.000Z", 1255369830},
        TimeCase{"2009-10-12T17:50:30Z", 1255369830},
        TimeCase{"2009-10-12T17:50:30", 1255369830},
        TimeCase{"2009-10-12T19:50:30+02:00", 1255369830},
        TimeCase{"2009-10-12T15:20:30-02:30", 1255369830},
        TimeCase{"2009-10-12T17:50:30.999999Z", 1255369830},
        TimeCase{"2009-10-12T17:50:30.Z", 1255369830},
        TimeCase{"2009-10-12T18:50:30.5+01:00", 1255369830},
        TimeCase{"2009-10-12T17:50:30+0200", 1255369830},
        TimeCase{"2009-10-12T17:50:30+02", 1255369830},
        TimeCase{"2009-10-12T17:50:30 and more", 1255369830},
        TimeCase{"1970-01-01T00:00:00Z", 0},
        TimeCase{"1900-01-01T00:00:00Z", -2208988800LL},
        TimeCase{"2000-02-29T12:00:00Z", 951825600},
        TimeCase{"2038-01-19T03:14:08Z", 2147483648LL},
        // Out-of-range fields roll over like the calendar conversion does.
        TimeCase{"2009-10-32T00:00:00Z", 1257033600},
        TimeCase{"2009-02-29T00:00:00Z", 1235865600},
        TimeCase{"2009-03-01T00:59:60Z", 1235869200},
        // Anything not starting with the full date and time is refused.
        TimeCase{"2009-10-12 17:50:30Z", -1},
        TimeCase{"2009-10-12t17:50:30Z", -1},
        TimeCase{"2009-10-12T17:50:3", -1},
        TimeCase{"2009-10-12T17:50", -1},
        TimeCase{"2009-10-12", -1},
        TimeCase{"", -1},
        TimeCase{" 2009-10-12T17:50:30Z", -1},
        TimeCase{"2009/10/12T17:50:30Z", -1},
        TimeCase{"2009-1a-12T17:50:30Z", -1},
        TimeCase{"09-10-12T17:50:30Z", -1},
    };
    for (const TimeCase &c : cases) {
        EXPECT_EQ(c.seconds, parseIso8601Time(c.text)) << '"' << c.text << '"';
    }
}

// ---- parseUnsignedInt ----

struct UnsignedCase
{
    const char *text;
    uint64_t value;
};

TEST(ParseUnsigned, Table)
{
    // Leading spaces and tabs are skipped and reading stops at the first character that is not a
    // digit. A sign or a newline in front therefore gives 0, the same as an empty text, so callers
    // cannot tell these from a real zero.
    const UnsignedCase cases[] = {
        UnsignedCase{" \t 1234abc", 1234},
        UnsignedCase{"1234", 1234},
        UnsignedCase{"007", 7},
        UnsignedCase{"0", 0},
        UnsignedCase{"12 34", 12},
        UnsignedCase{"-5", 0},
        UnsignedCase{"+5", 0},
        UnsignedCase{"", 0},
        UnsignedCase{"abc", 0},
        UnsignedCase{"\n12", 0},
        UnsignedCase{"5368709120", 5368709120ULL},
        UnsignedCase{"18446744073709551615", UINT64_MAX},
        // No overflow check: the value wraps modulo 2^64.
        UnsignedCase{"18446744073709551616", 0},
        UnsignedCase{"18446744073709551617", 1},
    };
    for (const UnsignedCase &c : cases) {
        EXPECT_EQ(c.value, parseUnsignedInt(c.text)) << '"' << c.text << '"';
    }
}

// ---- is_blank ----

TEST(IsBlank, OnlySpaceAndTab)
{
    // Goes through all byte values; where char is signed, those from 128 up reach is_blank as
    // negative numbers.
    for (int c = 0; c < 256; c++) {
        const bool blank = (c == ' ' || c == '\t');
        EXPECT_EQ(blank, is_blank(static_cast<char>(c)) != 0) << c;
    }
}
