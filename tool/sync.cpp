#include "sync.h"

#include <cinttypes>
#include <cstdio>

#include "myDir.h"
#include "myListObj.h"
#include "myS3Context.h"
#include "siteSettings.h"
#include "transferSettings.h"
#include "uploadQueue.h"

SyncDecision decideSync(const S3Obj &local, const S3Obj *remote, bool force)
{
    if (!remote) {
        return SyncDecision::UploadMissing;
    }
    if (force || remote->size != local.size) {
        return SyncDecision::Upload;
    }
    if (remote->md5.empty() || remote->md5 == local.md5) {
        return SyncDecision::Skip;
    }
    return SyncDecision::Upload;
}

S3CannedAcl cannedAclForKey(const std::string &key)
{
    static const std::string personal = "personal";
    return key.compare(0, personal.size(), personal) == 0 ? S3CannedAclPrivate
                                                           : S3CannedAclPublicRead;
}

namespace {

void printLine(const std::string &line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string missingLines(const S3Obj &local)
{
    char sizeAndTime[48];
    std::snprintf(sizeAndTime, sizeof sizeAndTime, "%" PRIu64 "%" PRId64, local.size,
                  local.lastModified);
    return "DirectionUpload:" + local.key + "\n" + sizeAndTime + "\n";
}

std::string uploadLine(const std::string &base, const S3Obj &local)
{
    return "upload:" + base + local.key + " ; " + local.key + "\n";
}

void uploadOne(UploadQueue &queue, const std::string &base, const S3Obj &local,
               const std::string &preface = std::string())
{
    queue.add(local.key, base + local.key, cannedAclForKey(local.key),
              preface + uploadLine(base, local), siteHeaders.headersFor(local.key));
}

bool catalogueLocal(const std::string &base, S3ObjSet &local,
                    std::set<std::string> *unreadable = nullptr)
{
    if (getAllFiles(base, local, unreadable)) {
        return true;
    }
    publishNoteFailure();
    printLine(" getAllFiles failed ");
    return false;
}

std::string decimal(uint64_t n)
{
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIu64, n);
    return text;
}

// After the uploads: the objects the site no longer has go, unless there
// are more than the cap allows (then none) or the listing was refused
// (then nothing is known of what the bucket holds).
void deleteVanished(UploadQueue &queue, const S3ObjSet &remote, const S3ObjSet &local,
                    const std::set<std::string> &unreadable, bool listingRefused,
                    SyncTally &counts)
{
    if (listingRefused) {
        printLine("not deleting: the bucket could not be listed (AccessDenied)");
        return;
    }
    const std::vector<std::string> gone =
        vanishedKeys(remote, local, unreadable, deleteExcludedSetting);
    if (gone.size() > maxDeleteSetting) {
        publishNoteFailure();
        printLine("not deleting " + decimal(gone.size()) +
                  " objects: more than PUBLISH_MAX_DELETE (" + decimal(maxDeleteSetting) + ")");
        return;
    }
    for (const std::string &key : gone) {
        if (dryRunSetting) {
            printLine("delete:" + key + "\ndry run");
            ++counts.deleted;
        } else {
            queue.addDelete(key, "delete:" + key + "\n");
        }
    }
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
    S3ObjSet local;
    std::set<std::string> unreadable;
    if (!catalogueLocal(base, local, &unreadable)) {
        // Nothing of a listing made meanwhile shows: the run stops before it.
        listing.abandon();
        return;
    }
    S3ObjSet remote;
    if (!listing.result(remote)) {
        publishNoteFailure();
        printLine(" listObjects failed ");
        return;
    }
    SyncTally counts;
    UploadQueue queue(bucket, InFlightLimit(jobsStartSetting, jobsSetting), storageClassSetting);
    for (const S3Obj &file : local) {
        if (heldBack.count(file.key) != 0 || keptOutOfSite(file.key)) {
            // A held-back page's failure has been reported; the bucket keeps
            // what it has.
            continue;
        }
        const auto found = remote.find(file);
        const SyncDecision decision =
            decideSync(file, found == remote.end() ? nullptr : &*found, force);
        if (decision == SyncDecision::Skip) {
            ++counts.unchanged;
            continue;
        }
        const std::string preface =
            decision == SyncDecision::UploadMissing ? missingLines(file) : std::string();
        if (dryRunSetting) {
            printLine(preface + uploadLine(base, file) + "dry run");
            ++counts.uploaded;
            counts.uploadedBytes += file.size;
        } else {
            uploadOne(queue, base, file, preface);
        }
    }
    // Deletions wait for every upload: a failed upload leaves nothing gone.
    queue.finish();
    if (deleteSetting) {
        deleteVanished(queue, remote, local, unreadable, listing.refused(), counts);
        queue.finish();
    }
    if (tally) {
        const UploadQueue::Tally &done = queue.tally();
        tally->uploaded += counts.uploaded + done.uploaded;
        tally->uploadedBytes += counts.uploadedBytes + done.uploadedBytes;
        tally->unchanged += counts.unchanged;
        tally->failed += done.uploadsFailed + done.deletesFailed;
        tally->deleted += counts.deleted + done.deleted;
    }
}

std::vector<std::string> vanishedKeys(const S3ObjSet &remote, const S3ObjSet &local,
                                      const std::set<std::string> &unreadable,
                                      bool deleteExcluded)
{
    std::vector<std::string> gone;
    for (const S3Obj &object : remote) {
        const bool goes = keptOutOfSite(object.key)
                              ? deleteExcluded
                              : local.count(object) == 0 && unreadable.count(object.key) == 0;
        if (goes) {
            gone.push_back(object.key);
        }
    }
    return gone;
}

std::string summaryLine(const SyncTally &tally, bool dryRun, int64_t elapsedMs)
{
    const uint64_t ms = elapsedMs > 0 ? static_cast<uint64_t>(elapsedMs) : 0;
    const std::string bytes = " (" + decimal(tally.uploadedBytes) + " bytes), ";
    const std::string unchanged = decimal(tally.unchanged) + " unchanged, ";
    const std::string time = " in " + decimal(ms / 1000) + "." + decimal(ms % 1000 / 100) + " s";
    if (dryRun) {
        return "summary: would upload " + decimal(tally.uploaded) + bytes + unchanged +
               "would delete " + decimal(tally.deleted) + time;
    }
    return "summary: " + decimal(tally.uploaded) + " uploaded" + bytes + unchanged +
           decimal(tally.failed) + " failed, " + decimal(tally.deleted) + " deleted" + time;
}

void upload(const std::string &bucket, const std::string &root)
{
    const std::string base = (root.empty() || root.back() == '/') ? root : root + "/";
    S3ObjSet local;
    if (!catalogueLocal(base, local)) {
        return;
    }
    UploadQueue queue(bucket, InFlightLimit(jobsStartSetting, jobsSetting));
    for (const S3Obj &file : local) {
        uploadOne(queue, base, file);
    }
}
