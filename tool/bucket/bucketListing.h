// The bucket's listing, made on a helper thread while the run does its local
// work, with everything it reports held back until the run reaches it.
#ifndef PUBLISH_BUCKETLISTING_H
#define PUBLISH_BUCKETLISTING_H

#include <string>
#include <thread>

#include "bucket/myListObj.h"
#include "s3/myS3Obj.h"
#include "transfer/outputCapture.h"

class BucketListing
{
public:
    // With startNow, starts listing the bucket on a helper thread when the
    // caller keeps the library started (each request's own start and stop
    // would otherwise be the library's first and last, and those are not
    // locked) and the helper can be set up; otherwise nothing happens until
    // result(). The caller makes no library call until result() or abandon().
    explicit BucketListing(const std::string &bucket, bool startNow = true);
    // Waits for the helper; whatever it held back is dropped.
    ~BucketListing();
    BucketListing(const BucketListing &) = delete;
    BucketListing &operator=(const BucketListing &) = delete;

    // The listing, as the run needs it now: waits for the helper and writes
    // its report lines and trace here, in their order, or lists the bucket
    // now when no helper ran. True when the whole bucket was listed, or the
    // service refused the listing with AccessDenied; false when the listing
    // could not start or failed otherwise (nothing may be uploaded then).
    bool result(S3ObjSet &remote);

    // After result(): true when the service refused the listing with
    // AccessDenied, so what result() gave is no account of the bucket.
    bool refused() const { return end_ == ListingEnd::AccessDenied; }

    // The run stops before its listing: waits for the helper and drops all
    // it held back, as if no listing had been made.
    void abandon();

private:
    void join();

    std::string bucket_;
    OutputCapture capture_;
    std::thread helper_;
    S3ObjSet remote_;
    ListingEnd end_ = ListingEnd::NotStarted;
    bool listed_ = false;
    bool started_ = false;
};

// Test seam: false makes every listing wait for result() and run there, as
// before listings overlapped the local work, so that tests can compare both.
// The tool never clears it.
void setListingOverlap(bool allowed);

#endif
