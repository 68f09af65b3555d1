#include "local/myDir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "index/myListTool.h"
#include "local/myS3Common.h"
#include "s3/myS3Context.h"

EntryKind entryKind(unsigned char dType, const std::string &path)
{
    switch (dType) {
    case DT_DIR:
        return EntryKind::Directory;
    case DT_REG:
        return EntryKind::RegularFile;
    case DT_UNKNOWN:
        break;
    default:
        return EntryKind::Other;
    }
    // Some file systems do not report entry types; ask for the entry itself,
    // never for what a link points to.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        return EntryKind::Other;
    }
    if (S_ISDIR(st.st_mode)) {
        return EntryKind::Directory;
    }
    return S_ISREG(st.st_mode) ? EntryKind::RegularFile : EntryKind::Other;
}

namespace {

bool isDotOrDotDot(const char *name)
{
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Closes the directory on every return path.
struct DirCloser
{
    DIR *dir;
    ~DirCloser() { ::closedir(dir); }
};

// A file that cannot be read (no permission, gone since the directory was
// listed) is named and left out; the rest of the tree is still published,
// and the run fails in the end.
void reportUnreadable(const std::string &path, int error)
{
    const std::string line = "cannot read " + path + ": " +
                             (error != 0 ? std::strerror(error) : "not a regular file") + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    publishNoteFailure();
}

bool isSymbolicLink(unsigned char dType, const std::string &path)
{
    if (dType != DT_UNKNOWN) {
        return dType == DT_LNK;
    }
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string keyOf(std::size_t prefixLength, const std::string &fullPath)
{
    return fullPath.size() > prefixLength ? fullPath.substr(prefixLength) : std::string();
}

bool addEntry(std::size_t prefixLength, const std::string &fullPath, EntryKind kind,
              S3ObjSet &catalogue, std::set<std::string> *unreadable,
              std::set<std::string> *links)
{
    if (kind == EntryKind::Directory) {
        return doGetAllFiles(prefixLength, fullPath, catalogue, unreadable, links);
    }
    if (kind == EntryKind::RegularFile) {
        const std::string key = keyOf(prefixLength, fullPath);
        S3Obj obj;
        errno = 0;
        if (!populateS3Obj(fullPath, key, obj)) {
            reportUnreadable(fullPath, errno);
            if (unreadable) {
                unreadable->insert(key);
            }
            return true;
        }
        catalogue.insert(std::move(obj));
    }
    return true;
}

}  // namespace

bool doGetAllFiles(std::size_t prefixLength, const std::string &dir, S3ObjSet &catalogue,
                   std::set<std::string> *unreadable, std::set<std::string> *links)
{
    DIR *handle = ::opendir(dir.c_str());
    if (!handle) {
        std::perror(dir.c_str());
        return false;
    }
    DirCloser closer{handle};
    const std::string base = (!dir.empty() && dir.back() == '/') ? dir : dir + "/";
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(handle);
        if (!entry) {
            if (errno != 0) {
                // A listing cut short would silently drop files.
                std::perror(dir.c_str());
                return false;
            }
            return true;
        }
        if (isDotOrDotDot(entry->d_name) || listtool::isTemporaryPageName(entry->d_name)) {
            continue;
        }
        const std::string fullPath = base + entry->d_name;
        if (links && isSymbolicLink(entry->d_type, fullPath)) {
            links->insert(keyOf(prefixLength, fullPath));
            continue;
        }
        if (!addEntry(prefixLength, fullPath, entryKind(entry->d_type, fullPath), catalogue,
                      unreadable, links)) {
            return false;
        }
    }
}

bool getAllFiles(const std::string &root, S3ObjSet &catalogue, std::set<std::string> *unreadable,
                 std::set<std::string> *links)
{
    return doGetAllFiles(root.size(), root, catalogue, unreadable, links);
}
