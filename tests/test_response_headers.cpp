// Response header collection: header lines in, S3ResponseProperties out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "response_headers_handler.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each line goes in as an exactly sized heap copy without a terminator, so
// reading past len would be caught by the sanitizer build.
void feed(ResponseHeadersHandler *handler, const std::vector<std::string> &lines)
{
    // The size is passed separately because the bytes carry no terminator, just as libcurl hands
    // header lines to its callback.
    for (const std::string &line : lines) {
        std::vector<char> bytes(line.begin(), line.end());
        response_headers_handler_add(handler, bytes.data(), static_cast<int>(bytes.size()));
    }
}

// Makes a null pointer comparable and keeps it apart from real text: null gives null without
// quotes, while a value of ABC gives "ABC" with them. Building a std::string from a null pointer
// directly would be undefined.
std::string orNull(const char *text)
{
    return text ? "\"" + std::string(text) + "\"" : "null";
}

// Copies the pairs into a vector rather than a map, so that order and repeated names can be
// checked: b, a, b stays three entries. With a count of 0 the metaData pointer is not touched.
Pairs metaDataOf(const S3ResponseProperties &properties)
{
    Pairs pairs;
    for (int i = 0; i < properties.metaDataCount; i++) {
        pairs.emplace_back(properties.metaData[i].name, properties.metaData[i].value);
    }
    return pairs;
}

// Header lines and the properties they should produce. A null text means that the property was not
// set, and a contentLength of 0 that no length was read.
struct AddCase
{
    const char *what;
    std::vector<std::string> lines;
    const char *requestId;
    const char *requestId2;
    const char *contentType;
    uint64_t contentLength;
    const char *server;
    const char *eTag;
    Pairs metaData;
};

// These rows pin down quirks as well as plain cases. A line name may be a shortened form of the
// known name, so "Content" counts as Content-Type and "S" as Server, but a longer name such as
// "Content-Types" does not. Lines under three bytes are skipped: "S\n" is ignored, "S\r\n" is not.
// Length digits go unchecked: "1a" gives 1 * 10 + ('a' - '0') = 10 + 49 = 59. Case matters for
// these names, and the metadata prefix must be in lower case.
const AddCase addCases[] = {
    {"nothing", {}, nullptr, nullptr, nullptr, 0, nullptr, nullptr, {}},
    {"request id", {"x-amz-request-id: ABC\r\n"}, "ABC", nullptr, nullptr, 0, nullptr, nullptr, {}},
    {"blanks around the value", {"x-amz-request-id: \t ABC \t \r\n"}, "ABC", nullptr, nullptr, 0, nullptr, nullptr, {}},
    {"blanks before the name", {" \tx-amz-request-id:ABC\r\n"}, "ABC", nullptr, nullptr, 0, nullptr, nullptr, {}},
    {"request id 2", {"x-amz-id-2: a/b+c=\r\n"}, nullptr, "a/b+c=", nullptr, 0, nullptr, nullptr, {}},
    {"content type", {"Content-Type: text/html; charset=utf-8\r\n"}, nullptr, nullptr, "text/html; charset=utf-8", 0, nullptr, nullptr, {}},
    {"lower-case name", {"content-type: text/plain\r\n"}, nullptr, nullptr, nullptr, 0, nullptr, nullptr, {}},
    {"proper prefix", {"Content: text/plain\r\n"}, nullptr, nullptr, "text/plain", 0, nullptr, nullptr, {}},
    {"not a prefix", {"Content-Typo: text/plain\r\n"}, nullptr, nullptr, nullptr, 0, nullptr, nullptr, {}},
    {"longer name", {"Content-Types: text/plain\r\n"}, nullptr, nullptr, nullptr, 0, nullptr, nullptr, {}},
    {"content length", {"Content-Length: 1234\r\n"}, nullptr, nullptr, nullptr, 1234, nullptr, nullptr, {}},
    {"content length, no check", {"Content-Length: 1a\r\n"}, nullptr, nullptr, nullptr, 59, nullptr, nullptr, {}},
    {"server", {"Server: AmazonS3\r\n"}, nullptr, nullptr, nullptr, 0, "AmazonS3", nullptr, {}},
    {"quoted etag", {"ETag: \"9e107d9d372bb6826bd81d3542a419d6\"\r\n"}, nullptr, nullptr, nullptr, 0, nullptr, "\"9e107d9d372bb6826bd81d3542a419d6\"", {}},
    {"later value wins", {"Server: first\r\n", "Server: second\r\n"}, nullptr, nullptr, nullptr, 0, "second", nullptr, {}},
    {"no colon: empty value", {"Server\r\n"}, nullptr, nullptr, nullptr, 0, "", nullptr, {}},
    {"short prefix", {"S\r\n"}, nullptr, nullptr, nullptr, 0, "", nullptr, {}},
    {"shorter than three bytes", {"S\n"}, nullptr, nullptr, nullptr, 0, nullptr, nullptr, {}},
    {"metadata", {"x-amz-meta-Color: Blue\r\n"}, nullptr, nullptr, nullptr, 0, nullptr, nullptr, {{"Color", "Blue"}}},
    {"metadata prefix in capitals", {"X-Amz-Meta-Color: Blue\r\n"}, nullptr, nullptr, nullptr, 0, nullptr, nullptr, {}},
    {"metadata in order, empty value", {"x-amz-meta-b: 2\r\n", "x-amz-meta-a:\r\n", "x-amz-meta-b: 3\r\n"}, nullptr, nullptr, nullptr, 0, nullptr, nullptr, {{"b", "2"}, {"a", ""}, {"b", "3"}}},
    {"ignored lines", {"HTTP/1.1 200 OK\r\n", "\r\n", " \t  \r\n", "Date: Tue, 27 Mar 2007 19:36:42 GMT\r\n", "Connection: close\r\n"}, nullptr, nullptr, nullptr, 0, nullptr, nullptr, {}},
    {"whole response",
     {"HTTP/1.1 200 OK\r\n", "x-amz-id-2: LriYPLdmOdAiIfgSm/F1YsViT1LW94/xUQxMsF7xiEb1a0wiIOIxl+zbwZ163pt7\r\n",
      "x-amz-request-id: 0A49CE4060975EAC\r\n", "Date: Wed, 12 Oct 2009 17:50:00 GMT\r\n",
      "x-amz-meta-Author: Ann\r\n", "ETag: \"1b2cf535f27731c974343645a3985328\"\r\n",
      "Content-Length: 434234\r\n", "Content-Type: image/png\r\n", "Connection: close\r\n",
      "Server: AmazonS3\r\n", "\r\n"},
     "0A49CE4060975EAC", "LriYPLdmOdAiIfgSm/F1YsViT1LW94/xUQxMsF7xiEb1a0wiIOIxl+zbwZ163pt7",
     "image/png", 434234, "AmazonS3", "\"1b2cf535f27731c974343645a3985328\"", {{"Author", "Ann"}}},
};

