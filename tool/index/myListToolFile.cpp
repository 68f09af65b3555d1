// Index pages are written beside their place and renamed into it once whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "index/myListTool.h"

namespace listtool {

namespace {

// Names of temporary pages: unique in this process, short whatever the
// page's own name (a tree page's name may be near the longest allowed).
std::atomic<unsigned> tempCounter{0};

const std::string temporaryPagePrefix = ".publish-page-";

std::string directoryOf(const std::string &path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

bool isTemporaryPageName(const std::string &name)
{
    return name.compare(0, temporaryPagePrefix.size(), temporaryPagePrefix) == 0;
}

PageFile::~PageFile()
{
    discard();
}

bool PageFile::open(const std::string &path)
{
    discard();
    struct stat st;
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        errno = EISDIR;  // the rename could never replace it
        return false;
    }
    const std::string dir = directoryOf(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = dir + temporaryPagePrefix + std::to_string(::getpid()) + "-" +
                                 std::to_string(tempCounter++);
        fd_ = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            tempPath_ = temp;
            // A page that is a file keeps its permissions; a link is replaced
            // by a page with the usual ones.
            if (exists && S_ISREG(st.st_mode)) {
                ::fchmod(fd_, st.st_mode & 07777);
            }
            break;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    if (fd_ < 0) {
        return false;
    }
    cookie_io_functions_t functions = {};
    functions.write = &PageFile::writeTo;
    out_ = ::fopencookie(this, "w", functions);
    if (!out_) {
        const int error = errno;
        discard();
        errno = error;
        return false;
    }
    path_ = path;
    error_ = 0;
    return true;
}

ssize_t PageFile::writeTo(void *cookie, const char *data, size_t size)
{
    PageFile *page = static_cast<PageFile *>(cookie);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(page->fd_, data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // The first failure says why; the stream is marked failed.
            if (page->error_ == 0) {
                page->error_ = n < 0 ? errno : EIO;
            }
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
}

bool PageFile::commit()
{
    if (!out_) {
        errno = EBADF;
        return false;
    }
    const bool flushed = std::fflush(out_) == 0 && !std::ferror(out_);
    std::fclose(out_);
    out_ = nullptr;
    int error = error_ != 0 ? error_ : (flushed ? 0 : EIO);
    if (::close(fd_) != 0 && error == 0) {
        error = errno;  // some file systems report a failed write only here
    }
    fd_ = -1;
    if (error == 0 && std::rename(tempPath_.c_str(), path_.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(tempPath_.c_str());
    }
    tempPath_.clear();
    errno = error;
    return error == 0;
}

void PageFile::discard()
{
    if (out_) {
        std::fclose(out_);
        out_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!tempPath_.empty()) {
        ::unlink(tempPath_.c_str());
        tempPath_.clear();
    }
}

}  // namespace listtool
