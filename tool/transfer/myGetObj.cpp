/*
 * Downloads one object into a temporary file beside its destination and renames it into place once
 * the request has ended with OK and the file has closed without error. getObject prepares the
 * context, the target and the temporary file, then passes a Download to the library as callback
 * data: the data callback writes through it and the completion callback leaves the status in it.
 * That status is read right after S3_get_object, so the code relies on the call running the
 * request to its end, for which it passes a null request context.
 */
#include "transfer/myGetObj.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "s3/myS3Context.h"

S3Status myGetObjectDataCallback(int bufferSize, const char *buffer, void *callbackData)
{
    if (bufferSize <= 0) {
        return S3StatusOK;
    }
    auto *file = static_cast<std::FILE *>(callbackData);
    const auto wanted = static_cast<std::size_t>(bufferSize);
    // A short write, as on a full disk, ends the transfer, so the status is not OK and getObject
    // drops the temporary file.
    return std::fwrite(buffer, 1, wanted, file) < wanted ? S3StatusAbortedByCallback : S3StatusOK;
}

namespace {

// What one download's callbacks share: the temporary file and the outcome.
struct Download
{
    std::FILE *file;
    S3Status status;
};

S3Status downloadDataCallback(int bufferSize, const char *buffer, void *callbackData)
{
    return myGetObjectDataCallback(bufferSize, buffer, static_cast<Download *>(callbackData)->file);
}

void downloadCompleteCallback(S3Status status, const S3ErrorDetails *errorDetails,
                              void *callbackData)
{
    static_cast<Download *>(callbackData)->status = status;
    MyS3ResponseCompleteCallback(status, errorDetails, nullptr);
}

// The file that the download replaces: a link's target, so that the link stays.
std::string finalTarget(const std::string &path)
{
    struct stat st;
    char resolved[PATH_MAX];
    // lstat looks at the link itself; stat would follow it and report the target's type.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
        ::realpath(path.c_str(), resolved)) {
        return resolved;
    }
    return path;
}

// Creates a new, empty file beside target (same directory, so the final
// rename stays on one file system) with target's permissions when it exists.
std::FILE *createTempBeside(const std::string &target, std::string &tempPath)
{
    const std::string::size_type slash = target.rfind('/');
    // The slash is kept: "a/b.txt" gives "a/", and a bare name gives an empty string, which means
    // the current directory.
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempPath = dir + ".publish-download-" + std::to_string(::getpid()) + "-" +
                   std::to_string(attempt);
        // O_EXCL refuses a name that is taken, so an existing file is not truncated; that failure
        // alone moves on to the next number.
        const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return nullptr;
        }
        struct stat st;
        if (::stat(target.c_str(), &st) == 0) {
            ::fchmod(fd, st.st_mode & 07777);
        }
        std::FILE *file = ::fdopen(fd, "w");
        if (!file) {
            ::close(fd);
            ::unlink(tempPath.c_str());
        }
        return file;
    }
    return nullptr;
}

bool isDirectory(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool getObject(const std::string &bucket, const std::string &key, const std::string &path)
{
    MyS3Context context;
    S3BucketContext bucketContext;
    const std::string target = finalTarget(path);
    std::string tempPath;
    Download download = {nullptr, S3StatusInternalError};
    // The temporary file comes last, so a failure of the earlier checks leaves nothing to close or
    // remove.
    if (!context.initialize(bucket.c_str(), bucketContext) || isDirectory(target) ||
        !(download.file = createTempBeside(target, tempPath))) {
        publishNoteFailure();
        return false;
    }

    const S3GetConditions conditions = {-1, -1, nullptr, nullptr};
    S3GetObjectHandler handler = {{&MyS3ResponsePropertiesCallback, &downloadCompleteCallback},
                                  &downloadDataCallback};
    S3_get_object(&bucketContext, key.c_str(), &conditions, 0, 0, nullptr, &handler, &download);

    // Closing flushes the last buffered bytes, so a late write error can show up here; it has to
    // come before the rename.
    const bool written = std::fclose(download.file) == 0;
    if (download.status == S3StatusOK && written &&
        std::rename(tempPath.c_str(), target.c_str()) == 0) {
        return true;
    }
    std::remove(tempPath.c_str());
    if (download.status == S3StatusOK) {
        // The service delivered, but the local file could not be replaced.
        publishNoteFailure();
    }
    return true;
}