TEST(ResponseHeadersAdd, Cases)
{
    for (const AddCase &c : addCases) {
        ResponseHeadersHandler handler;
        // The handler is a plain local, so this must come before the first line is added. Each
        // case gets a fresh one, so no value carries over.
        response_headers_handler_initialize(&handler);
        feed(&handler, c.lines);
        const S3ResponseProperties &p = handler.responseProperties;
        SCOPED_TRACE(c.what);
        EXPECT_EQ(orNull(c.requestId), orNull(p.requestId));
        EXPECT_EQ(orNull(c.requestId2), orNull(p.requestId2));
        EXPECT_EQ(orNull(c.contentType), orNull(p.contentType));
        EXPECT_EQ(c.contentLength, p.contentLength);
        EXPECT_EQ(orNull(c.server), orNull(p.server));
        EXPECT_EQ(orNull(c.eTag), orNull(p.eTag));
        // Adding lines leaves the date at -1; the tests of response_headers_handler_done below
        // cover how it is filled in.
        EXPECT_EQ(-1, p.lastModified);
        EXPECT_EQ(c.metaData, metaDataOf(p));
        // The pointer stays null until a pair is kept, then points at the array inside the handler
        // itself. The properties are therefore usable only as long as the handler lives.
        EXPECT_EQ(c.metaData.empty() ? nullptr : handler.responseMetaData, p.metaData);
        // The flag stays 0 until response_headers_handler_done closes the phase, so more lines
        // could still be added.
        EXPECT_EQ(0, handler.done);
    }
}

TEST(ResponseHeadersAdd, LaterValueReplacesTheEarlier)
{
    ResponseHeadersHandler handler;
    response_headers_handler_initialize(&handler);
    feed(&handler, {"Server: first\r\n", "Server: second\r\n"});
    // The new value is one character longer than the old, so it must not be confined to the space
    // that "first" took.
    EXPECT_STREQ("second", handler.responseProperties.server);
}

