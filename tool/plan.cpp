#include "plan.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <optional>

#include "index/myListTool.h"
#include "local/myS3Common.h"
#include "local/partDigests.h"
#include "s3/myS3Context.h"
#include "settings/siteSettings.h"
#include "transfer/partedUpload.h"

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

// Why the deletions of gone must not be made, or empty when they may: an
// empty or wrong site root must never take the bucket's objects with it.
std::string deletionRefusal(const std::vector<std::string> &gone, const S3ObjSet &remote,
                            const S3ObjSet &local, const PlanRules &rules)
{
    if (gone.empty()) {
        return "";
    }
    if (!holdsSiteFile(local)) {
        return "not deleting " + decimal(gone.size()) +
               " objects: the site root holds no site file";
    }
    if (gone.size() > rules.maxDelete) {
        return "not deleting " + decimal(gone.size()) + " objects: more than PUBLISH_MAX_DELETE (" +
               decimal(rules.maxDelete) + ")";
    }
    // More than half of the bucket goes only when the cap was raised for it.
    if (gone.size() * 2 > remote.size() && !rules.maxDeleteExplicit) {
        return "not deleting " + decimal(gone.size()) + " of " + decimal(remote.size()) +
               " objects: more than half of the bucket; set PUBLISH_MAX_DELETE to allow it";
    }
    return "";
}

// The links that keep some object of remote from deletion, in key order.
std::vector<std::string> linksKeeping(const S3ObjSet &remote, const std::set<std::string> &links)
{
    std::set<std::string> named;
    std::vector<std::string> keeping;
    for (const S3Obj &object : remote) {
        const std::string *link = linkCovering(object.key, links);
        if (link && named.insert(*link).second) {
            keeping.push_back(*link);
        }
    }
    return keeping;
}

}  // namespace

void planDeletions(const LocalSide &local, const BucketSide &remote, const PlanRules &rules,
                   Plan &plan)
{
    plan.deleting = true;
    if (remote.listingRefused) {
        // Nothing is known of what the bucket holds.
        plan.refusal = "not deleting: the bucket could not be listed (AccessDenied)";
        return;
    }
    plan.keptLinks = linksKeeping(remote.objects, local.links);
    std::vector<std::string> gone = vanishedKeys(remote.objects, local.files, local.unreadable,
                                                 rules.deleteExcluded, local.links);
    if (!rules.indexPages) {
        // With the index off the bucket's pages stay, whether or not a file has them.
        gone.erase(std::remove_if(gone.begin(), gone.end(), listtool::isIndexPageKey), gone.end());
    }
    // A redirect object stays while its rule does.
    gone.erase(std::remove_if(gone.begin(), gone.end(),
                              [&rules](const std::string &key) {
                                  return rules.redirectKeys.count(key) != 0;
                              }),
               gone.end());
    plan.refusal = deletionRefusal(gone, remote.objects, local.files, rules);
    if (plan.refusal.empty()) {
        plan.deletions = std::move(gone);
    } else {
        plan.refusalFails = true;
    }
}

std::string headersDigest(const ObjectHeaders &headers)
{
    std::string text;
    const auto add = [&text](const char *name, const std::optional<std::string> &value) {
        if (value) {
            text += std::string(name) + ":" + *value + "\n";
        }
    };
    add("cache-control", headers.cacheControl);
    add("content-disposition", headers.contentDisposition);
    add("content-language", headers.contentLanguage);
    add("content-encoding", headers.contentEncoding);
    add("content-type", headers.contentType);
    if (headers.expires) {
        text += "expires:" + std::to_string(*headers.expires) + "\n";
    }
    for (const auto &[name, value] : headers.metadata) {
        text += name + ":" + value + "\n";
    }
    MyMD5 md5(true);
    md5.update(text);
    return md5.finalize();
}

std::string knownHeadersDigest(const std::string &key, const DigestRecord *stored,
                               const std::string &listedETag, const PlanRules &rules)
{
    if (stored && !stored->headers.empty() && !stored->eTag.empty() &&
        stored->eTag == listedETag) {
        return stored->headers;
    }
    if (!rules.headers) {
        return std::string();
    }
    const ObjectHeaders now = rules.headers->headersFor(key);
    const std::string digest = headersDigest(now);
    return digest == headersDigest(ObjectHeaders()) ? digest : std::string();
}

PlannedStep planFile(const S3Obj &file, const DigestRecord *stored, const S3ObjSet &remote,
                     const PlanRules &rules, Plan &plan)
{
    if (rules.heldBack.count(file.key) != 0 || keptOutOfSite(file.key) ||
        (!rules.indexPages && listtool::isIndexPageKey(file.key))) {
        // A held-back page's failure has been reported, and with the index
        // off no page is this run's: the bucket keeps what it has.
        return PlannedStep::None;
    }
    const auto found = remote.find(file);
    const SyncDecision decision =
        decideSync(file, found == remote.end() ? nullptr : &*found, rules.force, stored,
                   rules.base.empty() ? std::string() : rules.base + file.key);
    if (decision != SyncDecision::Skip) {
        addPlannedUpload(plan, {file, decision == SyncDecision::UploadMissing});
        return PlannedStep::Upload;
    }
    ++plan.unchanged;
    // The object's headers as last stored, against those of now: a change
    // of _headers reaches it without its bytes being sent again.
    // A copy onto itself carries at most 5 GB (more would need a copy in
    // parts): a larger object keeps its headers until it is uploaded again.
    const uint64_t mostCopied = 5ULL << 30;
    if (rules.headers && found != remote.end() && file.size <= mostCopied) {
        const std::string held = knownHeadersDigest(file.key, stored, found->md5, rules);
        if (held.empty() || held != headersDigest(rules.headers->headersFor(file.key))) {
            plan.headerUpdates.push_back(file.key);
            if (held.empty()) {
                plan.headerChecks.insert(file.key);
            }
            return PlannedStep::Headers;
        }
    }
    return PlannedStep::None;
}

