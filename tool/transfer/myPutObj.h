// Upload of one local file as one object.
#ifndef PUBLISH_MYPUTOBJ_H
#define PUBLISH_MYPUTOBJ_H

#include <string>
#include <vector>

#include "local/myS3Common.h"
#include "site/headersFile.h"
#include "tolvane.h"

// Uploads the regular file at path under key with the given canned ACL, its
// content type, Content-MD5 and the reduced-redundancy storage class. True
// when the request was made (its outcome has then been printed); false,
// with nothing printed, when it could not be prepared.
bool putObject(const std::string &bucket, const std::string &key, const std::string &path,
               S3CannedAcl cannedAcl);

// Request body source: reads the next bytes from the open file (callbackData).
int myS3PutObjectDataCallback(int bufferSize, char *buffer, void *callbackData);

// What an upload sends besides the body. Found on the thread that makes the
// requests: the libmagic handle and the digest cache behind it are kept for
// one thread only.
struct UploadHead
{
    uint64_t size = 0;
    std::string md5;          // Base64, for Content-MD5
    std::string contentType;  // empty: none found
    bool typed = false;       // the caller set contentType: the file is not typed again
    // Set by the caller: the storage class (empty: none sent) and the
    // per-path headers of the key (none by default).
    std::string storageClass = "REDUCED_REDUNDANCY";
    ObjectHeaders headers;
    // Set by the caller: the file's digest as the run's catalogue knows it,
    // taken for md5 while the file keeps the identity it had then.
    CataloguedDigest catalogued;
    // The x-amz headers the request sends, made by fillPutProperties; they
    // point into the fields above.
    std::vector<S3NameValue> metaData;
};

// Sizes, digests and types the regular file at path (a file that goes in
// parts gets no digest here: its parts do). False when it cannot be read.
bool readUploadHead(const std::string &path, UploadHead &head);

// The properties of an upload of head with the canned ACL, its storage
// class and its per-path headers (a Content-Type there wins over the sniffed
// one); they point into head, which must outlive the request and stay
// unchanged meanwhile.
void fillPutProperties(UploadHead &head, S3CannedAcl cannedAcl, S3PutProperties &properties);

// Body source of an upload from an open file (callbackData): like
// myS3PutObjectDataCallback, but a file that ends before its declared size
// aborts the request instead of leaving the server waiting.
int uploadBodyCallback(int bufferSize, char *buffer, void *file);

#endif