TEST(ResponseHeadersAdd, KeepsTheFirst157MetaDataPairs)
{
    ResponseHeadersHandler handler;
    response_headers_handler_initialize(&handler);
    std::vector<std::string> lines;
    Pairs expected;
    // Sends 43 pairs more than are kept, so the limit is passed well before the end and the rest
    // must be dropped without disturbing the first ones.
    for (int i = 0; i < 200; i++) {
        // Room for a letter, three digits and the terminator. The fixed width gives all pairs the
        // same size, on which the byte count below depends.
        char name[8], value[8];
        snprintf(name, sizeof name, "k%03d", i);
        snprintf(value, sizeof value, "v%03d", i);
        lines.push_back(std::string("x-amz-meta-") + name + ": " + value + "\r\n");
        // Pairs k000 to k156 stay, in the order they came; k157 is the first one dropped.
        if (i < 157) {
            expected.emplace_back(name, value);
        }
    }
    feed(&handler, lines);
    EXPECT_EQ(157, handler.responseProperties.metaDataCount);
    EXPECT_EQ(expected, metaDataOf(handler.responseProperties));
    // Each pair takes 5 bytes for the name and 5 for the value, terminators included, so 1570 in
    // all. That is less than the 2512 bytes reached in the next test, so here the number of pairs
    // is the limit and not the space.
    EXPECT_EQ(157 * 10, handler.responseMetaDataStringsSize);
}

TEST(ResponseHeadersAdd, MetaDataBeyondItsStoreIsDropped)
{
    ResponseHeadersHandler handler;
    response_headers_handler_initialize(&handler);
    const std::string longValue(1000, 'x');
    // Each pair takes 2 + 1001 bytes: two fit, the third's value is cut and
    // drops the pair, and the full store takes nothing more.
    feed(&handler, {"x-amz-meta-a: " + longValue + "\r\n", "x-amz-meta-b: " + longValue + "\r\n",
                    "x-amz-meta-c: " + longValue + "\r\n", "x-amz-meta-d: 1\r\n",
                    "Server: still read\r\n"});
    // The last pair is missing although it is tiny, because the cut third pair has already used up
    // the space.
    EXPECT_EQ((Pairs{{"a", longValue}, {"b", longValue}}), metaDataOf(handler.responseProperties));
    // Two pairs take 2006 bytes and leave 506. The third puts its name there and as much of its
    // value as fits, and that space is not given back when the pair is dropped; otherwise the size
    // would be 2006.
    EXPECT_EQ(2512, handler.responseMetaDataStringsSize);
    // Properties such as Server do not draw on the metadata store, so a full one must not stop
    // them.
    EXPECT_STREQ("still read", handler.responseProperties.server);
}

// Each property keeps at most 128 characters of its own, so long values of
// some never crowd out the others.
TEST(ResponseHeadersAdd, EachPropertyIsCutOnItsOwn)
{
    ResponseHeadersHandler handler;
    response_headers_handler_initialize(&handler);
    // Each is 72 characters over the limit of 128, so all four values are cut.
    const std::string a(200, 'a'), b(200, 'b'), t(200, 't'), s(200, 's');
    feed(&handler, {"x-amz-request-id: " + a + "\r\n", "x-amz-id-2: " + b + "\r\n",
                    "Content-Type: " + t + "\r\n", "Server: " + s + "\r\n", "ETag: xyz\r\n",
                    "Content-Length: 5\r\n", "x-amz-meta-a: 1\r\n"});
    const S3ResponseProperties &p = handler.responseProperties;
    EXPECT_EQ(a.substr(0, 128), p.requestId);
    EXPECT_EQ(b.substr(0, 128), p.requestId2);
    EXPECT_EQ(t.substr(0, 128), p.contentType);
    EXPECT_EQ(s.substr(0, 128), p.server);
    // The short headers that follow the cut ones must still arrive whole.
    EXPECT_STREQ("xyz", p.eTag);
    EXPECT_EQ(5u, p.contentLength);
    EXPECT_EQ(1, p.metaDataCount);
}

