// A default run's path, top down: the local side and the bucket side, the
// plan, the transfers (or, in a dry run, the plan's account of them), and
// the counts for the report's end.
#include "sync.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bucket/keyChecks.h"
#include "local/digestStore.h"
#include "local/mime.h"
#include "local/myDir.h"
#include "local/partDigests.h"
#include "s3/myS3Context.h"
#include "settings/settings.h"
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

// As many files open at once for their digests as there may be uploads in
// flight, at most: one at a time (PUBLISH_JOBS=1) hashes one file at a time.
unsigned filesHashedAtOnce()
{
    return static_cast<unsigned>(jobsSetting);
}

bool catalogueFailed()
{
    publishNoteFailure();
    printLine(" getAllFiles failed ");
    return false;
}

// The local side: every file below base, and what is there but could not be
// catalogued. False, reported, when a directory cannot be walked.
bool catalogueLocal(const std::string &base, LocalSide &local, const DigestStore *store = nullptr)
{
    return catalogueLocalSide(base, local, store, filesHashedAtOnce()) || catalogueFailed();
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

// The digest store of this site root, endpoint and bucket, read; null when
// it is turned off.
std::unique_ptr<DigestStore> openStore(const std::string &root, const std::string &bucket)
{
    if (cacheDirSetting.empty()) {
        return nullptr;
    }
    auto store = std::make_unique<DigestStore>(
        cacheDirSetting, root, s3Endpoint.empty() ? "s3.amazonaws.com" : s3Endpoint, bucket);
    std::string warning;
    if (!store->load(warning) && !warning.empty()) {
        printLine(warning);
    }
    return store;
}

// What the run confirmed, for the next run: each file found unchanged (with
// the ETag listed) or stored now (with the ETag answered), while it keeps the
// identity it had when it was read. Everything else is forgotten.
class ConfirmedRecords
{
public:
    ConfirmedRecords(const LocalSide &local, const BucketSide &remote, const PlanRules &rules,
                     const Plan &plan, const UploadQueue &queue)
        : local_(local), remote_(remote), rules_(rules), queue_(queue),
          file_(local.files.begin()), facts_(local.facts.begin()),
          headersPlanned_(plan.headerUpdates.begin(), plan.headerUpdates.end())
    {
        // Views of the plan's keys: a site's worth of keys is not copied again.
        planned_.reserve(plan.uploads.size());
        for (const PlannedUpload &upload : plan.uploads) {
            planned_.insert(upload.file.key);
        }
    }

    // The next record, in key order (the facts line up with the files:
    // myDir.h); false when there is none.
    bool next(std::string &key, DigestRecord &record)
    {
        while (file_ != local_.files.end() && facts_ != local_.facts.end()) {
            const S3Obj &file = *file_++;
            const LocalFileFacts &facts = *facts_++;
            if (confirmed(file, facts, record)) {
                key = file.key;
                return true;
            }
        }
        return false;
    }

private:
    bool confirmed(const S3Obj &file, const LocalFileFacts &facts, DigestRecord &record) const
    {
        if (!facts.recordable) {
            return false;
        }
        const std::map<std::string, std::string> &stored = queue_.stored();
        record = DigestRecord{facts.identity, file.md5, std::string(),
                              headersDigest(siteHeaders.headersFor(file.key))};
        const auto answer = stored.find(file.key);
        if (planned_.count(file.key) != 0) {
            if (answer == stored.end()) {
                return false;  // failed, or not sent
            }
            record.eTag = answer->second;
            return true;
        }
        // Found unchanged: not held back or kept out, and the same as listed.
        const auto listed = remote_.objects.find(file);
        if (listed == remote_.objects.end() || rules_.heldBack.count(file.key) != 0 ||
            keptOutOfSite(file.key) ||
            decideSync(file, &*listed, false, facts.stored) != SyncDecision::Skip) {
            return false;
        }
        record.eTag = listed->md5;
        if (headersPlanned_.count(file.key) != 0 && answer != stored.end()) {
            // Its headers were replaced now: the copy answered its ETag.
            if (!answer->second.empty()) {
                record.eTag = answer->second;
            }
        } else if (queue_.headersFound().count(file.key) == 0) {
            record.headers = knownHeadersDigest(file.key, facts.stored, listed->md5, rules_);
        }
        return true;
    }

    const LocalSide &local_;
    const BucketSide &remote_;
    const PlanRules &rules_;
    const UploadQueue &queue_;
    S3ObjSet::const_iterator file_;
    std::vector<LocalFileFacts>::const_iterator facts_;
    std::unordered_set<std::string_view> planned_;
    const std::unordered_set<std::string_view> headersPlanned_;
};

// Writes what the run confirmed as the store, record by record: the facts
// point into the store's records, which stay as they are while it is written.
void recordOutcomes(DigestStore &store, const LocalSide &local, const BucketSide &remote,
                    const PlanRules &rules, const Plan &plan, const UploadQueue &queue)
{
    ConfirmedRecords records(local, remote, rules, plan, queue);
    std::string warning;
    const auto next = [&records](std::string &key, DigestRecord &record) {
        return records.next(key, record);
    };
    if (!store.save(next, warning)) {
        printLine(warning);
    }
}

// The uploads that wait for the wave before theirs, each with its key.
struct LaterWaves
{
    std::vector<std::pair<std::string, UploadQueue::Upload *>> pages;
    std::vector<std::pair<std::string, UploadQueue::Upload *>> indexPages;
};

// The catalogue's digest of a file, for its upload's Content-MD5, when it
// may be kept (settled: see digestSettled); none otherwise, and the upload
// reads the file for it.
CataloguedDigest digestForUpload(const std::string &md5, const FileIdentity &identity,
                                 bool settled)
{
    return settled ? CataloguedDigest{md5, identity} : CataloguedDigest();
}

// The local side's files, asked about in key order: what the catalogue knows
// of each, found in one walk over them all.
class LocalFilesInOrder
{
public:
    explicit LocalFilesInOrder(const LocalSide &local)
        : local_(local), file_(local.files.begin()), facts_(local.facts.begin())
    {
    }

    CataloguedDigest digestOf(const std::string &key)
    {
        while (file_ != local_.files.end() && facts_ != local_.facts.end() && file_->key < key) {
            ++file_;
            ++facts_;
        }
        if (file_ == local_.files.end() || facts_ == local_.facts.end() || file_->key != key) {
            return CataloguedDigest();
        }
        return digestForUpload(file_->md5, facts_->identity, facts_->recordable);
    }

private:
    const LocalSide &local_;
    S3ObjSet::const_iterator file_;
    std::vector<LocalFileFacts>::const_iterator facts_;
};

// Queues the upload: its request starts now, or with its wave when later is
// given and pages wait for what they refer to. Its report comes in its place
// either way. digest: the file's, as the catalogue knows it.
void uploadOne(UploadQueue &queue, const std::string &base, const PlannedUpload &upload,
               const CataloguedDigest &digest, LaterWaves *later = nullptr)
{
    const std::string &key = upload.file.key;
    const std::string path = base + key;
    if (!later || orderSetting != UploadOrder::Waves) {
        queue.add(key, path, cannedAclForKey(key), uploadPreface(upload, base),
                  siteHeaders.headersFor(key), nullptr, &digest);
        return;
    }
    // Typed once: the type decides the wave and goes with the upload.
    const std::string type = getFileContentType(path);
    const UploadWave wave = uploadWave(key, type);
    if (wave == UploadWave::Files) {
        queue.add(key, path, cannedAclForKey(key), uploadPreface(upload, base),
                  siteHeaders.headersFor(key), &type, &digest);
        return;
    }
    (wave == UploadWave::Pages ? later->pages : later->indexPages)
        .emplace_back(key, queue.addLater(key, path, cannedAclForKey(key),
                                          uploadPreface(upload, base),
                                          siteHeaders.headersFor(key), &type, &digest));
}

// Queues the headers update of an object found unchanged, in its place.
void updateHeaders(UploadQueue &queue, const std::string &base, const Plan &plan,
                   const std::string &key)
{
    queue.addHeaders(key, base + key, cannedAclForKey(key), "headers:" + key + "\n",
                     siteHeaders.headersFor(key), plan.headerChecks.count(key) != 0);
}

// No further upload may start (the listing failed): the waiting ones give
// up their places, unreported, as files never reached.
void dropWaves(UploadQueue &queue, LaterWaves &later)
{
    for (auto *wave : {&later.pages, &later.indexPages}) {
        for (const auto &waiting : *wave) {
            queue.dropLater(waiting.second);
        }
        wave->clear();
    }
}

// Once every upload of the plan is queued: the first wave ends, then each
// later one starts and ends in turn, and then (so that a failed upload
// leaves nothing gone) the deletions are made. After a failed upload, the
// later waves and, in waves, the deletions are held back, one line each.
void finishTransfers(UploadQueue &queue, const Plan &plan, const std::string &base,
                     LaterWaves &later)
{
    queue.finish();
    std::vector<std::string> heldBack;
    for (auto *wave : {&later.pages, &later.indexPages}) {
        const bool go = queue.tally().uploadsFailed == 0;
        for (const auto &[key, upload] : *wave) {
            if (go) {
                queue.startLater(upload);
            } else {
                queue.dropLater(upload);
                heldBack.push_back(key);
            }
        }
        wave->clear();
        queue.finish();
    }
    const bool deleting = plan.deleting && (orderSetting == UploadOrder::Key ||
                                            queue.tally().uploadsFailed == 0);
    if (plan.deleting && !deleting) {
        heldBack.insert(heldBack.end(), plan.deletions.begin(), plan.deletions.end());
    }
    for (const std::string &key : heldBack) {
        printLine("held back:" + key);
    }
    if (deleting) {
        progressPhase(RunPhase::Deleting);
        reportDeletionPreface(plan, base);
        for (const std::string &key : plan.deletions) {
            queue.addDelete(key, "delete:" + key + "\n");
        }
        queue.finish();
    }
}

UploadQueue::Tally finishRun(UploadQueue &queue, LaterWaves &later, const Plan &plan,
                             const std::string &base, DigestStore *store, const LocalSide &local,
                             const BucketSide &remote, const PlanRules &rules)
{
    finishTransfers(queue, plan, base, later);
    if (store) {
        recordOutcomes(*store, local, remote, rules, plan, queue);
    }
    return queue.tally();
}

// What the run did, for the summary; stored: the uploads and headers updates
// that ended with status OK (null in a dry run).
SyncTally countsOf(const Plan &plan, const UploadQueue::Tally *done,
                   const std::map<std::string, std::string> *stored = nullptr)
{
    SyncTally counts;
    counts.unchanged = plan.unchanged;
    counts.changedKeys = plan.deletions;
    if (!done) {  // a dry run: what it would do
        counts.uploaded = plan.uploads.size();
        for (const PlannedUpload &upload : plan.uploads) {
            counts.uploadedBytes += upload.file.size;
            counts.changedKeys.push_back(upload.file.key);
        }
        counts.changedKeys.insert(counts.changedKeys.end(), plan.headerUpdates.begin(),
                                  plan.headerUpdates.end());
        counts.deleted = plan.deletions.size();
        return counts;
    }
    if (done->deleted == 0) {
        counts.changedKeys.clear();  // no deletion was made
    }
    for (const auto &upload : stored ? *stored : std::map<std::string, std::string>()) {
        counts.changedKeys.push_back(upload.first);
    }
    counts.uploaded = done->uploaded;
    counts.uploadedBytes = done->uploadedBytes;
    counts.failed = done->uploadsFailed + done->deletesFailed + done->headersFailed;
    counts.deleted = done->deleted;
    return counts;
}

void addCounts(SyncTally *tally, const SyncTally &counts)
{
    if (tally) {
        tally->uploaded += counts.uploaded;
        tally->uploadedBytes += counts.uploadedBytes;
        tally->unchanged += counts.unchanged;
        tally->failed += counts.failed;
        tally->deleted += counts.deleted;
        tally->changedKeys.insert(tally->changedKeys.end(), counts.changedKeys.begin(),
                                  counts.changedKeys.end());
    }
}

// The catalogue's record of the file under key, as a plan compares it.
S3Obj catalogued(const std::string &key, const LocalCatalogue::Entry &entry)
{
    S3Obj file;
    file.key = key;
    file.size = static_cast<uint64_t>(entry.identity.size);
    file.lastModified = static_cast<int64_t>(entry.identity.modified.tv_sec);
    file.md5 = entry.md5;
    return file;
}

// Files decided before the listing reaches them: while it comes, the keys
// whose files the digest store says changed since they were stored are asked
// about one at a time (keyChecks.h), and each that the answer makes an
// upload of the first wave starts at once. Its report takes its place, and
// its plan entry, when the run comes to its key; the listing decides every
// other file as before.
class EarlyUploads
{
public:
    EarlyUploads(RequestPool &pool, const DigestStore *store, const PlanRules &rules,
                 const std::string &base)
        : checks_(pool, wanted(store, rules) ? static_cast<std::size_t>(earlyChecksSetting) : 0,
                  static_cast<std::size_t>(jobsSetting)),
          rules_(rules), base_(base)
    {
    }

    // Starts what the answers so far decide, and asks about what may be
    // asked: files from rank on whose digests are known and whose keys the
    // listing has not reached (through).
    void step(LocalCatalogue &catalogue, std::size_t rank, const std::string &through,
              UploadQueue &queue)
    {
        startAnswered(catalogue, rank, queue);
        for (next_ = std::max(next_, rank); !checks_.spent() && checks_.canAsk() &&
                                            next_ < catalogue.size() && catalogue.waitFor(next_, 0);
             ++next_) {
            const std::string &key = catalogue.key(next_);
            if (!through.empty() && key <= through) {
                continue;
            }
            const LocalCatalogue::Entry entry = catalogue.entry(next_);
            if (!changedSinceStored(entry) || goesInParts(entry.identity.size) ||
                rules_.heldBack.count(key) != 0 || keptOutOfSite(key)) {
                continue;
            }
            std::string type = getFileContentType(base_ + key);
            if (orderSetting == UploadOrder::Waves && uploadWave(key, type) != UploadWave::Files) {
                continue;  // it waits for its wave whatever the answer
            }
            if (!checks_.ask(key)) {
                break;
            }
            asked_[key] = {next_, std::move(type)};
        }
    }

    // The file of that rank, which the run has come to: its upload when it
    // started early, into plan, and its report in its place now. False when
    // it did not. A check of it still in flight is waited for: its answer
    // comes within a round trip, and the upload it calls for then goes on
    // the connection the check leaves idle instead of opening one.
    bool place(LocalCatalogue &catalogue, std::size_t rank, Plan &plan, UploadQueue &queue)
    {
        const std::string &key = catalogue.key(rank);
        if (checks_.inFlight(key)) {
            while (checks_.inFlight(key)) {
                queue.poll(5);
            }
            startAnswered(catalogue, rank, queue);
        }
        const auto found = started_.find(key);
        if (found == started_.end()) {
            return false;
        }
        addPlannedUpload(plan, found->second.first);
        queue.place(found->second.second);
        bytes_ -= found->second.first.file.size;
        started_.erase(found);
        return true;
    }

    // Started and not yet placed: how many, and their bytes.
    std::size_t unplaced() const { return started_.size(); }
    uint64_t unplacedBytes() const { return bytes_; }

    void writeTrace() { checks_.writeTrace(); }

private:
    // Only a store that knows the site tells which files changed; a run that
    // sends every file anyway has nothing to ask.
    static bool wanted(const DigestStore *store, const PlanRules &rules)
    {
        return store && store->size() > 0 && !rules.force && earlyChecksSetting > 0 &&
               jobsSetting > 1;
    }

    static bool changedSinceStored(const LocalCatalogue::Entry &entry)
    {
        return entry.usable() && entry.read && (!entry.stored || entry.stored->md5 != entry.md5);
    }

    // Starts what the answers that came since the last time decide.
    void startAnswered(LocalCatalogue &catalogue, std::size_t rank, UploadQueue &queue)
    {
        for (const KeyChecks::Answer &answer : checks_.take()) {
            start(catalogue, rank, answer, queue);
        }
    }

    void start(LocalCatalogue &catalogue, std::size_t rank, const KeyChecks::Answer &answer,
               UploadQueue &queue)
    {
        const auto asked = asked_.find(answer.key);
        if (asked == asked_.end() || asked->second.first < rank) {
            return;  // the run has decided it already
        }
        const LocalCatalogue::Entry entry = catalogue.entry(asked->second.first);
        const S3Obj file = catalogued(answer.key, entry);
        S3ObjSet held;
        if (answer.found) {
            held.insert(answer.object);
        }
        Plan decided;
        if (planFile(file, entry.stored, held, rules_, decided) != PlannedStep::Upload) {
            return;
        }
        const PlannedUpload &upload = decided.uploads.back();
        const CataloguedDigest digest =
            digestForUpload(entry.md5, entry.identity, entry.settled);
        UploadQueue::Upload *started =
            queue.addEarly(file.key, base_ + file.key, cannedAclForKey(file.key),
                           uploadPreface(upload, base_), siteHeaders.headersFor(file.key),
                           &asked->second.second, &digest);
        started_[file.key] = {upload, started};
        bytes_ += file.size;
    }

    KeyChecks checks_;
    const PlanRules &rules_;
    const std::string &base_;
    std::size_t next_ = 0;  // the next rank that may be asked about
    std::map<std::string, std::pair<std::size_t, std::string>> asked_;  // rank, content type
    std::map<std::string, std::pair<PlannedUpload, UploadQueue::Upload *>> started_;
    uint64_t bytes_ = 0;
};

// The file of that rank once it can be decided: its digest is known and the
// listing has come past its key. False when the listing failed first (no
// further upload may start then). Meanwhile the uploads in flight move, and
// files are decided early where they can be.
bool awaitFile(LocalCatalogue &catalogue, std::size_t rank, BucketListing &listing,
               S3ObjSet &listed, UploadQueue &queue, EarlyUploads &early)
{
    const int stepMs = 5;
    for (;;) {
        const BucketListing::Progress progress = listing.take(listed);
        if (progress.failed) {
            return false;
        }
        if (!progress.ended) {
            early.step(catalogue, rank, progress.through, queue);
        }
        const bool covered = progress.ended ||
                             (!progress.through.empty() && catalogue.key(rank) <= progress.through);
        const bool hashed = catalogue.waitFor(rank, 0);
        if (covered && hashed) {
            return true;
        }
        if (queue.busy()) {
            queue.poll(stepMs);
        } else if (!hashed) {
            catalogue.waitFor(rank, stepMs);
        } else {
            listing.waitForProgress(stepMs);
        }
    }
}

// A run whose uploads start while it lists and hashes: each file is decided,
// in key order, as soon as its digest is known and the listing has come past
// its key, and its upload starts then. The report is that of a run that lists
// first: the catalogue's lines, then the listing's, then each file's.
SyncTally syncStreamed(const std::string &base, bool force, BucketListing &listing, const std::set<std::string> &heldBack,
                       DigestStore *store, SyncTally *tally)
{
    progressPhase(RunPhase::Hashing);
    LocalCatalogue catalogue;
    if (!catalogue.start(base, store, filesHashedAtOnce())) {
        catalogueFailed();
        listing.abandon();
        noteTrouble(tally, SyncTally::Trouble::CatalogueFailed);
        return SyncTally();
    }
    UploadQueue queue(listing.pool(), InFlightLimit(jobsStartSetting, jobsSetting),
                      storageClassSetting);
    LaterWaves later;
    queue.holdReports();
    const PlanRules rules = rulesFromSettings(force, heldBack, base);
    EarlyUploads early(listing.pool(), store, rules, base);
    Plan plan;
    BucketSide remote;
    LocalSide local;
    // The catalogue's lines and the listing's come first in the report; the
    // uploads' reports wait until both are out, which is as soon as every
    // digest is known and the listing has ended.
    bool prefaced = false;
    bool listed = false;
    const auto preface = [&] {
        prefaced = true;
        catalogue.finish(local);
        progressCatalogued(local.files, heldBack);
        listed = catalogueBucket(listing, remote);
        early.writeTrace();
        queue.releaseReports();
    };
    for (std::size_t rank = 0; rank < catalogue.size(); ++rank) {
        if (!awaitFile(catalogue, rank, listing, remote.objects, queue, early)) {
            break;  // the listing failed: no further upload starts
        }
        if (!prefaced && catalogue.hashed() && listing.take(remote.objects).ended) {
            preface();
            if (!listed) {
                break;  // the listing failed after all: no further upload starts
            }
        }
        const LocalCatalogue::Entry entry = catalogue.entry(rank);
        if (!entry.usable()) {
            continue;  // reported with the catalogue
        }
        if (early.place(catalogue, rank, plan, queue)) {
            continue;
        }
        const S3Obj file = catalogued(catalogue.key(rank), entry);
        switch (planFile(file, entry.stored, remote.objects, rules, plan)) {
        case PlannedStep::Upload:
            progressPlanned(plan.uploads.size() + early.unplaced(),
                            plannedUploadBytes(plan) + early.unplacedBytes(), 0);
            uploadOne(queue, base, plan.uploads.back(),
                      digestForUpload(entry.md5, entry.identity, entry.settled), &later);
            break;
        case PlannedStep::Headers:
            updateHeaders(queue, base, plan, plan.headerUpdates.back());
            break;
        case PlannedStep::None:
            break;
        }
    }
    if (!prefaced) {
        preface();
    }
    if (!listed) {
        // What started was new or changed; it ends, and is reported after.
        noteTrouble(tally, SyncTally::Trouble::ListingFailed);
        dropWaves(queue, later);
        queue.finish();
        return countsOf(plan, &queue.tally(), &queue.stored());
    }
    if (remote.listingRefused) {
        noteTrouble(tally, SyncTally::Trouble::ListingRefused);
    }
    if (rules.deleting) {
        planDeletions(local, remote, rules, plan);
    }
    progressPlanned(plan.uploads.size(), plannedUploadBytes(plan), plan.deletions.size());
    const UploadQueue::Tally done =
        finishRun(queue, later, plan, base, store, local, remote, rules);
    return countsOf(plan, &done, &queue.stored());
}

}  // namespace

