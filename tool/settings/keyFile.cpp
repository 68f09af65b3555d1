// The credentials' sources: the key file (checked, or read as it is) and the
// AWS_* variables of the environment.
#include "settings/keyFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings/settings.h"

namespace {

// The variable's value, or empty when it is unset.
std::string variable(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

enum class LineEnd { Complete, Overflow };

// Reads one line into buf (size >= 1), always terminated. Stops after a line
// feed (dropped), at the end of the file, or when buf is full; a full buffer
// followed by a line feed or the end of the file still counts as complete.
LineEnd readLine(std::FILE *file, char *buf, std::size_t size)
{
    std::size_t n = 0;
    int c = EOF;
    while (n + 1 < size && (c = std::fgetc(file)) != EOF && c != '\n') {
        buf[n++] = static_cast<char>(c);
    }
    buf[n] = '\0';
    if (n + 1 < size) {
        return LineEnd::Complete;
    }
    c = std::fgetc(file);
    if (c == '\n' || c == EOF) {
        return LineEnd::Complete;
    }
    return LineEnd::Overflow;
}

// What is wrong with one line of the key file (which: "first" or "second"),
// or null when it is sound.
const char *keyLineFault(const std::string &line, std::size_t limit, bool first)
{
    if (line.empty()) {
        return first ? "first line empty" : "second line empty";
    }
    if (line.size() > limit) {
        return first ? "first line longer than 31 characters"
                     : "second line longer than 127 characters";
    }
    if (line.back() == '\r') {
        return "lines end in a carriage return; write it with Unix line ends";
    }
    for (const char c : line) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return first ? "control character in the first line"
                         : "control character in the second line";
        }
    }
    return nullptr;
}

}  // namespace

bool readKeyFile(const char *path, char *accessKeyId, std::size_t idSize,
                 char *secretAccessKey, std::size_t secretSize)
{
    std::FILE *file = std::fopen(path, "r");
    if (!file) {
        return false;
    }
    if (readLine(file, accessKeyId, idSize) == LineEnd::Complete) {
        readLine(file, secretAccessKey, secretSize);
    } else {
        secretAccessKey[0] = '\0';
    }
    std::fclose(file);
    return true;
}

bool readCheckedKeyFile(const std::string &path, std::string &accessKeyId, std::string &secret,
                        std::string &reason)
{
    std::FILE *file = std::fopen(path.c_str(), "r");
    if (!file) {
        reason = std::strerror(errno);
        return false;
    }
    // Room for both lines at their limits with their line feeds, and more:
    // whatever does not fit makes a line too long.
    char buffer[accessKeyIdSize + secretAccessKeySize + 8];
    const std::size_t size = std::fread(buffer, 1, sizeof buffer, file);
    const int error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (error != 0) {
        reason = std::strerror(error);  // a directory, for one
        return false;
    }
    const std::string text(buffer, size);
    if (text.empty()) {
        reason = "empty";
        return false;
    }
    const std::string::size_type end1 = text.find('\n');
    const std::string first = text.substr(0, end1);
    const char *fault = keyLineFault(first, accessKeyIdSize - 1, true);
    if (!fault && (end1 == std::string::npos || end1 + 1 == text.size())) {
        fault = "no second line";
    }
    std::string second;
    if (!fault) {
        const std::string::size_type end2 = text.find('\n', end1 + 1);
        second = text.substr(end1 + 1, end2 == std::string::npos ? std::string::npos : end2 - end1 - 1);
        fault = keyLineFault(second, secretAccessKeySize - 1, false);
    }
    if (fault) {
        reason = fault;
        return false;
    }
    accessKeyId = first;
    secret = second;
    return true;
}

CredentialSource credentialSource()
{
    if (!variable("PUBLISH_KEY_FILE").empty()) {
        return CredentialSource::KeyFile;
    }
    if (!variable("AWS_ACCESS_KEY_ID").empty() && !variable("AWS_SECRET_ACCESS_KEY").empty()) {
        return CredentialSource::Environment;
    }
    return CredentialSource::KeyFile;
}

void environmentCredentials(std::string &accessKeyId, std::string &secret)
{
    accessKeyId = variable("AWS_ACCESS_KEY_ID");
    secret = variable("AWS_SECRET_ACCESS_KEY");
}
