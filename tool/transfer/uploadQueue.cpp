#include "transfer/uploadQueue.h"

#include <algorithm>
#include <cstdio>

#include "local/mime.h"
#include "local/partDigests.h"
#include "transfer/myPutObj.h"
#include "transfer/outputCapture.h"
#include "transfer/partedUpload.h"
#include "transfer/retryPolicy.h"
#include "s3/myS3Obj.h"
#include "settings/transferSettings.h"
#include "view/progress.h"

struct UploadQueue::Upload
{
    UploadQueue *owner = nullptr;
    std::string key;
    S3CannedAcl cannedAcl = S3CannedAclPrivate;
    // What the requests are made of; let go once the outcome is settled.
    struct Flight
    {
        std::string path;
        UploadHead head;
        S3PutProperties properties = {};
    };
    std::unique_ptr<Flight> flight = std::make_unique<Flight>();
    std::FILE *file = nullptr;
    // The file's report and trace, held until the files before it are reported.
    OutputCapture capture;
    std::size_t attemptMark = 0;  // where the present attempt's report begins
    int attempts = 0;
    int64_t dueMs = 0;            // when a retry may start
    int64_t startedMs = 0;        // when the present attempt started
    bool slotsFull = false;       // it started with every slot taken
    bool done = false;
    bool isDelete = false;        // a deletion of key: no file, no head
    bool parked = false;          // settled, its report parked (OutputCapture::park)
    Slot *slot = nullptr;         // its place in the report order, once it has one
    bool later = false;           // waits for startLater
    uint64_t launch = 0;          // its place in the order the requests began
    bool isHeaders = false;       // a headers update of key: a copy onto itself, no body
    bool checking = false;        // a HEAD first decides whether the copy is needed
    bool headersHeld = false;     // the HEAD found them there
    std::unique_ptr<char[]> copyETag;  // the copy's answer (a headers update's)
    std::string eTag;             // as the present attempt's answer gave it
    std::unique_ptr<PartedUpload> parted;  // a file sent in parts
};

namespace {

// Room for the ETag a copy answers.
const std::size_t copyETagSize = 256;

// Bodies below this go out without waiting for 100 Continue: one round trip.
const uint64_t smallBodyBytes = 1024 * 1024;

}  // namespace

namespace {

// One at a time needs no context of its own.
std::unique_ptr<RequestPool> ownPool(const std::string &bucket, const InFlightLimit &limit)
{
    auto pool = std::make_unique<RequestPool>(bucket);
    if (limit.most() <= 1) {
        pool->runOneAtATime();
    }
    return pool;
}

}  // namespace

UploadQueue::UploadQueue(const std::string &bucket, const InFlightLimit &limit,
                         const std::string &storageClass)
    : ownPool_(ownPool(bucket, limit)), pool_(*ownPool_), bucket_(pool_.bucket()), limit_(limit),
      storageClass_(storageClass)
{
    window_ = std::max<std::size_t>(64, static_cast<std::size_t>(limit_.most()) * 32);
    pool_.join(*this);
}

UploadQueue::UploadQueue(RequestPool &pool, const InFlightLimit &limit,
                         const std::string &storageClass)
    : pool_(pool), bucket_(pool_.bucket()), limit_(limit), storageClass_(storageClass)
{
    window_ = std::max<std::size_t>(64, static_cast<std::size_t>(limit_.most()) * 32);
    pool_.join(*this);
}

UploadQueue::~UploadQueue()
{
    finish();
    pool_.leave(*this);
}

// The library is started (and the credentials read) by the first request,
// as a run with nothing to send never started it.
bool UploadQueue::ready()
{
    return pool_.ready();
}

// A new request's record at the end of the report order, its report
// beginning with preface.
UploadQueue::Upload &UploadQueue::admit(const std::string &key, const std::string &preface)
{
    Upload &upload = enqueue(std::make_unique<Upload>());
    upload.owner = this;
    upload.key = key;
    upload.launch = ++launches_;
    upload.capture.write(preface);
    return upload;
}

// Gives the upload its place at the end of the report order; one parked
// already (an early upload) is let go at the next letGoOfParked.
UploadQueue::Upload &UploadQueue::enqueue(std::unique_ptr<Upload> upload)
{
    pending_.emplace_back(std::move(upload));
    Slot &slot = pending_.back();
    slot.upload->slot = &slot;
    if (slot.upload->parked) {
        parkedSlots_.push_back(&slot);
    }
    return *slot.upload;
}

