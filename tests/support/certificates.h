// A fresh test CA and a server certificate signed by it, made in-process with OpenSSL:
// what tests/s3server/mkca.sh makes, without starting seven processes for each server.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Writes ca.pem (the bundle clients trust), ca.key, server.pem and server.key into dir.
// The server certificate names 127.0.0.1, ::1 and localhost, plus the given DNS names.
// Returns an empty text, or what went wrong.
std::string makeCertificates(const std::string& dir, const std::vector<std::string>& dnsNames);

}  // namespace testsupport
