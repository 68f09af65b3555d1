// When and how soon a failed request is tried again: a decision on each
// outcome, kept apart from whoever makes the requests (the upload queue, the
// listing), which passes in all it needs.
#ifndef PUBLISH_RETRYPOLICY_H
#define PUBLISH_RETRYPOLICY_H

#include <cstdint>
#include <string>

#include "tolvane.h"

// A failure that another attempt may mend: a connection that could not be
// made or broke off (a low-speed abort included), the service's 500, 502,
// 503 and 504, SlowDown, RequestTimeout and InternalError. Any other answer
// (a 4xx such as AccessDenied or BadDigest) and a request refused before it
// was sent are final.
bool worthRetrying(S3Status status, const S3ErrorDetails *details);

// A failure that says the service cannot be reached at all (no connection,
// no name): once one upload has failed so after all its attempts, the run
// stops trying again for the others.
bool isUnreachable(S3Status status);

// What to do after a request's attempt number attempt (from 1) ended with
// status: try again after waitMs, or let the outcome stand. Another attempt
// is made when the failure may mend, attempts are left (retries: how many
// more than the first may be made) and, for a failure to reach the service,
// the run has not already found it unreachable.
struct RetryDecision
{
    bool again = false;
    int64_t waitMs = 0;  // the wait as retryDelayMs chose it, through retryWaitMs
};
RetryDecision decideRetry(S3Status status, const S3ErrorDetails *details, int attempt,
                          int retries, bool unreachableSeen = false);

// How long to wait, in milliseconds, after the failed attempt number
// `failed` (from 1): the service's Retry-After when it gave one, else a
// random time up to 0.2 s x 2^(failed - 1); never more than 20 s.
int64_t retryDelayMs(int failed, const S3ErrorDetails *details);

// The report line of a retry: "retry:KEY ; status:N ; attempt K".
std::string retryLine(const std::string &what, S3Status status, int failed);

// Milliseconds on a clock that only moves forward.
int64_t monotonicMs();

// Waits ms milliseconds.
void retrySleep(int64_t ms);

// Test seam: every wait chosen by retryDelayMs goes through hook, which
// returns the wait actually made (tests record the choice and wait 0).
// Null: the waits are made as chosen.
void setRetryWaitHook(int64_t (*hook)(int64_t chosenMs));
int64_t retryWaitMs(int64_t chosenMs);

#endif