// The file's part of an upload's record.
UploadQueue::Upload &UploadQueue::prepare(Upload &upload, const std::string &path,
                                          S3CannedAcl cannedAcl, const ObjectHeaders &headers,
                                          const std::string *contentType,
                                          const CataloguedDigest *digest)
{
    upload.flight->path = path;
    upload.cannedAcl = cannedAcl;
    upload.flight->head.storageClass = storageClass_;
    upload.flight->head.headers = headers;
    if (contentType) {
        upload.flight->head.contentType = *contentType;
        upload.flight->head.typed = true;
    }
    if (digest) {
        upload.flight->head.catalogued = *digest;
    }
    return upload;
}

void UploadQueue::add(const std::string &key, const std::string &path, S3CannedAcl cannedAcl,
                      const std::string &preface, const ObjectHeaders &headers,
                      const std::string *contentType, const CataloguedDigest *digest)
{
    waitForSlot();
    launch(*addLater(key, path, cannedAcl, preface, headers, contentType, digest));
}

UploadQueue::Upload *UploadQueue::addLater(const std::string &key, const std::string &path,
                                           S3CannedAcl cannedAcl, const std::string &preface,
                                           const ObjectHeaders &headers,
                                           const std::string *contentType,
                                           const CataloguedDigest *digest)
{
    Upload &upload = prepare(admit(key, preface), path, cannedAcl, headers, contentType, digest);
    upload.later = true;
    return &upload;
}

UploadQueue::Upload *UploadQueue::addEarly(const std::string &key, const std::string &path,
                                           S3CannedAcl cannedAcl, const std::string &preface,
                                           const ObjectHeaders &headers,
                                           const std::string *contentType,
                                           const CataloguedDigest *digest)
{
    waitForSlot();
    early_.push_back(std::make_unique<Upload>());
    Upload &upload = prepare(*early_.back(), path, cannedAcl, headers, contentType, digest);
    upload.owner = this;
    upload.key = key;
    upload.capture.write(preface);
    launch(upload);
    return &upload;
}

void UploadQueue::place(Upload *upload)
{
    const auto found = std::find_if(early_.begin(), early_.end(),
                                    [upload](const auto &early) { return early.get() == upload; });
    if (found == early_.end()) {
        return;
    }
    enqueue(std::move(*found));
    early_.erase(found);
    reportFinished();
}

void UploadQueue::placeEarly()
{
    // std::string orders its bytes as unsigned, as the service orders keys.
    std::sort(early_.begin(), early_.end(),
              [](const auto &a, const auto &b) { return a->key < b->key; });
    for (std::unique_ptr<Upload> &upload : early_) {
        enqueue(std::move(upload));
    }
    early_.clear();
}

void UploadQueue::startLater(Upload *upload)
{
    waitForSlot();
    launch(*upload);
}

void UploadQueue::dropLater(Upload *upload)
{
    upload->later = false;
    upload->capture.dropOutputSince(0);
    upload->done = true;
    reportFinished();
}

void UploadQueue::launch(Upload &upload)
{
    upload.later = false;
    upload.launch = ++launches_;
    // Sizing, digesting and typing stay on this thread (see UploadHead); only
    // the transfers overlap.
    UploadHead &head = upload.flight->head;
    if (ready() && upload.capture.ready() && readUploadHead(upload.flight->path, head)) {
        if (goesInParts(head.size)) {
            startParted(upload);
        } else {
            start(upload);
        }
    } else {
        publishNoteFailure();
        upload.capture.write("upload error: bucket: " + bucket_ + " key:" +
                                            upload.key + " path:" + upload.flight->path + "\n");
        upload.done = true;
        count(upload, false);
    }
    reportFinished();
}

void UploadQueue::addHeaders(const std::string &key, const std::string &path,
                             S3CannedAcl cannedAcl, const std::string &preface,
                             const ObjectHeaders &headers, bool checkFirst)
{
    waitForSlot();
    Upload &upload = admit(key, preface);
    upload.isHeaders = true;
    upload.checking = checkFirst;
    upload.flight->path = path;
    upload.cannedAcl = cannedAcl;
    upload.flight->head.storageClass = storageClass_;
    upload.flight->head.headers = headers;
    if (ready() && upload.capture.ready()) {
        upload.flight->head.contentType = getFileContentType(path);
        start(upload);
    } else {
        publishNoteFailure();
        upload.capture.write("headers error: bucket: " + bucket_ + " key:" + key + "\n");
        upload.done = true;
        count(upload, false);
    }
    reportFinished();
}

