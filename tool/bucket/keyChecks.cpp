/*
 * Asks about single keys with one HEAD request each, made in a pool shared with other requests.
 * ask() only starts a request; the callbacks fill in its Check as the pool is stepped, and
 * onComplete queues an answer when the result settles the key, for take() to collect. Each Check
 * is kept until the KeyChecks object goes, because the request holds its address and its trace is
 * written later, in the order asked.
 */
#include "bucket/keyChecks.h"

#include "transfer/outputCapture.h"
#include "tolvane.h"

struct KeyChecks::Check
{
    KeyChecks *owner = nullptr;
    std::string key;
    OutputCapture trace;  // the request's trace, held until writeTrace
    bool ended = false;
    bool traced = false;
    bool answered = false;  // properties came
    S3Obj object;
};

KeyChecks::KeyChecks(RequestPool &pool, std::size_t most, std::size_t inFlightMost)
    : pool_(pool), most_(most), inFlightMost_(inFlightMost)
{
}

KeyChecks::~KeyChecks()
{
    // The callbacks reach back into this object through owner, so it must not go while a request
    // can still complete.
    while (inFlight_ > 0) {
        pool_.step(100);
    }
    writeTrace();
}

bool KeyChecks::canAsk() const
{
    return !spent() && pool_.context() && pool_.inFlight() < inFlightMost_;
}

bool KeyChecks::ask(const std::string &key)
{
    if (!canAsk() || !pool_.ready()) {
        return false;
    }
    checks_.push_back(std::make_unique<Check>());
    Check &check = *checks_.back();
    check.owner = this;
    check.key = key;
    ++asked_;
    // Without a capture no request is made. The key still counts as asked and gets no answer, so
    // the listing decides it.
    if (!check.trace.ready()) {
        check.ended = true;
        return true;
    }
    static const S3ResponseHandler handler = {&onProperties, &onComplete};
    // All bookkeeping comes before the request is made, so a completion from within that call
    // would find it in place.
    flying_[key] = &check;
    ++inFlight_;
    pool_.added();
    S3_set_thread_trace_stream(check.trace.err());
    S3_head_object(pool_.bucketContext(), key.c_str(), pool_.context(), &handler, &check);
    // Reset so that later requests made on this thread do not write into this check's trace.
    S3_set_thread_trace_stream(nullptr);
    return true;
}

S3Status KeyChecks::onProperties(const S3ResponseProperties *properties, void *data)
{
    Check *check = static_cast<Check *>(data);
    if (properties) {
        check->answered = true;
        check->object.key = check->key;
        check->object.size = properties->contentLength;
        // A missing ETag becomes an empty md5, which onComplete treats as undecided.
        check->object.md5 = trimQuote(properties->eTag ? properties->eTag : "");
        check->object.lastModified = properties->lastModified;
    }
    return S3StatusOK;
}

void KeyChecks::onComplete(S3Status status, const S3ErrorDetails *, void *data)
{
    Check *check = static_cast<Check *>(data);
    KeyChecks &owner = *check->owner;
    --owner.inFlight_;
    owner.pool_.completed();
    owner.flying_.erase(check->key);
    check->ended = true;
    // Found, with the ETag that decides; or surely not there. Anything else
    // (refused, unreachable, an answer without an ETag) is the listing's to
    // decide.
    if (status == S3StatusOK && check->answered && !check->object.md5.empty()) {
        owner.answers_.push_back({check->key, true, check->object});
    } else if (status == S3StatusHttpErrorNotFound || status == S3StatusErrorNoSuchKey) {
        owner.answers_.push_back({check->key, false, S3Obj()});
    } else if (status == S3StatusErrorAccessDenied || status == S3StatusHttpErrorForbidden) {
        // Credentials that may list and write but not read objects: every
        // other check would be refused too.
        owner.most_ = owner.asked_;
    }
}

std::vector<KeyChecks::Answer> KeyChecks::take()
{
    std::vector<Answer> taken;
    taken.swap(answers_);
    return taken;
}

bool KeyChecks::inFlight(const std::string &key) const
{
    return flying_.count(key) != 0;
}

void KeyChecks::writeTrace()
{
    for (const std::unique_ptr<Check> &check : checks_) {
        if (check->ended && !check->traced) {
            check->trace.replay();
            check->traced = true;
        }
    }
}
