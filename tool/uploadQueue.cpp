#include "uploadQueue.h"

#include <sys/select.h>

#include <algorithm>
#include <cstdio>

#include "myPutObj.h"
#include "outputCapture.h"
#include "sync.h"

struct UploadQueue::Upload
{
    UploadQueue *owner = nullptr;
    std::string key;
    std::string path;
    S3CannedAcl cannedAcl = S3CannedAclPrivate;
    UploadHead head;
    S3PutProperties properties = {};
    std::FILE *file = nullptr;
    // The file's report and trace, held until the files before it are reported.
    OutputCapture capture;
    bool done = false;
};

namespace {

void writeText(std::FILE *out, const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

// Runs the tool's response printers with the upload's held-back stream as the
// report stream: callbacks of every request run on this one thread.
class ReportTo
{
public:
    explicit ReportTo(std::FILE *out) { setReportStream(out); }
    ~ReportTo() { setReportStream(nullptr); }
};

}  // namespace

UploadQueue::UploadQueue(const std::string &bucket, int jobs)
    : bucket_(bucket), jobs_(static_cast<std::size_t>(std::max(jobs, 1)))
{
    window_ = std::max<std::size_t>(64, jobs_ * 32);
}

// The library is started (and the credentials read) by the first upload, as
// a run with nothing to upload never started it.
bool UploadQueue::ready()
{
    if (!startTried_) {
        startTried_ = true;
        libraryReady_ = library_.initialize(bucket_.c_str(), bucketContext_);
        // One at a time needs no context; without one (it could not be made)
        // each request simply runs to its end before the next is added.
        if (libraryReady_ && jobs_ > 1 &&
            S3_create_request_context(&context_) != S3StatusOK) {
            context_ = nullptr;
        }
    }
    return libraryReady_;
}

UploadQueue::~UploadQueue()
{
    finish();
    S3_destroy_request_context(context_);
}

void UploadQueue::add(const std::string &key, const std::string &path, S3CannedAcl cannedAcl,
                      const std::string &preface)
{
    waitForSlot();
    pending_.push_back(std::make_unique<Upload>());
    Upload &upload = *pending_.back();
    upload.owner = this;
    upload.key = key;
    upload.path = path;
    upload.cannedAcl = cannedAcl;
    writeText(upload.capture.out(), preface);
    // Sizing, digesting and typing stay on this thread (see UploadHead); only
    // the transfers overlap.
    if (ready() && upload.capture.ready() && readUploadHead(path, upload.head)) {
        upload.file = std::fopen(path.c_str(), "r");
    }
    if (upload.file) {
        start(upload);
    } else {
        publishNoteFailure();
        writeText(upload.capture.out(),
                  "upload error: bucket: " + bucket_ + " key:" + key + " path:" + path + "\n");
        upload.done = true;
    }
    reportFinished();
}

void UploadQueue::finish()
{
    while (inFlight_ > 0) {
        step();
    }
    reportFinished();
}

void UploadQueue::waitForSlot()
{
    while (inFlight_ >= jobs_ || (pending_.size() >= window_ && inFlight_ > 0)) {
        step();
    }
}

void UploadQueue::start(Upload &upload)
{
    fillPutProperties(upload.head, upload.cannedAcl, upload.properties);
    static const S3PutObjectHandler handler = {{&onProperties, &onComplete}, &onBody};
    ++inFlight_;
    // The request keeps the trace stream it is made with.
    S3_set_thread_trace_stream(upload.capture.err());
    S3_put_object(&bucketContext_, upload.key.c_str(), upload.head.size, &upload.properties,
                  context_, &handler, &upload);
    S3_set_thread_trace_stream(nullptr);
}

// Waits for the transfers in flight to move, for as long as the context
// asks, then lets them move and finishes those that are done.
void UploadQueue::step()
{
    if (!context_) {
        return;  // blocking requests are over before start() returns
    }
    fd_set readSet;
    fd_set writeSet;
    fd_set exceptSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&exceptSet);
    int maxFd = -1;
    S3_get_request_context_fdsets(context_, &readSet, &writeSet, &exceptSet, &maxFd);
    const int64_t wait = S3_get_request_context_timeout(context_);
    if (wait > 0) {
        timeval timeout = {static_cast<time_t>(wait / 1000),
                           static_cast<suseconds_t>((wait % 1000) * 1000)};
        select(maxFd + 1, &readSet, &writeSet, &exceptSet, &timeout);
    }
    if (S3_runonce_request_context(context_, nullptr) != S3StatusOK) {
        // The transfer library itself failed: end what is in flight (each
        // completes as failed) and go on one at a time.
        S3_destroy_request_context(context_);
        context_ = nullptr;
    }
    reportFinished();
}

void UploadQueue::reportFinished()
{
    while (!pending_.empty() && pending_.front()->done) {
        pending_.front()->capture.replay();
        pending_.pop_front();
    }
}

S3Status UploadQueue::onProperties(const S3ResponseProperties *properties, void *data)
{
    Upload *upload = static_cast<Upload *>(data);
    ReportTo report(upload->capture.out());
    return MyS3ResponsePropertiesCallback(properties, nullptr);
}

void UploadQueue::onComplete(S3Status status, const S3ErrorDetails *details, void *data)
{
    Upload *upload = static_cast<Upload *>(data);
    {
        ReportTo report(upload->capture.out());
        MyS3ResponseCompleteCallback(status, details, nullptr);
    }
    std::fclose(upload->file);
    upload->file = nullptr;
    upload->done = true;
    --upload->owner->inFlight_;
}

int UploadQueue::onBody(int bufferSize, char *buffer, void *data)
{
    return uploadBodyCallback(bufferSize, buffer, static_cast<Upload *>(data)->file);
}