// The headers an object is served with, whatever the case of their names;
// each in a store of its own of S3_MAX_RESPONSE_HEADER_VALUE_SIZE bytes, a
// longer value cut and the cut said.
TEST(ResponseHeadersAdd, ContentHeadersAsServed)
{
    struct Case
    {
        const char *what;
        std::vector<std::string> lines;
        const char *cacheControl, *disposition, *language, *encoding;
        // Seconds since 1970, or -1 when the header is missing or holds no date. 0 is a valid
        // time, the one in the row "all".
        int64_t expires;
        // Expected contentHeadersCut: 1 once a value has been shortened, 0 otherwise.
        int cut;
    };
    const std::string longValue(S3_MAX_RESPONSE_HEADER_VALUE_SIZE + 10, 'c');
    // The last row keeps a pointer into this string, so it must stay alive and unchanged for as
    // long as cases is in use.
    const std::string kept = longValue.substr(0, S3_MAX_RESPONSE_HEADER_VALUE_SIZE);
    // Unlike Content-Type and Server, these names match in any case, yet they must match in full:
    // "Cache-Controlled" and "Expiresx" set nothing. "Expires: 0" is no date and gives -1, not 0.
    const Case cases[] = {
        {"none", {"Content-Type: text/html\r\n"}, nullptr, nullptr, nullptr, nullptr, -1, 0},
        {"all",
         {"cache-control: max-age=60\r\n", "Content-Disposition: attachment\r\n",
          "CONTENT-LANGUAGE: sv\r\n", "Content-Encoding: gzip\r\n",
          "Expires: Thu, 01 Jan 1970 00:00:00 GMT\r\n"},
         "max-age=60", "attachment", "sv", "gzip", 0, 0},
        {"a date", {"Expires: Wed, 21 Oct 2026 07:28:00 GMT\r\n"}, nullptr, nullptr, nullptr,
         nullptr, 1792567680, 0},
        {"no date", {"Expires: 0\r\n"}, nullptr, nullptr, nullptr, nullptr, -1, 0},
        {"names that only begin alike", {"Cache-Controlled: x\r\n", "Expiresx: y\r\n"},
         nullptr, nullptr, nullptr, nullptr, -1, 0},
        {"too long", {"Cache-Control: " + longValue + "\r\n"},
         kept.c_str(), nullptr, nullptr,
         nullptr, -1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ResponseHeadersHandler handler;
        response_headers_handler_initialize(&handler);
        feed(&handler, c.lines);
        const S3ResponseProperties &p = handler.responseProperties;
        EXPECT_EQ(orNull(c.cacheControl), orNull(p.cacheControl));
        EXPECT_EQ(orNull(c.disposition), orNull(p.contentDisposition));
        EXPECT_EQ(orNull(c.language), orNull(p.contentLanguage));
        EXPECT_EQ(orNull(c.encoding), orNull(p.contentEncoding));
        EXPECT_EQ(c.expires, p.expires);
        EXPECT_EQ(c.cut, p.contentHeadersCut);
    }
}

// ---------------------------------------------------------------------------
// Last-Modified through a real libcurl transfer from a local server that
// answers one request with fixed bytes.

class OneShotHttpServer
{
public:
    // Listens before the constructor returns, so a client may connect at once: the kernel queues
    // the connection until the thread accepts it.
    explicit OneShotHttpServer(std::string response) : response_(std::move(response))
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        // The port is left at 0, which lets the system choose a free one, so test runs side by
        // side do not collide.
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The steps run in this order and stop at the first failure. getsockname comes last
        // because it writes the chosen port into address, from where it is read below.
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            // The ASSERT macros return from the function and cannot be used in a constructor.
            // After this failure no thread exists, which the destructor allows for.
            ADD_FAILURE() << "cannot listen on the loopback interface";
            return;
        }
        port_ = ntohs(address.sin_port);
        // Started last, when listener_ and response_ are ready. The thread holds this, so the
        // object must stay in place until the destructor has joined it.
        thread_ = std::thread([this] { serve(); });
    }

    // The order matters: wake the thread, wait for it, then close the socket. Closing first could
    // let the descriptor number be reused while accept still works with it, and destroying a
    // joinable std::thread would end the program.
    ~OneShotHttpServer()
    {
        if (listener_ >= 0) {
            shutdown(listener_, SHUT_RDWR); // wakes accept should no request have come
        }
        // False when the constructor gave up before starting the thread; joining then would throw.
        if (thread_.joinable()) {
            thread_.join();
        }
        if (listener_ >= 0) {
            close(listener_);
        }
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/object"; }

private:
    // Runs on the server's thread and handles a single connection, then ends. A second request to
    // the same server would not be answered.
    void serve()
    {
        int connection = accept(listener_, nullptr, nullptr);
        if (connection < 0) {
            return;
        }
        std::string request;
        char buffer[1024];
        // Reads until the blank line that ends the request headers. The whole text so far is
        // searched, since the four bytes may be split over two reads. Closing a socket with unread
        // input can reset the connection and cost the client its answer.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(connection, buffer, sizeof buffer, 0);
            // 0 means that the client has closed its side, a negative value is an error; either
            // way there is no more to read.
            if (n <= 0) {
                break;
            }
            request.append(buffer, static_cast<size_t>(n));
        }
        // MSG_NOSIGNAL turns a connection already closed by the client into an error return;
        // without it SIGPIPE could end the whole test process.
        send(connection, response_.data(), response_.size(), MSG_NOSIGNAL);
        close(connection);
    }

    std::string response_;
    // -1 marks a socket that was not opened, and the destructor then leaves it alone.
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Adapts libcurl's callback to the handler, which arrives as the CURLOPT_HEADERDATA pointer.
// libcurl takes any return value other than the full size as an error and aborts the transfer.
size_t headerCallback(char *data, size_t size, size_t count, void *handler)
{
    response_headers_handler_add(static_cast<ResponseHeadersHandler *>(handler), data,
                                 static_cast<int>(size * count));
    return size * count;
}

