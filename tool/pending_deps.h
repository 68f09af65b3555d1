// Declarations of the digest and content-type helpers this code calls.
// Stand-in until their own headers are in this branch.
#ifndef PUBLISH_PENDING_DEPS_H
#define PUBLISH_PENDING_DEPS_H

#include <string>

// MD5 of the file's bytes as 32 lower-case hex digits; false (out untouched)
// when the file cannot be opened.
bool calculateMD5Hex(const std::string &path, std::string &out);

// MD5 of the file's bytes as 24 Base64 characters; false (out untouched)
// when the file cannot be opened.
bool calculateMD5Base64(const std::string &path, std::string &out);

// MIME type of the file; empty when none could be found.
std::string getFileContentType(const std::string &path);

#endif
