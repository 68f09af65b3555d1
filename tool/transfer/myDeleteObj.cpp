/*
 * Deletes one object from a bucket; true means only that the request was made, its outcome goes to
 * the completion callback.
 */
#include "transfer/myDeleteObj.h"

#include "s3/myS3Context.h"

bool deleteObject(const std::string &bucket, const std::string &key)
{
    MyS3Context context;
    S3BucketContext bucketContext;
    if (!context.initialize(bucket.c_str(), bucketContext)) {
        publishNoteFailure();
        return false;
    }
    S3ResponseHandler handler = {&MyS3ResponsePropertiesCallback, &MyS3ResponseCompleteCallback};
    // A null request context makes libs3 finish the request before returning, so the handler may
    // live on the stack.
    S3_delete_object(&bucketContext, key.c_str(), nullptr, &handler, nullptr);
    return true;
}
