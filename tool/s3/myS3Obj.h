// One object of the bucket or one file of the local tree, and how such
// records are ordered and catalogued.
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

#endif
