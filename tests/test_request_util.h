// Helpers shared by the request engine's tests: a recorder of every callback a
// request makes, the object operations run with it, the library's set-up as a
// scope, and a capture of standard error.
#ifndef TEST_REQUEST_UTIL_H
#define TEST_REQUEST_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "request.h"
#include "tolvane.h"
#include "util.h"

namespace enginetest {

// The fixed request time of the signing cases: Tue, 27 Mar 2007 19:36:42 GMT.
inline time_t tuesdayMarch27th2007() { return 1175024202; }

// text with every from replaced by to.
inline std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// Base64 of HMAC-SHA1(secret, text), computed here from the expected text.
inline std::string signatureOf(const std::string& secret, const std::string& text)
{
    unsigned char hmac[20];
    HMAC_SHA1(hmac, reinterpret_cast<const unsigned char*>(secret.data()), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    char out[29] = {};
    base64Encode(hmac, 20, out);
    return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

inline std::string textOf(const char* text) { return text ? text : "(null)"; }

// Everything one request did through its callbacks, and how the callbacks answer.
struct Call {
    enum class Source { Normal, Fail, Overreport };

    // How the callbacks answer.
    S3Status propertiesResult = S3StatusOK;
    S3Status sinkResult = S3StatusOK;
    Source source = Source::Normal;
    std::string upload;  // request body offered by the source

    // What happened, in order: "properties", "data", "source", "complete".
    std::vector<std::string> events;
    int lateCalls = 0;  // callbacks after the completion
    size_t sent = 0;
    std::string received;

    // The properties seen by the properties callback.
    int propertiesCalls = 0;
    std::string requestId, requestId2, contentType, server, eTag;
    uint64_t contentLength = 0;
    int64_t lastModified = 0;
    Pairs metaData;

    // The completion.
    int completions = 0;
    S3Status status = S3StatusInternalError;
    bool detailsNull = false;
    std::string message;  // "(null)" when not given
    Pairs extraDetails;
    int httpStatus = -1;
    int64_t retryAfterSeconds = -2;

    void note(const char* event)
    {
        if (completions)
            lateCalls++;
        events.push_back(event);
    }

    static S3Status onProperties(const S3ResponseProperties* p, void* data)
    {
        Call* c = static_cast<Call*>(data);
        c->note("properties");
        c->propertiesCalls++;
        c->requestId = textOf(p->requestId);
        c->requestId2 = textOf(p->requestId2);
        c->contentType = textOf(p->contentType);
        c->server = textOf(p->server);
        c->eTag = textOf(p->eTag);
        c->contentLength = p->contentLength;
        c->lastModified = p->lastModified;
        c->metaData.clear();
        for (int i = 0; i < p->metaDataCount; i++)
            c->metaData.emplace_back(p->metaData[i].name, p->metaData[i].value);
        return c->propertiesResult;
    }

    static S3Status onData(int size, const char* buffer, void* data)
    {
        Call* c = static_cast<Call*>(data);
        c->note("data");
        c->received.append(buffer, static_cast<size_t>(size));
        return c->sinkResult;
    }

    static int onSource(int size, char* buffer, void* data)
    {
        Call* c = static_cast<Call*>(data);
        c->note("source");
        if (c->source == Source::Fail)
            return -1;
        size_t n = std::min(static_cast<size_t>(size), c->upload.size() - c->sent);
        c->upload.copy(buffer, n, c->sent);
        c->sent += n;
        // Claims more than it wrote; the engine must send no more than was declared.
        return static_cast<int>(n) + (c->source == Source::Overreport ? 7 : 0);
    }

    static void onComplete(S3Status status, const S3ErrorDetails* details, void* data)
    {
        Call* c = static_cast<Call*>(data);
        c->note("complete");
        c->completions++;
        c->status = status;
        c->detailsNull = details == nullptr;
        c->message = details ? textOf(details->message) : "(null)";
        c->httpStatus = details ? details->httpStatus : -1;
        c->retryAfterSeconds = details ? details->retryAfterSeconds : -2;
        c->extraDetails.clear();
        for (int i = 0; details && i < details->extraDetailsCount; i++)
            c->extraDetails.emplace_back(details->extraDetails[i].name, details->extraDetails[i].value);
    }

    // The contract every request keeps: one completion, last; the properties at
    // most once and before any body byte.
    void expectContract(const std::string& what) const
    {
        EXPECT_EQ(1, completions) << what;
        EXPECT_EQ(0, lateCalls) << what;
        ASSERT_FALSE(events.empty()) << what;
        EXPECT_EQ("complete", events.back()) << what;
        EXPECT_LE(propertiesCalls, 1) << what;
        bool dataSeen = false;
        for (const std::string& e : events) {
            dataSeen = dataSeen || e == "data";
            if (e == "properties") {
                EXPECT_FALSE(dataSeen) << what << ": properties after body bytes";
            }
        }
    }
};

// A bucket context whose strings live as long as the object.
struct Target {
    std::string host;  // empty: the default host of S3_initialize
    std::string bucket = "engine-bucket";
    std::string accessKeyId = "AKIDENGINETEST";
    std::string secretAccessKey = "engine/secret+key";
    S3UriStyle uriStyle = S3UriStylePath;

    S3BucketContext context() const
    {
        return S3BucketContext{host.empty() ? nullptr : host.c_str(), bucket.c_str(), S3ProtocolHTTPS,
                               uriStyle, accessKeyId.c_str(), secretAccessKey.c_str(), S3SignatureDefault, nullptr, nullptr};
    }
};

inline void getObject(const Target& t, const std::string& key, Call& call, const S3GetConditions* conditions = nullptr,
                      uint64_t startByte = 0, uint64_t byteCount = 0, bool withSink = true,
                      S3RequestContext* requestContext = nullptr)
{
    S3BucketContext ctx = t.context();
    S3GetObjectHandler handler = {{&Call::onProperties, &Call::onComplete}, withSink ? &Call::onData : nullptr};
    S3_get_object(&ctx, key.c_str(), conditions, startByte, byteCount, requestContext, &handler, &call);
}

inline void headObject(const Target& t, const std::string& key, Call& call)
{
    S3BucketContext ctx = t.context();
    S3ResponseHandler handler = {&Call::onProperties, &Call::onComplete};
    S3_head_object(&ctx, key.c_str(), nullptr, &handler, &call);
}

inline void deleteObject(const Target& t, const std::string& key, Call& call)
{
    S3BucketContext ctx = t.context();
    S3ResponseHandler handler = {&Call::onProperties, &Call::onComplete};
    S3_delete_object(&ctx, key.c_str(), nullptr, &handler, &call);
}

// Uploads call.upload.
inline void putObject(const Target& t, const std::string& key, Call& call,
                      const S3PutProperties* properties = nullptr)
{
    S3BucketContext ctx = t.context();
    S3PutObjectHandler handler = {{&Call::onProperties, &Call::onComplete}, &Call::onSource};
    S3_put_object(&ctx, key.c_str(), call.upload.size(), properties, nullptr, &handler, &call);
}

// One S3_initialize / S3_deinitialize pair; the pair is closed only when it opened.
class Library {
public:
    explicit Library(const char* userAgentInfo = "engine tests", const char* defaultHost = nullptr)
        : status(S3_initialize(userAgentInfo, 0, defaultHost))
    {
    }
    ~Library()
    {
        if (status == S3StatusOK)
            S3_deinitialize();
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    const S3Status status;
};

// Points the request date at a fixed time for the scope.
class FixedClock {
public:
    explicit FixedClock(time_t (*clock)(void)) : saved_(request_clock_seconds) { request_clock_seconds = clock; }
    ~FixedClock() { request_clock_seconds = saved_; }

private:
    time_t (*saved_)(void);
};

// Collects what is written to file descriptor 2 while it lives (or until stop()).
class StderrCapture {
public:
    StderrCapture()
    {
        fflush(stderr);
        file_ = tmpfile();
        saved_ = dup(2);
        if (file_ && saved_ >= 0)
            dup2(fileno(file_), 2);
    }
    ~StderrCapture() { stop(); }

    std::string stop()
    {
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
            rewind(file_);
            char buffer[4096];
            for (size_t n; (n = fread(buffer, 1, sizeof buffer, file_)) > 0;)
                text_.append(buffer, n);
            fclose(file_);
            file_ = nullptr;
        }
        return text_;
    }

private:
    FILE* file_ = nullptr;
    int saved_ = -1;
    std::string text_;
};

// The server's log once it holds at least count requests (a server logs a
// request whose body broke off only when it notices the end of the connection).
template <class Server>
auto requestsWhenLogged(const Server& server, size_t count) -> decltype(server.requests())
{
    auto log = server.requests();
    for (int i = 0; i < 500 && log.size() < count; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = server.requests();
    }
    return log;
}

// A port of 127.0.0.1 on which nothing listens (it was free a moment ago).
inline int closedPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace enginetest

#endif  // TEST_REQUEST_UTIL_H
