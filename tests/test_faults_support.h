// Helpers shared by the fault tests: scratch trees, the publish executable run
// as a child (with its resource usage), the server process behind a fixture.
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files.h"
#include "report.h"
#include "s3server.h"

extern char **environ;

namespace faults {

namespace fs = std::filesystem;
using testsupport::HeaderList;

using testsupport::md5Hex;
inline std::string readAll(const std::string &path) { return testsupport::readFile(path); }
inline void writeAll(const std::string &path, const std::string &data) { testsupport::writeFile(path, data); }

// Bytes that differ from file to file and from offset to offset.
inline std::string pattern(size_t size, unsigned seed)
{
    std::string data(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<char>(x >> 16);
    }
    return data;
}

// A temporary directory removed with everything in it.
class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = (fs::temp_directory_path() / "faults-XXXXXX").string();
        if (mkdtemp(pattern.data())) {
            path_ = pattern;
        }
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        if (!path_.empty()) {
            fs::remove_all(path_, ignored);
        }
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct Outcome {
    int exitCode = -1;  // 128 + signal when killed
    std::string out;
    std::string err;
    long maxRssKiB = 0;  // the child's peak resident set
};

// The publish executable started as a child with extra environment, its output
// going to files next to each other; wait() reaps it with its resource usage.
class PublishChild {
public:
    PublishChild(const std::vector<std::string> &args, const HeaderList &env,
                 const std::string &outStem)
        : outPath_(outStem + ".out"), errPath_(outStem + ".err")
    {
        std::vector<std::string> envStrings;
        for (char **e = environ; *e; ++e) {
            const std::string entry = *e;
            bool replaced = false;
            for (const auto &kv : env) {
                replaced = replaced || entry.compare(0, kv.first.size() + 1, kv.first + "=") == 0;
            }
            if (!replaced) {
                envStrings.push_back(entry);
            }
        }
        for (const auto &kv : env) {
            envStrings.push_back(kv.first + "=" + kv.second);
        }
        std::vector<std::string> argStrings = {PUBLISH_EXECUTABLE};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char *> argv, envp;
        for (auto &a : argStrings) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        for (auto &e : envStrings) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        const int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = (out < 0 || err < 0) ? -1 : fork();
        if (pid_ == 0) {
            if (dup2(out, 1) < 0 || dup2(err, 2) < 0) {
                _exit(126);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        for (int fd : {out, err}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    ~PublishChild()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        std::remove(outPath_.c_str());
        std::remove(errPath_.c_str());
    }
    PublishChild(const PublishChild &) = delete;
    PublishChild &operator=(const PublishChild &) = delete;

    bool started() const { return pid_ > 0; }
    std::string errSoFar() const { return readAll(errPath_); }
    std::string outSoFar() const { return readAll(outPath_); }

    // Polls the trace on standard error until it holds text (after the text
    // `after`, when given); false when the child ended first or the time is up.
    bool waitForTrace(const std::string &text, double seconds, const std::string &after = "") const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string trace = errSoFar();
            const size_t from = trace.find(after);
            if (from != std::string::npos && trace.find(text, from) != std::string::npos) {
                return true;
            }
            siginfo_t info{};
            if (waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    Outcome wait()
    {
        Outcome run;
        if (pid_ <= 0) {
            return run;
        }
        int status = 0;
        struct rusage usage{};
        while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run.maxRssKiB = usage.ru_maxrss;
        run.out = readAll(outPath_);
        run.err = readAll(errPath_);
        return run;
    }

private:
    std::string outPath_;
    std::string errPath_;
    pid_t pid_ = -1;
};

inline std::string uniqueStem(const std::string &dir, const std::string &name)
{
    static int counter = 0;
    return dir + "/" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// Runs publish to the end.
inline Outcome runPublish(const std::vector<std::string> &args, const HeaderList &env)
{
    PublishChild child(args, env, uniqueStem(fs::temp_directory_path().string(), "publish"));
    EXPECT_TRUE(child.started());
    return child.wait();
}

// Settings that point publish at a local server.
inline HeaderList publishEnv(const std::string &hostPort, const std::string &caBundle,
                             const std::string &bucket, const std::string &root,
                             const std::string &keyFile)
{
    return {{"PUBLISH_ENDPOINT", hostPort}, {"CURL_CA_BUNDLE", caBundle},
            {"PUBLISH_BUCKET", bucket},     {"PUBLISH_ROOT", root},
            {"PUBLISH_KEY_FILE", keyFile},  {"PUBLISH_SITE_URL", "http://site.test"},
            {"FORCE_UPLOAD", ""}};
}

// Every regular file under root by key, with its bytes.
inline std::vector<std::pair<std::string, std::string>> treeBytes(const std::string &root)
{
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files.emplace_back(entry.path().string().substr(root.size() + 1),
                               readAll(entry.path().string()));
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The index pages that a default run writes list the files with their sizes,
// their own included, so they change until they describe themselves.  Runs
// publish against a port where nobody listens until the tree stops changing,
// so that later runs regenerate the very same pages.
inline bool settleIndexPages(const std::string &root, HeaderList env)
{
    for (auto &kv : env) {
        if (kv.first == "PUBLISH_ENDPOINT") {
            kv.second = "127.0.0.1:1";
        }
    }
    for (int i = 0; i < 6; ++i) {
        const auto before = treeBytes(root);
        runPublish({}, env);
        if (treeBytes(root) == before) {
            return true;
        }
    }
    return false;
}

// The process of a test server, by its scratch directory: the fixture writes its
// process id there (it may be a fork of the launcher, whose command line it shares);
// else found by the directory on its command line.
inline pid_t serverPid(const std::string &serverDir)
{
    const pid_t written = static_cast<pid_t>(std::atoi(readAll(serverDir + "/server.pid").c_str()));
    if (written > 0) {
        return written;
    }
    DIR *proc = opendir("/proc");
    if (!proc) {
        return -1;
    }
    pid_t found = -1;
    while (const dirent *entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) {
            continue;
        }
        std::string cmdline = readAll("/proc/" + std::string(entry->d_name) + "/cmdline");
        for (char &c : cmdline) {
            c = c ? c : ' ';
        }
        if (cmdline.find("python3") != std::string::npos &&
            cmdline.find(serverDir + "/ready") != std::string::npos) {
            found = pid;
            break;
        }
    }
    closedir(proc);
    return found;
}

// Lines of a report.
inline std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        out.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) {
        out.push_back(text.substr(start));
    }
    return out;
}

// The keys of every "upload:" line, in order (the text after " ; ").
inline std::vector<std::string> uploadedKeys(const std::string &report)
{
    std::vector<std::string> keys;
    for (const std::string &line : lines(report)) {
        if (line.compare(0, 7, "upload:") == 0) {
            const size_t sep = line.find(" ; ");
            keys.push_back(sep == std::string::npos ? "" : line.substr(sep + 3));
        }
    }
    return keys;
}

using testsupport::uploadOutcomes;

inline std::string statusLine(int status) { return "status:" + std::to_string(status); }

// One object of a listing document: key, size and ETag without its quotes.
struct Listed {
    std::string key;
    long long size = -1;
    std::string etag;
};

inline std::string between(const std::string &text, const std::string &open, const std::string &close,
                           size_t from = 0)
{
    const size_t start = text.find(open, from);
    if (start == std::string::npos) {
        return "";
    }
    const size_t end = text.find(close, start + open.size());
    return end == std::string::npos ? "" : text.substr(start + open.size(), end - start - open.size());
}

// Reads a ListBucketResult of plain keys (no entities expected in the tests' keys).
inline std::vector<Listed> parseListing(const std::string &xml)
{
    std::vector<Listed> objects;
    size_t at = 0;
    while ((at = xml.find("<Contents>", at)) != std::string::npos) {
        const size_t end = xml.find("</Contents>", at);
        const std::string item = xml.substr(at, end - at);
        Listed obj;
        obj.key = between(item, "<Key>", "</Key>");
        obj.size = std::atoll(between(item, "<Size>", "</Size>").c_str());
        obj.etag = between(item, "<ETag>", "</ETag>");
        for (const std::string quote : {"&quot;", "&#34;", "\""}) {
            while (obj.etag.compare(0, quote.size(), quote) == 0) {
                obj.etag.erase(0, quote.size());
            }
            while (obj.etag.size() >= quote.size() &&
                   obj.etag.compare(obj.etag.size() - quote.size(), quote.size(), quote) == 0) {
                obj.etag.erase(obj.etag.size() - quote.size());
            }
        }
        objects.push_back(obj);
        at = end;
    }
    return objects;
}

// Percent-decoding of a request target's path.
inline std::string percentDecode(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// True when every byte of a request target is printable ASCII and every "%"
// starts an escape of two hex digits.
inline bool targetIsEscaped(const std::string &target)
{
    for (size_t i = 0; i < target.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(target[i]);
        if (c <= 0x20 || c >= 0x7F) {
            return false;
        }
        if (c == '%' && (i + 2 >= target.size() || !std::isxdigit(static_cast<unsigned char>(target[i + 1])) ||
                         !std::isxdigit(static_cast<unsigned char>(target[i + 2])))) {
            return false;
        }
    }
    return true;
}

}  // namespace faults
