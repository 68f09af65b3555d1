// Request contexts: many requests in flight on one thread against the local S3
// server and the scripted server, each finished exactly as a request made on
// its own; connection reuse; the caller's own select loop; destruction with
// requests still in it; the trace of each request kept apart; contexts run on
// several threads at once.
#include <gtest/gtest.h>

#include <sys/select.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "request.h"
#include "s3server.h"
#include "test_request_util.h"
#include "tolvane.h"

using enginetest::Call;
using enginetest::Library;
using enginetest::Target;
using enginetest::tuesdayMarch27th2007;
using testsupport::S3LogEntry;
using testsupport::S3Server;
using testsupport::ScriptedLogEntry;
using testsupport::ScriptedServer;

namespace {

using ContextPtr = std::unique_ptr<S3RequestContext, void (*)(S3RequestContext*)>;

// EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
// that returns one. If creation fails the pointer stays null, which a caller can test, and
// unique_ptr does not call its deleter for null.
ContextPtr makeContext()
{
    S3RequestContext* made = nullptr;
    EXPECT_EQ(S3StatusOK, S3_create_request_context(&made));
    return ContextPtr(made, &S3_destroy_request_context);
}

// A Call that also notes the thread of every callback, and may act once it
// has completed (to make the next request, say).
struct Tracked {
    // Does the recording: the static callbacks below unwrap the Tracked and pass everything on to
    // this.
    Call call;
    // One entry per callback, in the order they came, whatever kind of callback it was.
    std::vector<std::thread::id> threads;
    // Runs at the end of onComplete, when the outcome is already recorded, so it may start another
    // request or look at this one. Left empty, it is skipped.
    std::function<void()> then;

    // Turns the callback data back into the Tracked and notes the thread on the way, so it is to
    // be called once per callback. The data is the address given when the request was made: a
    // Tracked must not move until its request has completed.
    static Tracked* of(void* data)
    {
        Tracked* t = static_cast<Tracked*>(data);
        t->threads.push_back(std::this_thread::get_id());
        return t;
    }
    static S3Status onProperties(const S3ResponseProperties* p, void* data)
    {
        return Call::onProperties(p, &of(data)->call);
    }
    static S3Status onData(int size, const char* buffer, void* data)
    {
        return Call::onData(size, buffer, &of(data)->call);
    }
    static int onSource(int size, char* buffer, void* data) { return Call::onSource(size, buffer, &of(data)->call); }
    static void onComplete(S3Status status, const S3ErrorDetails* details, void* data)
    {
        // The pointer is kept because a second call of of() would record the thread twice.
        Tracked* t = of(data);
        Call::onComplete(status, details, &t->call);
        if (t->then)
            t->then();
    }

    // The blocking path's contract, every callback on the given thread.
    void expectContract(const std::string& what, std::thread::id thread) const
    {
        // The thread to pass is the one that made the blocking call or that runs or destroys the
        // context, since the callbacks are made from there.
        call.expectContract(what);
        for (std::thread::id id : threads)
            EXPECT_EQ(thread, id) << what;
    }
};

// With a null context the request runs to its end inside this call; with a context it is only
// added and completes when the context is run or destroyed. Null conditions and the two zeros
// fetch the whole object, as the comparisons of the received bodies show.
void get(const Target& t, const std::string& key, Tracked& tracked, S3RequestContext* context)
{
    S3BucketContext ctx = t.context();
    S3GetObjectHandler handler = {{&Tracked::onProperties, &Tracked::onComplete}, &Tracked::onData};
    S3_get_object(&ctx, key.c_str(), nullptr, 0, 0, context, &handler, &tracked);
}

// Uploads tracked.call.upload.
void put(const Target& t, const std::string& key, Tracked& tracked, S3RequestContext* context)
{
    S3BucketContext ctx = t.context();
    S3PutObjectHandler handler = {{&Tracked::onProperties, &Tracked::onComplete}, &Tracked::onSource};
    S3_put_object(&ctx, key.c_str(), tracked.call.upload.size(), nullptr, context, &handler, &tracked);
}

// No data callback here, as the answer to a HEAD has no body; properties and completion are all
// there is to record.
void head(const Target& t, const std::string& key, Tracked& tracked, S3RequestContext* context)
{
    S3BucketContext ctx = t.context();
    S3ResponseHandler handler = {&Tracked::onProperties, &Tracked::onComplete};
    S3_head_object(&ctx, key.c_str(), context, &handler, &tracked);
}

// The blank and the slash make the path one that needs escaping. The keys fall into seven
// directories but stay distinct because i is in the name: 9 gives "dir 2/object-9.bin".
std::string keyOf(int i) { return "dir " + std::to_string(i % 7) + "/object-" + std::to_string(i) + ".bin"; }

// Gives the same bytes for the same i each time, so a test can compute the expected body again
// instead of keeping it.
std::string bodyOf(int i)
{
    // A different length for each i, from 200 bytes for 0 to 200 + 997 * 49 = 49053 for 49, so
    // bodies swapped between requests differ already in size.
    std::string body(200 + 997 * static_cast<size_t>(i), '\0');
    // Byte j is 31 * j + 7 * i, cut to eight bits. Zero bytes occur, at the very start for i = 0,
    // so the content must be handled by length and not as a C string.
    for (size_t j = 0; j < body.size(); j++)
        body[j] = static_cast<char>((j * 31 + static_cast<size_t>(i) * 7) & 0xff);
    return body;
}

// Runs the contexts with one select loop of the caller's own until none has a
// request left; returns the number of rounds.
int selectLoop(const std::vector<S3RequestContext*>& contexts)
{
    // Starts at 1 for each context so that the loop is entered; after that runonce writes the real
    // count.
    std::vector<int> remaining(contexts.size(), 1);
    int rounds = 0;
    while (std::any_of(remaining.begin(), remaining.end(), [](int n) { return n > 0; })) {
        fd_set readFds, writeFds, exceptFds;
        FD_ZERO(&readFds);
        FD_ZERO(&writeFds);
        FD_ZERO(&exceptFds);
        int maxFd = -1;
        // No round waits longer than a second, even if the contexts would allow more.
        int64_t timeout = 1000;
        for (S3RequestContext* context : contexts) {
            // Each context reports its own highest descriptor and gives -1 when it has none.
            // select needs the highest of all, hence the separate variable and the maximum taken
            // below.
            int contextMax = -1;
            EXPECT_EQ(S3StatusOK,
                      S3_get_request_context_fdsets(context, &readFds, &writeFds, &exceptFds, &contextMax));
            maxFd = std::max(maxFd, contextMax);
            int64_t t = S3_get_request_context_timeout(context);
            EXPECT_GE(t, 0);
            // The shortest wait wins: if one context allows 300 ms and the other 20, a wait of 300
            // would serve the second too late.
            timeout = std::min(timeout, t);
        }
        // timeval wants whole seconds and a rest below a million microseconds: 1000 ms becomes {1,
        // 0} and 250 ms becomes {0, 250000}.
        timeval tv = {static_cast<time_t>(timeout / 1000), static_cast<suseconds_t>((timeout % 1000) * 1000)};
        // With no descriptor at all the first argument is 0 and select just sleeps for the
        // timeout. A result of 0 is a timeout and is fine; -1 is an error.
        EXPECT_LE(0, select(maxFd + 1, &readFds, &writeFds, &exceptFds, &tv));
        // Every context is run in each round, whatever select reported, because a timeout that has
        // passed needs handling just as a ready descriptor does.
        for (size_t i = 0; i < contexts.size(); i++)
            EXPECT_EQ(S3StatusOK, S3_runonce_request_context(contexts[i], &remaining[i]));
        // A context that never finishes fails the test here instead of hanging it.
        if (++rounds > 100000) {
            ADD_FAILURE() << "the contexts never finished";
            break;
        }
    }
    return rounds;
}

// The set keeps each connection number once, so ten requests over two connections give 2.
size_t connectionsOf(const std::vector<S3LogEntry>& log)
{
    std::set<int> conns;
    for (const S3LogEntry& e : log)
        conns.insert(e.conn);
    return conns.size();
}


class ContextOnS3Server : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so no test goes on against a
    // server that did not start.
    void SetUp() override
    {
        ASSERT_TRUE(server.running()) << server.error();
        server.useCaBundle();
        ASSERT_TRUE(server.createBucket("context-bucket"));
        // The log then holds nothing but the requests of the test itself, which the tests count
        // exactly.
        server.clearLog();
        target.host = server.hostPort();
        target.bucket = "context-bucket";
        target.accessKeyId = server.accessKeyId();
        target.secretAccessKey = server.secretAccessKey();
    }

