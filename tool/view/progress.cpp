/*
 * Keeps the run's progress in process-wide counters that the working code stores into and
 * progressCounts() copies out for the view. While progressEnable() has them off, the storing calls
 * drop what they are given, so the view has to be enabled before the first total is planned. The
 * counters are loaded one by one, not as a single snapshot.
 */
#include "view/progress.h"

#include <atomic>

#include "index/myListTool.h"

namespace {

// Plain atomics: the body callback runs for every piece of every upload, and
// the view reads them from its own thread a few times a second.
std::atomic<bool> enabled{false};
std::atomic<int> phase{static_cast<int>(RunPhase::Starting)};
std::atomic<uint64_t> uploads{0};
std::atomic<uint64_t> bytes{0};
std::atomic<uint64_t> deletions{0};
std::atomic<uint64_t> sent{0};
std::atomic<int64_t> indexPages{-1};
std::atomic<uint64_t> uploadsEnded{0};
std::atomic<uint64_t> deletionsEnded{0};

}  // namespace

void progressEnable(bool on)
{
    enabled = on;
}

void progressPhase(RunPhase next)
{
    if (enabled) {
        phase = static_cast<int>(next);
    }
}

void progressPlanned(uint64_t uploadCount, uint64_t byteCount, uint64_t deletionCount)
{
    if (enabled) {
        uploads = uploadCount;
        bytes = byteCount;
        deletions = deletionCount;
        phase = static_cast<int>(RunPhase::Uploading);
    }
}

void progressSent(uint64_t count)
{
    if (enabled) {
        // Relaxed order is enough: the sum alone matters, and no other value is published through
        // it.
        sent.fetch_add(count, std::memory_order_relaxed);
    }
}

void progressEnded(bool deletion)
{
    if (enabled) {
        ++(deletion ? deletionsEnded : uploadsEnded);
    }
}

void progressCatalogued(const S3ObjSet &files, const std::set<std::string> &heldBack)
{
    if (!enabled) {
        return;
    }
    // Counted locally and stored once, so that the view sees -1 or the full count, never a partial
    // one.
    int64_t pages = 0;
    for (const S3Obj &file : files) {
        if (listtool::isIndexPageKey(file.key) && heldBack.count(file.key) == 0) {
            ++pages;
        }
    }
    indexPages = pages;
}

ProgressCounts progressCounts()
{
    ProgressCounts counts;
    // Loaded before the totals: progressPlanned() stores the phase last, so whoever sees its
    // Uploading sees its totals too.
    counts.phase = static_cast<RunPhase>(phase.load());
    counts.uploads = uploads;
    counts.bytes = bytes;
    counts.deletions = deletions;
    counts.sent = sent.load(std::memory_order_relaxed);
    counts.indexPages = indexPages;
    counts.uploadsEnded = uploadsEnded;
    counts.deletionsEnded = deletionsEnded;
    return counts;
}
