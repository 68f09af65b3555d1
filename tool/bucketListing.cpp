#include "bucketListing.h"

#include <system_error>
#include <utility>

#include "myListObj.h"
#include "myS3Context.h"
#include "request_threads.h"

namespace {

bool listingOverlapAllowed = true;

}  // namespace

void setListingOverlap(bool allowed)
{
    listingOverlapAllowed = allowed;
}

BucketListing::BucketListing(const std::string &bucket, bool startNow) : bucket_(bucket)
{
    if (!startNow || !listingOverlapAllowed || !request_library_started() || !capture_.ready()) {
        return;
    }
    try {
        helper_ = std::thread([this] {
            setReportStream(capture_.out());
            request_set_trace_stream(capture_.err());
            listed_ = listObjects(bucket_, remote_);
            request_set_trace_stream(nullptr);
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
        return listObjects(bucket_, remote);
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
