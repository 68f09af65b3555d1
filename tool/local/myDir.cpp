/*
 * Turns a directory tree into a key-ordered list of files with MD5 digests. walkTree fills a list
 * in walk order, and start sorts indexes into it, so a rank in key order maps to a walk index
 * through order_. Hashing threads claim ranks through takeNext and write their results into
 * entries_ under mutex_, while the caller polls or waits on ready_. finish joins the threads and
 * moves the records into the caller's LocalSide, after which the accessors read from there. start
 * comes first and finish last, since finish frees the working vectors.
 */
#include "local/myDir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "index/myListTool.h"
#include "local/laneDigests.h"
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
    // Links, pipes, sockets and devices end here without an lstat, since the listing has already
    // named their type.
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
    // With an unknown type, a failed lstat counts as "not a link"; entryKind then makes its own
    // lstat, and if that fails too the entry is dropped as Other.
    if (dType != DT_UNKNOWN) {
        return dType == DT_LNK;
    }
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string keyOf(std::size_t prefixLength, const std::string &fullPath)
{
    // The length test matters because substr throws when its start lies beyond the end of the
    // string.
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
    // Exactly one slash joins directory and name, so cutting the prefix gives a clean key: with
    // root "site/" (prefix 5), "site/img" becomes "site/img/" and its file "site/img/x.png" gets
    // the key "img/x.png".
    const std::string base = (!dir.empty() && dir.back() == '/') ? dir : dir + "/";
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is cleared before each call.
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
        // Links must be caught before the switch, where entryKind would class them as Other and
        // lose them.
        if (links && isSymbolicLink(entry->d_type, fullPath)) {
            links->insert(keyOf(prefixLength, fullPath));
            continue;
        }
        switch (entryKind(entry->d_type, fullPath)) {
        case EntryKind::Directory:
            // The parent's handle stays open during the recursion, so the walk holds one open
            // directory per level of depth. What was found before a failure stays in found.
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

// A file that cannot be read (no permission, gone since the directory was
// listed) is named and left out; the rest of the tree is still published,
// and the run fails in the end.
void reportUnreadable(const std::string &path, int error)
{
    // Positive values are errno codes; start sets -1 for a path that stat no longer sees as a
    // regular file.
    const std::string line = "cannot read " + path + ": " +
                             (error > 0 ? std::strerror(error) : "not a regular file") + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    publishNoteFailure();
}

}  // namespace

LocalCatalogue::~LocalCatalogue()
{
    stop();
}

void LocalCatalogue::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With next_ at the end takeNext gives out nothing more, so each thread completes the
        // files already in its lanes and returns. The joins are required: destroying a joinable
        // std::thread ends the program.
        next_ = order_.size();  // no file is begun any more
    }
    for (std::thread &worker : workers_) {
        worker.join();
    }
    workers_.clear();
}