    // googletest builds a new fixture object for each test, so every test has its own server and
    // bucket and no objects are left over from another.
    S3Server server;
    Target target;
};

// ---------------------------------------------------------------------------
// Many requests in one context

TEST_F(ContextOnS3Server, FiftyPutsThenFiftyGetsWithFailuresAmongThem)
{
    Library library;
    ASSERT_EQ(S3StatusOK, library.status);
    ContextPtr context = makeContext();
    ASSERT_TRUE(context);
    const std::thread::id self = std::this_thread::get_id();
    const int n = 50;

    // Sized in advance because each request holds the address of its element; a vector that grew
    // while requests were waiting would move them.
    std::vector<Tracked> puts(n), missing(10);
    for (int i = 0; i < n; i++) {
        puts[i].call.upload = bodyOf(i);
        put(target, keyOf(i), puts[i], context.get());
    }
    for (int i = 0; i < 10; i++)
        get(target, "missing/" + std::to_string(i), missing[i], context.get());
    // Refused before anything is sent: completed inside the call, as without a context.
    Tracked refused;
    // A copy with nothing but the bucket changed, so the leading hyphen alone is the reason for
    // the refusal.
    Target badName = target;
    badName.bucket = "-bad";
    refused.call.upload = "x";
    // The completion is checked right after the call, before the context has run at all: a request
    // refused at this point never joins the context.
    put(badName, "k", refused, context.get());
    EXPECT_EQ(S3StatusInvalidBucketNameFirstCharacter, refused.call.status);
    EXPECT_TRUE(refused.call.detailsNull);
    EXPECT_EQ(std::vector<std::string>{"complete"}, refused.call.events);
    refused.expectContract("refused", self);

    // Nothing has run yet.
    for (const Tracked& t : puts)
        EXPECT_EQ(0, t.call.completions);
    // Adding a request sends nothing; the first bytes go out when the context is run.
    EXPECT_TRUE(server.requests().empty());

    // Returns once no request is left in the context, so each outcome can be checked afterwards
    // without waiting.
    ASSERT_EQ(S3StatusOK, S3_runall_request_context(context.get()));
    for (int i = 0; i < n; i++) {
        const std::string what = "put " + keyOf(i);
        puts[i].expectContract(what, self);
        EXPECT_EQ(S3StatusOK, puts[i].call.status) << what << ": " << S3_get_status_name(puts[i].call.status);
        EXPECT_EQ(1, puts[i].call.propertiesCalls) << what;
        EXPECT_EQ(bodyOf(i).size(), puts[i].call.sent) << what;
    }
    for (const Tracked& t : missing) {
        t.expectContract("missing", self);
        EXPECT_EQ(S3StatusErrorNoSuchKey, t.call.status) << S3_get_status_name(t.call.status);
        // An error answer does not reach the properties callback, and its document is not handed
        // out as data; it comes back through the error details instead.
        EXPECT_EQ(0, t.call.propertiesCalls);
        EXPECT_FALSE(t.call.detailsNull);
        EXPECT_NE("(null)", t.call.message);
        EXPECT_EQ("", t.call.received);
    }
    // Running the context must not complete the refused request a second time.
    EXPECT_EQ(1, refused.call.completions);

    // The same context again: every object read back, properties before the body.
    std::vector<Tracked> gets(n);
    for (int i = 0; i < n; i++)
        get(target, keyOf(i), gets[i], context.get());
    int remaining = -1;
    // A single pass does the work that is ready and returns, so some or all of the gets may still
    // be unfinished. That is why the bound here is loose.
    ASSERT_EQ(S3StatusOK, S3_runonce_request_context(context.get(), &remaining));
    EXPECT_LE(remaining, n);
    ASSERT_EQ(S3StatusOK, S3_runall_request_context(context.get()));
    for (int i = 0; i < n; i++) {
        const std::string what = "get " + keyOf(i);
        gets[i].expectContract(what, self);
        EXPECT_EQ(S3StatusOK, gets[i].call.status) << what << ": " << S3_get_status_name(gets[i].call.status);
        EXPECT_EQ(1, gets[i].call.propertiesCalls) << what;
        EXPECT_EQ(bodyOf(i).size(), gets[i].call.contentLength) << what;
        EXPECT_TRUE(bodyOf(i) == gets[i].call.received) << what;
        // front() on an empty vector is undefined, so the test has to stop here if nothing was
        // recorded.
        ASSERT_FALSE(gets[i].call.events.empty());
        EXPECT_EQ("properties", gets[i].call.events.front()) << what;
    }
    ASSERT_EQ(S3StatusOK, S3_runonce_request_context(context.get(), &remaining));
    EXPECT_EQ(0, remaining);

    // Every request arrived once, signed; the second batch reused the first one's connections.
    std::vector<S3LogEntry> log = server.requests();
    // 50 puts, 10 gets of keys that do not exist and 50 gets make 110. The refused request is not
    // among them.
    ASSERT_EQ(static_cast<size_t>(2 * n + 10), log.size());
    // A multiset, so that a request sent twice is counted twice; a plain set would hide a repeat.
    std::multiset<std::string> seen;
    for (const S3LogEntry& e : log) {
        seen.insert(e.method + " " + e.target);
        EXPECT_EQ("header", e.auth) << e.target;
    }
    for (int i = 0; i < n; i++) {
        // The log holds paths as sent, with the blanks of the keys escaped, so the expected path
        // is built the same way.
        const std::string path = S3Server::objectPath("context-bucket", keyOf(i));
        EXPECT_EQ(1u, seen.count("PUT " + path)) << path;
        EXPECT_EQ(1u, seen.count("GET " + path)) << path;
    }
    // At most one connection per request in flight at once, kept between the batches.
    const size_t conns = connectionsOf(log);
    // At most 60 requests were in flight at once, in the first batch. Opening a connection for
    // each of the 110 would break both bounds.
    EXPECT_LE(conns, static_cast<size_t>(n + 10));
    EXPECT_LT(conns, log.size());
    std::vector<std::string> keys;
    ASSERT_TRUE(server.listKeys("context-bucket", keys));
    EXPECT_EQ(static_cast<size_t>(n), keys.size());
}

