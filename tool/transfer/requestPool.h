// One pool of connections for a run's requests to its bucket: the listing's
// pages, the uploads, the deletions. They are all made in one request context
// on the thread that owns the pool, so a connection the listing opened
// carries the uploads after it, and no request opens a connection while an
// idle one to the service is there (the library's connection cache belongs to
// its context and is not to be shared between threads).
#ifndef PUBLISH_REQUESTPOOL_H
#define PUBLISH_REQUESTPOOL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "s3/myS3Context.h"
#include "tolvane.h"

class RequestPool
{
public:
    // Whoever makes requests in the pool and may have one due later (a retry
    // after its wait, the next page of a listing): the pool asks how long
    // until then, and after each step lets it start what is due and settle
    // what ended.
    class Client
    {
    public:
        virtual ~Client() = default;
        // Milliseconds until something is due; 0: now; -1: nothing waits.
        virtual int64_t msUntilDue() const = 0;
        virtual void afterStep() = 0;
    };

    explicit RequestPool(const std::string &bucket);
    // Ends every request still in flight (each completes as failed).
    ~RequestPool();
    RequestPool(const RequestPool &) = delete;
    RequestPool &operator=(const RequestPool &) = delete;

    // Starts the library and reads the credentials on first use (a run with
    // nothing to send never does); false when either fails.
    bool ready();
    const std::string &bucket() const { return bucket_; }
    const S3BucketContext *bucketContext() const { return &bucketContext_; }
    // Null: each request runs at once, to its end, inside the call that
    // makes it (one at a time was asked for, or no context could be made).
    S3RequestContext *context() const { return context_; }

    // One at a time: the pool makes no context (call before ready()).
    void runOneAtATime() { oneAtATime_ = true; }

    // Counts the requests in flight: each client tells the pool when it adds
    // one to the context and when one completes.
    void added() { ++inFlight_; }
    void completed() { --inFlight_; }
    std::size_t inFlight() const { return inFlight_; }

    void join(Client &client) { clients_.push_back(&client); }
    void leave(Client &client);

    // True while a request is in flight or a client has something due.
    bool busy() const;

    // Lets the requests in flight move: waits until one moves or something
    // is due, at most maxWaitMs (-1: no bound), then starts what is due.
    void step(int64_t maxWaitMs = -1);

private:
    int64_t msUntilDue() const;

    std::string bucket_;
    MyS3Context library_;
    S3BucketContext bucketContext_ = {};
    bool startTried_ = false;
    bool libraryReady_ = false;
    bool oneAtATime_ = false;
    S3RequestContext *context_ = nullptr;
    std::size_t inFlight_ = 0;
    std::vector<Client *> clients_;
};

#endif
