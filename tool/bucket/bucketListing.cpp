#include "bucket/bucketListing.h"

#include <iterator>
#include <utility>

#include "bucket/myListObj.h"
#include "s3/myS3Context.h"
#include "transfer/retryPolicy.h"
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

BucketListing::BucketListing(RequestPool &pool, bool startNow) : pool_(&pool)
{
    if (!startNow || !listingOverlapAllowed || !capture_.ready()) {
        return;
    }
    paged_ = std::make_unique<PagedListing>(
        *pool_, nullptr, capture_, [this](std::vector<S3Obj> &&page) {
            through_ = page.back().key;
            arrived_.insert(arrived_.end(), std::make_move_iterator(page.begin()),
                            std::make_move_iterator(page.end()));
        });
    paged_->start();
}

BucketListing::BucketListing(const std::string &bucket)
    : ownPool_(std::make_unique<RequestPool>(bucket)), pool_(ownPool_.get())
{
}

BucketListing::~BucketListing()
{
    abandon();
}

bool BucketListing::result(S3ObjSet &remote)
{
    if (!paged_) {
        end_ = listBucket(pool_->bucket(), remote);
        return usable(end_);
    }
    while (!paged_->ended()) {
        pool_->step();
    }
    end_ = paged_->end();
    capture_.replay();
    for (S3Obj &obj : arrived_) {
        remote.insert(std::move(obj));
    }
    arrived_.clear();
    return usable(end_);
}

BucketListing::Progress BucketListing::take(S3ObjSet &into)
{
    for (S3Obj &obj : arrived_) {
        into.insert(std::move(obj));
    }
    arrived_.clear();
    const bool ended = this->ended();
    return {ended, ended && paged_ && !usable(paged_->end()), through_};
}

bool BucketListing::waitForProgress(int ms)
{
    if (ended() || !arrived_.empty()) {
        return true;
    }
    const int64_t until = monotonicMs() + ms;
    do {
        pool_->step(until - monotonicMs());
    } while (!ended() && arrived_.empty() && monotonicMs() < until);
    return ended() || !arrived_.empty();
}

void BucketListing::abandon()
{
    if (paged_) {
        paged_->stop();
        paged_.reset();  // waits for the page in flight
    }
}
