#include "transfer/requestPool.h"

#include <sys/select.h>

#include <algorithm>

#include "transfer/retryPolicy.h"

RequestPool::RequestPool(const std::string &bucket) : bucket_(bucket) {}

RequestPool::~RequestPool()
{
    S3_destroy_request_context(context_);
}

bool RequestPool::ready()
{
    if (!startTried_) {
        startTried_ = true;
        libraryReady_ = library_.initialize(bucket_.c_str(), bucketContext_);
        // Without a context (it could not be made) each request simply runs
        // to its end before the next is made.
        if (libraryReady_ && !oneAtATime_ && S3_create_request_context(&context_) != S3StatusOK) {
            context_ = nullptr;
        }
    }
    return libraryReady_;
}

void RequestPool::leave(Client &client)
{
    clients_.erase(std::remove(clients_.begin(), clients_.end(), &client), clients_.end());
}

int64_t RequestPool::msUntilDue() const
{
    int64_t soonest = -1;
    for (const Client *client : clients_) {
        const int64_t due = client->msUntilDue();
        if (due >= 0 && (soonest < 0 || due < soonest)) {
            soonest = due;
        }
    }
    return soonest;
}

bool RequestPool::busy() const
{
    return inFlight_ > 0 || msUntilDue() >= 0;
}

void RequestPool::step(int64_t maxWaitMs)
{
    const int64_t due = msUntilDue();
    if (context_ && inFlight_ > 0) {
        int64_t wait = due;
        if (maxWaitMs >= 0 && (wait < 0 || wait > maxWaitMs)) {
            wait = maxWaitMs;
        }
        fd_set readSet;
        fd_set writeSet;
        fd_set exceptSet;
        FD_ZERO(&readSet);
        FD_ZERO(&writeSet);
        FD_ZERO(&exceptSet);
        int maxFd = -1;
        S3_get_request_context_fdsets(context_, &readSet, &writeSet, &exceptSet, &maxFd);
        const int64_t transfers = S3_get_request_context_timeout(context_);
        if (wait < 0 || transfers < wait) {
            wait = transfers;
        }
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
    } else if (due > 0) {
        // Nothing in flight: only something due later is left to wait for.
        retrySleep(maxWaitMs >= 0 ? std::min(due, maxWaitMs) : due);
    }
    // A client may leave while it moves on: go over a copy.
    const std::vector<Client *> clients = clients_;
    for (Client *client : clients) {
        if (std::find(clients_.begin(), clients_.end(), client) != clients_.end()) {
            client->afterStep();
        }
    }
}
