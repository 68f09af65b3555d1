// How many requests the default run keeps in flight: it starts with a few and
// takes more only while the round trip, not the service, sets the pace.
#ifndef PUBLISH_INFLIGHTLIMIT_H
#define PUBLISH_INFLIGHTLIMIT_H

#include <array>
#include <cstddef>
#include <cstdint>

class InFlightLimit
{
public:
    // start requests in flight at first, never more than most (both at least 1).
    InFlightLimit(int start, int most);

    int current() const { return current_; }
    int most() const { return most_; }

    // One small upload took ms from its start to its answer, and started with
    // every slot taken (slotsFull) or not. While the usual time of the recent
    // uploads that started with every slot taken stays near the least time
    // seen, the service answers as fast as ever with this many in flight: the
    // time goes on the way there and back, which another request in flight
    // hides, so one more slot opens. When the times grow with the requests in
    // flight, the service sets the pace, and more would only queue there.
    void noteUpload(int64_t ms, bool slotsFull);

private:
    static const std::size_t recentCount = 8;

    int current_;
    int most_;
    int64_t leastMs_ = -1;
    std::array<int64_t, recentCount> recent_ = {};  // the latest times, in a ring
    std::size_t recentSeen_ = 0;
};

#endif
