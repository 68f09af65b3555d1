/*
 * Judges whether a failed request gets another attempt and how long it waits first. decideRetry
 * joins the two halves: worthRetrying sorts failures that may mend from final ones, and
 * retryDelayMs picks the wait, which retryWaitMs may replace. Nothing here sends a request or
 * counts attempts; the caller passes those in.
 */
#include "transfer/retryPolicy.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

namespace {

const int64_t longestWaitMs = 20000;
const int64_t firstWaitMs = 200;

int64_t (*waitHook)(int64_t) = nullptr;

// Full jitter: a uniform draw over the whole window, so that many clients
// refused at once do not all come back at once.
int64_t jitteredMs(int64_t windowMs)
{
    static std::mutex mutex;
    // Shared by all callers, and each draw changes its state, hence the lock.
    static std::mt19937_64 generator{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mutex);
    return std::uniform_int_distribution<int64_t>(0, windowMs)(generator);
}

}  // namespace

bool worthRetrying(S3Status status, const S3ErrorDetails *details)
{
    if (S3_status_is_retryable(status)) {
        return true;
    }
    // Only a failure that came as an HTTP answer is judged by its code: a
    // request refused here has none.
    const int code = details ? details->httpStatus : 0;
    return code == 500 || code == 502 || code == 503 || code == 504;
}

bool isUnreachable(S3Status status)
{
    return status == S3StatusFailedToConnect || status == S3StatusNameLookupError;
}

RetryDecision decideRetry(S3Status status, const S3ErrorDetails *details, int attempt,
                          int retries, bool unreachableSeen)
{
    RetryDecision decision;
    // With retries at 3, attempts 1 to 3 may be followed by another, so at most four are made.
    decision.again = status != S3StatusOK && attempt <= retries &&
                     worthRetrying(status, details) && !(unreachableSeen && isUnreachable(status));
    if (decision.again) {
        decision.waitMs = retryWaitMs(retryDelayMs(attempt, details));
    }
    return decision;
}

int64_t retryDelayMs(int failed, const S3ErrorDetails *details)
{
    // A negative value means no Retry-After came; 0 is an answer and gives no wait, while 30 is
    // cut to 20000 ms.
    if (details && details->retryAfterSeconds >= 0) {
        return std::min(longestWaitMs, details->retryAfterSeconds * 1000);
    }
    // The cap keeps the shift in range for any attempt number. Attempt 4 draws from 0 to 1600 ms;
    // from attempt 8 on, 25600 and above are cut to 20000.
    const int doublings = std::min(std::max(failed - 1, 0), 16);
    return jitteredMs(std::min(longestWaitMs, firstWaitMs << doublings));
}

std::string retryLine(const std::string &what, S3Status status, int failed)
{
    // No newline at the end: the caller adds it.
    return "retry:" + what + " ; status:" + std::to_string(static_cast<int>(status)) +
           " ; attempt " + std::to_string(failed);
}

int64_t monotonicMs()
{
    // The clock's epoch is arbitrary, so only differences between two readings mean anything.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void setRetryWaitHook(int64_t (*hook)(int64_t chosenMs))
{
    waitHook = hook;
}

int64_t retryWaitMs(int64_t chosenMs)
{
    return waitHook ? waitHook(chosenMs) : chosenMs;
}

void retrySleep(int64_t ms)
{
    if (ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}
