// Single keys asked about (a HEAD each) in the run's pool of connections
// while the listing has not reached them. The service's answer for one key
// decides that key as a listing page would, so a file the digest store says
// changed can start its upload long before the listing's last page: on a
// distant service or a large bucket, most of a run that changed little.
#ifndef PUBLISH_KEYCHECKS_H
#define PUBLISH_KEYCHECKS_H

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "s3/myS3Obj.h"
#include "transfer/requestPool.h"

class KeyChecks
{
public:
    // At most most keys in all, and no check started while inFlightMost
    // requests of the pool (any of them) are in flight.
    KeyChecks(RequestPool &pool, std::size_t most, std::size_t inFlightMost);
    // Lets the checks still in flight end (the pool is stepped for them).
    ~KeyChecks();
    KeyChecks(const KeyChecks &) = delete;
    KeyChecks &operator=(const KeyChecks &) = delete;

    // True while a check may start now.
    bool canAsk() const;
    // True once no more may ever start (every one allowed was asked).
    bool spent() const { return asked_ >= most_; }
    // Starts the check of key when one may start now; false otherwise.
    bool ask(const std::string &key);

    // An answer that decides its key: the object as the service holds it,
    // or none. A check that failed in any other way decides nothing and is
    // not given (the listing decides that key, as without checks).
    struct Answer
    {
        std::string key;
        bool found = false;
        S3Obj object;  // when found: as a listing page would give it
    };
    // The answers that came since the last take.
    std::vector<Answer> take();

    // True while the check of key is in flight.
    bool inFlight(const std::string &key) const;

    // Writes the trace of the checks that ended and whose trace was not
    // written yet, in the order they were asked, where a request's trace
    // goes (it is no part of the report's lines).
    void writeTrace();

private:
    struct Check;
    static S3Status onProperties(const S3ResponseProperties *properties, void *data);
    static void onComplete(S3Status status, const S3ErrorDetails *details, void *data);

    RequestPool &pool_;
    std::size_t most_;
    std::size_t inFlightMost_;
    std::size_t asked_ = 0;
    std::size_t inFlight_ = 0;
    std::vector<std::unique_ptr<Check>> checks_;  // in the order asked
    std::map<std::string, const Check *> flying_;  // in flight, by key
    std::vector<Answer> answers_;                 // not yet taken
};

#endif