void UploadQueue::addDelete(const std::string &key, const std::string &preface)
{
    waitForSlot();
    Upload &upload = admit(key, preface);
    upload.isDelete = true;
    if (ready() && upload.capture.ready()) {
        start(upload);
    } else {
        publishNoteFailure();
        upload.capture.write("delete error: bucket: " + bucket_ + " key:" + key + "\n");
        upload.done = true;
        count(upload, false);
    }
    reportFinished();
}

void UploadQueue::finish()
{
    placeEarly();
    while (working()) {
        step();
    }
    reportFinished();
}

void UploadQueue::waitForSlot()
{
    startDueRetries();
    // The window counts what began after the upload whose report comes
    // next. While reports are held, or wait behind an upload that waits for
    // its wave, every one waits, so the window cannot bound them; nor the
    // reports of an earlier wave that wait behind the pages of a later one.
    while (inFlight_ >= slots() ||
           (!held_ && !pending_.empty() && !waitsForWave(pending_.front()) &&
            launches_ - launchOf(pending_.front()) >= window_ && working())) {
        step();
    }
}

void UploadQueue::releaseReports()
{
    held_ = false;
    reportFinished();
}

void UploadQueue::poll(int64_t maxWaitMs)
{
    if (busy()) {
        step(maxWaitMs);
    }
}

// One attempt: the file is read again from its start and the request signed
// anew. A file that cannot be opened any more ends the upload as one that
// could not be prepared.
void UploadQueue::start(Upload &upload)
{
    ++upload.attempts;
    upload.eTag.clear();
    upload.attemptMark = upload.capture.checkpoint();
    upload.startedMs = monotonicMs();
    upload.slotsFull = inFlight_ + 1 >= slots();
    if (upload.isDelete) {
        static const S3ResponseHandler deleteHandler = {&onProperties, &onComplete};
        ++inFlight_;
        pool_.added();
        S3_set_thread_trace_stream(upload.capture.err());
        S3_delete_object(pool_.bucketContext(), upload.key.c_str(), pool_.context(),
                         &deleteHandler, &upload);
        S3_set_thread_trace_stream(nullptr);
        return;
    }
    if (upload.isHeaders && upload.checking) {
        static const S3ResponseHandler headHandler = {&onProperties, &onComplete};
        upload.headersHeld = false;
        ++inFlight_;
        pool_.added();
        S3_set_thread_trace_stream(upload.capture.err());
        S3_head_object(pool_.bucketContext(), upload.key.c_str(), pool_.context(), &headHandler,
                       &upload);
        S3_set_thread_trace_stream(nullptr);
        return;
    }
    if (upload.isHeaders) {
        fillPutProperties(upload.flight->head, upload.cannedAcl, upload.flight->properties);
        upload.flight->properties.md5 = nullptr;  // no body
        static const S3ResponseHandler copyHandler = {&onProperties, &onComplete};
        upload.copyETag.reset(new char[copyETagSize]());
        ++inFlight_;
        pool_.added();
        S3_set_thread_trace_stream(upload.capture.err());
        S3_copy_object(pool_.bucketContext(), upload.key.c_str(), bucket_.c_str(),
                       upload.key.c_str(), &upload.flight->properties, nullptr,
                       static_cast<int>(copyETagSize), upload.copyETag.get(),
                       pool_.context(), &copyHandler, &upload);
        S3_set_thread_trace_stream(nullptr);
        return;
    }
    upload.file = std::fopen(upload.flight->path.c_str(), "r");
    if (!upload.file) {
        publishNoteFailure();
        upload.capture.write("upload error: bucket: " + bucket_ + " key:" + upload.key +
                                            " path:" + upload.flight->path + "\n");
        upload.done = true;
        count(upload, false);
        return;
    }
    fillPutProperties(upload.flight->head, upload.cannedAcl, upload.flight->properties);
    static const S3PutObjectHandler handler = {{&onProperties, &onComplete}, &onBody};
    ++inFlight_;
    pool_.added();
    // The request keeps the trace stream it is made with.
    S3_set_thread_trace_stream(upload.capture.err());
    S3_put_object(pool_.bucketContext(), upload.key.c_str(), upload.flight->head.size,
                  &upload.flight->properties, pool_.context(), &handler, &upload);
    S3_set_thread_trace_stream(nullptr);
}

