#include "sync.h"

#include <cinttypes>
#include <cstdio>
#include <system_error>
#include <thread>

#include "myDir.h"
#include "myListObj.h"
#include "myPutObj.h"
#include "myS3Context.h"
#include "outputCapture.h"
#include "request_threads.h"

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

bool listingOverlapAllowed = true;

void printLine(const std::string &line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void printMissing(const S3Obj &local)
{
    printLine("DirectionUpload:" + local.key);
    char sizeAndTime[48];
    std::snprintf(sizeAndTime, sizeof sizeAndTime, "%" PRIu64 "%" PRId64, local.size,
                  local.lastModified);
    printLine(sizeAndTime);
}

void uploadOne(const std::string &bucket, const std::string &base, const S3Obj &local)
{
    const std::string fullPath = base + local.key;
    printLine("upload:" + fullPath + " ; " + local.key);
    if (!putObject(bucket, local.key, fullPath, cannedAclForKey(local.key))) {
        publishNoteFailure();
        printLine("upload error: bucket: " + bucket + " key:" + local.key + " path:" + fullPath);
    }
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

// The listing runs on a helper thread while this one makes the local
// catalogue: the run then waits for the slower of the two, not for both.
// The helper's report lines and trace are held back and written after the
// join, exactly where the listing would have written them in turn; after a
// failed catalogue they are dropped, as if no listing had been made. No
// library call is made here while the helper runs, and the join orders all
// it did (key buffers, library state) before what follows.
// False when the helper cannot be started; nothing has happened then.
bool catalogueWhileListing(const std::string &bucket, const std::string &base, S3ObjSet &local,
                           S3ObjSet &remote, bool &catalogued, bool &listed)
{
    OutputCapture capture;
    if (!capture.ready()) {
        return false;
    }
    std::thread lister;
    // Joined on every way out, an exception from the catalogue included.
    struct Joiner
    {
        std::thread &thread;
        ~Joiner()
        {
            if (thread.joinable()) {
                thread.join();
            }
        }
    } joiner{lister};
    try {
        lister = std::thread([&] {
            setReportStream(capture.out());
            request_set_trace_stream(capture.err());
            listed = listObjects(bucket, remote);
            request_set_trace_stream(nullptr);
            setReportStream(nullptr);
        });
    } catch (const std::system_error &) {
        return false;
    }
    catalogued = catalogueLocal(base, local);
    lister.join();
    if (catalogued) {
        capture.replay();
    }
    return true;
}

// Makes the local catalogue, then (unless it failed) lists the bucket; the
// listing overlaps the catalogue when the caller keeps the library started
// for the whole run. Otherwise the listing's own context would be the
// library's first start and last stop, and the plain order is kept: a
// caller that starts nothing for the run also gets no request at all after
// a failed catalogue.
bool catalogueAndList(const std::string &bucket, const std::string &base, S3ObjSet &local,
                      S3ObjSet &remote)
{
    bool catalogued = false;
    bool listed = false;
    if (!listingOverlapAllowed || !request_library_started() ||
        !catalogueWhileListing(bucket, base, local, remote, catalogued, listed)) {
        catalogued = catalogueLocal(base, local);
        listed = catalogued && listObjects(bucket, remote);
    }
    if (catalogued && !listed) {
        publishNoteFailure();
        printLine(" listObjects failed ");
    }
    return catalogued && listed;
}

}  // namespace

void sync(const std::string &bucket, const std::string &root, bool force)
{
    const std::string base = root + "/";
    S3ObjSet local;
    S3ObjSet remote;
    if (!catalogueAndList(bucket, base, local, remote)) {
        return;
    }
    for (const S3Obj &file : local) {
        const auto found = remote.find(file);
        const SyncDecision decision =
            decideSync(file, found == remote.end() ? nullptr : &*found, force);
        if (decision == SyncDecision::UploadMissing) {
            printMissing(file);
        }
        if (decision != SyncDecision::Skip) {
            uploadOne(bucket, base, file);
        }
    }
}

void setListingOverlap(bool allowed)
{
    listingOverlapAllowed = allowed;
}

void upload(const std::string &bucket, const std::string &root)
{
    const std::string base = (root.empty() || root.back() == '/') ? root : root + "/";
    S3ObjSet local;
    if (!catalogueLocal(base, local)) {
        return;
    }
    for (const S3Obj &file : local) {
        uploadOne(bucket, base, file);
    }
}
