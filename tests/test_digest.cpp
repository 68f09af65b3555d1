// The tool's MD5 digests of files, in hex and Base64, and their building blocks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "local/myS3Common.h"

namespace fs = std::filesystem;

namespace {

// Checks the MD5 and Base64 helpers from both ends: whole files through calculateMD5Hex and
// calculateMD5Base64, and strings in memory through MyMD5, MyBase64Encoder and convertToHex. The
// fixture gives each file test its own temporary directory and removes it afterwards. Both classes
// are used the same way: any number of update calls, then one finalize that returns the result.
// The flag given to MyMD5 chooses between hex text and the 16 raw bytes.
class Digest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "digest-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer, and
        // the real name is known only after the call.
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string write(const std::string &name, const std::string &content)
    {
        const fs::path path = dir / name;
        // The temporary stream truncates any older file and closes at the end of this statement,
        // so the content is on disk before the path is returned. Binary mode keeps the bytes as
        // given on every platform.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    fs::path dir;
};

struct FileCase
{
    const char *label;
    // A std::string rather than a char pointer, because some contents hold zero bytes.
    std::string content;
    const char *hex;
    const char *base64;
};

// Repeatable test data: the bytes run 3, 10, 17 and so on, reach 255 at index 36 and wrap to 6 at
// index 37. As 7 is odd, each byte value, zero included, appears once in every 256 bytes.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = static_cast<char>((i * 7 + 3) & 0xff);
    }
    return s;
}

} // namespace

TEST_F(Digest, FilesInBothForms)
{
    const FileCase cases[] = {
        {"empty", "", "d41d8cd98f00b204e9800998ecf8427e", "1B2M2Y8AsgTpgAmY7PhCfg=="},
        {"a", "a", "0cc175b9c0f1b6a831c399e269772661", "DMF1ucDxtqgxw5niaXcmYQ=="},
        {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72", "kAFQmDzST7DWlj99KOF/cg=="},
        {"message digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0",
         "+WtpfXy3k41SWi8xqvFh0A=="},
        {"alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b",
         "w/zT12GS5AB9+0lsymfhOw=="},
        {"alphanumeric", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f", "0XSrmNJ32fWlYRwsn0Gdnw=="},
        {"80 digits",
         "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a", "V+30oivjyVWsSdouIQe2eg=="},
        // One full chunk, then a full chunk and one byte.
        {"1024 bytes", pattern(1024), "a66351d9c8f941b70a02eaf9c41e69c3", "pmNR2cj5QbcKAur5xB5pww=="},
        {"1025 bytes", pattern(1025), "ee57403eb3428e1a0be41fad4a70b174", "7ldAPrNCjhoL5B+tSnCxdA=="},
        // Zero bytes are data like any other.
        {"1024 zero bytes", std::string(1024, '\0'), "0f343b0931126a20f133d67c2b018a3b",
         "DzQ7CTESaiDxM9Z8KwGKOw=="},
        {"a NUL b", std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b",
         "cDUPYCe843E/a3ZHMIQwmw=="},
    };
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.label);
        // The cases share one file name, so a shorter content must fully replace a longer one: the
        // 3-byte case follows one of 1024 bytes.
        const std::string path = write("file", c.content);
        // Old text in the outputs shows that a digest replaces what was there and is not appended
        // to it.
        std::string hex = "old";
        std::string base64 = "old";
        EXPECT_TRUE(calculateMD5Hex(path, hex));
        EXPECT_TRUE(calculateMD5Base64(path, base64));
        EXPECT_EQ(c.hex, hex);
        EXPECT_EQ(c.base64, base64);
    }
}

TEST_F(Digest, FormsAreWellShaped)
{
    // Sizes on both sides of 16 and of the 1024-byte chunk, then two chunks exactly and a length
    // that ends in the middle of one.
    for (size_t size : {0, 1, 15, 16, 17, 1023, 1024, 1025, 2048, 5000}) {
        SCOPED_TRACE(size);
        const std::string path = write("file", pattern(size));
        std::string hex;
        std::string base64;
        ASSERT_TRUE(calculateMD5Hex(path, hex));
        ASSERT_TRUE(calculateMD5Base64(path, base64));
        EXPECT_EQ(32u, hex.size());
        EXPECT_EQ(std::string::npos, hex.find_first_not_of("0123456789abcdef"));
        // 16 bytes are five groups of three, giving 20 characters, and one byte left over, giving
        // two more and "==": 24 in all, with the padding at index 22.
        EXPECT_EQ(24u, base64.size());
        EXPECT_EQ("==", base64.substr(22));
        EXPECT_EQ(std::string::npos, base64.find('\n'));

        // The Base64 form encodes the same 16 bytes as the hex form.
        MyMD5 md5(false);
        // Hashes the same data without a file, so an error in reading or chunking would show as a
        // difference.
        md5.update(pattern(size));
        const std::string raw = md5.finalize();
        EXPECT_EQ(hex, convertToHex(raw));
        MyBase64Encoder encoder;
        encoder.update(raw);
        EXPECT_EQ(base64, encoder.finalize());
    }
}

