/*
 * Runs a request in a loop in which the completion callback decides whether it goes round again.
 * liveRequestComplete leaves status, again and waitMs in the LiveAttempt, and makeLiveRequest
 * reads them as soon as send returns, so send must finish the request before returning.
 */
#include "live/liveRequest.h"

#include <cstdio>

#include "s3/myS3Context.h"
#include "settings/transferSettings.h"
#include "transfer/retryPolicy.h"

void liveLine(const std::string &line)
{
    std::FILE *out = reportStream();
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

void liveRequestComplete(S3Status status, const S3ErrorDetails *details, void *data)
{
    LiveAttempt &attempt = *static_cast<LiveAttempt *>(data);
    attempt.status = status;
    const RetryDecision retry = decideRetry(status, details, attempt.number, retriesSetting);
    attempt.again = retry.again;
    if (retry.again) {
        attempt.waitMs = retry.waitMs;
        liveLine(retryLine(attempt.what, status, attempt.number));
        // Returns before the outcome is reported, so a failure that will be retried does not fail
        // the run.
        return;
    }
    if (attempt.outcome) {
        attempt.outcome(status, details);
    } else {
        MyS3ResponseCompleteCallback(status, details, nullptr);
    }
}

S3Status makeLiveRequest(LiveAttempt &attempt, const std::function<void(LiveAttempt &)> &send)
{
    attempt.number = 1;
    for (;;) {
        attempt.again = false;
        send(attempt);
        if (!attempt.again) {
            return attempt.status;
        }
        retrySleep(attempt.waitMs);
        ++attempt.number;
    }
}
