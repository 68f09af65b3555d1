// The server goes away in the middle of a publish, while a large body is on its
// way: the run reports the failed uploads and exits 1; once the server is back,
// the next run uploads exactly what the bucket lacks, and no object ever holds
// anything but the whole content of its file.
//
// The server is reached through a relay that goes down (every connection cut,
// new ones refused) as soon as one connection has carried 4 MiB towards the
// server, i.e. in the middle of the only large body, whatever the speed of the
// machine.  The server behind it keeps what it stored.
#include "test_faults_support.h"

#include "tolvane.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

using namespace faults;
using testsupport::S3LogEntry;
using testsupport::S3Server;

namespace {

const std::string kBucket = "outage-site";
const long long kCutAfter = 4 << 20;

// A TCP relay from a port of its own to the server's port.
class Relay {
public:
    explicit Relay(int targetPort) : target_(targetPort)
    {
        listen();
        thread_ = std::thread([this] { loop(); });
    }
    ~Relay()
    {
        stop_ = true;
        thread_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        down();
    }
    int port() const { return port_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    bool wentDown() const { return wentDown_; }
    // Listens again on the same port and relays without limit from now on.
    bool comeUp()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        limit_ = -1;
        return listen();
    }

private:
    struct Pair {
        int client;
        int server;
        long long toServer;
    };

    bool listen()
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr = address(port_);
        socklen_t size = sizeof addr;
        if (bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 64) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &size) != 0) {
            close(listener_);
            listener_ = -1;
            return false;
        }
        port_ = ntohs(addr.sin_port);
        return true;
    }
    static sockaddr_in address(int port)
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        return addr;
    }
    // The port closed and every connection cut: what a client sees of a server that went away.
    // The port goes first: a client that sees its connection cut and connects again at once
    // must find nobody listening, not a connection the kernel completed before the close.
    void down()
    {
        if (listener_ >= 0) {
            close(listener_);
            listener_ = -1;
        }
        for (const Pair &p : pairs_) {
            close(p.client);
            close(p.server);
        }
        pairs_.clear();
    }
    void accept()
    {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = address(target_);
        if (connect(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(client);
            close(server);
            return;
        }
        pairs_.push_back({client, server, 0});
    }
    // Moves what one side has to the other; false when the pair is over.
    static bool relay(int from, int to, long long &count)
    {
        char buffer[65536];
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        for (ssize_t sent = 0; sent < n;) {
            const ssize_t w = write(to, buffer + sent, static_cast<size_t>(n - sent));
            if (w <= 0) {
                return false;
            }
            sent += w;
        }
        count += n;
        return true;
    }
    void loop()
    {
        while (!stop_) {
            std::lock_guard<std::mutex> lock(mutex_);
            std::vector<pollfd> fds;
            for (const Pair &p : pairs_) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.server, POLLIN, 0});
            }
            if (listener_ >= 0) {
                fds.push_back({listener_, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 20) <= 0) {
                continue;
            }
            const size_t polled = pairs_.size();
            if (listener_ >= 0 && (fds.back().revents & POLLIN)) {
                accept();  // joins pairs_ after the ones polled
            }
            std::vector<Pair> kept(pairs_.begin() + static_cast<long>(polled), pairs_.end());
            for (size_t k = 0, i = 0; k < polled; ++k, i += 2) {
                Pair p = pairs_[k];
                long long ignored = 0;
                bool open = true;
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    open = relay(p.client, p.server, p.toServer);
                }
                if (open && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) {
                    open = relay(p.server, p.client, ignored);
                }
                if (open) {
                    kept.push_back(p);
                } else {
                    close(p.client);
                    close(p.server);
                }
            }
            pairs_ = kept;
            for (const Pair &p : pairs_) {
                if (limit_ >= 0 && p.toServer >= limit_) {
                    down();
                    wentDown_ = true;
                    break;
                }
            }
        }
    }

    int target_;
    int port_ = 0;
    int listener_ = -1;
    long long limit_ = kCutAfter;
    std::vector<Pair> pairs_;
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> wentDown_{false};
    std::thread thread_;
};

// Local files by key, with their bytes.
using Site = std::map<std::string, std::string>;

// Every file under root, by key (the index pages written by a run included).
Site readSite(const std::string &root)
{
    Site site;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            site[entry.path().string().substr(root.size() + 1)] = readAll(entry.path().string());
        }
    }
    return site;
}

// Checks every listed object against the file of the same key; returns the keys.
std::set<std::string> checkStored(const S3Server &server, const Site &site)
{
    std::set<std::string> keys;
    const testsupport::HttpResponse listing = server.request("GET", "/" + kBucket);
    EXPECT_EQ(200, listing.status) << listing.error;
    for (const Listed &obj : parseListing(listing.body)) {
        keys.insert(obj.key);
        const auto file = site.find(obj.key);
        if (file == site.end()) {
            ADD_FAILURE() << "object without a file: " << obj.key;
            continue;
        }
        EXPECT_EQ(static_cast<long long>(file->second.size()), obj.size) << obj.key;
        EXPECT_EQ(md5Hex(file->second), obj.etag) << obj.key;
    }
    return keys;
}

