#include "transfer/myPutObj.h"

#include <cstdio>

#include "s3/myS3Context.h"
#include "s3/myS3Obj.h"
#include "local/myS3Common.h"
#include "local/mime.h"
#include "local/partDigests.h"
#include "view/progress.h"

int myS3PutObjectDataCallback(int bufferSize, char *buffer, void *callbackData)
{
    if (bufferSize <= 0) {
        return 0;
    }
    auto *file = static_cast<std::FILE *>(callbackData);
    return static_cast<int>(std::fread(buffer, 1, static_cast<std::size_t>(bufferSize), file));
}

// The library asks only while declared bytes remain, so a file with nothing
// left to read was cut short after it was sized: abort at once instead of
// leaving the server waiting for bytes that never come.
int uploadBodyCallback(int bufferSize, char *buffer, void *file)
{
    const int n = myS3PutObjectDataCallback(bufferSize, buffer, file);
    progressSent(n > 0 ? static_cast<uint64_t>(n) : 0);
    return (n == 0 && bufferSize > 0) ? -1 : n;
}

bool readUploadHead(const std::string &path, UploadHead &head)
{
    // A file that goes in parts has a digest for each part instead.
    if (!getFileSize(path, head.size) ||
        (!goesInParts(head.size) && !md5Base64Of(path, head.catalogued, head.md5))) {
        return false;
    }
    if (!head.typed) {
        head.contentType = getFileContentType(path);
    }
    return true;
}

void fillPutProperties(UploadHead &head, S3CannedAcl cannedAcl, S3PutProperties &properties)
{
    properties = S3PutProperties{};
    properties.contentType = head.contentType.c_str();
    properties.md5 = head.md5.c_str();
    properties.expires = 0;
    properties.cannedAcl = cannedAcl;
    head.metaData.clear();
    if (!head.storageClass.empty()) {
        head.metaData.push_back(S3NameValue{"x-amz-storage-class", head.storageClass.c_str()});
    }
    applyObjectHeaders(head.headers, properties, head.metaData);
    properties.metaDataCount = static_cast<int>(head.metaData.size());
    properties.metaData = head.metaData.empty() ? nullptr : head.metaData.data();
}

static bool prepareAndPut(const std::string &bucket, const std::string &key,
                          const std::string &path, S3CannedAcl cannedAcl)
{
    MyS3Context context;
    S3BucketContext bucketContext;
    if (!context.initialize(bucket.c_str(), bucketContext)) {
        return false;
    }
    UploadHead head;
    // Sent whole all the same: a file that goes in parts has no digest yet.
    if (!readUploadHead(path, head) ||
        (head.md5.empty() && !calculateMD5Base64(path, head.md5))) {
        return false;
    }
    std::FILE *file = std::fopen(path.c_str(), "r");
    if (!file) {
        return false;
    }
    S3PutProperties properties;
    fillPutProperties(head, cannedAcl, properties);
    // An upload's report is its outcome alone: its answer's properties are
    // not printed.
    S3PutObjectHandler handler = {{nullptr, &MyS3ResponseCompleteCallback}, &uploadBodyCallback};
    S3_put_object(&bucketContext, key.c_str(), head.size, &properties, nullptr, &handler, file);
    std::fclose(file);
    return true;
}

bool putObject(const std::string &bucket, const std::string &key, const std::string &path,
               S3CannedAcl cannedAcl)
{
    if (!prepareAndPut(bucket, key, path, cannedAcl)) {
        publishNoteFailure();
        return false;
    }
    return true;
}
