// One request of the run's steps for the site as served (the redirect
// objects, the website settings, the CDN invalidation): made again when it
// fails in a way that may mend, as the run's uploads are (PUBLISH_RETRIES,
// transfer/retryPolicy.h), each retry reported as "retry:WHAT ; status:N ;
// attempt K", and its final outcome reported as any request's.
#ifndef PUBLISH_LIVE_LIVEREQUEST_H
#define PUBLISH_LIVE_LIVEREQUEST_H

#include <cstdint>
#include <functional>
#include <string>

#include "tolvane.h"

// A request's attempts. The request's completion callback is
// liveRequestComplete with the attempt as its callback data; what the
// request's other callbacks need goes through extra.
struct LiveAttempt
{
    // The final outcome, reported; null: the report of any request (succeed,
    // or the status and the details, which also fail the run).
    std::function<void(S3Status, const S3ErrorDetails *)> outcome;
    void *extra = nullptr;
    std::string what;  // the subject of the retry lines
    int number = 1;    // of the attempt under way
    bool again = false;
    int64_t waitMs = 0;
    S3Status status = S3StatusInternalError;
};

void liveRequestComplete(S3Status status, const S3ErrorDetails *details, void *attempt);

// Makes the request (send, given the attempt to hand over as callback data)
// until it ends; returns its final status.
S3Status makeLiveRequest(LiveAttempt &attempt, const std::function<void(LiveAttempt &)> &send);

// Writes one report line (the report stream of s3/myS3Context.h), flushed.
void liveLine(const std::string &line);

#endif
