// Small file, digest and text helpers that many tests need.
#pragma once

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
// Text as a JSON string (quotes included), for what the python helpers read: control
// characters escaped, bytes from 0x80 up as they are.
std::string jsonString(const std::string& text);

}  // namespace testsupport