// Without a write function libcurl would print the body to standard output. Returning the full
// size tells it that everything was consumed.
size_t discardBody(char *, size_t size, size_t count, void *)
{
    return size * count;
}

// Fetches the server's answer, collecting its headers, then closes the phase.
void fetch(ResponseHeadersHandler *handler, const std::string &response)
{
    // Lives until fetch returns, so its destructor joins the thread after the transfer is over.
    OneShotHttpServer server(response);
    CURL *curl = curl_easy_init();
    ASSERT_NE(nullptr, curl);
    curl_easy_setopt(curl, CURLOPT_URL, server.url().c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // Asks libcurl to work out the document's date from Last-Modified. The date is kept with the
    // curl handle, which is why response_headers_handler_done is given that handle.
    curl_easy_setopt(curl, CURLOPT_FILETIME, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, headerCallback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, handler);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
    // EXPECT instead of ASSERT, so that after a failed transfer the lines below still run and the
    // handle is freed.
    EXPECT_EQ(CURLE_OK, curl_easy_perform(curl));
    // Must come after the transfer, when the date is known, and before the cleanup, which makes
    // the handle invalid.
    response_headers_handler_done(handler, curl);
    curl_easy_cleanup(curl);
}

struct DoneCase
{
    // A complete header line with its line end, or nothing, since it is pasted as it stands
    // between two other headers of the answer.
    const char *lastModifiedLine;
    int64_t lastModified;
};

// The date in 2050 is 2524608000, above the 2147483647 that a signed 32-bit number can hold, so it
// shows that the time is carried in a wider type. Text that is no date gives -1, the same as no
// header.
const DoneCase doneCases[] = {
    {"", -1},
    {"Last-Modified: Tue, 27 Mar 2007 19:36:42 GMT\r\n", 1175024202},
    {"Last-Modified: Sat, 01 Jan 2050 00:00:00 GMT\r\n", 2524608000},
    {"Last-Modified: yesterday\r\n", -1},
};

TEST(ResponseHeadersDone, LastModifiedFromTheTransfer)
{
    for (const DoneCase &c : doneCases) {
        SCOPED_TRACE(c.lastModifiedLine);
        ResponseHeadersHandler handler;
        response_headers_handler_initialize(&handler);
        // The answer has no Server header, so that property is still null when the late lines are
        // fed in. Content-Length must stay equal to the 5 bytes of "hello".
        fetch(&handler, std::string("HTTP/1.1 200 OK\r\n"
                                    "x-amz-request-id: 4442587FB7D0A2F9\r\n"
                                    "ETag: \"5d41402abc4b2a76b9719d911017c592\"\r\n") +
                            c.lastModifiedLine +
                            "x-amz-meta-Color: Blue\r\n"
                            "Content-Type: text/plain\r\n"
                            "Content-Length: 5\r\n"
                            "Connection: close\r\n"
                            "\r\n"
                            "hello");
        // A reference and not a copy, so the checks after the late lines see the handler's current
        // state.
        const S3ResponseProperties &p = handler.responseProperties;
        EXPECT_EQ(c.lastModified, p.lastModified);
        EXPECT_EQ(1, handler.done);
        EXPECT_STREQ("4442587FB7D0A2F9", p.requestId);
        EXPECT_STREQ("\"5d41402abc4b2a76b9719d911017c592\"", p.eTag);
        EXPECT_STREQ("text/plain", p.contentType);
        EXPECT_EQ(5u, p.contentLength);
        EXPECT_EQ((Pairs{{"Color", "Blue"}}), metaDataOf(p));

        // The phase is closed: later lines change nothing.
        feed(&handler, {"Server: late\r\n", "x-amz-meta-Late: yes\r\n"});
        EXPECT_EQ(nullptr, p.server);
        EXPECT_EQ(1, p.metaDataCount);
    }
}

} // namespace
