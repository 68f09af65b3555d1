// Small file, digest and text helpers that many tests need.
#pragma once

#include <ctime>
#include <string>

namespace testsupport {

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);
// Writes content to path (replacing it), making the missing parent directories; a
// failure is recorded as a test failure naming the path, and false returned.
bool writeFile(const std::string& path, const std::string& content);
// MD5 of data, as 32 lower-case hex digits (an ETag's text) or in base 64 (Content-MD5).
std::string md5Hex(const std::string& data);
std::string md5Base64(const std::string& data);
// A version 2 request signature: HMAC-SHA1 of the string to sign, in base 64.
std::string signatureV2(const std::string& secret, const std::string& stringToSign);
// The HTTP date of t ("Sun, 06 Nov 1994 08:49:37 GMT"), whatever the locale.
std::string httpDate(time_t t);
// Text as a JSON string (quotes included), for what the python helpers read: control
// characters escaped, bytes from 0x80 up as they are.
std::string jsonString(const std::string& text);

}  // namespace testsupport
