/*
 * Reads a small file whole into memory, checking type and size before opening it and the size
 * again afterwards, and words each failure as one line that names the path.
 */
#include "site/siteFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const std::size_t mostBytes = 1 << 20;

bool refused(const std::string &path, const std::string &why, std::string &problem)
{
    problem = "cannot read " + path + ": " + why;
    return false;
}

}  // namespace

bool readSiteFile(const std::string &path, std::string &text, bool &present,
                  std::string &problem)
{
    text.clear();
    present = false;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // A missing file, or a path through something that is no directory, gives true with
        // present still false; otherwise refused fills in problem and supplies the false.
        return errno == ENOENT || errno == ENOTDIR || refused(path, std::strerror(errno), problem);
    }
    if (!S_ISREG(st.st_mode)) {
        return refused(path, "not a regular file", problem);
    }
    if (static_cast<unsigned long long>(st.st_size) > mostBytes) {
        return refused(path, "larger than 1 MiB", problem);
    }
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) {
        return refused(path, std::strerror(errno), problem);
    }
    char buffer[8192];
    std::size_t n;
    // It may have grown since it was sized: read one piece past the limit at most.
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() <= mostBytes) {
        text.append(buffer, n);
    }
    const bool failed = std::ferror(file) != 0;
    // Saved before fclose, which may change errno, so the message gives the read's error.
    const int error = errno;
    std::fclose(file);
    if (failed) {
        return refused(path, std::strerror(error), problem);
    }
    if (text.size() > mostBytes) {
        return refused(path, "larger than 1 MiB", problem);
    }
    present = true;
    return true;
}
