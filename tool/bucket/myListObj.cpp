/*
 * Lists a bucket page by page through a request pool and passes each page to a sink. When a
 * request completes, pageDone ends the listing or sets a due time for a retry or the next page,
 * and afterStep starts that request once the time has come. A listing therefore has at most one
 * request in flight and moves only while the pool is stepped. Report lines and trace collect in
 * the capture until its holder replays them. The functions at the end run a whole listing this way
 * and block until it ends.
 */
#include "bucket/myListObj.h"

#include <cstdio>
#include <utility>

#include "s3/myS3Context.h"
#include "settings/transferSettings.h"
#include "transfer/retryPolicy.h"

namespace {

const int keysPerPage = 990;

void writeLine(std::FILE *out, const std::string &line)
{
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
}

}  // namespace

PagedListing::PagedListing(RequestPool &pool, const char *prefix, OutputCapture &capture,
                           PageSink sink)
    : pool_(pool), prefix_(prefix ? prefix : ""), hasPrefix_(prefix != nullptr),
      capture_(capture), sink_(std::move(sink))
{
    pool_.join(*this);
}

PagedListing::~PagedListing()
{
    // Stopping first means the page in flight books no retry and no successor, so the wait below
    // covers one request at most.
    stop();
    while (inFlight_) {
        pool_.step();
    }
    pool_.leave(*this);
}

void PagedListing::start()
{
    if (!pool_.ready()) {
        // Ends the listing at once, so a caller looping until ended() does not wait for a request
        // that was never made.
        finish(ListingEnd::NotStarted);
        return;
    }
    startPage();
}

void PagedListing::stop()
{
    stopped_ = true;
    // Between pages or during a retry wait nothing else would end the listing, so it ends here.
    // With a request in flight pageDone decides, and a successful last page still gives Complete.
    if (!inFlight_ && !ended_) {
        finish(ListingEnd::Failed);
    }
}

void PagedListing::finish(ListingEnd end)
{
    ended_ = true;
    end_ = end;
    // -1 stands for nothing due.
    dueMs_ = -1;
}

void PagedListing::startPage()
{
    // A failed attempt may already have delivered keys. The retry uses the same marker, so keeping
    // them would list them twice.
    page_.clear();
    truncated_ = false;
    attemptMark_ = capture_.checkpoint();
    inFlight_ = true;
    pool_.added();
    static const S3ListBucketHandler handler = {{&onProperties, &onComplete}, &onContents};
    // The request keeps the trace stream it is made with.
    S3_set_thread_trace_stream(capture_.err());
    // The first page goes without a marker; later ones continue after the last key received.
    // hasPrefix_ keeps an empty prefix distinct from none.
    S3_list_bucket(pool_.bucketContext(), hasPrefix_ ? prefix_.c_str() : nullptr,
                   marker_.empty() ? nullptr : marker_.c_str(), nullptr, keysPerPage,
                   pool_.context(), &handler, this);
    S3_set_thread_trace_stream(nullptr);
}

S3Status PagedListing::onContents(int isTruncated, const char *, int contentsCount,
                                  const S3ListBucketContent *contents, int, const char **,
                                  void *callbackData)
{
    PagedListing *listing = static_cast<PagedListing *>(callbackData);
    // The last batch knows best: the answer may say it late.
    listing->truncated_ = isTruncated != 0;
    // One page may arrive in several batches, so objects are appended; the sink sees them only
    // once the request has succeeded.
    for (int i = 0; i < contentsCount; ++i) {
        S3Obj obj;
        // Keys are taken as listed: a quote is as much a part of a key as any
        // other character; only the ETag comes quoted.
        obj.key = contents[i].key ? contents[i].key : "";
        obj.size = contents[i].size;
        obj.md5 = trimQuote(contents[i].eTag ? contents[i].eTag : "");
        obj.lastModified = contents[i].lastModified;
        listing->page_.push_back(std::move(obj));
    }
    return S3StatusOK;
}

S3Status PagedListing::onProperties(const S3ResponseProperties *properties, void *callbackData)
{
    ReportTo report(static_cast<PagedListing *>(callbackData)->capture_.out());
    return MyS3ResponsePropertiesCallback(properties, nullptr);
}

void PagedListing::onComplete(S3Status status, const S3ErrorDetails *details, void *callbackData)
{
    PagedListing *listing = static_cast<PagedListing *>(callbackData);
    listing->inFlight_ = false;
    listing->pool_.completed();
    listing->pageDone(status, details);
}