TEST_F(ContextOnS3Server, AFewInFlightShareAsManyConnections)
{
    const std::string body = bodyOf(3);
    ASSERT_TRUE(server.putObject("context-bucket", "shared.bin", body));
    // Forgets the upload, which would otherwise be counted as a request and as a connection.
    server.clearLog();
    Library library;
    ContextPtr context = makeContext();
    ASSERT_TRUE(context);
    const int total = 40, inFlight = 4;
    std::vector<Tracked> calls(total);
    int started = 0;
    // Starts one request and arranges for its completion to start the next. It is a std::function
    // because the inner lambda has to call it by name. Both capture by reference, which holds as
    // long as all requests finish before the test returns.
    std::function<void()> startNext = [&]() {
        // The counter moves on before the request is made, so a start from a completion takes the
        // next element and no Tracked is used twice.
        Tracked& t = calls[started++];
        // Its completion adds the next request to the context that runs it.
        t.then = [&]() {
            if (started < total)
                startNext();
        };
        get(target, "shared.bin", t, context.get());
    };
    // Four starts and one more per completion keep the number in flight at four or fewer until all
    // 40 are made.
    for (int i = 0; i < inFlight; i++)
        startNext();
    ASSERT_EQ(S3StatusOK, S3_runall_request_context(context.get()));
    EXPECT_EQ(total, started);
    for (int i = 0; i < total; i++) {
        calls[i].expectContract("get " + std::to_string(i), std::this_thread::get_id());
        EXPECT_EQ(S3StatusOK, calls[i].call.status) << i;
        EXPECT_TRUE(body == calls[i].call.received) << i;
    }
    std::vector<S3LogEntry> log = server.requests();
    ASSERT_EQ(static_cast<size_t>(total), log.size());
    // A finished request must leave its connection to its successor; otherwise the count would
    // grow towards 40.
    EXPECT_LE(connectionsOf(log), static_cast<size_t>(inFlight));
}

// ---------------------------------------------------------------------------
// The caller's own event loop

