// One object of the bucket or one file of the local tree, and the small
// helpers that fill and compare such records.
#ifndef PUBLISH_MYS3OBJ_H
#define PUBLISH_MYS3OBJ_H

#include <cstdint>
#include <set>
#include <string>

struct S3Obj
{
    std::string key;
    int64_t lastModified = 0;  // seconds since the epoch
    uint64_t size = 0;         // bytes
    std::string md5;           // lower-case hex MD5, or the listed ETag unquoted
};

// Orders records by key alone, byte-wise (bytes compared as unsigned).
struct S3ObjComp
{
    bool operator()(const S3Obj &a, const S3Obj &b) const;
};

// A catalogue: records keyed by `key`, iterated in key order.
using S3ObjSet = std::set<S3Obj, S3ObjComp>;

// The text without one enclosing pair of quote characters (" or ', in any
// combination); any other text comes back unchanged.
std::string trimQuote(const std::string &text);

// Size of the regular file at path (links followed). False, size untouched,
// when path cannot be stat'ed or is not a regular file.
bool getFileSize(const std::string &path, uint64_t &size);

// Fills obj with key, size, modification time and hex MD5 of the regular file
// at path. False when it is not a readable regular file.
bool populateS3Obj(const std::string &path, const std::string &key, S3Obj &obj);

#endif
