// One file sent as a multipart upload: the parts of a large file each on a
// request of its own, streamed from disk with its Content-MD5 and tried
// again on its own under the retry rules, then the object made of them. An
// upload a killed run left for the same key is continued when its parts are
// this file's, and aborted when they are not; an upload that cannot be
// finished whole (a part that fails for good, a file that changed while it
// was read) is aborted, so that nothing half-done is left or taken for done.
//
// It makes its requests one at a time when told to (startNext), as slots
// allow, on the caller's thread and request context: the upload queue runs
// it beside single uploads (uploadQueue.h); a dry run asks it only what it
// would do with the uploads it finds (describeIncompleteUploads).
#ifndef PUBLISH_PARTEDUPLOAD_H
#define PUBLISH_PARTEDUPLOAD_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "local/myS3Common.h"
#include "local/partDigests.h"
#include "transfer/myPutObj.h"
#include "tolvane.h"

class PartedUpload
{
public:
    // What its requests go through, and whom they tell.
    struct Link
    {
        const S3BucketContext *bucket = nullptr;
        // The request context of each request (asked each time: it may go
        // when it fails); none, or null: each request runs to its end at once.
        std::function<S3RequestContext *()> context;
        std::FILE *report = nullptr;   // where its retry lines go
        std::FILE *trace = nullptr;    // its requests' trace (null: the thread's default)
        bool *unreachable = nullptr;   // set once a request found the service unreachable
        // Called as each request is made, and as it ends (from its completion).
        std::function<void()> started;
        std::function<void()> ended;
    };

    enum class Mode
    {
        Upload,   // upload the file
        Inspect,  // only find the incomplete uploads of the key and what would become of them
    };

    // The file at path, of head.size bytes, sent as key with the properties of
    // head and cannedAcl (those of a single upload, set when the upload
    // starts). Nothing is sent before startNext.
    PartedUpload(const std::string &key, const std::string &path, const UploadHead &head,
                 S3CannedAcl cannedAcl, const Link &link, Mode mode = Mode::Upload);
    ~PartedUpload();
    PartedUpload(const PartedUpload &) = delete;
    PartedUpload &operator=(const PartedUpload &) = delete;

    // Whether a request may be made now; else how long until one may (-1:
    // only when one in flight ends).
    bool startable() const;
    int64_t msUntilStartable() const;
    // Makes the next request (startable() must be true).
    void startNext();
    int inFlight() const { return inFlight_; }

    // Done: nothing in flight and nothing more to do.
    bool done() const;
    // The outcome once done: OK with the object's ETag (unquoted), or the
    // failure that ended the upload, with its details (null when none).
    S3Status status() const { return status_; }
    const S3ErrorDetails *details() const;
    const std::string &eTag() const { return eTag_; }

    // Inspect mode, once done: a line for each incomplete upload of the key,
    // "continue:KEY ; uploadId:ID ; N of M parts stored" for the one a run
    // would continue, "abort:KEY ; uploadId:ID" for each it would abort.
    const std::string &inspection() const { return inspection_; }

private:
    struct Request;
    // Confirm: a completion tried again found no upload any more (an earlier
    // attempt may have completed it unanswered): the object's ETag tells.
    enum class Phase { Find, Inspect, Discard, Initiate, Send, Complete, Confirm, Abort, Done };
    enum class PartState { Missing, Sending, Stored };
    struct Part
    {
        PartState state = PartState::Missing;
        int attempts = 0;
        int64_t dueMs = 0;
        std::string eTag;  // as the service gave it, for the completion
    };
    // A listed upload of the key and what its parts say.
    struct Candidate
    {
        std::string uploadId;
        bool inspected = false;  // its parts were listed whole
        bool matches = true;     // every listed part is this file's
        std::vector<std::pair<int, std::string>> parts;  // number, ETag
    };

    void startRequest(Request *request);
    void startPart(std::size_t index);
    void ended(Request &request, S3Status status, const S3ErrorDetails *details);
    void advance(Request &request, S3Status status, const S3ErrorDetails *details);
    void partEnded(Request &request, S3Status status, const S3ErrorDetails *details);
    void afterFind();
    void afterInspect();
    void afterDiscard();
    void beginSend();
    void afterSend();
    void fail(S3Status status, const S3ErrorDetails *details);
    void failChanged();
    void abortOrFinish();
    void finishInspection();
    void nextStep(Phase phase);
    bool fileUnchanged() const;
    bool ensureDigest(std::size_t index);
    void noteListedPart(Candidate &candidate, int number, uint64_t size, const std::string &eTag);
    uint64_t partLength(std::size_t index) const;

    static S3Status onProperties(const S3ResponseProperties *properties, void *data);
    static void onComplete(S3Status status, const S3ErrorDetails *details, void *data);
    static int onPartData(int bufferSize, char *buffer, void *data);
    static S3Status onUploadId(const char *uploadId, void *data);
    static S3Status onCompleted(const char *location, const char *eTag, void *data);
    static S3Status onParts(int isTruncated, int nextPartNumberMarker, int count,
                            const S3ListPart *parts, void *data);
    static S3Status onUploads(int isTruncated, const char *nextKeyMarker,
                              const char *nextUploadIdMarker, int count,
                              const S3ListMultipartUpload *uploads, void *data);

    std::string key_;
    std::string path_;
    UploadHead head_;
    S3CannedAcl cannedAcl_;
    S3PutProperties properties_ = {};
    Link link_;
    Mode mode_;
    FileIdentity identity_ = {};  // before the first part was read
    bool identityKnown_ = false;

    uint64_t partSize_;
    std::vector<Part> parts_;
    std::vector<RawDigest> digests_;  // by part, as far as known
    std::vector<bool> digestKnown_;

    Phase phase_ = Phase::Find;
    int attempts_ = 0;   // of the request of a phase other than Send
    int64_t dueMs_ = 0;  // when it may be made again
    bool stepReady_ = true;
    std::string keyMarker_;       // the listing of uploads goes on after these
    std::string uploadIdMarker_;
    std::vector<Candidate> candidates_;
    std::size_t current_ = 0;     // the candidate inspected or discarded
    int partMarker_ = 0;          // the listing of its parts goes on after this
    std::size_t chosen_ = SIZE_MAX;  // the candidate continued
    std::string uploadId_;
    std::size_t nextPart_ = 0;    // no part before it is missing and not due later
    int inFlight_ = 0;

    bool failed_ = false;
    S3Status status_ = S3StatusOK;
    // The failure's details, kept beyond its callback.
    std::string message_, resource_, furtherDetails_;
    std::vector<std::string> extraNames_, extraValues_;
    std::vector<S3NameValue> extra_;
    S3ErrorDetails details_ = {};
    bool hasDetails_ = false;
    std::string eTag_;
    std::string inspection_;
};

// A dry run's account of the incomplete uploads of key that a run sending
// the file at path (size bytes) would find: PartedUpload::inspection()'s
// lines, with the retry lines of its requests before them; empty for a file
// that does not go in parts, or when the bucket lists none (or cannot be
// listed). Makes only listing requests, one at a time.
std::string describeIncompleteUploads(const S3BucketContext &bucket, const std::string &key,
                                      const std::string &path, uint64_t size);

// Test seam: called with the number of each part once the service has
// stored it (null: nothing), so that a test can change the file between parts.
void setPartStoredHook(void (*hook)(int partNumber));

#endif
