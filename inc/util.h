/* Encoding, digest and parsing helpers shared by the library's modules. */
#ifndef TOLVANE_UTIL_H
#define TOLVANE_UTIL_H

#include <stdint.h>

namespace tolvane_internal {

/* Percent-encodes src into dest (3 * maxSrcSize + 1 bytes). Returns 0 when
 * src is longer than maxSrcSize; dest is always terminated. */
int urlEncode(char *dest, const char *src, int maxSrcSize);

/* Writes 4 * ceil(inLen / 3) characters, without a terminator. */
int base64Encode(const unsigned char *in, int inLen, char *out);

/* RFC 2104 HMAC-SHA1 into a 20-byte buffer. */
void HMAC_SHA1(unsigned char hmac[20], const unsigned char *key, int key_len,
               const unsigned char *message, int message_len);

/* Seconds since the epoch, or -1 when str does not start with an ISO 8601 time. */
int64_t parseIso8601Time(const char *str);

uint64_t parseUnsignedInt(const char *str);

int is_blank(char c);

/* Appends textLen bytes of text to a field that holds *len characters and has
 * room for capacity characters and a terminator. What does not fit is dropped:
 * *len never exceeds capacity and the field stays terminated. Returns 1 when
 * the whole text fitted, 0 when some of it was dropped (nothing is written when
 * *len already exceeds capacity). */
int appendText(char *field, int *len, int capacity, const char *text, int textLen);

}  // namespace tolvane_internal
using namespace tolvane_internal;

#endif
