/*
 * Uploads a large file in parts, continuing an unfinished upload of the same key when its stored
 * parts match the file. PartedUpload is a state machine driven from outside: the driver asks
 * startable() or msUntilStartable() and calls startNext(); the library's callbacks gather the
 * answer in a Request, and onComplete passes it to ended(), which schedules a retry or lets
 * advance() choose the next phase. The phases go from Find through Inspect, Discard, Initiate and
 * Send to Complete, with Confirm and Abort for failures. Several requests may be in flight during
 * Send, one at a time otherwise. Inspect mode stops after the listings and describes what an
 * upload would do.
 */
#include "transfer/partedUpload.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "s3/myS3Context.h"
#include "s3/myS3Obj.h"
#include "settings/transferSettings.h"
#include "transfer/retryPolicy.h"
#include "view/progress.h"

namespace {

// Called by partEnded() with the number, counted from 1, of a part just stored; null when nobody
// listens.
void (*partStoredHook)(int partNumber) = nullptr;

// ETags are compared in hex, while Content-MD5 carries the same bytes in Base64, hence the two
// forms.
std::string hexOf(const RawDigest &digest)
{
    return convertToHex(std::string(reinterpret_cast<const char *>(digest.data()), digest.size()));
}

std::string base64Of(const RawDigest &digest)
{
    MyBase64Encoder encoder;
    encoder.update(std::string(reinterpret_cast<const char *>(digest.data()), digest.size()));
    return encoder.finalize();
}

// Changes ASCII letters alone, whatever the locale, so that a hex ETag in capitals still equals
// the output of hexOf().
std::string lowerCase(std::string text)
{
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// What a changed file is reported with: the status of a single upload whose
// file was cut short under it, with the cause in the library's words.
const char changedMessage[] =
    "AbortedByCallback: the file changed while it was read; its upload was aborted";

}  // namespace

void setPartStoredHook(void (*hook)(int partNumber))
{
    partStoredHook = hook;
}

// One request in flight, with what its answer brings.
struct PartedUpload::Request
{
    PartedUpload *owner = nullptr;
    Phase phase = Phase::Find;
    std::size_t part = 0;       // Send: the part's index
    std::FILE *file = nullptr;  // Send: the file, at the part's first byte
    uint64_t remaining = 0;     // Send: bytes of the part not yet given
    std::string md5;            // Send: the part's Content-MD5
    std::string eTag;           // Send: the part's ETag; Complete: the object's
    std::string uploadId;       // Initiate: the new upload's id
    // Listings: what the pages said, kept until the request has succeeded.
    bool truncated = false;
    // The next markers are the service's own; the last key and id listed take their place when it
    // names none.
    std::string nextKey, nextUploadId, lastKey, lastUploadId;
    std::vector<std::string> found;  // upload ids of the key itself
    // Zero when the service named no marker; lastPart is used then.
    int nextPartMarker = 0;
    int lastPart = 0;
    struct Listed
    {
        int number;
        uint64_t size;
        std::string eTag;
    };
    std::vector<Listed> listed;
};

// head.size must be set already: it fixes the part size and the number of parts. parts_, digests_
// and digestKnown_ share one index, which is the part number less 1.
PartedUpload::PartedUpload(const std::string &key, const std::string &path, const UploadHead &head,
                           S3CannedAcl cannedAcl, const Link &link, Mode mode)
    : key_(key), path_(path), head_(head), cannedAcl_(cannedAcl), link_(link), mode_(mode)
{
    // The file as it is before any part of it is read here.
    struct stat st;
    identityKnown_ = ::stat(path.c_str(), &st) == 0;
    if (identityKnown_) {
        identity_ = identityOf(st);
    }
    partSize_ = toolPartSize(head_.size);
    const std::size_t count = static_cast<std::size_t>(partCountOf(head_.size, partSize_));
    parts_.resize(count);
    digests_.resize(count);
    digestKnown_.assign(count, false);
    // The catalogue read the file for its digest: its parts' digests came
    // with it, and serve while the file is as it was then.
    if (identityKnown_ && recallPartDigests(identity_, partSize_, digests_) &&
        digests_.size() == count) {
        digestKnown_.assign(count, true);
    } else {
        // The recall may have left digests_ with another length, so it is set back to one blank
        // digest for each part; ensureDigest() fills them when needed.
        digests_.assign(count, RawDigest{});
    }
}

PartedUpload::~PartedUpload() = default;

uint64_t PartedUpload::partLength(std::size_t index) const
{
    // With a part size of 8 and a file of 20 bytes, indexes 0 and 1 give 8 and index 2 gives 20 -
    // 16 = 4. The index must be below the part count, or the subtraction wraps around.
    const uint64_t start = static_cast<uint64_t>(index) * partSize_;
    return std::min<uint64_t>(partSize_, head_.size - start);
}

bool PartedUpload::done() const
{
    return phase_ == Phase::Done && inFlight_ == 0;
}

const S3ErrorDetails *PartedUpload::details() const
{
    // Points into this object, so it serves while the object lives and until another fail()
    // replaces the contents.
    return hasDetails_ ? &details_ : nullptr;
}

// Tells whether startNext() has something to start now. Parts may go side by side, while the other
// steps wait until nothing is in flight.
bool PartedUpload::startable() const
{
    const int64_t now = monotonicMs();
    switch (phase_) {
    case Phase::Done:
        return false;
    case Phase::Send:
        if (failed_) {
            return false;  // those in flight end, then the upload is aborted
        }
        // As long as the upload has not failed, no part before nextPart_ is Missing, so the scan
        // can begin there.
        for (std::size_t i = nextPart_; i < parts_.size(); ++i) {
            if (parts_[i].state == PartState::Missing && parts_[i].dueMs <= now) {
                return true;
            }
        }
        return false;
    default:
        return stepReady_ && inFlight_ == 0 && dueMs_ <= now;
    }
}

// Gives 0 when a start is due now, and -1 when waiting alone brings none: the upload is over, or a
// request in flight has to end first.
int64_t PartedUpload::msUntilStartable() const
{
    const int64_t now = monotonicMs();
    int64_t due = -1;
    if (phase_ == Phase::Send && !failed_) {
        // Looks for the earliest due time and stops at a part that is due already, as the answer
        // is then 0. With now at 1000 and parts due at 1500 and 1200, due ends at 1200 and the
        // wait is 200.
        for (std::size_t i = nextPart_; i < parts_.size() && (due < 0 || due > now); ++i) {
            if (parts_[i].state == PartState::Missing && (due < 0 || parts_[i].dueMs < due)) {
                due = parts_[i].dueMs;
            }
        }
    } else if (phase_ != Phase::Send && phase_ != Phase::Done && stepReady_ && inFlight_ == 0) {
        due = dueMs_;
    }
    return due < 0 ? -1 : std::max<int64_t>(0, due - now);
}

void PartedUpload::startNext()
{
    if (phase_ == Phase::Send) {
        const int64_t now = monotonicMs();
        for (std::size_t i = nextPart_; i < parts_.size(); ++i) {
            if (parts_[i].state == PartState::Missing && parts_[i].dueMs <= now) {
                startPart(i);
                return;
            }
        }
        return;
    }
    if (phase_ == Phase::Done) {
        return;
    }
    // Both fields are set before the request goes: without a context it ends inside
    // startRequest(), where ended() reads attempts_ and may set stepReady_ again.
    ++attempts_;
    stepReady_ = false;
    Request *request = new Request;
    request->owner = this;
    request->phase = phase_;
    startRequest(request);
}

// Opens the file anew for each part, so that parts in flight together have read positions of their
// own.
void PartedUpload::startPart(std::size_t index)
{
    Part &part = parts_[index];
    std::FILE *file = nullptr;
    // The index is widened to 64 bits before the product, so that offsets beyond 4 GiB come out
    // right where size_t is narrower.
    const off_t offset = static_cast<off_t>(static_cast<uint64_t>(index) * partSize_);
    if (!ensureDigest(index) || !(file = std::fopen(path_.c_str(), "r")) ||
        ::fseeko(file, offset, SEEK_SET) != 0) {
        // What was read to be sent is no longer there.
        if (file) {
            std::fclose(file);
        }
        failChanged();
        // With other parts still in flight, the last of them to end takes this step in
        // partEnded().
        if (inFlight_ == 0) {
            abortOrFinish();
        }
        return;
    }
    // Set before the request starts, so that the loop below moves past this part and startable()
    // does not offer it a second time.
    part.state = PartState::Sending;
    ++part.attempts;
    while (nextPart_ < parts_.size() && parts_[nextPart_].state != PartState::Missing) {
        ++nextPart_;
    }
    Request *request = new Request;
    request->owner = this;
    request->phase = Phase::Send;
    request->part = index;
    request->file = file;
    request->remaining = partLength(index);
    request->md5 = base64Of(digests_[index]);
    startRequest(request);
}

// Gives the request away: onComplete deletes it, possibly before the library call returns, so
// nothing here may touch it after that call.
void PartedUpload::startRequest(Request *request)
{
    // The handlers are static because a request run in a context may go on after this method has
    // returned.
    static const S3ListMultipartUploadsHandler uploadsHandler = {{&onProperties, &onComplete},
                                                                 &onUploads};
    static const S3ListPartsHandler partsHandler = {{&onProperties, &onComplete}, &onParts};
    static const S3ResponseHandler abortHandler = {&onProperties, &onComplete};
    static const S3InitiateMultipartUploadHandler initiateHandler = {{&onProperties, &onComplete},
                                                                     &onUploadId};
    static const S3PutObjectHandler partHandler = {{&onProperties, &onComplete}, &onPartData};
    static const S3CompleteMultipartUploadHandler completeHandler = {
        {&onProperties, &onComplete}, &onCompleted};

    S3RequestContext *context = link_.context ? link_.context() : nullptr;
    const S3BucketContext *bucket = link_.bucket;
    const char *key = key_.c_str();
    // What the request names, kept for the call: with no context, what it
    // is taken from may change before the call returns.
    const std::string candidate =
        current_ < candidates_.size() ? candidates_[current_].uploadId : std::string();
    // Counted before the call, since without a context ended() takes the count down again before
    // the call returns.
    ++inFlight_;
    if (link_.started) {
        link_.started();
    }
    // With no context the request ends, and request goes, before the call returns.
    S3_set_thread_trace_stream(link_.trace);
    switch (request->phase) {
    case Phase::Find:
        S3_list_multipart_uploads(bucket, key,
                                  keyMarker_.empty() ? nullptr : keyMarker_.c_str(),
                                  uploadIdMarker_.empty() ? nullptr : uploadIdMarker_.c_str(), 0,
                                  context, &uploadsHandler, request);
        break;
    case Phase::Inspect:
        S3_list_parts(bucket, key, candidate.c_str(), partMarker_, 0, context, &partsHandler,
                      request);
        break;
    case Phase::Discard:
        S3_abort_multipart_upload(bucket, key, candidate.c_str(), context, &abortHandler,
                                  request);
        break;
    case Phase::Initiate:
        // properties_ and head_ are members, so what the properties point to stays in place while
        // the request runs.
        fillPutProperties(head_, cannedAcl_, properties_);
        properties_.md5 = nullptr;  // the start has no body
        S3_initiate_multipart_upload(bucket, key, &properties_, context, &initiateHandler,
                                     request);
        break;
    case Phase::Send: {
        // A copy for the same reason as candidate: the request and its md5 may be gone before the
        // call returns.
        const std::string md5 = request->md5;
        S3_upload_part(bucket, key, uploadId_.c_str(), static_cast<int>(request->part) + 1,
                       request->remaining, md5.c_str(), nullptr, context, &partHandler, request);
        break;
    }
    case Phase::Complete: {
        // The service wants the parts in ascending order, numbered from 1, so index 0 goes as part
        // 1. The ETag pointers lead into parts_, which does not change during this phase.
        std::vector<S3UploadedPart> list;
        list.reserve(parts_.size());
        for (std::size_t i = 0; i < parts_.size(); ++i) {
            list.push_back({static_cast<int>(i) + 1, parts_[i].eTag.c_str()});
        }
        S3_complete_multipart_upload(bucket, key, uploadId_.c_str(), static_cast<int>(list.size()),
                                     list.data(), context, &completeHandler, request);
        break;
    }
    case Phase::Confirm:
        // The handler of the aborts fits here too: the answer has no body, and onProperties keeps
        // its ETag.
        S3_head_object(bucket, key, context, &abortHandler, request);
        break;
    case Phase::Abort:
        S3_abort_multipart_upload(bucket, key, uploadId_.c_str(), context, &abortHandler, request);
        break;
    case Phase::Done:
        break;
    }
    // Unset again, so that later requests of this thread do not trace into this upload's stream.
    S3_set_thread_trace_stream(nullptr);
}

// The end of one attempt: another one after a wait when the failure may mend
// and attempts remain (a part of an upload that has failed is not tried
// again), else the next step.
void PartedUpload::ended(Request &request, S3Status status, const S3ErrorDetails *details)
{
    // Taken down first, so that the steps below count just the other requests in flight.
    --inFlight_;
    const bool send = request.phase == Phase::Send;
    if (status != S3StatusOK && !(send && failed_)) {
        // A part counts its own attempts; the other steps share attempts_, which nextStep() sets
        // back to 0.
        int &attempts = send ? parts_[request.part].attempts : attempts_;
        const RetryDecision retry = decideRetry(status, details, attempts, retriesSetting,
                                                link_.unreachable && *link_.unreachable);
        if (retry.again) {
            if (link_.report) {
                const std::string line = retryLine(key_, status, attempts) + "\n";
                std::fwrite(line.data(), 1, line.size(), link_.report);
                std::fflush(link_.report);
            }
            const int64_t due = monotonicMs() + retry.waitMs;
            if (send) {
                parts_[request.part].state = PartState::Missing;
                parts_[request.part].dueMs = due;
                // Later parts may have gone out already: with nextPart_ at 5 and index 2 to be
                // sent again, the scans have to begin at 2, or they would pass it over.
                nextPart_ = std::min(nextPart_, request.part);
            } else {
                // nextStep() would not do here: it clears the attempt count and the due time, and
                // the retries would then have neither limit nor wait.
                dueMs_ = due;
                stepReady_ = true;
            }
            if (link_.ended) {
                link_.ended();
            }
            return;
        }
        // Set when such a failure is not retried any more; decideRetry() is told of it at the
        // failures that follow.
        if (isUnreachable(status) && link_.unreachable) {
            *link_.unreachable = true;
        }
    }
    advance(request, status, details);
    // Told last, when the phase is settled, so that a listener asking startable() or done() gets
    // the new state.
    if (link_.ended) {
        link_.ended();
    }
}

// Makes the next request ready without sending it; startNext() does that when the driver calls.
// The count starts afresh, so each page of a listing has its own attempts too.
void PartedUpload::nextStep(Phase phase)
{
    phase_ = phase;
    attempts_ = 0;
    dueMs_ = 0;
    stepReady_ = true;
}

// Chooses what follows a request that is not retried. It sends nothing itself, so that without a
// context a long run of steps does not nest one library call inside another.
void PartedUpload::advance(Request &request, S3Status status, const S3ErrorDetails *details)
{
    const bool ok = status == S3StatusOK;
    switch (request.phase) {
    case Phase::Find:
        if (ok) {
            for (const std::string &id : request.found) {
                // A candidate counts as matching until a listed part proves otherwise, so an
                // upload with no parts stored matches as well.
                candidates_.push_back({id, false, true, {}});
            }
            // The uploads come in key order: once past the key, none is its.
            const bool more = request.truncated && request.lastKey == key_;
            const std::string nextKey = request.nextKey.empty() ? request.lastKey : request.nextKey;
            const std::string nextId =
                request.nextUploadId.empty() ? request.lastUploadId : request.nextUploadId;
            // Markers that did not move would bring the same page again without end, so the search
            // stops there.
            if (more && !nextKey.empty() &&
                (nextKey != keyMarker_ || nextId != uploadIdMarker_)) {
                keyMarker_ = nextKey;
                uploadIdMarker_ = nextId;
                nextStep(Phase::Find);
                return;
            }
        }
        // A listing that fails leaves the uploads it did not show alone; a
        // new one is started.
        afterFind();
        return;
    case Phase::Inspect: {
        Candidate &candidate = candidates_[current_];
        if (ok) {
            for (const Request::Listed &part : request.listed) {
                noteListedPart(candidate, part.number, part.size, part.eTag);
            }
            // The marker has to grow from page to page, or the listing would repeat itself. A
            // candidate that no longer matches needs no further pages.
            const int marker = request.nextPartMarker ? request.nextPartMarker : request.lastPart;
            if (request.truncated && candidate.matches && marker > partMarker_) {
                partMarker_ = marker;
                nextStep(Phase::Inspect);
                return;
            }
            // Also reached after a mismatch with pages left unread: one foreign part is enough to
            // know that the upload is not this file's and may be aborted.
            candidate.inspected = true;
        }
        afterInspect();
        return;
    }
    case Phase::Discard:
        // Moves on whatever the status: an old upload that could not be aborted does not hold up
        // this one.
        ++current_;
        afterDiscard();
        return;
    case Phase::Initiate:
        if (ok && !request.uploadId.empty()) {
            uploadId_ = request.uploadId;
            beginSend();
        } else {
            // An OK without an id is a failure too, as parts could not be addressed to the upload.
            // With no id there is nothing to abort, so the phase goes straight to Done.
            fail(ok ? S3StatusXmlParseFailure : status, details);
            phase_ = Phase::Done;
        }
        return;
    case Phase::Send:
        partEnded(request, status, details);
        return;
    case Phase::Complete:
        if (ok) {
            eTag_ = trimQuote(request.eTag);
            phase_ = Phase::Done;
        } else if (status == S3StatusErrorNoSuchUpload && attempts_ > 1) {
            // An earlier attempt may have completed it, its answer lost.
            fail(status, details);
            // The failure is noted before the question is asked, and it stands if Confirm does not
            // find the object.
            nextStep(Phase::Confirm);
        } else {
            fail(status, details);
            abortOrFinish();
        }
        return;
    // digests_ is filled for the whole file by now: a part's digest was needed either to send it
    // or to match it in a listing.
    case Phase::Confirm:
        // Stored whole with these very parts: the completion did happen.
        if (ok && trimQuote(request.eTag) == partsETag(digests_)) {
            failed_ = false;
            status_ = S3StatusOK;
            eTag_ = trimQuote(request.eTag);
        }
        phase_ = Phase::Done;
        return;
    // The result of the abort is not looked at; status_ keeps the failure that led to it.
    case Phase::Abort:
    case Phase::Done:
        phase_ = Phase::Done;
        return;
    }
}

void PartedUpload::afterFind()
{
    // current_ walks the candidates twice, first to inspect them and then to discard. partMarker_
    // belongs to the candidate being listed and starts at 0 for each.
    current_ = 0;
    partMarker_ = 0;
    if (!candidates_.empty()) {
        nextStep(Phase::Inspect);
    } else if (mode_ == Mode::Inspect) {
        finishInspection();
    } else {
        nextStep(Phase::Initiate);
    }
}

// The upload whose parts are this file's, and of those the one with the most
// parts stored, is continued; the others are aborted. One whose parts could
// not be listed is left alone.
void PartedUpload::afterInspect()
{
    const Candidate &candidate = candidates_[current_];
    // SIZE_MAX means that none is chosen yet. A later candidate must have more parts to win, so
    // among equals the first stays: with 3, 5 and 5 matching parts, index 1 is chosen.
    if (candidate.inspected && candidate.matches &&
        (chosen_ == SIZE_MAX || candidate.parts.size() > candidates_[chosen_].parts.size())) {
        chosen_ = current_;
    }
    ++current_;
    partMarker_ = 0;
    if (current_ < candidates_.size()) {
        nextStep(Phase::Inspect);
    } else if (mode_ == Mode::Inspect) {
        finishInspection();
    } else {
        current_ = 0;
        afterDiscard();
    }
}

// Entered again after each abort, with current_ moved on by one. Once the list is through, it
// continues the chosen upload or starts a new one.
void PartedUpload::afterDiscard()
{
    while (current_ < candidates_.size() &&
           (current_ == chosen_ || !candidates_[current_].inspected)) {
        ++current_;
    }
    if (current_ < candidates_.size()) {
        nextStep(Phase::Discard);
        return;
    }
    if (chosen_ == SIZE_MAX) {
        nextStep(Phase::Initiate);
        return;
    }
    const Candidate &chosen = candidates_[chosen_];
    uploadId_ = chosen.uploadId;
    // noteListedPart() admitted only numbers from 1 to parts_.size(), so number - 1 is a valid
    // index here.
    for (const auto &[number, eTag] : chosen.parts) {
        parts_[static_cast<std::size_t>(number) - 1].state = PartState::Stored;
        parts_[static_cast<std::size_t>(number) - 1].eTag = eTag;
    }
    // Ends the life of what chosen refers to; the id and the ETags have been copied out before.
    candidates_.clear();
    beginSend();
}

void PartedUpload::beginSend()
{
    phase_ = Phase::Send;
    nextPart_ = 0;
    // With parts 1, 2 and 4 stored, nextPart_ stops at index 2, and the scans later pass over part
    // 4 by its state.
    while (nextPart_ < parts_.size() && parts_[nextPart_].state != PartState::Missing) {
        ++nextPart_;
    }
    if (nextPart_ == parts_.size()) {
        afterSend();  // every part was stored by the run that started it
    }
}

// Records the end of one part. The phase changes only when no other part is in flight, so the
// completion or the abort does not overtake a part still being sent.
void PartedUpload::partEnded(Request &request, S3Status status, const S3ErrorDetails *details)
{
    Part &part = parts_[request.part];
    if (status == S3StatusOK && !failed_) {
        part.state = PartState::Stored;
        // A service that names no ETag stores the part under its MD5.
        part.eTag = request.eTag.empty() ? "\"" + hexOf(digests_[request.part]) + "\""
                                         : request.eTag;
        if (partStoredHook) {
            partStoredHook(static_cast<int>(request.part) + 1);
        }
    } else {
        part.state = PartState::Missing;
        // The first failure is the one reported; parts that end after it do not replace it.
        if (!failed_) {
            fail(status, details);
        }
    }
    if (inFlight_ > 0) {
        return;  // the rest ends first
    }
    if (failed_) {
        // A file that changed under the upload is reported as such, whatever
        // the part's refusal said (another digest, a body cut short).
        if (!fileUnchanged()) {
            failChanged();
        }
        abortOrFinish();
        return;
    }
    // Nothing in flight does not mean that all is sent: parts may still wait for their first start
    // or for a retry.
    if (std::all_of(parts_.begin(), parts_.end(),
                    [](const Part &p) { return p.state == PartState::Stored; })) {
        afterSend();
    }
}

// Every part is stored: the object is made of them only when the file is
// still the one whose parts were read.
void PartedUpload::afterSend()
{
    if (!fileUnchanged()) {
        failChanged();
        abortOrFinish();
        return;
    }
    nextStep(Phase::Complete);
}

// Copies the details with their texts, so that details() can serve them after the callback has
// returned. A second call replaces what the first one noted.
void PartedUpload::fail(S3Status status, const S3ErrorDetails *details)
{
    failed_ = true;
    status_ = status;
    hasDetails_ = details != nullptr;
    if (!details) {
        return;
    }
    // Copies the plain fields but also the library's pointers, which are turned to this object's
    // own strings below.
    details_ = *details;
    message_ = details->message ? details->message : "";
    resource_ = details->resource ? details->resource : "";
    furtherDetails_ = details->furtherDetails ? details->furtherDetails : "";
    extraNames_.clear();
    extraValues_.clear();
    for (int i = 0; details->extraDetails && i < details->extraDetailsCount; ++i) {
        extraNames_.push_back(details->extraDetails[i].name ? details->extraDetails[i].name : "");
        extraValues_.push_back(details->extraDetails[i].value ? details->extraDetails[i].value
                                                              : "");
    }
    extra_.clear();
    // The pointers are taken in a second loop, after both lists have stopped growing, because
    // push_back may move the strings.
    for (std::size_t i = 0; i < extraNames_.size(); ++i) {
        extra_.push_back({extraNames_[i].c_str(), extraValues_[i].c_str()});
    }
    // A text that was null stays null, so that it can be told from an empty one.
    details_.message = details->message ? message_.c_str() : nullptr;
    details_.resource = details->resource ? resource_.c_str() : nullptr;
    details_.furtherDetails = details->furtherDetails ? furtherDetails_.c_str() : nullptr;
    details_.extraDetailsCount = static_cast<int>(extra_.size());
    details_.extraDetails = extra_.empty() ? nullptr : extra_.data();
}

void PartedUpload::failChanged()
{
    S3ErrorDetails details = {};
    details.message = changedMessage;
    details.retryAfterSeconds = -1;
    fail(S3StatusAbortedByCallback, &details);
}

// Called with no request in flight. Without an upload id the service holds nothing to take back;
// otherwise the abort drops the parts stored so far.
void PartedUpload::abortOrFinish()
{
    if (uploadId_.empty()) {
        phase_ = Phase::Done;
    } else {
        nextStep(Phase::Abort);
    }
}

// Describes the choice that afterInspect() and afterDiscard() would act on. Candidates whose
// listing failed get no line, as an upload would leave them alone.
void PartedUpload::finishInspection()
{
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
        const Candidate &candidate = candidates_[i];
        if (i == chosen_) {
            inspection_ += "continue:" + key_ + " ; uploadId:" + candidate.uploadId + " ; " +
                           std::to_string(candidate.parts.size()) + " of " +
                           std::to_string(parts_.size()) + " parts stored\n";
        } else if (candidate.inspected) {
            inspection_ += "abort:" + key_ + " ; uploadId:" + candidate.uploadId + "\n";
        }
    }
    phase_ = Phase::Done;
}