// The wire log once it holds `count` entries, or as it stands after ten seconds.
std::vector<S3LogEntry> requestsOnceLogged(const S3Server &server, size_t count)
{
    std::vector<S3LogEntry> wire = server.requests();
    for (int i = 0; i < 500 && wire.size() < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        wire = server.requests();
    }
    return wire;
}

}  // namespace

TEST(Outage, CutMidUploadThenTheNextRunPublishesExactlyWhatIsMissing)
{
    S3Server server;
    ASSERT_TRUE(server.running()) << server.error();
    ASSERT_TRUE(server.createBucket(kBucket));
    ScratchDir dir;
    const std::string root = dir / "site";
    fs::create_directories(root + "/pages");
    // a00..a04 go first, then the large body during which the server goes down.
    const int before = 5;
    for (int i = 0; i < 10; ++i) {
        const std::string name = "a0" + std::to_string(i) + (i == before ? "-large.bin" : ".bin");
        writeAll(root + "/" + name, pattern(i == before ? (12u << 20) : (64u << 10), i));
        writeAll(root + "/pages/p" + std::to_string(i) + ".html", "<p>" + std::to_string(i) + "</p>\n");
    }
    Relay relay(server.port());
    ASSERT_GT(relay.port(), 0);
    HeaderList env =
        publishEnv(relay.hostPort(), server.caBundle(), kBucket, root, server.writeKeyFile());
    // One upload at a time: the files before the large one are over when it
    // breaks off, and none after it has begun.
    env.emplace_back("PUBLISH_JOBS", "1");
    // One attempt each: the failures of this run are what the next one mends.
    env.emplace_back("PUBLISH_RETRIES", "0");
    ASSERT_TRUE(settleIndexPages(root, env));
    server.clearLog();

    const std::string large = "a0" + std::to_string(before) + "-large.bin";
    const Outcome first = runPublish({}, env);
    ASSERT_TRUE(relay.wentDown());
    ASSERT_TRUE(relay.comeUp());

    EXPECT_EQ(1, first.exitCode) << first.out;
    const auto outcomes = uploadOutcomes(first.out);
    ASSERT_GT(outcomes.size(), static_cast<size_t>(before + 1)) << first.out;
    int failed = 0;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE(outcomes[i].first);
        if (i < static_cast<size_t>(before)) {
            EXPECT_EQ("succeed", outcomes[i].second);
        } else if (i == static_cast<size_t>(before)) {
            // The transfer broke off while sending: a failed connection,
            // worth trying again.
            EXPECT_EQ(statusLine(S3StatusConnectionFailed), outcomes[i].second);
            ++failed;
        } else {
            // Nobody listens any more.
            EXPECT_EQ(statusLine(S3StatusFailedToConnect), outcomes[i].second);
            ++failed;
        }
    }
    EXPECT_EQ(outcomes.size() - before, static_cast<size_t>(failed));
    // The large body reached the server in part and was not answered.  The
    // server notes the cut body when it sees the connection close, which may
    // come a moment after publish has exited.
    const std::vector<S3LogEntry> wire = requestsOnceLogged(server, 1 + before + 1);
    ASSERT_EQ(static_cast<size_t>(1 + before + 1), wire.size());
    EXPECT_EQ("PUT", wire.back().method);
    EXPECT_EQ("/" + kBucket + "/" + large, wire.back().target);
    EXPECT_EQ(0, wire.back().status);
    EXPECT_NE(std::string::npos, wire.back().note.find("body incomplete")) << wire.back().note;

    const Site site = readSite(root);
    const std::set<std::string> stored = checkStored(server, site);
    std::vector<std::string> missing;
    for (const auto &file : site) {
        if (!stored.count(file.first)) {
            missing.push_back(file.first);
        }
    }
    // Missing: the failed uploads and the pages held back after them.
    size_t heldBack = 0;
    for (size_t at = 0; (at = first.out.find("\nheld back:", at)) != std::string::npos; ++at) {
        ++heldBack;
    }
    EXPECT_EQ(static_cast<size_t>(failed) + heldBack, missing.size());

    server.clearLog();
    const Outcome second = runPublish({}, env);
    EXPECT_EQ(0, second.exitCode) << second.out;
    EXPECT_EQ(missing, uploadedKeys(second.out)) << second.out;
    for (const auto &outcome : uploadOutcomes(second.out)) {
        EXPECT_EQ("succeed", outcome.second) << outcome.first;
    }
    size_t puts = 0;
    for (const S3LogEntry &entry : server.requests()) {
        puts += entry.method == "PUT";
    }
    EXPECT_EQ(missing.size(), puts);

    const Site after = readSite(root);
    EXPECT_EQ(site.size(), after.size());
    const std::set<std::string> all = checkStored(server, after);
    EXPECT_EQ(after.size(), all.size());
}