bool LocalCatalogue::start(const std::string &root, const DigestStore *store, unsigned files)
{
    if (!walkTree(root.size(), root, found_, &links_)) {
        return false;
    }
    // A file's path is the root and its key: a site's worth of paths is not
    // kept beside the keys for the whole run.
    root_ = root;
    for (FoundFile &file : found_) {
        std::string().swap(file.path);
    }
    entries_.resize(found_.size());
    order_.resize(found_.size());
    for (std::size_t i = 0; i < found_.size(); ++i) {
        order_[i] = i;
    }
    // Only the indexes are sorted, so found_ and entries_ keep matching positions. Keys found as
    // b, c, a give order_ = {2, 0, 1}: rank 0 is walk index 2.
    std::sort(order_.begin(), order_.end(),
              [this](std::size_t a, std::size_t b) { return found_[a].key < found_[b].key; });
    // Each file is stat'ed; those whose identity the store holds are not
    // opened.
    std::size_t pending = 0;
    for (std::size_t i = 0; i < found_.size(); ++i) {
        Entry &e = entries_[i];
        struct stat st;
        if (::stat(pathOf(i).c_str(), &st) != 0) {
            e.error = errno;
            e.done = true;
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            e.error = -1;
            e.done = true;
            continue;
        }
        // The record's pointer is kept even when the identity differs and the file is read again;
        // finish passes it on in the facts, so the record must stay in place as long as they are
        // used.
        e.stored = store ? store->find(found_[i].key) : nullptr;
        if (e.stored && sameIdentity(e.stored->identity, identityOf(st))) {
            e.identity = e.stored->identity;
            e.md5 = e.stored->md5;
            e.settled = true;
            e.done = true;
        } else {
            ++pending;
        }
    }
    // Files settled by the store and files whose stat failed both count as known. Of 10 files with
    // 3 from the store and 1 gone, 6 are pending and known_ starts at 4.
    known_ = entries_.size() - pending;
    const unsigned cores = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
    unsigned lanes = md5LaneCount();
    if (files == 0) {
        files = cores * lanes;
    }
    // Lane counts step down 16, 8, 1 until they fit the bound: with 16 lanes, files = 10 gives 8
    // lanes and files = 4 gives 1.
    while (lanes > 1 && lanes > files) {
        lanes = lanes > 8 ? 8 : 1;
    }
    // The division keeps threads times lanes within files: 20 files on 8 lanes allow 2 threads,
    // hence 16 files at once. With nothing pending the result is 0 threads.
    const unsigned threads = static_cast<unsigned>(
        std::min<std::size_t>({cores, std::max(1u, files / lanes), pending}));
    for (unsigned t = 0; t < threads; ++t) {
        try {
            workers_.emplace_back([this, lanes] { hashInKeyOrder(lanes); });
        } catch (const std::system_error &) {
            break;  // fewer threads, the same digests
        }
    }
    // Without any thread the caller does the work itself, and start returns only when it is done.
    // When nothing is pending this ends at the first takeNext.
    if (workers_.empty()) {
        hashInKeyOrder(lanes);
    }
    return true;
}

// Takes the next file in key order that still needs its digest, until none
// is left: laneCount at once (see laneDigests.h), or one at a time.
void LocalCatalogue::hashInKeyOrder(unsigned laneCount)
{
    std::unique_ptr<LaneDigests> lanes;
    if (laneCount > 1) {
        lanes = std::make_unique<LaneDigests>(laneCount);
        if (!lanes->usable()) {
            lanes.reset();
        }
    }
    std::vector<LaneDigests::Digest> done;
    for (;;) {
        bool more = true;
        // Lanes are refilled before each step, so a finished file's place goes to the next one.
        // Without lanes this loop hashes file after file until none is left.
        while (!lanes || !lanes->full()) {
            std::size_t index;
            if (!takeNext(index)) {
                more = false;
                break;
            }
            // A file that add turns down has already been claimed, so it must be hashed here or it
            // would never become done.
            if (!lanes || !lanes->add(index, pathOf(index))) {
                hashAlone(index);
            }
        }
        if (!lanes || lanes->idle()) {
            if (!more) {
                return;
            }
            continue;
        }
        done.clear();
        lanes->step(done);
        {
            // The lock covers only the copying of results, not the hashing in step. The stored
            // pointer set by start is left as it is.
            std::lock_guard<std::mutex> lock(mutex_);
            for (const LaneDigests::Digest &digest : done) {
                Entry &e = entries_[digest.tag];
                e.md5 = convertToHex(digest.raw);
                e.identity = digest.identity;
                e.settled = digest.settled;
                e.error = 0;
                e.done = true;
                e.read = true;
                ++known_;
            }
        }
        ready_.notify_all();
    }
}

bool LocalCatalogue::takeNext(std::size_t &index)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Skips entries start has already settled. With order_ = {2, 0, 1} and entry 2 done, next_
    // moves to 1, index 0 is returned and next_ becomes 2. Advancing under the lock gives each
    // index to one thread only.
    while (next_ < order_.size() && entries_[order_[next_]].done) {
        ++next_;
    }
    if (next_ >= order_.size()) {
        return false;
    }
    index = order_[next_++];
    return true;
}

void LocalCatalogue::hashAlone(std::size_t index)
{
    // Works on a copy so that the file is read without holding the lock; the copy also carries the
    // stored pointer over. No other thread writes this entry, as takeNext gave the index out once.
    Entry result = entries_[index];
    errno = 0;
    const bool read =
        digestFileWithIdentity(pathOf(index), result.md5, result.identity, result.settled);
    result.error = read ? 0 : errno;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        result.done = true;
        result.read = read;
        entries_[index] = result;
        ++known_;
    }
    ready_.notify_all();
}

