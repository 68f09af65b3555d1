// Uploads (and deletions) kept in flight together on one thread, reported
// one after another as a one-at-a-time run would report them, each failure
// that another attempt may mend tried again after a wait (retryPolicy.h)
// without holding up the others. A file that goes in parts (partDigests.h)
// is a multipart upload whose parts take slots like other requests
// (partedUpload.h); its report is that of a single upload.
#ifndef PUBLISH_UPLOADQUEUE_H
#define PUBLISH_UPLOADQUEUE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "local/myS3Common.h"
#include "site/headersFile.h"
#include "transfer/inFlightLimit.h"
#include "transfer/outputCapture.h"
#include "transfer/requestPool.h"
#include "s3/myS3Context.h"
#include "tolvane.h"

class UploadQueue : private RequestPool::Client
{
public:
    // How the requests ended, counted as each one's outcome is settled.
    struct Tally
    {
        uint64_t uploaded = 0;       // uploads that ended with status OK
        uint64_t uploadedBytes = 0;  // their sizes
        uint64_t uploadsFailed = 0;  // uploads that failed or could not be prepared
        uint64_t deleted = 0;        // deletions that ended with status OK
        uint64_t deletesFailed = 0;  // deletions that failed or could not be made
        uint64_t headersUpdated = 0; // headers updates that ended with status OK
        uint64_t headersFailed = 0;  // headers updates that failed or could not be made
    };

    // Requests in flight at once as limit allows, in a pool of its own. Every
    // upload is sent with storageClass (empty: none).
    UploadQueue(const std::string &bucket, const InFlightLimit &limit,
                const std::string &storageClass = "REDUCED_REDUNDANCY");
    // The same in the run's pool, beside its other requests (the listing).
    UploadQueue(RequestPool &pool, const InFlightLimit &limit, const std::string &storageClass);
    // Runs whatever is still queued to its end (see finish()).
    ~UploadQueue() override;
    UploadQueue(const UploadQueue &) = delete;
    UploadQueue &operator=(const UploadQueue &) = delete;

    // Uploads the file at path under key. preface is the report text that
    // comes before the response's (whole lines). The file is sized, digested
    // and typed now, on this thread; when a slot is not free, this runs the
    // requests in flight until one is. Whatever the file's outcome, its
    // report comes out after the reports of every file added before it.
    // headers: the key's per-path headers; contentType: the file's content
    // type when the caller has typed it already (null: typed here); digest:
    // the file's digest as the run's catalogue knows it (null: none; see
    // md5Base64Of).
    void add(const std::string &key, const std::string &path, S3CannedAcl cannedAcl,
             const std::string &preface, const ObjectHeaders &headers = ObjectHeaders(),
             const std::string *contentType = nullptr,
             const CataloguedDigest *digest = nullptr);

    // An upload whose place in the report is taken now and whose request
    // waits for startLater (a page that must not go live before the files
    // it refers to), or never goes when dropLater gives its place up.
    struct Upload;
    Upload *addLater(const std::string &key, const std::string &path, S3CannedAcl cannedAcl,
                     const std::string &preface, const ObjectHeaders &headers = ObjectHeaders(),
                     const std::string *contentType = nullptr,
                     const CataloguedDigest *digest = nullptr);
    void startLater(Upload *upload);
    void dropLater(Upload *upload);

    // An upload whose request starts now and whose place in the report is
    // taken later, by place, once the files before it have been added: a
    // file decided before its turn (bucket/keyChecks.h). Any not placed by
    // finish() are placed then, in key order.
    Upload *addEarly(const std::string &key, const std::string &path, S3CannedAcl cannedAcl,
                     const std::string &preface, const ObjectHeaders &headers,
                     const std::string *contentType, const CataloguedDigest *digest);
    void place(Upload *upload);

    // Gives key's object the content type, ACL, storage class and headers
    // of the file at path now, with a copy of the object onto itself that
    // replaces them and sends no body; with the same slots, retries and
    // ordered report as an upload.
    // checkFirst: what the object carries is not known; a HEAD decides, and
    // when it already carries them, nothing more is sent or reported.
    void addHeaders(const std::string &key, const std::string &path, S3CannedAcl cannedAcl,
                    const std::string &preface, const ObjectHeaders &headers,
                    bool checkFirst = false);

