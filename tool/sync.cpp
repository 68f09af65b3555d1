// A default run's path, top down: the local side and the bucket side, the
// plan, the transfers (or, in a dry run, the plan's account of them), and
// the counts for the report's end.
#include "sync.h"

#include <cinttypes>
#include <cstdio>

#include "local/myDir.h"
#include "s3/myS3Context.h"
#include "settings/siteSettings.h"
#include "settings/transferSettings.h"
#include "transfer/uploadQueue.h"
#include "view/progress.h"

namespace {

void printLine(const std::string &line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string decimal(uint64_t n)
{
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIu64, n);
    return text;
}

void noteTrouble(SyncTally *tally, SyncTally::Trouble trouble)
{
    if (tally) {
        tally->trouble = trouble;
    }
}

// The local side: every file below base, and what is there but could not be
// catalogued. False, reported, when a directory cannot be walked.
bool catalogueLocal(const std::string &base, LocalSide &local)
{
    if (getAllFiles(base, local.files, &local.unreadable, &local.links)) {
        return true;
    }
    publishNoteFailure();
    printLine(" getAllFiles failed ");
    return false;
}

// The bucket side, from a listing made meanwhile. False, reported, when the
// listing failed in a way that forbids every upload.
bool catalogueBucket(BucketListing &listing, BucketSide &remote)
{
    if (!listing.result(remote.objects)) {
        publishNoteFailure();
        printLine(" listObjects failed ");
        return false;
    }
    remote.listingRefused = listing.refused();
    return true;
}

void uploadOne(UploadQueue &queue, const std::string &base, const PlannedUpload &upload)
{
    const std::string &key = upload.file.key;
    queue.add(key, base + key, cannedAclForKey(key), uploadPreface(upload, base),
              siteHeaders.headersFor(key));
}

// Carries the plan out: every upload, then, once each has ended (so that a
// failed upload leaves nothing gone), the deletions.
void transfer(const Plan &plan, const std::string &bucket, const std::string &base,
              UploadQueue::Tally &done)
{
    UploadQueue queue(bucket, InFlightLimit(jobsStartSetting, jobsSetting), storageClassSetting);
    for (const PlannedUpload &upload : plan.uploads) {
        uploadOne(queue, base, upload);
    }
    queue.finish();
    if (plan.deleting) {
        progressPhase(RunPhase::Deleting);
        reportDeletionPreface(plan, base);
        for (const std::string &key : plan.deletions) {
            queue.addDelete(key, "delete:" + key + "\n");
        }
        queue.finish();
    }
    done = queue.tally();
}

}  // namespace

void sync(const std::string &bucket, const std::string &root, bool force)
{
    BucketListing listing(bucket);
    sync(bucket, root, force, listing);
}

void sync(const std::string &bucket, const std::string &root, bool force, BucketListing &listing,
          const std::set<std::string> &heldBack, SyncTally *tally)
{
    const std::string base = root + "/";
    LocalSide local;
    progressPhase(RunPhase::Hashing);
    if (!catalogueLocal(base, local)) {
        // Nothing of a listing made meanwhile shows: the run stops before it.
        listing.abandon();
        noteTrouble(tally, SyncTally::Trouble::CatalogueFailed);
        return;
    }
    progressCatalogued(local.files, heldBack);
    progressPhase(RunPhase::Listing);
    BucketSide remote;
    if (!catalogueBucket(listing, remote)) {
        noteTrouble(tally, SyncTally::Trouble::ListingFailed);
        return;
    }
    if (remote.listingRefused) {
        noteTrouble(tally, SyncTally::Trouble::ListingRefused);
    }

    const Plan plan = makePlan(local, remote, rulesFromSettings(force, heldBack));
    progressPlanned(plan.uploads.size(), plannedUploadBytes(plan), plan.deletions.size());

    SyncTally counts;
    counts.unchanged = plan.unchanged;
    if (dryRunSetting) {
        printPlan(plan, base);
        counts.uploaded = plan.uploads.size();
        for (const PlannedUpload &upload : plan.uploads) {
            counts.uploadedBytes += upload.file.size;
        }
        counts.deleted = plan.deletions.size();
    } else {
        UploadQueue::Tally done;
        transfer(plan, bucket, base, done);
        counts.uploaded = done.uploaded;
        counts.uploadedBytes = done.uploadedBytes;
        counts.failed = done.uploadsFailed + done.deletesFailed;
        counts.deleted = done.deleted;
    }
    if (tally) {
        tally->uploaded += counts.uploaded;
        tally->uploadedBytes += counts.uploadedBytes;
        tally->unchanged += counts.unchanged;
        tally->failed += counts.failed;
        tally->deleted += counts.deleted;
    }
}

std::string summaryLine(const SyncTally &tally, bool dryRun, int64_t elapsedMs)
{
    const uint64_t ms = elapsedMs > 0 ? static_cast<uint64_t>(elapsedMs) : 0;
    const std::string bytes = " (" + decimal(tally.uploadedBytes) + " bytes), ";
    const std::string unchanged = decimal(tally.unchanged) + " unchanged, ";
    const std::string time = " in " + decimal(ms / 1000) + "." + decimal(ms % 1000 / 100) + " s";
    std::string trouble;
    switch (tally.trouble) {
    case SyncTally::Trouble::None: break;
    case SyncTally::Trouble::CatalogueFailed: trouble = "; the site could not be catalogued"; break;
    case SyncTally::Trouble::ListingFailed: trouble = "; the bucket could not be listed"; break;
    case SyncTally::Trouble::ListingRefused:
        trouble = "; the bucket could not be listed (AccessDenied)";
        break;
    }
    if (dryRun) {
        return "summary: would upload " + decimal(tally.uploaded) + bytes + unchanged +
               "would delete " + decimal(tally.deleted) + time + trouble;
    }
    return "summary: " + decimal(tally.uploaded) + " uploaded" + bytes + unchanged +
           decimal(tally.failed) + " failed, " + decimal(tally.deleted) + " deleted" + time +
           trouble;
}

void upload(const std::string &bucket, const std::string &root)
{
    const std::string base = (root.empty() || root.back() == '/') ? root : root + "/";
    LocalSide local;
    if (!catalogueLocal(base, local)) {
        return;
    }
    UploadQueue queue(bucket, InFlightLimit(jobsStartSetting, jobsSetting));
    for (const S3Obj &file : local.files) {
        uploadOne(queue, base, PlannedUpload{file, false});
    }
}
