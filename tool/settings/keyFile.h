// Where the credentials come from: the key file, or the AWS_* variables of
// the environment when no key file is named. Read only; the buffers that keep
// them for the run's requests are the library context's (s3/myS3Context.h).
#ifndef PUBLISH_KEYFILE_H
#define PUBLISH_KEYFILE_H

#include <cstddef>
#include <string>

// Buffer sizes, the terminating NUL included: an access key id has at most
// 31 characters, a secret access key at most 127.
constexpr std::size_t accessKeyIdSize = 32;
constexpr std::size_t secretAccessKeySize = 128;

// Reads the key file's first line (the access key id) and second line (the
// secret) into the two buffers. A line ends at a line feed, which is dropped;
// a carriage return is kept. A first line longer than idSize - 1 characters
// is cut and ends the reading (the secret stays empty); a longer second line
// is cut. Missing lines leave empty values. False only when the file cannot
// be opened; the buffers are then untouched.
bool readKeyFile(const char *path, char *accessKeyId, std::size_t idSize,
                 char *secretAccessKey, std::size_t secretSize);

// Reads and checks the key file at path: two lines, the access key id of 1
// to 31 characters and the secret of 1 to 127, each ended by a line feed
// (the second may end the file), no carriage return or other control
// character. False when the file cannot be read or breaks a rule; reason then
// says why (never with the keys).
bool readCheckedKeyFile(const std::string &path, std::string &accessKeyId, std::string &secret,
                        std::string &reason);

enum class CredentialSource { KeyFile, Environment };

// The key file when PUBLISH_KEY_FILE is set; otherwise AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY (with AWS_SESSION_TOKEN) when both are set; otherwise
// the built-in key file.
CredentialSource credentialSource();

// The values of AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY.
void environmentCredentials(std::string &accessKeyId, std::string &secret);

#endif
