#include "bucket/bucketListing.h"

#include <chrono>
#include <iterator>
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
            const ListingEnd end = listBucketPages(bucket_, [this](std::vector<S3Obj> &&page) {
                std::lock_guard<std::mutex> lock(mutex_);
                through_ = page.back().key;
                arrived_.insert(arrived_.end(), std::make_move_iterator(page.begin()),
                                std::make_move_iterator(page.end()));
                progress_.notify_all();
            });
            S3_set_thread_trace_stream(nullptr);
            setReportStream(nullptr);
            std::lock_guard<std::mutex> lock(mutex_);
            end_ = end;
            listed_ = usable(end);
            ended_ = true;
            progress_.notify_all();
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
    for (S3Obj &obj : arrived_) {
        remote.insert(std::move(obj));
    }
    arrived_.clear();
    return listed_;
}

BucketListing::Progress BucketListing::take(S3ObjSet &into)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (S3Obj &obj : arrived_) {
        into.insert(std::move(obj));
    }
    arrived_.clear();
    return {ended_, ended_ && !listed_, through_};
}

bool BucketListing::waitForProgress(int ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return progress_.wait_for(lock, std::chrono::milliseconds(ms),
                              [this] { return ended_ || !arrived_.empty(); });
}

void BucketListing::abandon()
{
    join();
}
