#include "sync.h"

#include <cinttypes>
#include <cstdio>

#include "myDir.h"
#include "myListObj.h"
#include "myS3Context.h"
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

void uploadOne(UploadQueue &queue, const std::string &base, const S3Obj &local,
               const std::string &preface = std::string())
{
    const std::string fullPath = base + local.key;
    queue.add(local.key, fullPath, cannedAclForKey(local.key),
              preface + "upload:" + fullPath + " ; " + local.key + "\n");
}

bool catalogueLocal(const std::string &base, S3ObjSet &local)
{
    if (getAllFiles(base, local)) {
        return true;
    }
    publishNoteFailure();
    printLine(" getAllFiles failed ");
    return false;
}

}  // namespace

void sync(const std::string &bucket, const std::string &root, bool force)
{
    BucketListing listing(bucket);
    sync(bucket, root, force, listing);
}

void sync(const std::string &bucket, const std::string &root, bool force, BucketListing &listing,
          const std::set<std::string> &heldBack)
{
    const std::string base = root + "/";
    S3ObjSet local;
    if (!catalogueLocal(base, local)) {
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
    UploadQueue queue(bucket, jobsSetting);
    for (const S3Obj &file : local) {
        if (heldBack.count(file.key) != 0) {
            continue;  // its failure has been reported; the bucket keeps what it has
        }
        const auto found = remote.find(file);
        const SyncDecision decision =
            decideSync(file, found == remote.end() ? nullptr : &*found, force);
        if (decision != SyncDecision::Skip) {
            uploadOne(queue, base, file,
                      decision == SyncDecision::UploadMissing ? missingLines(file) : std::string());
        }
    }
}

void upload(const std::string &bucket, const std::string &root)
{
    const std::string base = (root.empty() || root.back() == '/') ? root : root + "/";
    S3ObjSet local;
    if (!catalogueLocal(base, local)) {
        return;
    }
    UploadQueue queue(bucket, jobsSetting);
    for (const S3Obj &file : local) {
        uploadOne(queue, base, file);
    }
}