TEST_F(ContextOnS3Server, OwnSelectLoopRunsTwoContextsOneAnsweringSlowDown)
{
    // Answers every request with a bare 503, which is to come back as S3StatusErrorSlowDown.
    ScriptedServer scripted(R"([{"status": 503, "repeat": -1}])");
    ASSERT_TRUE(scripted.running()) << scripted.error();
    // Both servers' certificates trusted: one bundle with both CAs.
    const std::string bundle = server.dir() + "/both-ca.pem";
    {
        FILE* out = fopen(bundle.c_str(), "w");
        ASSERT_TRUE(out);
        // A PEM bundle may hold several certificates one after another, so joining the two files
        // is enough.
        for (const std::string& path : {server.caBundle(), scripted.caBundle()}) {
            FILE* in = fopen(path.c_str(), "r");
            ASSERT_TRUE(in) << path;
            char buffer[4096];
            for (size_t got; (got = fread(buffer, 1, sizeof buffer, in)) > 0;)
                fwrite(buffer, 1, got, out);
            fclose(in);
        }
        // Closing writes out what is still buffered; the bundle must be complete on disk before
        // the first connection reads it.
        fclose(out);
    }
    // Set before the library starts. The variable names a single file, so both CAs have to be in
    // it.
    setenv("CURL_CA_BUNDLE", bundle.c_str(), 1);

    Library library;
    ContextPtr s3 = makeContext(), busy = makeContext();
    ASSERT_TRUE(s3 && busy);
    Target slow;
    slow.host = scripted.hostPort();
    const std::thread::id self = std::this_thread::get_id();

    std::vector<Tracked> puts(20), missing(5), slowGets(4), slowPuts(2);
    for (int i = 0; i < 20; i++) {
        puts[i].call.upload = bodyOf(i);
        put(target, keyOf(i), puts[i], s3.get());
    }
    for (int i = 0; i < 5; i++)
        get(target, "missing-" + std::to_string(i), missing[i], s3.get());
    for (Tracked& t : slowGets)
        get(slow, "k", t, busy.get());
    for (Tracked& t : slowPuts) {
        t.call.upload = "hello";
        put(slow, "k", t, busy.get());
    }
    // More than one round shows that the requests were carried on from round to round and not
    // finished within a single call.
    EXPECT_GT(selectLoop({s3.get(), busy.get()}), 1);

    for (const Tracked& t : puts) {
        t.expectContract("put", self);
        EXPECT_EQ(S3StatusOK, t.call.status) << S3_get_status_name(t.call.status);
    }
    for (const Tracked& t : missing) {
        t.expectContract("missing", self);
        EXPECT_EQ(S3StatusErrorNoSuchKey, t.call.status) << S3_get_status_name(t.call.status);
    }
    for (const std::vector<Tracked>* group : {&slowGets, &slowPuts}) {
        for (const Tracked& t : *group) {
            t.expectContract("slow down", self);
            EXPECT_EQ(S3StatusErrorSlowDown, t.call.status) << S3_get_status_name(t.call.status);
            EXPECT_EQ(0, t.call.propertiesCalls);
        }
    }
    // 20 puts and 5 gets here, 4 gets and 2 puts on the other server. The second count also shows
    // that a 503 is not tried again.
    EXPECT_EQ(25u, server.requests().size());
    EXPECT_EQ(6u, scripted.requests().size());
    std::vector<std::string> keys;
    ASSERT_TRUE(server.listKeys("context-bucket", keys));
    EXPECT_EQ(20u, keys.size());
    EXPECT_TRUE(bodyOf(19) == server.getObject("context-bucket", keyOf(19)).body);
}

// ---------------------------------------------------------------------------
// Destruction with requests still in the context

TEST_F(ContextOnS3Server, DestroyingAContextNeverRunEndsItsRequestsUnsent)
{
    Library library;
    ContextPtr context = makeContext();
    ASSERT_TRUE(context);
    std::vector<Tracked> gets(3), puts(2);
    for (Tracked& t : gets)
        get(target, "k", t, context.get());
    for (Tracked& t : puts) {
        t.call.upload = "hello";
        put(target, "k", t, context.get());
    }
    // Destroys the context with five requests waiting. Their completions are made inside this
    // call, on this thread, so they can be checked straight after it.
    context.reset();
    for (const std::vector<Tracked>* group : {&gets, &puts}) {
        for (const Tracked& t : *group) {
            t.expectContract("interrupted", std::this_thread::get_id());
            EXPECT_EQ(S3StatusInterrupted, t.call.status) << S3_get_status_name(t.call.status);
            EXPECT_EQ(std::vector<std::string>{"complete"}, t.call.events);
        }
    }
    // Three gets and two puts: each request's record must be back in the pool, none lost and none
    // returned twice.
    EXPECT_EQ(5, request_pool_size());
    EXPECT_TRUE(server.requests().empty());
}