    // Deletes key, with the same slots, retries and ordered report as an
    // upload.
    void addDelete(const std::string &key, const std::string &preface);

    // Runs every request (and every retry) to its end and writes out the
    // remaining reports.
    void finish();

    // While held, no report is written, each waits in its place: the run
    // holds them until what comes before them in the report (the listing's
    // lines) has been written. Releasing writes those that are due.
    void holdReports() { held_ = true; }
    void releaseReports();

    // Lets the requests in flight in the pool move for at most maxWaitMs
    // (less when one ends sooner); does nothing when none is in flight or
    // waiting there.
    void poll(int64_t maxWaitMs);
    bool busy() const { return working() || pool_.busy(); }

    // The outcomes settled so far (all of them after finish()).
    const Tally &tally() const { return tally_; }

    // Each upload or headers update that ended with status OK so far, with
    // the ETag the service answered (without its quotes; empty when it sent
    // none), by key.
    const std::map<std::string, std::string> &stored() const { return stored_; }

    // The keys whose HEAD (addHeaders with checkFirst) found the headers
    // already there.
    const std::set<std::string> &headersFound() const { return headersFound_; }

private:
    bool ready();
    void launch(Upload &upload);
    void waitForSlot();
    void start(Upload &upload);
    void startDueRetries();
    void step(int64_t maxWaitMs = -1) { pool_.step(maxWaitMs); }
    std::size_t slots() const { return static_cast<std::size_t>(limit_.current()); }
    int64_t msUntilDue() const override;
    void afterStep() override;
    void reportFinished();
    bool working() const { return inFlight_ > 0 || !waiting_.empty() || !parted_.empty(); }
    void startParted(Upload &upload);
    void startParts();
    void settleParted(Upload &upload);
    void settle(Upload &upload, S3Status status, const S3ErrorDetails *details);
    void count(Upload &upload, bool succeeded);
    void park(Upload &upload);
    Upload &admit(const std::string &key, const std::string &preface);
    Upload &enqueue(std::unique_ptr<Upload> upload);
    Upload &prepare(Upload &upload, const std::string &path, S3CannedAcl cannedAcl,
                    const ObjectHeaders &headers, const std::string *contentType,
                    const CataloguedDigest *digest);
    void placeEarly();

    static S3Status onProperties(const S3ResponseProperties *properties, void *data);
    void checked(Upload &upload);
    static void onComplete(S3Status status, const S3ErrorDetails *details, void *data);
    static int onBody(int bufferSize, char *buffer, void *data);

    std::unique_ptr<RequestPool> ownPool_;  // when the queue has a pool of its own
    RequestPool &pool_;
    const std::string &bucket_;
    InFlightLimit limit_;
    std::string storageClass_;
    Tally tally_;
    std::map<std::string, std::string> stored_;
    std::set<std::string> headersFound_;
    // How many files may wait, done, for the report of an earlier one: this
    // bounds the memory a long head-of-line upload can make the others hold.
    std::size_t window_;
    uint64_t launches_ = 0;  // requests begun so far
    std::size_t inFlight_ = 0;
    // A place in the report order: the upload, or, once its outcome is
    // settled and its report waits for earlier ones, that report alone.
    struct Slot
    {
        explicit Slot(std::unique_ptr<Upload> placed);
        std::unique_ptr<Upload> upload;
        ParkedOutput parked;
        uint64_t launch = 0;  // the upload's, once it is let go
    };
    static bool settled(const Slot &slot);
    static bool waitsForWave(const Slot &slot);
    static uint64_t launchOf(const Slot &slot);
    void letGoOfParked();
    std::deque<Slot> pending_;          // in report order
    std::vector<Slot *> parkedSlots_;   // whose uploads are parked, to be let go
    std::vector<std::unique_ptr<Upload>> early_;   // started, not yet placed (addEarly)
    std::deque<Upload *> waiting_;                 // failed, to be tried again, by due time
    std::vector<Upload *> parted_;                 // being sent in parts, in report order
    bool unreachable_ = false;                     // an upload found the service unreachable
    bool held_ = false;                            // reports are held (holdReports)
};

#endif
