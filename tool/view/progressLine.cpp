#include "view/progressLine.h"

#include <cinttypes>
#include <cstdio>

namespace {

// How far back the rate looks: long enough to smooth the bursts of a
// window of uploads, short enough to follow a change of pace.
const int64_t rateWindowMs = 5000;
// Less than this of samples says nothing of the rate.
const int64_t rateLeastMs = 1000;

const char *phaseWord(RunPhase phase)
{
    switch (phase) {
    case RunPhase::Starting: return "starting";
    case RunPhase::Scanning: return "scanning";
    case RunPhase::Hashing: return "hashing";
    case RunPhase::Listing: return "listing";
    case RunPhase::Uploading: return "uploading";
    case RunPhase::Deleting: return "deleting";
    }
    return "";
}

std::string decimal(uint64_t n)
{
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIu64, n);
    return text;
}

std::string twoDigits(uint64_t n)
{
    return (n < 10 ? "0" : "") + decimal(n);
}

}  // namespace

std::string humanBytes(uint64_t bytes)
{
    if (bytes < 1000) {
        return decimal(bytes) + " B";
    }
    static const char *const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    uint64_t unit = 1000;
    for (const char *name : units) {
        // Tenths of the unit, rounded; integers only, so no locale can change
        // the decimal point.
        const uint64_t tenths = bytes / (unit / 10) + (bytes % (unit / 10) >= unit / 20 ? 1 : 0);
        if (tenths < 10000 || unit == 1000000000000000000ULL) {
            return decimal(tenths / 10) + "." + decimal(tenths % 10) + " " + name;
        }
        unit *= 1000;
    }
    return decimal(bytes) + " B";
}

std::string humanDuration(uint64_t seconds)
{
    if (seconds < 60) {
        return decimal(seconds) + " s";
    }
    if (seconds < 3600) {
        return decimal(seconds / 60) + " min " + twoDigits(seconds % 60) + " s";
    }
    return decimal(seconds / 3600) + " h " + twoDigits(seconds % 3600 / 60) + " min";
}

ProgressLine::ProgressLine(Clock clock, Write write, bool erase)
    : clock_(std::move(clock)), write_(std::move(write)), erase_(erase)
{
    // A run over within the first interval shows no line at all.
    lastDrawMs_ = clock_();
    phaseStartMs_ = lastDrawMs_;
}

void ProgressLine::setWidth(int columns)
{
    width_ = columns > 1 ? columns : 80;
}

uint64_t ProgressLine::rate(int64_t now, uint64_t bytesDone)
{
    samples_.emplace_back(now, bytesDone);
    // The oldest sample kept is the newest one at least a window old.
    while (samples_.size() > 1 && now - samples_[1].first >= rateWindowMs) {
        samples_.pop_front();
    }
    const int64_t span = now - samples_.front().first;
    if (span < rateLeastMs || bytesDone < samples_.front().second) {
        return 0;
    }
    return (bytesDone - samples_.front().second) * 1000 / static_cast<uint64_t>(span);
}

std::string ProgressLine::text(const ProgressFacts &facts)
{
    const int64_t now = clock_();
    if (facts.phase != phase_) {
        phase_ = facts.phase;
        phaseStartMs_ = now;
        samples_.clear();
    }
    std::string line = phaseWord(facts.phase);
    if (facts.phase == RunPhase::Uploading || facts.phase == RunPhase::Deleting) {
        const char *what = facts.phase == RunPhase::Uploading ? " files" : " objects";
        line += "  " + decimal(facts.filesDone) + "/" + decimal(facts.filesTotal) + what;
    }
    if (facts.phase == RunPhase::Uploading) {
        line += "  " + humanBytes(facts.bytesDone);
        if (facts.bytesTotal > 0) {
            line += " of " + humanBytes(facts.bytesTotal);
        }
        const uint64_t perSecond = rate(now, facts.bytesDone);
        if (perSecond > 0) {
            line += "  " + humanBytes(perSecond) + "/s";
            if (facts.bytesTotal > facts.bytesDone) {
                const uint64_t left = facts.bytesTotal - facts.bytesDone;
                line += "  " + humanDuration((left + perSecond - 1) / perSecond) + " left";
            }
        }
    } else if (facts.phase != RunPhase::Deleting && now - phaseStartMs_ >= 1000) {
        // The phases without counts say how long they have taken, so that
        // the line shows the run is alive.
        line += "  " + humanDuration(static_cast<uint64_t>(now - phaseStartMs_) / 1000);
    }
    if (line.size() >= static_cast<std::size_t>(width_)) {
        line.resize(static_cast<std::size_t>(width_ - 1));
    }
    return line;
}

bool ProgressLine::update(const ProgressFacts &facts)
{
    const int64_t now = clock_();
    if (now - lastDrawMs_ < intervalMs) {
        return false;
    }
    const std::string line = text(facts);
    if (shown_ && line == last_) {
        return false;
    }
    lastDrawMs_ = now;
    show(line);
    return true;
}

void ProgressLine::show(const std::string &line)
{
    std::string bytes = "\r" + line;
    if (erase_) {
        bytes += "\x1b[K";
    } else if (shown_ && last_.size() > line.size()) {
        // Blanks over the rest of the longer line, then back to its end.
        bytes += std::string(last_.size() - line.size(), ' ') + "\r" + line;
    }
    write_(bytes);
    last_ = line;
    shown_ = true;
}

void ProgressLine::clear()
{
    if (!shown_) {
        return;
    }
    write_(erase_ ? std::string("\r\x1b[K") : "\r" + std::string(last_.size(), ' ') + "\r");
    shown_ = false;
}

void ProgressLine::redraw()
{
    if (!shown_ && !last_.empty()) {
        show(last_);
    }
}
