// The default run's requests in flight: more only while the answers come as
// fast as ever, so that a distant service gets more and a busy one does not.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "transfer/inFlightLimit.h"

namespace {

struct Sample
{
    int64_t ms;
    bool slotsFull;
};

struct Case
{
    const char *label;
    int start;
    int most;
    std::vector<Sample> samples;
    int expected;
};

std::vector<Sample> repeated(int64_t ms, int times, bool slotsFull = true)
{
    return std::vector<Sample>(static_cast<size_t>(times), Sample{ms, slotsFull});
}

std::vector<Sample> joined(std::vector<Sample> a, const std::vector<Sample> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(InFlightLimit, GrowsOnlyWhileTheRoundTripSetsThePace)
{
    // Close by, one request at a time in the server: each answer waits behind
    // the others, so the times are many times the least, whatever the noise.
    std::vector<Sample> queued;
    for (int i = 0; i < 200; ++i) {
        queued.push_back({i % 37 == 0 ? 6 : 20 + (i * 7) % 100, true});
    }
    const Case cases[] = {
        // 40 ms away: new connections first (three round trips), then kept
        // ones (one); the usual time stays near the least, one slot more each.
        {"distant service", 8, 16, joined(repeated(125, 8), repeated(45, 10)), 15},
        {"never past the most", 8, 10, repeated(40, 30), 10},
        {"fewer than eight times", 8, 16, repeated(40, 7), 8},
        {"service sets the pace", 8, 16, queued, 8},
        {"one quick answer among slow ones", 8, 16,
         joined(repeated(30, 4), joined(repeated(5, 1), repeated(31, 3))), 8},
        {"slots not all taken", 8, 16, repeated(40, 30, false), 8},
        {"a clock that went back", 8, 16, joined(repeated(-5, 20), repeated(40, 7)), 8},
        {"a set number stays", 3, 3, repeated(40, 30), 3},
        {"start above the most", 20, 4, {}, 4},
        {"at least one", 0, 0, repeated(40, 30), 1},
    };
    for (const Case &c : cases) {
        InFlightLimit limit(c.start, c.most);
        for (const Sample &sample : c.samples) {
            limit.noteUpload(sample.ms, sample.slotsFull);
        }
        EXPECT_EQ(c.expected, limit.current()) << c.label;
    }
}

}  // namespace
