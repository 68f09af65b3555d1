#include "bucket/bucketListing.h"

#include <system_error>
#include <utility>

#include "bucket/myListObj.h"
#include "s3/myS3Context.h"
#include "tolvane.h"

namespace {

bool listingOverlapAllowed = true;

// A listing the service refused with AccessDenied comes from credentials
// that may upload but not list: the run goes on and uploads every file. Any
// other failure (no connection, no such bucket) would only make every upload
// fail in turn, so the run stops before them.
bool usable(ListingEnd end)
{
    return end == ListingEnd::Complete || end == ListingEnd::AccessDenied;
}

}  // namespace

void setListingOverlap(bool allowed)
{
    listingOverlapAllowed = allowed;
}

BucketListing::BucketListing(const std::string &bucket, bool startNow) : bucket_(bucket)
{
    if (!startNow || !listingOverlapAllowed || !S3_is_initialized() || !capture_.ready()) {
        return;
    }
    try {
        helper_ = std::thread([this] {
            setReportStream(capture_.out());
            S3_set_thread_trace_stream(capture_.err());
            end_ = listBucket(bucket_, remote_);
            listed_ = usable(end_);
            S3_set_thread_trace_stream(nullptr);
            setReportStream(nullptr);
        });
        started_ = true;
    } catch (const std::system_error &) {
        // No helper: the listing is made by result(), in turn.
    }
}

BucketListing::~BucketListing()
{
    join();
}

void BucketListing::join()
{
    if (helper_.joinable()) {
        helper_.join();
    }
}

bool BucketListing::result(S3ObjSet &remote)
{
    if (!started_) {
        end_ = listBucket(bucket_, remote);
        return usable(end_);
    }
    // The join orders all the helper did (key buffers, library state)
    // before what the run does next.
    join();
    capture_.replay();
    remote = std::move(remote_);
    return listed_;
}

void BucketListing::abandon()
{
    join();
}
