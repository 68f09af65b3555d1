// readKeyFile on the input as the key file (an in-memory file), into buffers
// of exactly the tool's sizes. Each key is terminated, holds no line feed,
// and is what the file's lines begin with.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "fuzz_input.h"
#include "s3/myS3Context.h"

namespace fuzz_key_file {

FUZZ_TARGET
{
    int fd = memfd_create("keyfile", 0);
    FUZZ_CHECK(fd >= 0);
    size_t written = 0;
    while (written < size) {
        ssize_t n = write(fd, data + written, size - written);
        FUZZ_CHECK(n > 0);
        written += static_cast<size_t>(n);
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);

    const size_t idSize = sizeof secretKey, secretSize = sizeof privateSecretKey;
    std::unique_ptr<char[]> id(new char[idSize]);
    std::unique_ptr<char[]> secret(new char[secretSize]);
    memset(id.get(), 'x', idSize);
    memset(secret.get(), 'x', secretSize);
    bool ok = readKeyFile(path.c_str(), id.get(), idSize, secret.get(), secretSize);
    close(fd);
    FUZZ_CHECK(ok);

    FUZZ_CHECK(terminatedWithin(id.get(), idSize));
    FUZZ_CHECK(terminatedWithin(secret.get(), secretSize));
    std::string file(reinterpret_cast<const char *>(data), size);
    // A NUL inside a line ends the text the caller sees; compare up to it.
    std::string firstLine = file.substr(0, file.find('\n'));
    std::string idText = id.get();
    FUZZ_CHECK(idText.find('\n') == std::string::npos);
    FUZZ_CHECK(firstLine.compare(0, idText.size(), idText) == 0);
    FUZZ_CHECK(idText.size() == std::min(firstLine.size(), idSize - 1) ||
               firstLine.find('\0') != std::string::npos);
    std::string secretText = secret.get();
    FUZZ_CHECK(secretText.find('\n') == std::string::npos);
    if (firstLine.size() >= idSize) {
        FUZZ_CHECK(secretText.empty());  // an over-long first line ends the reading
    } else if (firstLine.size() < file.size()) {
        std::string rest = file.substr(firstLine.size() + 1);
        std::string secondLine = rest.substr(0, rest.find('\n'));
        FUZZ_CHECK(secondLine.compare(0, secretText.size(), secretText) == 0);
        FUZZ_CHECK(secretText.size() == std::min(secondLine.size(), secretSize - 1) ||
                   secondLine.find('\0') != std::string::npos);
    } else {
        FUZZ_CHECK(secretText.empty());
    }
    return 0;
}

}  // namespace fuzz_key_file
