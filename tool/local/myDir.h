// The catalogue of the regular files under a local directory: the walk of
// the tree, then the digest of each file, from the digest store when the
// file cannot have changed since, else read several at once on several
// threads.
#ifndef PUBLISH_MYDIR_H
#define PUBLISH_MYDIR_H

#include <cstddef>
#include <set>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "local/digestStore.h"
#include "s3/myS3Obj.h"

// A regular file found below the root: its key (its path with the root cut
// off the front) and its full path.
struct FoundFile
{
    std::string key;
    std::string path;
};

// Walks dir recursively, adding every regular file to found in the order the
// directories list them; keys are the paths without their first
// prefixLength characters. Symbolic links, pipes, sockets and devices are
// left out and links are not followed; the key of each symbolic link goes to
// links when it is given (what a link stands for, a file or a whole
// directory, is still part of the site). Temporary index pages
// (".publish-page-*") are never taken. False when a directory cannot be
// opened or read whole (its perror line goes to standard error); the walk
// stops there.
bool walkTree(std::size_t prefixLength, const std::string &dir, std::vector<FoundFile> &found,
              std::set<std::string> *links = nullptr);

// What the digest store needs of a catalogued file.
struct LocalFileFacts
{
    FileIdentity identity = {};
    bool recordable = false;  // its digest may be kept (see digestSettled)
    bool read = false;        // read in this run (else its digest is the store's)
    const DigestRecord *stored = nullptr;  // the store's record of its key, if any
};

// The site's side of a run: its files, and what is there but could not be
// catalogued.
struct LocalSide
{
    S3ObjSet files;
    std::set<std::string> unreadable;  // keys of files that could not be read
    std::set<std::string> links;       // keys of symbolic links (not followed)
    // For each file of files, in the same (key) order: what the store needs.
    std::vector<LocalFileFacts> facts;
};

// The catalogue in the making: the walk first, then the digests of the files
// that must be read, made on threads of their own in key order while the
// caller goes on, so that the caller can take each file, in key order, as
// soon as its digest is known.
class LocalCatalogue
{
public:
    // A file's digest, or why it could not be read.
    struct Entry
    {
        FileIdentity identity = {};
        std::string md5;
        bool settled = false;   // the digest may be kept (see digestSettled)
        int error = 0;          // why it could not be read; -1: not a regular file
        bool done = false;      // known, one way or the other
        bool read = false;      // read now (else from the store, or not at all)
        const DigestRecord *stored = nullptr;  // the store's record of its key
        bool usable() const { return done && error == 0 && (read || stored); }
    };

    LocalCatalogue() = default;
    ~LocalCatalogue();  // stops the hashing (files begun are finished)
    LocalCatalogue(const LocalCatalogue &) = delete;
    LocalCatalogue &operator=(const LocalCatalogue &) = delete;

    // Walks root (which ends with "/"), takes the digests store vouches for,
    // and starts hashing the others, at most files of them at once (0: no
    // bound): on as many threads as the machine has cores, at most 8, each
    // hashing as many files together as the processor has MD5 lanes
    // (md5Lanes.h), with fewer lanes, then fewer threads, to stay within
    // files. False when the walk fails; nothing is hashed then.
    bool start(const std::string &root, const DigestStore *store, unsigned files);

    // The files found, and the key of each by rank in key order.
    std::size_t size() const { return order_.size(); }
    const std::string &key(std::size_t rank) const;

    // True once every file's digest is known.
    bool hashed() const;

    // Waits at most ms for the digest of the file of that rank; true once it
    // is known.
    bool waitFor(std::size_t rank, int ms);
    Entry entry(std::size_t rank) const;

    // Waits for every digest, then reports each file that could not be read
    // ("cannot read PATH: REASON", in the order of the walk, marking the run
    // as failed) and fills side. The records of the files go over to side,
    // which the catalogue reads from then on: side must outlive it, with its
    // files and facts as finish left them.
    void finish(LocalSide &side);

private:
    void hashInKeyOrder(unsigned lanes);
    bool takeNext(std::size_t &index);  // the walk index of the next file to hash
    void hashAlone(std::size_t index);
    void stop();
    std::string pathOf(std::size_t index) const { return root_ + found_[index].key; }

    std::string root_;
    std::vector<FoundFile> found_;      // in the walk's order (keys only: see pathOf)
    std::vector<Entry> entries_;        // by the walk's order
    // Once finish has handed the records over, by the walk's order: each
    // file's record in the local side, or none for one that could not be
    // read, whose key and entry are kept in unusable_.
    struct HandedOver
    {
        const S3Obj *file = nullptr;
        const LocalFileFacts *facts = nullptr;
    };
    bool handed_ = false;
    std::vector<HandedOver> handedOver_;
    std::map<std::size_t, std::pair<std::string, Entry>> unusable_;
    std::vector<std::size_t> order_;    // walk indexes in key order
    std::set<std::string> links_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::size_t next_ = 0;              // the next rank a hashing thread takes
    std::size_t known_ = 0;             // entries whose digest is known
    std::vector<std::thread> workers_;
};

// Catalogues every regular file below root (which ends with "/") into side:
// walks the tree, then takes each file's MD5 from store when its identity
// equals the record's, and reads the others, at most files of them at once
// (see LocalCatalogue::start). A file that cannot be
// read is reported ("cannot read PATH: REASON", in the order of the walk),
// left out of files, added to unreadable, and marks the run as failed; the
// rest is catalogued. False when the walk fails (nothing is catalogued).
bool catalogueLocalSide(const std::string &root, LocalSide &side,
                        const DigestStore *store = nullptr, unsigned files = 0);

// Adds a record for every regular file below root, at any depth, keyed by
// its path with root cut off the front (root should end with "/"), as
// catalogueLocalSide does without a store; unreadable and links get what it
// gives them when they are given.
bool getAllFiles(const std::string &root, S3ObjSet &catalogue,
                 std::set<std::string> *unreadable = nullptr,
                 std::set<std::string> *links = nullptr);

enum class EntryKind { Directory, RegularFile, Other };

// What a directory entry is: from the type the listing reports (a DT_*
// value), or from lstat of path when the file system reports none.
EntryKind entryKind(unsigned char dType, const std::string &path);

#endif
