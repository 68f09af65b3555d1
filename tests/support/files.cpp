/*
 * Helpers for tests that read and write files and work out by themselves the values a request or
 * answer should carry: digests, signatures, dates and JSON texts. The two printable MD5 forms
 * start from one raw digest. Nothing is kept between calls, and a failed write is reported both to
 * the running test and through the result.
 */
#include "files.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace testsupport {

namespace {

std::string md5(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace

std::string readFile(const std::string& path)
{
    // In blocks: a character at a time takes seconds for the servers' logs of megabytes in
    // an unoptimised, instrumented build.
    std::ifstream in(path, std::ios::binary);
    std::string content;
    char block[65536];
    // The last read usually falls short and fails, yet its bytes count, hence gcount: 70,000 bytes
    // come as 65,536 and 4,464. A file that cannot be opened gives an empty text.
    while (in.read(block, sizeof block) || in.gcount() > 0)
        content.append(block, static_cast<size_t>(in.gcount()));
    return content;
}

bool writeFile(const std::string& path, const std::string& content)
{
    std::error_code ignored;  // a missing directory shows as the failure to open below
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty())
        std::filesystem::create_directories(parent, ignored);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes, so an error such as a full disk is known before fail is asked.
    out.close();
    if (out.fail()) {
        ADD_FAILURE() << "cannot write " << path;
        return false;
    }
    return true;
}

std::string md5Hex(const std::string& data)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : md5(data)) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

std::string md5Base64(const std::string& data)
{
    const std::string digest = md5(data);
    unsigned char text[32];
    // 16 bytes give 24 characters; the terminator EVP_EncodeBlock adds needs a 25th byte but is
    // not in the returned size.
    const int size = EVP_EncodeBlock(text, reinterpret_cast<const unsigned char*>(digest.data()),
                                     static_cast<int>(digest.size()));
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

std::string signatureV2(const std::string& secret, const std::string& stringToSign)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macSize = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(stringToSign.data()), stringToSign.size(), mac, &macSize);
    // Room for the largest digest; the 20 bytes of SHA-1 become 28 characters.
    unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int size = EVP_EncodeBlock(text, mac, static_cast<int>(macSize));
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

std::string httpDate(time_t t)
{
    char text[64];
    struct tm tm;
    gmtime_r(&t, &tm);
    // Fixed names rather than strftime's, which follow the locale; HTTP dates are in English. Time
    // 0 gives Thu, 01 Jan 1970 00:00:00 GMT.
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
             months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    // Bytes of 0x80 and up pass unchanged, so UTF-8 stays as it is.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace testsupport