TEST(RequestContext, DestroyingEndsRequestsInFlightEachOnce)
{
    // The server takes each request and never answers, which holds all of them in flight until the
    // context is destroyed.
    ScriptedServer server(R"([{"no_answer": true, "repeat": -1}])");
    ASSERT_TRUE(server.running()) << server.error();
    server.useCaBundle();
    Library library;
    ContextPtr context = makeContext();
    ASSERT_TRUE(context);
    Target target;
    target.host = server.hostPort();

    std::vector<Tracked> gets(3);
    Tracked upload, late;
    for (Tracked& t : gets)
        get(target, "k", t, context.get());
    upload.call.upload = "a small body, sent at once";
    put(target, "k", upload, context.get());
    // A completion that makes another request in the context being destroyed:
    // that one is ended too, once.
    S3RequestContext* running = context.get();
    gets[0].then = [&]() { get(target, "late", late, running); };

    // Run until the server holds all four, waiting for their answers.
    int remaining = 0;
    // Ends when the server has logged all four requests. The limit on rounds turns a request that
    // never arrives into a failed check below.
    for (int rounds = 0; server.requests().size() < 4 && rounds < 20000; rounds++) {
        fd_set readFds, writeFds, exceptFds;
        FD_ZERO(&readFds);
        FD_ZERO(&writeFds);
        FD_ZERO(&exceptFds);
        int maxFd = -1;
        ASSERT_EQ(S3StatusOK,
                  S3_get_request_context_fdsets(context.get(), &readFds, &writeFds, &exceptFds, &maxFd));
        // Waits 50 ms at most, since the server's log has to be looked at again even when no
        // descriptor becomes ready.
        int64_t timeout = std::min<int64_t>(S3_get_request_context_timeout(context.get()), 50);
        timeval tv = {0, static_cast<suseconds_t>(timeout * 1000)};
        select(maxFd + 1, &readFds, &writeFds, &exceptFds, &tv);
        ASSERT_EQ(S3StatusOK, S3_runonce_request_context(context.get(), &remaining));
    }
    ASSERT_EQ(4u, server.requests().size());
    // Four have been sent and none has completed, so the destruction really meets transfers in
    // progress.
    EXPECT_EQ(4, remaining);
    for (const Tracked& t : gets)
        EXPECT_EQ(0, t.call.completions);

    S3_destroy_request_context(context.release());
    const std::thread::id self = std::this_thread::get_id();
    // late was made while the context was being destroyed, and still has to be completed by the
    // time the call returns.
    for (const Tracked* t : {&gets[0], &gets[1], &gets[2], &upload, &late}) {
        t->expectContract("interrupted", self);
        EXPECT_EQ(S3StatusInterrupted, t->call.status) << S3_get_status_name(t->call.status);
        EXPECT_EQ(0, t->call.propertiesCalls);
    }
    // The small body had gone out in full before the interruption; the completion does not change
    // that count.
    EXPECT_EQ(upload.call.upload.size(), upload.call.sent);
    // Nothing but a completion: the late request got no properties and no data.
    EXPECT_EQ(std::vector<std::string>{"complete"}, late.call.events);
    // Every record went back to the pool.
    EXPECT_EQ(5, request_pool_size());
}

// ---------------------------------------------------------------------------
// The same outcome with a context as without

TEST(RequestContext, EachAnswerEndsAsItDoesWithoutAContext)
{
    // The document holds no double quote, so it can be put into the JSON of a step as it is.
    const std::string noSuchKey =
        R"(<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message><Key>k</Key></Error>)";
    enum class Op { Get, Head, Put, PutLarge };
    struct Case {
        const char* what;
        Op op;
        // One scripted answer in JSON. It is put into the script twice, once for each way of
        // making the request.
        std::string step;  // answer
        // What the data callback returns. Anything but S3StatusOK ends the transfer, and that
        // status has to come back in the completion with a context just as without one.
        S3Status sinkResult;
        S3Status propertiesResult;
        Call::Source source;
    } cases[] = {
        {"GET 200", Op::Get, R"({"status": 200, "headers": [["x-amz-meta-a", "b"]], "body": "payload"})",
         S3StatusOK, S3StatusOK, Call::Source::Normal},
        {"GET 404 document", Op::Get, R"({"status": 404, "body": ")" + noSuchKey + "\"}", S3StatusOK, S3StatusOK,
         Call::Source::Normal},
        {"GET 404 bare", Op::Get, R"({"status": 404})", S3StatusOK, S3StatusOK, Call::Source::Normal},
        {"GET 503 bare", Op::Get, R"({"status": 503})", S3StatusOK, S3StatusOK, Call::Source::Normal},
        {"GET 418 bare", Op::Get, R"({"status": 418})", S3StatusOK, S3StatusOK, Call::Source::Normal},
        {"GET body cut short", Op::Get, R"({"status": 200, "body": "abc", "content_length": 10, "close": true})",
         S3StatusOK, S3StatusOK, Call::Source::Normal},
        {"GET sink aborts", Op::Get, R"({"status": 200, "body": "payload"})", S3StatusAbortedByCallback,
         S3StatusOK, Call::Source::Normal},
        {"GET properties refuse", Op::Get, R"({"status": 200, "body": "payload"})", S3StatusOK,
         S3StatusErrorAccessDenied, Call::Source::Normal},
        {"HEAD 200", Op::Head, R"({"status": 200, "headers": [["Content-Length", "5"]]})", S3StatusOK, S3StatusOK,
         Call::Source::Normal},
        {"PUT 200", Op::Put, R"({"status": 200})", S3StatusOK, S3StatusOK, Call::Source::Normal},
        {"PUT 500", Op::Put, R"({"status": 500})", S3StatusOK, S3StatusOK, Call::Source::Normal},
        {"PUT source fails", Op::Put, R"({"status": 200})", S3StatusOK, S3StatusOK, Call::Source::Fail},
        {"large PUT 200", Op::PutLarge, R"({"status": 200})", S3StatusOK, S3StatusOK, Call::Source::Normal},
        {"large PUT refused before its body", Op::PutLarge, R"({"status": 403, "read_body": false, "close": true})",
         S3StatusOK, S3StatusOK, Call::Source::Normal},
    };
    // Each answer twice: first to the request made on its own, then to the one in a context.
    std::string script = "[";
    // The first step gets no comma in front, since the script is then just "[". The answers are
    // used up in order, so the requests have to be made strictly in the order of this table.
    for (const Case& c : cases)
        script += std::string(script.size() > 1 ? "," : "") + c.step + "," + c.step;
    ScriptedServer server(script + "]");
    ASSERT_TRUE(server.running()) << server.error();
    server.useCaBundle();
    // Date and signature depend on the time; with the clock fixed the heads of both requests can
    // be compared byte for byte.
    enginetest::FixedClock clock(&tuesdayMarch27th2007);
    Library library;
    ContextPtr context = makeContext();
    ASSERT_TRUE(context);
    Target target;
    target.host = server.hostPort();

    // Index of the first log entry of the current row. Each row adds two, the request on its own
    // and then the one in the context.
    size_t logged = 0;
    for (const Case& c : cases) {
        Tracked alone, inContext;
        for (Tracked* t : {&alone, &inContext}) {
            S3RequestContext* use = t == &alone ? nullptr : context.get();
            t->call.sinkResult = c.sinkResult;
            t->call.propertiesResult = c.propertiesResult;
            t->call.source = c.source;
            // PutLarge sends exactly 1 << 20 = 1048576 bytes, the size from which an upload waits
            // for 100 Continue, so that path is compared as well.
            t->call.upload = c.op == Op::PutLarge ? std::string(1 << 20, 'L') : "hello";
            switch (c.op) {
            case Op::Get: get(target, "k", *t, use); break;
            case Op::Head: head(target, "k", *t, use); break;
            case Op::Put:
            case Op::PutLarge: put(target, "k", *t, use); break;
            }
            // The request on its own is finished by now. The one in the context must not have
            // completed yet, and has to be run here so that it takes the second answer of this
            // row.
            if (use) {
                EXPECT_EQ(0, t->call.completions) << c.what;
                ASSERT_EQ(S3StatusOK, S3_runall_request_context(use)) << c.what;
            }
            t->expectContract(c.what, std::this_thread::get_id());
        }
        EXPECT_EQ(alone.call.status, inContext.call.status)
            << c.what << ": " << S3_get_status_name(alone.call.status) << " / "
            << S3_get_status_name(inContext.call.status);
        // The order of the callbacks is compared too, not just their results.
        EXPECT_EQ(alone.call.events, inContext.call.events) << c.what;
        EXPECT_EQ(alone.call.received, inContext.call.received) << c.what;
        EXPECT_EQ(alone.call.metaData, inContext.call.metaData) << c.what;
        EXPECT_EQ(alone.call.detailsNull, inContext.call.detailsNull) << c.what;
        EXPECT_EQ(alone.call.message, inContext.call.message) << c.what;
        EXPECT_EQ(alone.call.extraDetails, inContext.call.extraDetails) << c.what;

        // The same bytes on the wire.
        std::vector<ScriptedLogEntry> log = enginetest::requestsWhenLogged(server, logged + 2);
        ASSERT_EQ(logged + 2, log.size()) << c.what;
        EXPECT_EQ(log[logged].head, log[logged + 1].head) << c.what;
        EXPECT_TRUE(log[logged].body == log[logged + 1].body) << c.what;
        EXPECT_EQ(log[logged].continueSent, log[logged + 1].continueSent) << c.what;
        logged += 2;
    }

    // No server at all: the transfer's failure maps to the same status.
    Target closed;
    // Nothing listens on this port, so the connection itself fails and no answer is involved.
    closed.host = "127.0.0.1:" + std::to_string(enginetest::closedPort());
    Tracked alone, inContext;
    get(closed, "k", alone, nullptr);
    get(closed, "k", inContext, context.get());
    ASSERT_EQ(S3StatusOK, S3_runall_request_context(context.get()));
    EXPECT_EQ(S3StatusFailedToConnect, alone.call.status) << S3_get_status_name(alone.call.status);
    EXPECT_EQ(alone.call.status, inContext.call.status) << S3_get_status_name(inContext.call.status);
    EXPECT_EQ(alone.call.events, inContext.call.events);
}

