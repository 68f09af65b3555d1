// The catalogue of the regular files under a local directory.
#ifndef PUBLISH_MYDIR_H
#define PUBLISH_MYDIR_H

#include <cstddef>
#include <set>
#include <string>

#include "s3/myS3Obj.h"

// Adds a record for every regular file below root, at any depth, keyed by
// its path with root cut off the front (root should end with "/"). Symbolic
// links, pipes, sockets and devices are left out; links are not followed.
// False when a directory cannot be opened (its perror line goes to standard
// error); the walk stops there. A file that cannot be read is left out with
// the line "cannot read PATH: REASON" and the run's failure flag set; the
// walk goes on; when unreadable is given, its key is added there (the file
// is still there: a run that deletes must not take it for gone). Likewise
// the key of each symbolic link goes to links when it is given: what the
// link stands for, a file or a whole directory, is still part of the site.
// Temporary index pages (".publish-page-*") are never catalogued.
bool getAllFiles(const std::string &root, S3ObjSet &catalogue,
                 std::set<std::string> *unreadable = nullptr,
                 std::set<std::string> *links = nullptr);

// Walks dir recursively; keys are the paths without their first
// prefixLength characters.
bool doGetAllFiles(std::size_t prefixLength, const std::string &dir, S3ObjSet &catalogue,
                   std::set<std::string> *unreadable = nullptr,
                   std::set<std::string> *links = nullptr);

enum class EntryKind { Directory, RegularFile, Other };

// What a directory entry is: from the type the listing reports (a DT_*
// value), or from lstat of path when the file system reports none.
EntryKind entryKind(unsigned char dType, const std::string &path);

#endif
