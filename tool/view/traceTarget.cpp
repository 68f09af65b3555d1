/*
 * Replaces standard error's descriptor with the place the trace setting names. A file target is
 * first resolved through its links and compared with the resolved site root, so that neither a
 * link nor a relative path hides that it lies inside. Failures travel in errno from the path
 * helpers to routeTrace(), which words them for the user.
 */
#include "view/traceTarget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool realPath(const std::string &path, std::string &resolved)
{
    char *text = ::realpath(path.c_str(), nullptr);
    if (!text) {
        return false;
    }
    resolved = text;
    std::free(text);
    return true;
}

}  // namespace

bool resolvedPath(const std::string &path, std::string &resolved)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        // There already, a link too: where writing it would write. A dangling
        // link fails here rather than make its target unchecked.
        return realPath(path, resolved);
    }
    // Only a missing file may go on to be resolved through its directory; any other error is left
    // in errno for the caller.
    if (errno != ENOENT) {
        return false;
    }
    const std::string::size_type slash = path.rfind('/');
    // The slash stays with the directory, so "/trace.log" splits into "/" and "trace.log"; a bare
    // name belongs to ".".
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
        // The path ends in a slash, as in "logs/", and names no file; errno is set by hand because
        // the caller reports it.
        errno = EISDIR;
        return false;
    }
    if (!realPath(dir, resolved)) {
        return false;
    }
    resolved += (resolved == "/" ? "" : "/") + name;
    return true;
}

bool isInside(const std::string &path, const std::string &root)
{
    if (path == root) {
        return true;
    }
    // The added slash keeps "/srv/site2/x" from counting as inside "/srv/site".
    const std::string prefix = root == "/" ? root : root + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

bool routeTrace(const std::string &setting, bool human, const std::string &root,
                std::string &problem)
{
    const std::string target = setting.empty() && human ? "off" : setting;
    if (target.empty()) {
        return true;  // standard error, as it always was
    }
    int fd = -1;
    if (target == "off") {
        fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    } else {
        std::string path;
        std::string rootPath;
        if (!resolvedPath(target, path)) {
            problem = "PUBLISH_TRACE=" + target + ": " + std::strerror(errno);
            return false;
        }
        // A root that cannot be resolved fails the run later, before any upload.
        if (realPath(root, rootPath) && isInside(path, rootPath)) {
            problem = "PUBLISH_TRACE=" + target + " is inside the site root " + rootPath +
                      ": the trace would be published; write it elsewhere";
            return false;
        }
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
        problem = "PUBLISH_TRACE=" + target + ": " + std::strerror(errno);
        return false;
    }
    // Anything still buffered goes to the old standard error, not into the trace.
    std::fflush(stderr);
    const bool moved = ::dup2(fd, STDERR_FILENO) >= 0;
    // Saved because close() may overwrite errno before the message is made.
    const int error = errno;
    ::close(fd);
    if (!moved) {
        problem = "PUBLISH_TRACE=" + target + ": " + std::strerror(error);
    }
    return moved;
}
