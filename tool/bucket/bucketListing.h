// The bucket's listing, made among the run's other requests (its pages in
// the run's pool of connections) while the run does its local work, with
// everything it reports held back until the run reaches it.
#ifndef PUBLISH_BUCKETLISTING_H
#define PUBLISH_BUCKETLISTING_H

#include <memory>
#include <string>
#include <vector>

#include "bucket/myListObj.h"
#include "s3/myS3Obj.h"
#include "transfer/outputCapture.h"
#include "transfer/requestPool.h"

class BucketListing
{
public:
    // With startNow, makes the listing's first request in pool now: its pages
    // come as the pool's requests move (whoever steps the pool). Otherwise
    // nothing happens until result(). The pool must outlive the listing.
    explicit BucketListing(RequestPool &pool, bool startNow = true);
    // A listing that result() makes, in a pool of its own.
    explicit BucketListing(const std::string &bucket);
    // Waits for a page in flight; whatever was held back is dropped.
    ~BucketListing();
    BucketListing(const BucketListing &) = delete;
    BucketListing &operator=(const BucketListing &) = delete;

    // The pool the listing's requests are made in: the run's uploads join it.
    RequestPool &pool() { return *pool_; }

    // The listing, as the run needs it now: moves the pool until the listing
    // has ended (or lists the bucket now when it was not started) and writes
    // its report lines and trace here, in their order. True when the whole
    // bucket was listed, or the service refused the listing with
    // AccessDenied; false when the listing could not start or failed
    // otherwise (nothing may be uploaded then).
    bool result(S3ObjSet &remote);

    // After result(): true when the service refused the listing with
    // AccessDenied, so what result() gave is no account of the bucket.
    bool refused() const { return end_ == ListingEnd::AccessDenied; }

    // True when the listing was started, so that its pages can be taken as
    // they come (take); otherwise only result() lists.
    bool streaming() const { return paged_ != nullptr; }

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

    // Lets the pool move for at most ms; true when a page or the end came.
    bool waitForProgress(int ms);

    // The run stops before its listing: no further page is asked for, the
    // one in flight ends, and all it held back is dropped.
    void abandon();

private:
    bool ended() const { return !paged_ || paged_->ended(); }

    std::unique_ptr<RequestPool> ownPool_;
    RequestPool *pool_;
    OutputCapture capture_;
    std::unique_ptr<PagedListing> paged_;
    std::vector<S3Obj> arrived_;  // listed, not yet taken
    std::string through_;         // the last key listed
    ListingEnd end_ = ListingEnd::NotStarted;
};

// Test seam: false makes every listing wait for result() and run there, as
// before listings overlapped the local work, so that tests can compare both.
// The tool never clears it.
void setListingOverlap(bool allowed);

#endif
