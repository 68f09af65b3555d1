// The bucket's listing, made on a helper thread while the run does its local
// work, with everything it reports held back until the run reaches it.
#ifndef PUBLISH_BUCKETLISTING_H
#define PUBLISH_BUCKETLISTING_H

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    // result(). Meanwhile the caller may make requests of its own (the
    // nested starts and stops of the library are counted atomically), but
    // must not start or stop the library itself.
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

    // True when the listing runs on its helper thread, so that its pages can
    // be taken as they come (take); otherwise only result() lists.
    bool streaming() const { return started_; }

    // How far the listing has come: ended (then failed tells whether what it
    // gave may not be used), or every key up to through (in the service's
    // order) listed.
    struct Progress
    {
        bool ended = false;
        bool failed = false;
        std::string through;  // empty: no page yet
    };

    // Moves the objects listed since the last take into into (what remains
    // goes to result()), and tells how far the listing has come.
    Progress take(S3ObjSet &into);

    // Waits at most ms for a page or the end; true when one came.
    bool waitForProgress(int ms);

    // The run stops before its listing: waits for the helper and drops all
    // it held back, as if no listing had been made.
    void abandon();

private:
    void join();

    std::string bucket_;
    OutputCapture capture_;
    std::thread helper_;
    std::mutex mutex_;                // guards what the helper hands over
    std::condition_variable progress_;
    std::vector<S3Obj> arrived_;      // listed, not yet taken
    std::string through_;             // the last key listed
    bool ended_ = false;
    ListingEnd end_ = ListingEnd::NotStarted;
    bool listed_ = false;
    bool started_ = false;
};

// Test seam: false makes every listing wait for result() and run there, as
// before listings overlapped the local work, so that tests can compare both.
// The tool never clears it.
void setListingOverlap(bool allowed);

#endif