TEST_F(Digest, MissingPathLeavesOutputAlone)
{
    const std::string missing = (dir / "no-such-file").string();
    // A path that goes on below a regular file fails in another way than a missing name, and must
    // be handled alike.
    const std::string throughFile = write("plain", "x") + "/below";
    for (const std::string &path : {missing, throughFile}) {
        std::string hex = "unchanged";
        std::string base64 = "unchanged too";
        EXPECT_FALSE(calculateMD5Hex(path, hex)) << path;
        EXPECT_FALSE(calculateMD5Base64(path, base64)) << path;
        // A failed call must leave the caller's strings alone, not clear them.
        EXPECT_EQ("unchanged", hex);
        EXPECT_EQ("unchanged too", base64);
    }
}

TEST_F(Digest, DirectoryReadsAsEmpty)
{
    std::string hex;
    std::string base64;
    // The result is the digest of no bytes, reported as success, so callers cannot tell a
    // directory from an empty file by it.
    EXPECT_TRUE(calculateMD5Hex(dir.string(), hex));
    EXPECT_TRUE(calculateMD5Base64(dir.string(), base64));
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", hex);
    EXPECT_EQ("1B2M2Y8AsgTpgAmY7PhCfg==", base64);
}

TEST(MyMD5, PiecesEqualTheWhole)
{
    const std::string whole = pattern(3000);
    MyMD5 once(true);
    once.update(whole);
    MyMD5 pieces(true);
    // An empty piece must change nothing. The next two end at bytes 1 and 1024, so the first
    // leaves an MD5 block of 64 bytes partly filled and the second completes it.
    pieces.update("");
    pieces.update(whole.substr(0, 1));
    pieces.update(whole.substr(1, 1023));
    pieces.update(whole.substr(1024));
    EXPECT_EQ(once.finalize(), pieces.finalize());
}

TEST(MyMD5, OutputForms)
{
    MyMD5 hex(true);
    // finalize without any update is allowed and gives the digest of empty input.
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", hex.finalize());
    MyMD5 raw(false);
    raw.update("abc");
    const std::string bytes = raw.finalize();
    ASSERT_EQ(16u, bytes.size());
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", convertToHex(bytes));
}

TEST(MyBase64Encoder, Table)
{
    // The inputs cover each padding length. The bytes 00 ff split into the six-bit values 0, 15
    // and 60, which are A, P and 8, with one '=' added. The 100 bytes give 34 groups, or 136
    // characters.
    const struct
    {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff", 2), "AP8="},
        // Longer than one 64-character line: still no line feed anywhere.
        {std::string(100, 'x'),
         "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4"
         "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eA=="},
    };
    for (const auto &c : cases) {
        // A new encoder for each case, so nothing carries over from the one before.
        MyBase64Encoder encoder;
        encoder.update(c.in);
        EXPECT_EQ(c.out, encoder.finalize()) << c.in.size() << " bytes";
    }
}

// Has no expectation to check: it passes if an encoder that still holds input can be destroyed
// without crashing.
TEST(MyBase64Encoder, DestroyedWithoutFinalize)
{
    MyBase64Encoder encoder;
    encoder.update("abc");
}

TEST(Hex, ConvertAndDigits)
{
    EXPECT_EQ("", convertToHex(""));
    // The length 7 is needed because the literal starts with a zero byte, which would otherwise
    // end the string at once. Small bytes keep their leading zero, as in 0f.
    EXPECT_EQ("000ff0ff7f80ab", convertToHex(std::string("\x00\x0f\xf0\xff\x7f\x80\xab", 7)));
    const std::string digits = "0123456789abcdef";
    for (unsigned char n = 0; n < 16; n++) {
        // The cast prints a failing digit as a number, since an unsigned char would be shown as a
        // character.
        EXPECT_EQ(digits[n], ch2hex(n)) << int(n);
    }
}