bool LocalCatalogue::waitFor(std::size_t rank, int ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // After the handover entries_ is empty, so it must not be indexed; finish has waited for every
    // digest by then.
    if (handed_) {
        return true;
    }
    const std::size_t index = order_[rank];
    // Every finished file wakes all waiters, so the predicate checks for this one. On a timeout
    // its value at that moment is returned.
    return ready_.wait_for(lock, std::chrono::milliseconds(ms),
                           [&] { return entries_[index].done; });
}

bool LocalCatalogue::hashed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // handed_ has to be tested as well: after finish known_ keeps its count while entries_.size()
    // is 0.
    return handed_ || known_ == entries_.size();
}

LocalCatalogue::Entry LocalCatalogue::entry(std::size_t rank) const
{
    // The entry is returned by value, so the caller can use it after the lock is released.
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t index = order_[rank];
    if (!handed_) {
        return entries_[index];
    }
    const HandedOver &record = handedOver_[index];
    if (!record.file) {
        return unusable_.at(index).second;
    }
    Entry e;
    e.identity = record.facts->identity;
    e.md5 = record.file->md5;
    e.settled = record.facts->recordable;
    e.done = true;
    e.read = record.facts->read;
    e.stored = record.facts->stored;
    return e;
}

// Takes no lock, because the hashing threads do not change keys. A reference obtained before
// finish must not be used after it, since finish moves the keys out and frees found_.
const std::string &LocalCatalogue::key(std::size_t rank) const
{
    const std::size_t index = order_[rank];
    if (!handed_) {
        return found_[index].key;
    }
    const HandedOver &record = handedOver_[index];
    return record.file ? record.file->key : unusable_.at(index).first;
}

void LocalCatalogue::finish(LocalSide &side)
{
    // Once the threads are joined nothing else writes the entries, so the rest runs without the
    // lock. A second call stops at handed_ and adds nothing to side.
    for (std::thread &worker : workers_) {
        worker.join();
    }
    workers_.clear();
    if (handed_) {
        return;
    }
    side.links.insert(links_.begin(), links_.end());
    std::size_t usable = 0;
    for (std::size_t i = 0; i < found_.size(); ++i) {
        if (entries_[i].usable()) {
            ++usable;
            continue;
        }
        reportUnreadable(pathOf(i), entries_[i].error);
        side.unreadable.insert(found_[i].key);
        // Key and entry are copied because found_ and entries_ are freed below, while key() and
        // entry() must still answer for this rank.
        unusable_.emplace(i, std::make_pair(found_[i].key, entries_[i]));
    }
    // In key order, the order of files, so that facts line up with them. The
    // room is made first: the facts stay where they are put.
    side.facts.reserve(side.facts.size() + usable);
    handedOver_.resize(found_.size());
    for (const std::size_t i : order_) {
        Entry &e = entries_[i];
        if (!e.usable()) {
            continue;
        }
        S3Obj obj;
        obj.key = std::move(found_[i].key);
        obj.size = static_cast<uint64_t>(e.identity.size);
        obj.lastModified = static_cast<int64_t>(e.identity.modified.tv_sec);
        obj.md5 = std::move(e.md5);
        // Keys come in ascending order, so the end is the fitting hint for the insertion.
        const auto file = side.files.insert(side.files.end(), std::move(obj));
        side.facts.push_back({e.identity, e.settled, e.read, e.stored});
        // These are addresses inside side, so erasing a file or growing facts later would leave
        // them dangling.
        handedOver_[i] = {&*file, &side.facts.back()};
    }
    // One record of each file from here on, the local side's.
    handed_ = true;
    // Swapping with an empty vector releases the memory, which clear() would not.
    std::vector<FoundFile>().swap(found_);
    std::vector<Entry>().swap(entries_);
}

bool catalogueLocalSide(const std::string &root, LocalSide &side, const DigestStore *store,
                        unsigned threads)
{
    // The catalogue lives only for this call; finish waits for all digests and leaves the records
    // in side. The threads argument is passed on as start's bound on files hashed at once.
    LocalCatalogue catalogue;
    if (!catalogue.start(root, store, threads)) {
        return false;
    }
    catalogue.finish(side);
    return true;
}

bool getAllFiles(const std::string &root, S3ObjSet &catalogue, std::set<std::string> *unreadable,
                 std::set<std::string> *links)
{
    LocalSide side;
    // No store is given, so every file is read. After a failed walk side is still empty, and the
    // inserts below add nothing.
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