// ---------------------------------------------------------------------------
// Small bodies are sent without waiting for 100 Continue

TEST(RequestContext, OnlyBodiesOfOneMebibyteOrMoreWaitForContinue)
{
    ScriptedServer server(R"([{"status": 200, "repeat": -1}])");
    ASSERT_TRUE(server.running()) << server.error();
    server.useCaBundle();
    Library library;
    Target target;
    target.host = server.hostPort();
    // The two sizes around the limit matter most: 1048575 bytes go out at once, 1048576 wait. The
    // empty body must not wait either.
    const size_t sizes[] = {0, 5, (1 << 20) - 1, 1 << 20};
    for (size_t size : sizes) {
        Tracked t;
        t.call.upload = std::string(size, 'b');
        // A null context makes each upload finish before the next, so entry i of the log belongs
        // to sizes[i].
        put(target, "k", t, nullptr);
        EXPECT_EQ(S3StatusOK, t.call.status) << size;
    }
    std::vector<ScriptedLogEntry> log = server.requests();
    ASSERT_EQ(std::size(sizes), log.size());
    for (size_t i = 0; i < log.size(); i++) {
        const bool waits = sizes[i] >= (1 << 20);
        // A header that was not sent reads as an empty string here.
        EXPECT_EQ(waits ? "100-continue" : "", log[i].header("Expect")) << sizes[i];
        EXPECT_EQ(waits ? 1 : 0, log[i].continueSent) << sizes[i];
        EXPECT_EQ(sizes[i], log[i].body.size()) << sizes[i];
    }
}

// ---------------------------------------------------------------------------
// The trace of each request

