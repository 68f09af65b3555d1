// The catalogue of the regular files under a local directory: the walk of
// the tree, then the digest of each file, from the digest store when the
// file cannot have changed since, else read on several threads at once.
#ifndef PUBLISH_MYDIR_H
#define PUBLISH_MYDIR_H

#include <cstddef>
#include <set>
#include <map>
#include <string>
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
    const DigestRecord *stored = nullptr;  // the store's record of its key, if any
};

// The site's side of a run: its files, and what is there but could not be
// catalogued.
struct LocalSide
{
    S3ObjSet files;
    std::set<std::string> unreadable;  // keys of files that could not be read
    std::set<std::string> links;       // keys of symbolic links (not followed)
    std::map<std::string, LocalFileFacts> facts;  // by key, for every file of files
};

// Catalogues every regular file below root (which ends with "/") into side:
// walks the tree, then takes each file's MD5 from store when its identity
// equals the record's, and reads the others on up to threads threads at once
// (0: as many as the machine has cores, at most 8). A file that cannot be
// read is reported ("cannot read PATH: REASON", in the order of the walk),
// left out of files, added to unreadable, and marks the run as failed; the
// rest is catalogued. False when the walk fails (nothing is catalogued).
bool catalogueLocalSide(const std::string &root, LocalSide &side,
                        const DigestStore *store = nullptr, unsigned threads = 0);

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
