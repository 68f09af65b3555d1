// The one line that says how far a run has got, redrawn in place on a
// terminal: the phase, files and bytes done of the planned totals, the rate
// and the time left. It knows nothing of terminals or clocks beyond what it
// is given, so that a test can drive it.
#ifndef PUBLISH_VIEW_PROGRESSLINE_H
#define PUBLISH_VIEW_PROGRESSLINE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "view/progress.h"

// What the line shows at one moment. A total of 0 is unknown.
struct ProgressFacts
{
    RunPhase phase = RunPhase::Starting;
    uint64_t filesDone = 0;
    uint64_t filesTotal = 0;
    uint64_t bytesDone = 0;
    uint64_t bytesTotal = 0;
};

class ProgressLine
{
public:
    using Clock = std::function<int64_t()>;                 // milliseconds, never going back
    using Write = std::function<void(const std::string &)>;  // bytes for the terminal

    // A person reads a few updates a second; more only flicker.
    static constexpr int64_t intervalMs = 250;

    // erase: the terminal clears to the end of a line (ESC [ K); without it,
    // blanks cover what a longer line left.
    ProgressLine(Clock clock, Write write, bool erase = true);

    // The terminal's width in columns; the line is cut to one less, so that
    // it never wraps (a wrapped line cannot be redrawn in place).
    void setWidth(int columns);

    // Draws facts unless the line was drawn (or made) less than intervalMs
    // ago or would read the same. True when it drew.
    bool update(const ProgressFacts &facts);

    // Takes the line off the screen (before other lines are written, and at
    // the end); nothing when it is not shown.
    void clear();

    // Puts the last line drawn back after clear(), as it was.
    void redraw();

    // What the line reads for facts now (cut to the width).
    std::string text(const ProgressFacts &facts);

private:
    void show(const std::string &line);
    // Bytes per second over the last few seconds of samples; 0: not known yet.
    uint64_t rate(int64_t now, uint64_t bytesDone);

    Clock clock_;
    Write write_;
    bool erase_;
    int width_ = 80;
    bool shown_ = false;       // the line is on the screen
    int64_t lastDrawMs_ = 0;
    std::string last_;         // the last line drawn
    RunPhase phase_ = RunPhase::Starting;
    int64_t phaseStartMs_ = 0;
    std::deque<std::pair<int64_t, uint64_t>> samples_;  // (time, bytes done) of this phase
};

// A size as a person reads it: "532 B", "12.3 KB", "1.2 MB" (powers of
// 1000, one decimal, plain digits whatever the locale).
std::string humanBytes(uint64_t bytes);

// A duration: "42 s", "3 min 05 s", "1 h 02 min".
std::string humanDuration(uint64_t seconds);

#endif