TEST_F(ContextOnS3Server, EachRequestTracesToTheStreamItWasMadeWith)
{
    ASSERT_TRUE(server.putObject("context-bucket", "first-key", "one"));
    ASSERT_TRUE(server.putObject("context-bucket", "second-key", "two"));
    server.clearLog();
    Library library;
    ContextPtr context = makeContext();
    ASSERT_TRUE(context);
    // tmpfile gives an unnamed file that goes away when it is closed, so there is nothing to clean
    // up.
    FILE* first = tmpfile();
    FILE* second = tmpfile();
    ASSERT_TRUE(first && second);
    Tracked a, b, c;
    // The stream belongs to the thread and is changed between the requests, before any of them
    // runs. Each must go on using the one that was set when it was made.
    S3_set_thread_trace_stream(first);
    get(target, "first-key", a, context.get());
    S3_set_thread_trace_stream(second);
    get(target, "second-key", b, context.get());
    c.call.upload = "third";
    put(target, "third-key", c, context.get());
    // No stream is set for the thread while the context runs, so lines that reach the two files
    // can only come by way of the requests.
    S3_set_thread_trace_stream(nullptr);
    // Catches trace lines that go to standard error instead of to one of the two files.
    enginetest::StderrCapture capture;
    ASSERT_EQ(S3StatusOK, S3_runall_request_context(context.get()));
    // The context is destroyed while standard error is still captured and before the files are
    // read, so output from the destruction is covered too.
    context.reset();
    const std::string rest = capture.stop();
    // Reads a stream from its start and closes it, so it may be used once per stream and only when
    // nothing writes to it any more.
    auto textOf = [](FILE* f) {
        std::string text;
        rewind(f);
        char buffer[4096];
        for (size_t got; (got = fread(buffer, 1, sizeof buffer, f)) > 0;)
            text.append(buffer, got);
        fclose(f);
        return text;
    };
    const std::string one = textOf(first), two = textOf(second);
    for (const Tracked* t : {&a, &b, &c})
        EXPECT_EQ(S3StatusOK, t->call.status);

    EXPECT_NE(std::string::npos, one.find("> GET /context-bucket/first-key HTTP/1.1"));
    EXPECT_EQ(std::string::npos, one.find("second-key"));
    EXPECT_EQ(std::string::npos, one.find("third-key"));
    EXPECT_NE(std::string::npos, two.find("> GET /context-bucket/second-key HTTP/1.1"));
    EXPECT_NE(std::string::npos, two.find("> PUT /context-bucket/third-key HTTP/1.1"));
    EXPECT_EQ(std::string::npos, two.find("first-key"));
    // Lines of a request are traced with "> " in front; none of them may stray to standard error.
    EXPECT_EQ(std::string::npos, rest.find("> "));
    // Signatures masked.
    const std::string masked = "Authorization: AWS " + server.accessKeyId() + ":***";
    EXPECT_NE(std::string::npos, one.find(masked));
    EXPECT_NE(std::string::npos, two.find(masked));
    for (const S3LogEntry& e : server.requests()) {
        const std::string auth = e.header("Authorization");
        // In "AWS key:signature" the signature is what follows the first colon.
        const std::string signature = auth.substr(auth.find(':') + 1);
        // An empty string would be found at position 0 of any text, so the length is checked
        // before the search.
        ASSERT_GT(signature.size(), 10u);
        EXPECT_EQ(std::string::npos, (one + two + rest).find(signature));
    }
}

// ---------------------------------------------------------------------------
// What callbacks may do with the context that runs them

TEST(RequestContext, CallbacksCannotRunDestroyOrAddToTheirOwnContextMidTransfer)
{
    ScriptedServer server(R"([{"status": 200, "body": "payload", "repeat": -1}])");
    ASSERT_TRUE(server.running()) << server.error();
    server.useCaBundle();
    Library library;
    ContextPtr context = makeContext();
    ASSERT_TRUE(context);
    Target target;
    target.host = server.hostPort();

    Tracked outer, fromData;
    // Both start as S3StatusOK, so the later check for S3StatusInternalError also proves that the
    // completion ran and wrote them.
    S3Status runFromCallback = S3StatusOK, runAllFromCallback = S3StatusOK;
    int remainingSeen = -1;
    // Called from the completion, that is, inside runall on this very context. Each of the three
    // calls has to be turned away without harm to the run going on.
    outer.then = [&]() {
        runFromCallback = S3_runonce_request_context(context.get(), &remainingSeen);
        runAllFromCallback = S3_runall_request_context(context.get());
        S3_destroy_request_context(context.get());  // does nothing: the context is running
    };
    // A request made from a data callback: libcurl is inside its transfer, so
    // it cannot be added and completes at once.
    struct Adder {
        Target target;
        S3RequestContext* context;
        Tracked* made;
        Tracked* outer;
        // The body may arrive in several pieces and so in several calls; the flag keeps the second
        // request to one.
        bool done = false;
        static S3Status onData(int size, const char* buffer, void* data)
        {
            Adder* a = static_cast<Adder*>(data);
            if (!a->done) {
                a->done = true;
                get(a->target, "k", *a->made, a->context);
            }
            // The piece is still passed on, so outer receives its whole body despite the request
            // made in between.
            return Tracked::onData(size, buffer, a->outer);
        }
        static void onComplete(S3Status status, const S3ErrorDetails* details, void* data)
        {
            Tracked::onComplete(status, details, static_cast<Adder*>(data)->outer);
        }
        static S3Status onProperties(const S3ResponseProperties* p, void* data)
        {
            return Tracked::onProperties(p, static_cast<Adder*>(data)->outer);
        }
    } adder{target, context.get(), &fromData, &outer};
    // Made by hand because get() would install the plain Tracked callbacks, and here the data
    // pointer is the Adder.
    S3BucketContext ctx = target.context();
    S3GetObjectHandler handler = {{&Adder::onProperties, &Adder::onComplete}, &Adder::onData};
    S3_get_object(&ctx, "k", nullptr, 0, 0, context.get(), &handler, &adder);
    ASSERT_EQ(S3StatusOK, S3_runall_request_context(context.get()));

    outer.expectContract("outer", std::this_thread::get_id());
    EXPECT_EQ(S3StatusOK, outer.call.status);
    EXPECT_EQ("payload", outer.call.received);
    EXPECT_EQ(S3StatusInternalError, runFromCallback);
    EXPECT_EQ(S3StatusInternalError, runAllFromCallback);
    // It started at -1, so the refused call did write a count, and that count is 0.
    EXPECT_EQ(0, remainingSeen);
    fromData.expectContract("added from a data callback", std::this_thread::get_id());
    EXPECT_EQ(S3StatusInternalError, fromData.call.status) << S3_get_status_name(fromData.call.status);
    // The context still works.
    Tracked after;
    get(target, "k", after, context.get());
    ASSERT_EQ(S3StatusOK, S3_runall_request_context(context.get()));
    EXPECT_EQ(S3StatusOK, after.call.status);
    // outer and after. The request made from the data callback never reached the server.
    EXPECT_EQ(2u, server.requests().size());
}