// Retries whose wait is over, then the parts of the files sent in parts,
// take the free slots before new files do.
void UploadQueue::startDueRetries()
{
    while (!waiting_.empty() && inFlight_ < slots() && waiting_.front()->dueMs <= monotonicMs()) {
        Upload *upload = waiting_.front();
        waiting_.pop_front();
        start(*upload);
    }
    startParts();
}

// A retry, or a request of a file sent in parts, is due when its wait is
// over and a slot is free for it.
int64_t UploadQueue::msUntilDue() const
{
    if (inFlight_ >= slots()) {
        return -1;
    }
    int64_t due = -1;
    if (!waiting_.empty()) {
        due = std::max<int64_t>(0, waiting_.front()->dueMs - monotonicMs());
    }
    for (const Upload *upload : parted_) {
        const int64_t ms = upload->parted->msUntilStartable();
        if (ms >= 0 && (due < 0 || ms < due)) {
            due = ms;
        }
    }
    return due;
}

// A file that goes in parts: its requests are made by startParts as slots
// free up, earlier files first; its report is a single upload's, its outcome
// settled once its last request has ended.
void UploadQueue::startParted(Upload &upload)
{
    PartedUpload::Link link;
    link.bucket = pool_.bucketContext();
    link.context = [this] { return pool_.context(); };
    link.report = upload.capture.out();
    link.trace = upload.capture.err();
    link.unreachable = &unreachable_;
    link.started = [this] {
        ++inFlight_;
        pool_.added();
    };
    link.ended = [this, &upload] {
        --inFlight_;
        pool_.completed();
        settleParted(upload);
    };
    upload.parted = std::make_unique<PartedUpload>(upload.key, upload.flight->path,
                                                   upload.flight->head, upload.cannedAcl, link);
    parted_.push_back(&upload);
    startParts();
}

void UploadQueue::startParts()
{
    // Without a context a request ends before it returns, and a file whose
    // last one it was leaves parted_: the same place is looked at again.
    for (std::size_t i = 0; i < parted_.size() && inFlight_ < slots();) {
        Upload &upload = *parted_[i];
        if (!upload.parted->startable()) {
            ++i;
            continue;
        }
        upload.parted->startNext();
        settleParted(upload);
    }
}

void UploadQueue::settleParted(Upload &upload)
{
    if (upload.done || !upload.parted->done()) {
        return;
    }
    parted_.erase(std::find(parted_.begin(), parted_.end(), &upload));
    {
        ReportTo report(upload.capture.out());
        MyS3ResponseCompleteCallback(upload.parted->status(), upload.parted->details(), nullptr);
    }
    upload.eTag = upload.parted->eTag();
    upload.done = true;
    count(upload, upload.parted->status() == S3StatusOK);
}

// After the pool's requests moved: the retries that are due start, the
// reports of those that are done go out.
void UploadQueue::afterStep()
{
    startDueRetries();
    reportFinished();
}

UploadQueue::Slot::Slot(std::unique_ptr<Upload> placed) : upload(std::move(placed)) {}

bool UploadQueue::settled(const Slot &slot)
{
    return !slot.upload || slot.upload->done;
}

bool UploadQueue::waitsForWave(const Slot &slot)
{
    return slot.upload && slot.upload->later;
}

uint64_t UploadQueue::launchOf(const Slot &slot)
{
    return slot.upload ? slot.upload->launch : slot.launch;
}

// Parked uploads keep their reports alone. Done here, where no caller holds
// an upload, rather than when they are parked, deep in their requests' ends.
void UploadQueue::letGoOfParked()
{
    for (Slot *slot : parkedSlots_) {
        slot->launch = slot->upload->launch;
        slot->parked = slot->upload->capture.handOver();
        slot->upload.reset();
    }
    parkedSlots_.clear();
}

void UploadQueue::reportFinished()
{
    letGoOfParked();
    while (!held_ && !pending_.empty() && settled(pending_.front())) {
        Slot &front = pending_.front();
        if (front.upload) {
            front.upload->capture.replay();
        } else {
            front.parked.replay();
        }
        pending_.pop_front();
    }
}