// A file that could not be examined at the start counts as changed, because there is nothing to
// compare it with.
bool PartedUpload::fileUnchanged() const
{
    struct stat st;
    return identityKnown_ && ::stat(path_.c_str(), &st) == 0 &&
           sameIdentity(identity_, identityOf(st));
}

// A listed part is this file's when it has the place, the size and the MD5
// of one of the file's parts as this run cuts them.
void PartedUpload::noteListedPart(Candidate &candidate, int number, uint64_t size,
                                  const std::string &eTag)
{
    if (!candidate.matches) {
        return;
    }
    // A number of 0 wraps around to SIZE_MAX, which the test of number < 1 catches. Place and size
    // are tested before the digest, so the file is read only for a part that can still match.
    const std::size_t index = static_cast<std::size_t>(number) - 1;
    if (number < 1 || index >= parts_.size() || size != partLength(index) ||
        !ensureDigest(index) || lowerCase(trimQuote(eTag)) != hexOf(digests_[index])) {
        candidate.matches = false;
        candidate.parts.clear();
        return;
    }
    candidate.parts.emplace_back(number, eTag);
}

// The digest of a part the catalogue did not make is made from the file,
// before the part is sent.
bool PartedUpload::ensureDigest(std::size_t index)
{
    // A digest once known is kept, so a retry does not read the part again to hash it.
    if (digestKnown_[index]) {
        return true;
    }
    std::FILE *file = std::fopen(path_.c_str(), "r");
    if (!file) {
        return false;
    }
    const uint64_t length = partLength(index);
    bool read = ::fseeko(file, static_cast<off_t>(static_cast<uint64_t>(index) * partSize_),
                         SEEK_SET) == 0;
    // The hasher is given this part's length as its part size, so that exactly one digest is
    // expected; another count is refused below.
    PartHasher hasher(length);
    unsigned char buffer[64 * 1024];
    uint64_t left = length;
    while (read && left > 0) {
        const std::size_t n =
            std::fread(buffer, 1, static_cast<std::size_t>(std::min<uint64_t>(left, sizeof buffer)),
                       file);
        if (n == 0) {
            // The file ends before the part does, so a digest of the bytes read would not be the
            // part's.
            read = false;
            break;
        }
        hasher.update(buffer, n);
        left -= n;
    }
    std::fclose(file);
    const std::vector<RawDigest> digest = hasher.finish();
    if (!read || digest.size() != 1) {
        return false;
    }
    digests_[index] = digest[0];
    digestKnown_[index] = true;
    return true;
}

