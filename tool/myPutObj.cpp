/*
 * Sends one local file to a bucket as a single put whose body is streamed from an open stdio
 * handle. Library session, size, digest, content type and open file are prepared in that order,
 * and the first step to fail ends the attempt before a request exists. From then on the library
 * drives the transfer through the callbacks, which feed it the body and print the outcome.
 */
#include "myPutObj.h"

#include <cstdio>

#include "myS3Context.h"
#include "myS3Obj.h"
#include "myS3Common.h"
#include "mime.h"

int myS3PutObjectDataCallback(int bufferSize, char *buffer, void *callbackData)
{
    if (bufferSize <= 0) {
        return 0;
    }
    auto *file = static_cast<std::FILE *>(callbackData);
    return static_cast<int>(std::fread(buffer, 1, static_cast<std::size_t>(bufferSize), file));
}

// The body source of an upload. The library asks only while declared bytes
// remain, so a file with nothing left to read was cut short after it was sized:
// abort at once instead of leaving the server waiting for bytes that never come.
static int uploadBodyCallback(int bufferSize, char *buffer, void *file)
{
    const int n = myS3PutObjectDataCallback(bufferSize, buffer, file);
    // A file sized at 10 bytes and then cut to 4 yields 4, then 0 with 6 still wanted, which
    // becomes -1.
    return (n == 0 && bufferSize > 0) ? -1 : n;
}

static bool prepareAndPut(const std::string &bucket, const std::string &key,
                          const std::string &path, S3CannedAcl cannedAcl)
{
    // Declared first, so its destructor closes the library session only after the put has ended.
    MyS3Context context;
    S3BucketContext bucketContext;
    if (!context.initialize(bucket.c_str(), bucketContext)) {
        return false;
    }
    uint64_t size = 0;
    if (!getFileSize(path, size)) {
        return false;
    }
    std::string md5;
    if (!calculateMD5Base64(path, md5)) {
        return false;
    }
    const std::string contentType = getFileContentType(path);
    std::FILE *file = std::fopen(path.c_str(), "r");
    if (!file) {
        return false;
    }

    static const S3NameValue storageClass = {"x-amz-storage-class", "REDUCED_REDUNDANCY"};
    S3PutProperties properties = {};
    properties.contentType = contentType.c_str();
    properties.md5 = md5.c_str();
    properties.cacheControl = nullptr;
    properties.contentDispositionFilename = nullptr;
    properties.contentEncoding = nullptr;
    properties.expires = 0;
    properties.cannedAcl = cannedAcl;
    properties.metaDataCount = 1;
    properties.metaData = &storageClass;

    S3PutObjectHandler handler = {
        {&MyS3ResponsePropertiesCallback, &MyS3ResponseCompleteCallback},
        &uploadBodyCallback};
    // The null request context makes this call run the whole transfer before returning, so the
    // file, the strings and the handler need to live no longer than this.
    S3_put_object(&bucketContext, key.c_str(), size, &properties, nullptr, &handler, file);
    std::fclose(file);
    return true;
}

bool putObject(const std::string &bucket, const std::string &key, const std::string &path,
               S3CannedAcl cannedAcl)
{
    if (!prepareAndPut(bucket, key, path, cannedAcl)) {
        // No response callback has run on this path, so the failure is noted here.
        publishNoteFailure();
        return false;
    }
    return true;
}
