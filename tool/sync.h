// Publishing a local site tree to a bucket: a run's top level.
#ifndef PUBLISH_SYNC_H
#define PUBLISH_SYNC_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "bucket/bucketListing.h"
#include "plan.h"
#include "s3/myS3Obj.h"
#include "tolvane.h"

// What a run did, for its summary line. In a dry run, uploaded and deleted
// count what would have been done.
struct SyncTally
{
    uint64_t uploaded = 0;       // uploads that ended with status OK
    uint64_t uploadedBytes = 0;  // the sizes of their files
    uint64_t unchanged = 0;      // site files the bucket already holds with the same content
    uint64_t failed = 0;         // uploads and deletions that failed or could not be prepared
    uint64_t deleted = 0;        // deletions that ended with status OK
    // The keys the run changed in the bucket, for the CDN's invalidation:
    // each upload and headers update that ended with status OK and, when any
    // deletion did, each deletion asked for (in a dry run, those it would
    // make).
    std::vector<std::string> changedKeys{};
    // What kept the run from comparing the site with the bucket, if anything.
    enum class Trouble { None, CatalogueFailed, ListingFailed, ListingRefused };
    Trouble trouble = Trouble::None;
};

// Uploads every file below root (given without a trailing "/") that the
// bucket lacks or holds with another size or checksum; with force, every
// file. Files kept out of the site (keptOutOfSite) are never uploaded. Each
// upload carries the storage class and the key's headers of the site
// settings (siteSettings.h). With deletion on, then deletes every object
// the site no longer has (below); otherwise never deletes or changes other
// objects. A dry run reports what would be sent, each request's lines
// followed by "dry run", and sends nothing. Reports on standard output.
// A listing that fails, unless the service refused it with AccessDenied,
// stops the run before any upload (" listObjects failed ").
// The bucket is listed while the tree is catalogued when the caller keeps
// the library started; the report is the same as when one follows the other.
void sync(const std::string &bucket, const std::string &root, bool force);

// The same with a listing the caller started earlier. Files whose keys are
// in heldBack (index pages that could not be written) are not uploaded.
// When tally is given, the run's counts are added to it.
void sync(const std::string &bucket, const std::string &root, bool force, BucketListing &listing,
          const std::set<std::string> &heldBack = {}, SyncTally *tally = nullptr);

// The closing line of a run: "summary: 12 uploaded (3456789 bytes), 1988
// unchanged, 0 failed, 3 deleted in 2.1 s", or in a dry run "summary: would
// upload 12 (3456789 bytes), 1988 unchanged, would delete 3 in 0.4 s".
// Plain digits whatever the locale; the time in tenths of a second, cut.
// A run that could not compare says why at the end ("; the bucket could
// not be listed").
std::string summaryLine(const SyncTally &tally, bool dryRun, int64_t elapsedMs);

// Uploads every file below root (with or without a trailing "/") without
// looking at the bucket.
void upload(const std::string &bucket, const std::string &root);

#endif