// Keeps the ETag header for the two phases that use it; the ETag of a completed upload comes
// through onCompleted instead.
S3Status PartedUpload::onProperties(const S3ResponseProperties *properties, void *data)
{
    Request *request = static_cast<Request *>(data);
    if ((request->phase == Phase::Send || request->phase == Phase::Confirm) && properties &&
        properties->eTag) {
        request->eTag = properties->eTag;
    }
    return S3StatusOK;
}

// The end of each request: it closes the part's file, hands over the result and deletes the
// request, so ended() and what it calls must copy whatever they keep.
void PartedUpload::onComplete(S3Status status, const S3ErrorDetails *details, void *data)
{
    Request *request = static_cast<Request *>(data);
    if (request->file) {
        std::fclose(request->file);
        request->file = nullptr;
    }
    request->owner->ended(*request, status, details);
    delete request;
}

// A file that ends before the part does was cut short after it was sized:
// the request is aborted at once.
int PartedUpload::onPartData(int bufferSize, char *buffer, void *data)
{
    Request *request = static_cast<Request *>(data);
    if (bufferSize <= 0) {
        return 0;
    }
    // Bounded by the part, because the file goes on with the next one: with a buffer of 16384
    // bytes and 100 remaining, 100 are read.
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<uint64_t>(static_cast<uint64_t>(bufferSize),
                                                    request->remaining));
    const std::size_t n = wanted ? std::fread(buffer, 1, wanted, request->file) : 0;
    request->remaining -= n;
    progressSent(n);
    return n == 0 ? -1 : static_cast<int>(n);
}

