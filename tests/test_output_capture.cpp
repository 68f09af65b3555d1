// Output held back for a report: what replay() writes is what was written, in
// the order it was written, whether the records waited in memory or, parked
// past the bound, in the spill file.
#include "test_publish_util.h"

#include "transfer/outputCapture.h"

using namespace pubtest;

namespace {

// Three captures as three uploads' reports: lines and trace interleaved, a
// failed attempt's lines taken back, then parked (but the last; the first
// handed over) and replayed in order, with standard error on standard output
// so that the order shows.
std::string heldAndReplayed(std::size_t parkedInMemoryMost)
{
    const Outcome run = inChild([parkedInMemoryMost] {
        ::dup2(1, 2);
        setParkedInMemoryMost(parkedInMemoryMost);
        std::vector<std::unique_ptr<OutputCapture>> captures;
        for (int i = 0; i < 3; ++i) {
            captures.push_back(std::make_unique<OutputCapture>());
            OutputCapture &capture = *captures.back();
            const std::string n = std::to_string(i);
            std::fputs(("upload:" + n + "\n").c_str(), capture.out());
            std::fputs(("> PUT /" + n + "\n").c_str(), capture.err());
            const std::size_t attempt = capture.checkpoint();
            std::fputs("status:SlowDown\n", capture.out());
            std::fputs(("< 503 " + n + "\n").c_str(), capture.err());
            capture.dropOutputSince(attempt);
            std::fputs(("retry:" + n + "\n" + std::string(100 * i, 'x') + "\n").c_str(),
                       capture.out());
            std::fputs("succeed\n", capture.out());
            if (i < 2) {
                capture.park();
                if (capture.ready()) {
                    return 1;  // the streams of a parked capture are closed
                }
            }
        }
        // The first report is handed over, as a queue keeps a parked one:
        // its capture is left empty.
        ParkedOutput handedOver = captures[0]->handOver();
        captures[0]->replay();
        handedOver.replay();
        for (std::size_t i = 1; i < captures.size(); ++i) {
            captures[i]->replay();
        }
        return 0;
    });
    EXPECT_EQ(0, run.status);
    return run.out;
}

TEST(OutputCapture, ReplayGivesWhatWasWrittenWhereverTheRecordsWaited)
{
    std::string expected;
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i);
        expected += "upload:" + n + "\n> PUT /" + n + "\n< 503 " + n + "\nretry:" + n + "\n" +
                    std::string(100 * i, 'x') + "\nsucceed\n";
    }
    // Everything in memory; everything spilled; the first capture's records
    // in memory and the second's spilled.
    for (const std::size_t most : {std::size_t(1) << 20, std::size_t(0), std::size_t(40)}) {
        EXPECT_EQ(expected, heldAndReplayed(most)) << most;
    }
}

}  // namespace