Plan makePlan(const LocalSide &local, const BucketSide &remote, const PlanRules &rules)
{
    Plan plan;
    auto facts = local.facts.begin();
    for (const S3Obj &file : local.files) {
        planFile(file, facts == local.facts.end() ? nullptr : (facts++)->stored, remote.objects,
                 rules, plan);
    }
    if (rules.deleting) {
        planDeletions(local, remote, rules, plan);
    }
    return plan;
}

PlanRules rulesFromSettings(bool force, const std::set<std::string> &heldBack,
                            const std::string &base)
{
    PlanRules rules;
    rules.base = base;
    rules.force = force;
    rules.headers = &siteHeaders;
    rules.deleting = deleteSetting;
    rules.deleteExcluded = deleteExcludedSetting;
    rules.maxDelete = maxDeleteSetting;
    rules.maxDeleteExplicit = maxDeleteExplicit;
    rules.heldBack = heldBack;
    rules.indexPages = indexSetting;
    for (const RedirectRule &rule : siteRedirects.rules()) {
        rules.redirectKeys.insert(rule.key);
    }
    return rules;
}

void addPlannedUpload(Plan &plan, const PlannedUpload &upload)
{
    plan.uploads.push_back(upload);
    plan.uploadBytes += upload.file.size;
}

// Kept as the uploads are added: the progress asks after each one.
uint64_t plannedUploadBytes(const Plan &plan)
{
    return plan.uploadBytes;
}

std::string uploadPreface(const PlannedUpload &upload, const std::string &base)
{
    const S3Obj &file = upload.file;
    std::string preface;
    if (upload.missing) {
        char sizeAndTime[48];
        std::snprintf(sizeAndTime, sizeof sizeAndTime, "%" PRIu64 "%" PRId64, file.size,
                      file.lastModified);
        preface = "DirectionUpload:" + file.key + "\n" + sizeAndTime + "\n";
    }
    return preface + "upload:" + base + file.key + " ; " + file.key + "\n";
}

void reportDeletionPreface(const Plan &plan, const std::string &base)
{
    for (const std::string &link : plan.keptLinks) {
        printLine("kept, symbolic link:" + base + link);
    }
    if (!plan.refusal.empty()) {
        if (plan.refusalFails) {
            publishNoteFailure();
        }
        printLine(plan.refusal);
    }
}

void printPlan(const Plan &plan, const std::string &base, const std::string &bucket)
{
    auto headers = plan.headerUpdates.begin();
    const auto printHeadersBefore = [&](const std::string *key) {
        for (; headers != plan.headerUpdates.end() && (!key || *headers < *key); ++headers) {
            if (plan.headerChecks.count(*headers) == 0) {
                printLine("headers:" + *headers + "\ndry run");
            }
        }
    };
    // The library is asked only for a file that goes in parts.
    MyS3Context library;
    S3BucketContext bucketContext = {};
    bool ready = false;
    for (const PlannedUpload &upload : plan.uploads) {
        printHeadersBefore(&upload.file.key);
        std::string incomplete;
        if (!bucket.empty() && goesInParts(upload.file.size) &&
            (ready || (ready = library.initialize(bucket.c_str(), bucketContext)))) {
            incomplete = describeIncompleteUploads(bucketContext, upload.file.key,
                                                   base + upload.file.key, upload.file.size);
        }
        printLine(uploadPreface(upload, base) + incomplete + "dry run");
    }
    printHeadersBefore(nullptr);
    if (plan.deleting) {
        reportDeletionPreface(plan, base);
        for (const std::string &key : plan.deletions) {
            printLine("delete:" + key + "\ndry run");
        }
    }
}

SyncDecision decideSync(const S3Obj &local, const S3Obj *remote, bool force,
                        const DigestRecord *stored, const std::string &path)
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
    // The service still holds what it answered when these bytes were stored.
    if (stored && !stored->eTag.empty() && stored->eTag == remote->md5 &&
        stored->md5 == local.md5) {
        return SyncDecision::Skip;
    }
    // Stored in parts: by this tool as the catalogue cut the file, or by
    // another with the part sizes tools use, read again only for that.
    if (partsInETag(remote->md5) != 0 &&
        (knownContentETag(local.md5, local.size, remote->md5) ||
         (!path.empty() && partsETagMatchesFile(path, local.size, local.md5, remote->md5)))) {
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

const std::string *linkCovering(const std::string &key, const std::set<std::string> &links)
{
    if (links.empty()) {
        return nullptr;
    }
    // A link covers its own key and, as a directory, every key below it:
    // the key itself, then each of its parent directories.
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

UploadWave uploadWave(const std::string &key, const std::string &contentType)
{
    if (listtool::isIndexPageKey(key)) {
        return UploadWave::IndexPages;
    }
    return contentType == "text/html" ? UploadWave::Pages : UploadWave::Files;
}