S3Status PartedUpload::onUploadId(const char *uploadId, void *data)
{
    // A missing id becomes an empty one, which advance() treats as a failed start.
    static_cast<Request *>(data)->uploadId = uploadId ? uploadId : "";
    return S3StatusOK;
}

S3Status PartedUpload::onCompleted(const char *, const char *eTag, void *data)
{
    static_cast<Request *>(data)->eTag = eTag ? eTag : "";
    return S3StatusOK;
}

S3Status PartedUpload::onParts(int isTruncated, int nextPartNumberMarker, int count,
                               const S3ListPart *parts, void *data)
{
    Request *request = static_cast<Request *>(data);
    request->truncated = isTruncated != 0;
    request->nextPartMarker = nextPartNumberMarker;
    for (int i = 0; i < count; ++i) {
        request->listed.push_back({parts[i].partNumber, parts[i].size,
                                   parts[i].eTag ? parts[i].eTag : ""});
        request->lastPart = parts[i].partNumber;
    }
    return S3StatusOK;
}

S3Status PartedUpload::onUploads(int isTruncated, const char *nextKeyMarker,
                                 const char *nextUploadIdMarker, int count,
                                 const S3ListMultipartUpload *uploads, void *data)
{
    Request *request = static_cast<Request *>(data);
    const std::string &key = request->owner->key_;
    request->truncated = isTruncated != 0;
    request->nextKey = nextKeyMarker ? nextKeyMarker : "";
    request->nextUploadId = nextUploadIdMarker ? nextUploadIdMarker : "";
    for (int i = 0; i < count; ++i) {
        const std::string listedKey = uploads[i].key ? uploads[i].key : "";
        const std::string id = uploads[i].uploadId ? uploads[i].uploadId : "";
        // Other keys may stand in the listing as well, so only an exact match is taken.
        if (listedKey == key && !id.empty()) {
            request->found.push_back(id);
        }
        // Noted for foreign keys too: advance() compares lastKey with the upload's key to see
        // whether the listing has gone past it.
        request->lastKey = listedKey;
        request->lastUploadId = id;
    }
    return S3StatusOK;
}

