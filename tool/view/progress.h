// What the run tells the human view about its progress beyond the report's
// lines: the phase it is in, the totals it planned, the bytes sent. Each call
// is a no-op unless the human view is on; any thread may make it.
#ifndef PUBLISH_VIEW_PROGRESS_H
#define PUBLISH_VIEW_PROGRESS_H

#include <cstdint>
#include <set>
#include <string>

#include "s3/myS3Obj.h"

enum class RunPhase { Starting, Scanning, Hashing, Listing, Uploading, Deleting };

void progressPhase(RunPhase phase);

// The plan's totals: uploads and their bytes, deletions. Uploading begins.
void progressPlanned(uint64_t uploads, uint64_t bytes, uint64_t deletions);

// Bytes of an upload's body handed to the library.
void progressSent(uint64_t bytes);

// An upload, or a deletion, has its outcome (before its turn in the report).
void progressEnded(bool deletion);

// The local side is known: its index pages, but those in heldBack (not
// written whole), are those the generator wrote.
void progressCatalogued(const S3ObjSet &files, const std::set<std::string> &heldBack);

// ---- For the view itself ----

void progressEnable(bool on);

struct ProgressCounts
{
    RunPhase phase = RunPhase::Starting;
    uint64_t uploads = 0;
    uint64_t bytes = 0;
    uint64_t deletions = 0;
    uint64_t sent = 0;
    uint64_t uploadsEnded = 0;
    uint64_t deletionsEnded = 0;
    int64_t indexPages = -1;  // -1: not known
};

ProgressCounts progressCounts();

#endif
