// Encoding, digest and parsing helpers. None allocates; all write into
// buffers the caller sizes.
#include "util.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <string.h>
#include <time.h>

namespace tolvane_internal {

static const char hexDigits[] = "0123456789ABCDEF";

// The slash passes through, so a key such as "a/b c" keeps its path separators and becomes
// "a/b%20c".
static int isUnreserved(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return 1;
    }
    switch (c) {
    case '-': case '_': case '.': case '!': case '~':
    case '*': case '\'': case '(': case ')': case '/':
        return 1;
    default:
        return 0;
    }
}

// Returns 1 when all of src was encoded. Each source byte can grow to three, so dest needs 3 *
// maxSrcSize + 1 bytes. A null src gives an empty string and counts as success; a src longer than
// maxSrcSize returns 0 with the part encoded so far left terminated in dest.
int urlEncode(char *dest, const char *src, int maxSrcSize)
{
    if (!src) {
        *dest = 0;
        return 1;
    }
    int len = 0;
    for (; *src; src++) {
        if (++len > maxSrcSize) {
            *dest = 0;
            return 0;
        }
        // Where char is signed, a byte above 127 would be negative and index outside hexDigits
        // without this cast.
        unsigned char c = static_cast<unsigned char>(*src);
        if (isUnreserved(c)) {
            *dest++ = static_cast<char>(c);
        }
        else {
            // A space is escaped like any other byte: "+" in a path is a
            // literal plus to most S3-compatible servers.
            *dest++ = '%';
            *dest++ = hexDigits[c >> 4];
            *dest++ = hexDigits[c & 15];
        }
    }
    *dest = 0;
    return 1;
}

// Returns the number of characters written and adds no terminator. Every started group of three
// bytes takes four characters: 20 bytes make six full groups plus two bytes over, so 28
// characters.
int base64Encode(const unsigned char *in, int inLen, char *out)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char *start = out;
    while (inLen >= 3) {
        *out++ = alphabet[in[0] >> 2];
        *out++ = alphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
        *out++ = alphabet[((in[1] & 0x0f) << 2) | (in[2] >> 6)];
        *out++ = alphabet[in[2] & 0x3f];
        in += 3;
        inLen -= 3;
    }
    // One byte left over gives two characters and "==", two give three characters and a single
    // "=".
    if (inLen > 0) {
        *out++ = alphabet[in[0] >> 2];
        if (inLen == 1) {
            *out++ = alphabet[(in[0] & 0x03) << 4];
            *out++ = '=';
        }
        else {
            *out++ = alphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
            *out++ = alphabet[(in[1] & 0x0f) << 2];
        }
        *out++ = '=';
    }
    return static_cast<int>(out - start);
}

void HMAC_SHA1(unsigned char hmac[20], const unsigned char *key, int key_len,
               const unsigned char *message, int message_len)
{
    // Standard RFC 2104: a key longer than the block is first hashed, as
    // every S3 server computes it.
    static const unsigned char none[1] = {0};
    const size_t keyLength = key && key_len > 0 ? static_cast<size_t>(key_len) : 0;
    const size_t messageLength = message && message_len > 0 ? static_cast<size_t>(message_len) : 0;
    unsigned int outLen = 20;
    // An empty key or message goes in as a real pointer with length 0, so HMAC is not handed a
    // null one.
    if (!HMAC(EVP_sha1(), keyLength ? key : none, static_cast<int>(keyLength),
              messageLength ? message : none, messageLength, hmac, &outLen)) {
        for (int i = 0; i < 20; i++) {
            hmac[i] = 0;
        }
    }
}

// Does str begin with format? 'd' matches one decimal digit, anything else itself.
static int checkString(const char *str, const char *format)
{
    // A str that ends early fails here, since its terminator matches neither a digit nor a format
    // character; nothing past it is read.
    for (; *format; format++, str++) {
        if (*format == 'd') {
            if (*str < '0' || *str > '9') {
                return 0;
            }
        }
        else if (*str != *format) {
            return 0;
        }
    }
    return 1;
}

// Does not check the characters: callers run checkString over them first.
static int readDigits(const char *s, int count)
{
    int value = 0;
    for (int i = 0; i < count; i++) {
        value = value * 10 + (s[i] - '0');
    }
    return value;
}

// Returns seconds since 1970 in UTC, or -1 if the date and time do not match. Fractions are
// dropped, and a tail that is not an offset, such as "Z", leaves the time as UTC.
int64_t parseIso8601Time(const char *str)
{
    if (!checkString(str, "dddd-dd-ddTdd:dd:dd")) {
        return -1;
    }
    struct tm stm = {};
    stm.tm_year = readDigits(str, 4) - 1900;
    stm.tm_mon = readDigits(str + 5, 2) - 1;
    stm.tm_mday = readDigits(str + 8, 2);
    stm.tm_hour = readDigits(str + 11, 2);
    stm.tm_min = readDigits(str + 14, 2);
    stm.tm_sec = readDigits(str + 17, 2);
    // timegm reads the fields as UTC, where mktime would apply the local time zone.
    int64_t ret = static_cast<int64_t>(timegm(&stm));
    str += 19;

    if (*str == '.') {
        str++;
        while (*str >= '0' && *str <= '9') {
            str++;
        }
    }
    if (checkString(str, "-dd:dd") || checkString(str, "+dd:dd")) {
        int sign = (*str == '-') ? -1 : 1;
        int hours = readDigits(str + 1, 2);
        int minutes = readDigits(str + 4, 2);
        // Local time east of UTC is ahead, so "+" is subtracted: 12:00:00+02:00 loses 7200 seconds
        // and becomes 10:00:00 UTC.
        ret -= static_cast<int64_t>(sign) * (hours * 60 + minutes) * 60;
    }
    return ret;
}

uint64_t parseUnsignedInt(const char *str)
{
    while (is_blank(*str)) {
        str++;
    }
    uint64_t ret = 0;
    while (*str >= '0' && *str <= '9') {
        ret = ret * 10 + static_cast<uint64_t>(*str - '0');
        str++;
    }
    return ret;
}

int is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// capacity leaves out the terminator, so field needs capacity + 1 bytes. Text that does not fit is
// cut and 0 returned: with capacity 5 and *len 3, "abcd" adds "ab", *len becomes 5 and the
// terminator lands in field[5].
int appendText(char *field, int *len, int capacity, const char *text, int textLen)
{
    int room = capacity - *len;
    if (room < 0) {
        return textLen <= 0;
    }
    int n = textLen < room ? textLen : room;
    if (n > 0) {
        memcpy(field + *len, text, static_cast<size_t>(n));
        *len += n;
    }
    field[*len] = 0;
    return textLen <= room;
}

}  // namespace tolvane_internal