std::string describeIncompleteUploads(const S3BucketContext &bucket, const std::string &key,
                                      const std::string &path, uint64_t size)
{
    if (!goesInParts(size)) {
        return "";
    }
    char *retries = nullptr;
    std::size_t retriesSize = 0;
    // Gathers in memory the lines that ended() writes for retries. If the stream cannot be made,
    // it is null and ended() writes none.
    std::FILE *report = open_memstream(&retries, &retriesSize);
    bool unreachable = false;
    PartedUpload::Link link;
    link.bucket = &bucket;
    link.report = report;
    link.unreachable = &unreachable;
    UploadHead head;
    head.size = size;
    std::string lines;
    {
        // Inspect mode ends before Initiate, so the ACL given here is not sent, and head needs no
        // more than the size.
        PartedUpload inspection(key, path, head, S3CannedAclPrivate, link,
                                PartedUpload::Mode::Inspect);
        // Each request runs to its end at once: only a retry's wait comes between.
        while (!inspection.done()) {
            if (inspection.startable()) {
                inspection.startNext();
                continue;
            }
            const int64_t wait = inspection.msUntilStartable();
            // A negative wait means that no start will come due, so the loop ends instead of
            // sleeping on.
            if (wait < 0) {
                break;
            }
            retrySleep(wait);
        }
        lines = inspection.inspection();
    }
    if (report) {
        // Closing brings the buffer pointer and its size up to date, so they are read only after
        // it. The buffer belongs to this function, which frees it once it is copied.
        std::fclose(report);
    }
    const std::string retryLines = retries ? std::string(retries, retriesSize) : std::string();
    std::free(retries);
    return retryLines + lines;
}