void PagedListing::pageDone(S3Status status, const S3ErrorDetails *details)
{
    const RetryDecision retry = decideRetry(status, details, attempt_, retriesSetting);
    if (retry.again && !stopped_) {
        // The failed attempt's report lines give way to one retry line; its
        // trace stays.
        capture_.dropOutputSince(attemptMark_);
        writeLine(capture_.out(), retryLine(marker_.empty() ? "(listing)"
                                                            : "(listing after " + marker_ + ")",
                                            status, attempt_));
        // marker_ stays as it is, so the next attempt asks for the same page.
        ++attempt_;
        dueMs_ = monotonicMs() + retry.waitMs;
        return;
    }
    // Each page gets its own count of attempts.
    attempt_ = 1;
    {
        ReportTo report(capture_.out());
        MyS3ResponseCompleteCallback(status, details, nullptr);
        if (status == S3StatusErrorAccessDenied) {
            reportHint("these credentials may not list the bucket (they need the s3:ListBucket "
                       "permission on it), or the bucket is another account's");
        }
    }
    if (status == S3StatusErrorAccessDenied) {
        finish(ListingEnd::AccessDenied);
        return;
    }
    if (status != S3StatusOK) {
        finish(ListingEnd::Failed);
        return;
    }
    // Also guards the back() calls below and lets a sink rely on getting at least one object.
    if (page_.empty()) {
        finish(ListingEnd::Complete);
        return;
    }
    // A listing must move past its marker; one that does not would repeat
    // forever, and what it gave so far cannot be taken as the whole bucket.
    if (!marker_.empty() && page_.back().key.compare(marker_) <= 0) {
        // With marker "b/5", a page ending in "b/5" or "a/9" lands here and never reaches the
        // sink.
        finish(ListingEnd::Failed);
        return;
    }
    // Must be copied before the page is moved into the sink.
    marker_ = page_.back().key;
    sink_(std::move(page_));
    page_.clear();
    if (!truncated_) {
        finish(ListingEnd::Complete);
    } else if (stopped_) {
        finish(ListingEnd::Failed);
    } else {
        // Only a due time is set, so no new request is made from inside the completion callback.
        dueMs_ = monotonicMs();  // the next page starts after this step
    }
}

int64_t PagedListing::msUntilDue() const
{
    if (dueMs_ < 0 || stopped_) {
        return -1;
    }
    // Due at 5000 with the clock at 4700 gives 300; at 5200 it gives 0, meaning due now, as
    // opposed to -1 for nothing due.
    const int64_t left = dueMs_ - monotonicMs();
    return left > 0 ? left : 0;
}

void PagedListing::afterStep()
{
    if (stopped_ && dueMs_ >= 0) {
        finish(ListingEnd::Failed);
        return;
    }
    if (dueMs_ >= 0 && dueMs_ <= monotonicMs()) {
        // Cleared before the request starts, or later steps would start the same page again while
        // it is in flight.
        dueMs_ = -1;
        startPage();
    }
}

namespace {

// A whole listing made here and now, in a pool of its own, its report
// written when it has ended.
ListingEnd listAll(const std::string &bucket, const char *prefix, const PageSink &sink)
{
    RequestPool pool(bucket);
    pool.runOneAtATime();
    OutputCapture capture;
    ListingEnd end = ListingEnd::NotStarted;
    if (capture.ready()) {
        // Declared after pool and capture and in an inner scope: its destructor still steps and
        // leaves the pool, and it is gone before the capture is replayed.
        PagedListing listing(pool, prefix, capture, sink);
        listing.start();
        while (!listing.ended()) {
            pool.step();
        }
        end = listing.end();
    }
    capture.replay();
    return end;
}

// The sink keeps a reference to catalogue, which must outlive it; here both uses end within one
// call.
PageSink into(S3ObjSet &catalogue)
{
    return [&catalogue](std::vector<S3Obj> &&page) {
        for (S3Obj &obj : page) {
            catalogue.insert(std::move(obj));
        }
    };
}

}  // namespace

ListingEnd listBucket(const std::string &bucket, S3ObjSet &catalogue)
{
    return listAll(bucket, nullptr, into(catalogue));
}

// False only when the listing never started. One that failed on its third page returns true with
// the first two pages in catalogue; listBucket tells these cases apart.
bool listObjects(const std::string &bucket, S3ObjSet &catalogue)
{
    return listAll(bucket, nullptr, into(catalogue)) != ListingEnd::NotStarted;
}

bool listObjects(const std::string &bucket, const std::string &prefix, S3ObjSet &catalogue)
{
    return listAll(bucket, prefix.c_str(), into(catalogue)) != ListingEnd::NotStarted;
}