// The end of one attempt: another one after a wait when the failure may
// mend and attempts remain, else the file's outcome.
void UploadQueue::settle(Upload &upload, S3Status status, const S3ErrorDetails *details)
{
    const RetryDecision retry =
        decideRetry(status, details, upload.attempts, retriesSetting, unreachable_);
    if (retry.again) {
        // The failed attempt's report lines give way to one retry line; its
        // trace stays.
        upload.capture.dropOutputSince(upload.attemptMark);
        upload.capture.write(retryLine(upload.key, status, upload.attempts) + "\n");
        upload.dueMs = monotonicMs() + retry.waitMs;
        const auto later = std::upper_bound(
            waiting_.begin(), waiting_.end(), upload.dueMs,
            [](int64_t due, const Upload *other) { return due < other->dueMs; });
        waiting_.insert(later, &upload);
        return;
    }
    if (isUnreachable(status)) {
        unreachable_ = true;
    }
    {
        ReportTo report(upload.capture.out());
        MyS3ResponseCompleteCallback(status, details, nullptr);
    }
    upload.done = true;
    count(upload, status == S3StatusOK);
}

// An outcome is settled: while its report waits for those before it, the
// upload keeps only that report, parked (outputCapture.h), and is let go
// itself at the next letGoOfParked.
void UploadQueue::park(Upload &upload)
{
    if ((!held_ && !pending_.empty() && pending_.front().upload.get() == &upload) ||
        upload.parted) {
        return;  // reported at once, or a large file's, whose parts keep its streams
    }
    upload.capture.park();
    upload.flight.reset();
    upload.copyETag.reset();
    upload.eTag = std::string();
    upload.parked = true;
    if (upload.slot) {
        parkedSlots_.push_back(upload.slot);
    }
}

void UploadQueue::count(Upload &upload, bool succeeded)
{
    if (upload.isHeaders) {
        ++(succeeded ? tally_.headersUpdated : tally_.headersFailed);
        if (succeeded) {
            stored_[upload.key] = trimQuote(upload.copyETag ? upload.copyETag.get() : "");
        }
        park(upload);
        return;
    }
    progressEnded(upload.isDelete);
    if (upload.isDelete) {
        ++(succeeded ? tally_.deleted : tally_.deletesFailed);
    } else if (succeeded) {
        ++tally_.uploaded;
        tally_.uploadedBytes += upload.flight->head.size;
        stored_[upload.key] = upload.eTag;
    } else {
        ++tally_.uploadsFailed;
    }
    park(upload);
}

S3Status UploadQueue::onProperties(const S3ResponseProperties *properties, void *data)
{
    Upload *upload = static_cast<Upload *>(data);
    if (upload->checking) {
        // The HEAD's answer is no part of the report: it only decides.
        const UploadHead &head = upload->flight->head;
        upload->headersHeld =
            properties && headersHeld(head.headers, head.contentType, *properties);
        return S3StatusOK;
    }
    if (!upload->isDelete && !upload->isHeaders) {
        // An upload's report is its outcome alone; its answer's ETag is kept
        // for the digest store.
        upload->eTag = properties && properties->eTag ? trimQuote(properties->eTag) : std::string();
        return S3StatusOK;
    }
    ReportTo report(upload->capture.out());
    return MyS3ResponsePropertiesCallback(properties, nullptr);
}

void UploadQueue::onComplete(S3Status status, const S3ErrorDetails *details, void *data)
{
    Upload *upload = static_cast<Upload *>(data);
    if (upload->file) {
        std::fclose(upload->file);
        upload->file = nullptr;
    }
    --upload->owner->inFlight_;
    upload->owner->pool_.completed();
    // Only small bodies time the round trip; a large one times its transfer.
    if (status == S3StatusOK && !upload->isDelete && upload->flight->head.size < smallBodyBytes) {
        upload->owner->limit_.noteUpload(monotonicMs() - upload->startedMs, upload->slotsFull);
    }
    if (upload->checking && status == S3StatusOK) {
        upload->owner->checked(*upload);
        return;
    }
    upload->owner->settle(*upload, status, details);
}

// The HEAD has told what the object carries: nothing more when it carries
// the headers of now, else the copy that gives them, as a request of its own.
void UploadQueue::checked(Upload &upload)
{
    upload.checking = false;
    if (upload.headersHeld) {
        upload.capture.dropOutputSince(0);
        upload.done = true;
        headersFound_.insert(upload.key);
        return;
    }
    // Started with the retries that are due, outside this callback.
    upload.attempts = 0;
    upload.dueMs = monotonicMs();
    waiting_.push_front(&upload);
}

int UploadQueue::onBody(int bufferSize, char *buffer, void *data)
{
    return uploadBodyCallback(bufferSize, buffer, static_cast<Upload *>(data)->file);
}
