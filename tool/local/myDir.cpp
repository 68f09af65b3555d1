#include "local/myDir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "index/myListTool.h"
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

}  // namespace

bool walkTree(std::size_t prefixLength, const std::string &dir, std::vector<FoundFile> &found,
              std::set<std::string> *links)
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
        switch (entryKind(entry->d_type, fullPath)) {
        case EntryKind::Directory:
            if (!walkTree(prefixLength, fullPath, found, links)) {
                return false;
            }
            break;
        case EntryKind::RegularFile:
            found.push_back({keyOf(prefixLength, fullPath), fullPath});
            break;
        case EntryKind::Other:
            break;
        }
    }
}

namespace {

// A file of the walk whose digest is still to be made.
struct Pending
{
    std::size_t index = 0;  // in the walk's order
    FileIdentity identity = {};
    std::string md5;
    bool settled = false;
    int error = 0;  // why it could not be read; -1: not a regular file
    bool done = false;
};

void hashAll(const std::vector<FoundFile> &found, std::vector<Pending> &pending, unsigned threads)
{
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i; (i = next++) < pending.size();) {
            Pending &p = pending[i];
            errno = 0;
            p.done = digestFileWithIdentity(found[p.index].path, p.md5, p.identity, p.settled);
            p.error = p.done ? 0 : errno;
        }
    };
    if (threads == 0) {
        threads = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
    }
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, pending.size()));
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error &) {
            break;  // fewer threads, the same digests
        }
    }
    work();
    for (std::thread &helper : helpers) {
        helper.join();
    }
}

// A file that cannot be read (no permission, gone since the directory was
// listed) is named and left out; the rest of the tree is still published,
// and the run fails in the end.
void reportUnreadable(const std::string &path, int error)
{
    const std::string line = "cannot read " + path + ": " +
                             (error > 0 ? std::strerror(error) : "not a regular file") + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    publishNoteFailure();
}

}  // namespace

bool catalogueLocalSide(const std::string &root, LocalSide &side, const DigestStore *store,
                        unsigned threads)
{
    std::vector<FoundFile> found;
    if (!walkTree(root.size(), root, found, &side.links)) {
        return false;
    }
    // Each file is stat'ed in the walk's order; those whose identity the store
    // holds are not opened.
    std::vector<Pending> results(found.size());
    std::vector<Pending> pending;
    for (std::size_t i = 0; i < found.size(); ++i) {
        Pending &r = results[i];
        r.index = i;
        struct stat st;
        if (::stat(found[i].path.c_str(), &st) != 0) {
            r.error = errno;
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            r.error = -1;
            continue;
        }
        const DigestRecord *record = store ? store->find(found[i].key) : nullptr;
        if (record && sameIdentity(record->identity, identityOf(st))) {
            r.identity = record->identity;
            r.md5 = record->md5;
            r.settled = true;
            r.done = true;
            rememberHexDigest(r.identity, r.md5);
        } else {
            pending.push_back(r);
        }
    }
    hashAll(found, pending, threads);
    for (Pending &p : pending) {
        results[p.index] = std::move(p);
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        const Pending &r = results[i];
        const std::string &key = found[i].key;
        if (!r.done) {
            reportUnreadable(found[i].path, r.error);
            side.unreadable.insert(key);
            continue;
        }
        S3Obj obj;
        obj.key = key;
        obj.size = static_cast<uint64_t>(r.identity.size);
        obj.lastModified = static_cast<int64_t>(r.identity.modified.tv_sec);
        obj.md5 = r.md5;
        side.files.insert(std::move(obj));
        side.facts[key] = {r.identity, r.settled, store ? store->find(key) : nullptr};
    }
    return true;
}

bool getAllFiles(const std::string &root, S3ObjSet &catalogue, std::set<std::string> *unreadable,
                 std::set<std::string> *links)
{
    LocalSide side;
    const bool walked = catalogueLocalSide(root, side);
    catalogue.insert(side.files.begin(), side.files.end());
    if (unreadable) {
        unreadable->insert(side.unreadable.begin(), side.unreadable.end());
    }
    if (links) {
        links->insert(side.links.begin(), side.links.end());
    }
    return walked;
}
