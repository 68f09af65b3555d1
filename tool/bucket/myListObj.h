// The catalogue of the objects in a bucket.
#ifndef PUBLISH_MYLISTOBJ_H
#define PUBLISH_MYLISTOBJ_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "s3/myS3Obj.h"
#include "transfer/outputCapture.h"
#include "transfer/requestPool.h"
#include "tolvane.h"

// Adds every object of bucket to catalogue, listing 990 keys per request
// until a page the service marks as complete (or, from a service that does
// not mark them, an empty page). False only when the S3 context cannot be
// set up (no request is then made); a failed request ends the listing early
// and is reported by the response callbacks.
bool listObjects(const std::string &bucket, S3ObjSet &catalogue);

// As above, for the objects whose keys begin with prefix.
bool listObjects(const std::string &bucket, const std::string &prefix, S3ObjSet &catalogue);

// How a listing of the whole bucket ended.
enum class ListingEnd
{
    Complete,      // every page was listed
    AccessDenied,  // a request was refused with AccessDenied (credentials that may
                   // upload but not list): what came before it is listed
    Failed,        // a request failed otherwise (no connection, no such bucket...)
    NotStarted,    // the S3 context could not be set up; no request was made
};

// Lists the whole bucket into catalogue as listObjects does, and tells how
// the listing ended: the pages before a failed request stay in catalogue.
ListingEnd listBucket(const std::string &bucket, S3ObjSet &catalogue);

// Each page as it arrives (in key order, each page's keys after the last
// page's).
using PageSink = std::function<void(std::vector<S3Obj> &&page)>;

// A listing made page by page among the other requests of a pool: the first
// page starts at the first key, each further one after the last key of the
// page before, until a page the service marks as complete (or, from one that
// does not mark them, an empty page), a request that fails, or a page that
// does not move past its marker. A failure that may mend is tried again
// after its wait. Every report line and the trace go to capture; a failed
// attempt's lines give way to its retry line.
class PagedListing : private RequestPool::Client
{
public:
    PagedListing(RequestPool &pool, const char *prefix, OutputCapture &capture, PageSink sink);
    // Waits for a page in flight (nothing more starts).
    ~PagedListing() override;
    PagedListing(const PagedListing &) = delete;
    PagedListing &operator=(const PagedListing &) = delete;

    // Makes the first request (NotStarted at once when the pool cannot start).
    void start();
    // No further page or attempt starts; one in flight ends.
    void stop();
    bool ended() const { return ended_; }
    ListingEnd end() const { return end_; }

private:
    static S3Status onContents(int isTruncated, const char *nextMarker, int contentsCount,
                               const S3ListBucketContent *contents, int commonPrefixesCount,
                               const char **commonPrefixes, void *callbackData);
    static S3Status onProperties(const S3ResponseProperties *properties, void *callbackData);
    static void onComplete(S3Status status, const S3ErrorDetails *details, void *callbackData);
    void startPage();
    void pageDone(S3Status status, const S3ErrorDetails *details);
    void finish(ListingEnd end);
    int64_t msUntilDue() const override;
    void afterStep() override;

    RequestPool &pool_;
    std::string prefix_;
    bool hasPrefix_;
    OutputCapture &capture_;
    PageSink sink_;
    std::string marker_;            // the last key listed
    std::vector<S3Obj> page_;       // the page of the request in flight
    bool truncated_ = false;        // the service says (or does not deny) that more follow
    int attempt_ = 1;               // of the present page, from 1
    std::size_t attemptMark_ = 0;   // where the present attempt's report begins
    int64_t dueMs_ = -1;            // when the next request may start; -1: none waits
    bool inFlight_ = false;
    bool stopped_ = false;
    bool ended_ = false;
    ListingEnd end_ = ListingEnd::NotStarted;
};

#endif