void sync(const std::string &bucket, const std::string &root, bool force)
{
    RequestPool pool(bucket);
    BucketListing listing(pool, S3_is_initialized() != 0);
    sync(bucket, root, force, listing);
}

void sync(const std::string &bucket, const std::string &root, bool force, BucketListing &listing,
          const std::set<std::string> &heldBack, SyncTally *tally)
{
    const std::string base = root + "/";
    const std::unique_ptr<DigestStore> store = openStore(root, bucket);
    if (listing.streaming() && !dryRunSetting) {
        addCounts(tally, syncStreamed(base, force, listing, heldBack, store.get(), tally));
        return;
    }

    // The local side and the bucket side, one after the other.
    LocalSide local;
    progressPhase(RunPhase::Hashing);
    if (!catalogueLocal(base, local, store.get())) {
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

    const PlanRules rules = rulesFromSettings(force, heldBack, base);
    const Plan plan = makePlan(local, remote, rules);
    progressPlanned(plan.uploads.size(), plannedUploadBytes(plan), plan.deletions.size());

    // The transfers, or in a dry run the plan's account of them.
    if (dryRunSetting) {
        printPlan(plan, base, bucket);
        addCounts(tally, countsOf(plan, nullptr));
        return;
    }
    UploadQueue queue(listing.pool(), InFlightLimit(jobsStartSetting, jobsSetting),
                      storageClassSetting);
    LaterWaves later;
    LocalFilesInOrder files(local);
    auto headers = plan.headerUpdates.begin();
    for (const PlannedUpload &upload : plan.uploads) {
        for (; headers != plan.headerUpdates.end() && *headers < upload.file.key; ++headers) {
            updateHeaders(queue, base, plan, *headers);
        }
        uploadOne(queue, base, upload, files.digestOf(upload.file.key), &later);
    }
    for (; headers != plan.headerUpdates.end(); ++headers) {
        updateHeaders(queue, base, plan, *headers);
    }
    const UploadQueue::Tally done =
        finishRun(queue, later, plan, base, store.get(), local, remote, rules);
    addCounts(tally, countsOf(plan, &done, &queue.stored()));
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
    LocalFilesInOrder files(local);
    for (const S3Obj &file : local.files) {
        uploadOne(queue, base, PlannedUpload{file, false}, files.digestOf(file.key));
    }
}