TEST(RequestContext, EmptyAndMissingContexts)
{
    S3RequestContext* made = nullptr;
    // Must stand before Library is constructed, or the case is no longer the one tested; the out
    // pointer has to stay null.
    EXPECT_EQ(S3StatusInternalError, S3_create_request_context(&made));  // library not started
    EXPECT_EQ(nullptr, made);
    Library library;
    EXPECT_EQ(S3StatusInternalError, S3_create_request_context(nullptr));
    ContextPtr context = makeContext();
    ASSERT_TRUE(context);
    // A context without requests is done at once, which is success and not an error.
    EXPECT_EQ(S3StatusOK, S3_runall_request_context(context.get()));
    int remaining = -1;
    EXPECT_EQ(S3StatusOK, S3_runonce_request_context(context.get(), &remaining));
    EXPECT_EQ(0, remaining);
    // The count may be left out by passing null.
    EXPECT_EQ(S3StatusOK, S3_runonce_request_context(context.get(), nullptr));
    fd_set readFds, writeFds, exceptFds;
    FD_ZERO(&readFds);
    FD_ZERO(&writeFds);
    FD_ZERO(&exceptFds);
    // Starts at 7 to show that the function overwrites it: with no request there is no descriptor,
    // and the result is -1.
    int maxFd = 7;
    EXPECT_EQ(S3StatusOK, S3_get_request_context_fdsets(context.get(), &readFds, &writeFds, &exceptFds, &maxFd));
    EXPECT_EQ(-1, maxFd);
    EXPECT_GE(S3_get_request_context_timeout(context.get()), 0);
    EXPECT_EQ(S3StatusInternalError, S3_runall_request_context(nullptr));
    EXPECT_EQ(S3StatusInternalError, S3_runonce_request_context(nullptr, &remaining));
    EXPECT_EQ(S3StatusInternalError, S3_get_request_context_fdsets(nullptr, &readFds, &writeFds, &exceptFds, &maxFd));
    // Destroying null does nothing, like free().
    S3_destroy_request_context(nullptr);
}

// ---------------------------------------------------------------------------
// Several threads, each with its own context, and one making requests on its own

TEST_F(ContextOnS3Server, ThreadsRunTheirOwnContextsAtOnce)
{
    // One library for all the threads. It is declared first and so ends last, after the threads
    // have been joined.
    Library library;
    const int threads = 2, perThread = 15;
    // All elements exist before the threads start. Each thread then touches only its own index k,
    // so no lock is needed.
    std::vector<std::vector<Tracked>> puts(threads, std::vector<Tracked>(perThread));
    std::vector<std::vector<Tracked>> gets(threads, std::vector<Tracked>(perThread));
    std::vector<std::thread::id> ids(threads);
    // Prefixes t0/ and t1/ keep the keys of the threads apart, and bodyOf(i + k) gives them
    // different content under otherwise equal names. An object read from the other thread's prefix
    // would not match.
    auto work = [&](int k) {
        ids[k] = std::this_thread::get_id();
        ContextPtr context = makeContext();
        for (int i = 0; i < perThread; i++) {
            puts[k][i].call.upload = bodyOf(i + k);
            put(target, "t" + std::to_string(k) + "/" + keyOf(i), puts[k][i], context.get());
        }
        // The puts have to be finished before the gets are added, as these read the same keys.
        EXPECT_EQ(S3StatusOK, S3_runall_request_context(context.get()));
        for (int i = 0; i < perThread; i++)
            get(target, "t" + std::to_string(k) + "/" + keyOf(i), gets[k][i], context.get());
        // The gets go through the select loop and the puts through runall, so both ways of running
        // a context are used on two threads at once.
        selectLoop({context.get()});
    };
    std::vector<std::thread> running;
    for (int k = 0; k < threads; k++)
        running.emplace_back(work, k);
    // Blocking requests from the main thread, made while the others are running.
    std::vector<Tracked> alone(10);
    for (int i = 0; i < 10; i++) {
        alone[i].call.upload = bodyOf(i);
        put(target, "alone/" + keyOf(i), alone[i], nullptr);
    }
    // The results and ids are written by the threads, so they may be read only after the join.
    for (std::thread& t : running)
        t.join();
    for (const Tracked& t : alone) {
        t.expectContract("alone", std::this_thread::get_id());
        EXPECT_EQ(S3StatusOK, t.call.status);
    }
    for (int k = 0; k < threads; k++) {
        for (int i = 0; i < perThread; i++) {
            // Each callback must have come on the thread that ran the context, not on the main one
            // or the other worker.
            puts[k][i].expectContract("put", ids[k]);
            EXPECT_EQ(S3StatusOK, puts[k][i].call.status) << S3_get_status_name(puts[k][i].call.status);
            gets[k][i].expectContract("get", ids[k]);
            EXPECT_EQ(S3StatusOK, gets[k][i].call.status) << S3_get_status_name(gets[k][i].call.status);
            EXPECT_TRUE(bodyOf(i + k) == gets[k][i].call.received);
        }
    }
    // 2 * 15 * 2 = 60 from the threads and 10 from the main thread: none lost, none sent twice.
    EXPECT_EQ(static_cast<size_t>(threads * perThread * 2 + 10), server.requests().size());
}

}  // namespace
