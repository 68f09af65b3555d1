#include "transfer/inFlightLimit.h"

#include <algorithm>

InFlightLimit::InFlightLimit(int start, int most)
    : current_(std::max(1, std::min(start, most))), most_(std::max(1, most))
{
}

void InFlightLimit::noteUpload(int64_t ms, bool slotsFull)
{
    if (ms < 0) {
        return;
    }
    if (leastMs_ < 0 || ms < leastMs_) {
        leastMs_ = ms;
    }
    if (!slotsFull || current_ >= most_) {
        return;
    }
    recent_[recentSeen_++ % recentCount] = ms;
    if (recentSeen_ < recentCount) {
        return;
    }
    // The middle of the recent times, so that one answer quicker or slower
    // than the rest does not decide.
    std::array<int64_t, recentCount> sorted = recent_;
    std::nth_element(sorted.begin(), sorted.begin() + recentCount / 2, sorted.end());
    const int64_t usual = sorted[recentCount / 2];
    // Within half again the least time: no queue has formed at the service.
    if (usual * 2 <= leastMs_ * 3) {
        ++current_;
    }
}
