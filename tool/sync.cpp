#include "sync.h"

#include <cinttypes>
#include <cstdio>

#include "myDir.h"
#include "myListObj.h"
#include "myListTool.h"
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
                    std::set<std::string> *unreadable = nullptr,
                    std::set<std::string> *links = nullptr)
{
    if (getAllFiles(base, local, unreadable, links)) {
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

// Why the deletions of gone must not be made, or empty when they may: an
// empty or wrong site root must never take the bucket's objects with it.
std::string deletionRefusal(const std::vector<std::string> &gone, const S3ObjSet &remote,
                            const S3ObjSet &local)
{
    if (gone.empty()) {
        return "";
    }
    if (!holdsSiteFile(local)) {
        return "not deleting " + decimal(gone.size()) +
               " objects: the site root holds no site file";
    }
    if (gone.size() > maxDeleteSetting) {
        return "not deleting " + decimal(gone.size()) + " objects: more than PUBLISH_MAX_DELETE (" +
               decimal(maxDeleteSetting) + ")";
    }
    // More than half of the bucket goes only when the cap was raised for it.
    if (gone.size() * 2 > remote.size() && !maxDeleteExplicit) {
        return "not deleting " + decimal(gone.size()) + " of " + decimal(remote.size()) +
               " objects: more than half of the bucket; set PUBLISH_MAX_DELETE to allow it";
    }
    return "";
}

// One line for each symbolic link that keeps objects from deletion.
void reportKeptLinks(const S3ObjSet &remote, const std::set<std::string> &links,
                     const std::string &base)
{
    std::set<std::string> named;
    for (const S3Obj &object : remote) {
        const std::string *link = linkCovering(object.key, links);
        if (link && named.insert(*link).second) {
            printLine("kept, symbolic link:" + base + *link);
        }
    }
}

// After the uploads: the objects the site no longer has go, unless the
// deletions are refused (then none) or the listing was refused (then
// nothing is known of what the bucket holds).
void deleteVanished(UploadQueue &queue, const S3ObjSet &remote, const S3ObjSet &local,
                    const std::set<std::string> &unreadable, const std::set<std::string> &links,
                    const std::string &base, bool listingRefused, SyncTally &counts)
{
    if (listingRefused) {
        printLine("not deleting: the bucket could not be listed (AccessDenied)");
        return;
    }
    reportKeptLinks(remote, links, base);
    const std::vector<std::string> gone =
        vanishedKeys(remote, local, unreadable, deleteExcludedSetting, links);
    const std::string refusal = deletionRefusal(gone, remote, local);
    if (!refusal.empty()) {
        publishNoteFailure();
        printLine(refusal);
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

void noteTrouble(SyncTally *tally, SyncTally::Trouble trouble)
{
    if (tally) {
        tally->trouble = trouble;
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
    std::set<std::string> links;
    if (!catalogueLocal(base, local, &unreadable, &links)) {
        // Nothing of a listing made meanwhile shows: the run stops before it.
        listing.abandon();
        noteTrouble(tally, SyncTally::Trouble::CatalogueFailed);
        return;
    }
    S3ObjSet remote;
    if (!listing.result(remote)) {
        publishNoteFailure();
        printLine(" listObjects failed ");
        noteTrouble(tally, SyncTally::Trouble::ListingFailed);
        return;
    }
    if (listing.refused()) {
        noteTrouble(tally, SyncTally::Trouble::ListingRefused);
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
        deleteVanished(queue, remote, local, unreadable, links, base, listing.refused(), counts);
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

const std::string *linkCovering(const std::string &key, const std::set<std::string> &links)
{
    if (links.empty()) {
        return nullptr;
    }
    // A link covers its own key and, as a directory, every key below it:
    // the one that covers key sorts at or before it, and at most one of the
    // key's own prefixes can be a link (nothing is walked below a link).
    for (std::string::size_type end = key.size(); end != std::string::npos && end > 0;
         end = key.rfind('/', end - 1)) {
        const auto found = links.find(key.substr(0, end));
        if (found != links.end()) {
            return &*found;
        }
    }
    return nullptr;
}

bool holdsSiteFile(const S3ObjSet &local)
{
    for (const S3Obj &file : local) {
        if (!listtool::isIndexPageKey(file.key) && !keptOutOfSite(file.key)) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> vanishedKeys(const S3ObjSet &remote, const S3ObjSet &local,
                                      const std::set<std::string> &unreadable,
                                      bool deleteExcluded, const std::set<std::string> &links)
{
    std::vector<std::string> gone;
    for (const S3Obj &object : remote) {
        const bool goes = keptOutOfSite(object.key)
                              ? deleteExcluded
                              : local.count(object) == 0 && unreadable.count(object.key) == 0 &&
                                    !linkCovering(object.key, links);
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
    S3ObjSet local;
    if (!catalogueLocal(base, local)) {
        return;
    }
    UploadQueue queue(bucket, InFlightLimit(jobsStartSetting, jobsSetting));
    for (const S3Obj &file : local) {
        uploadOne(queue, base, file);
    }
}
