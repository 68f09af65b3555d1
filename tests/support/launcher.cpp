#include "launcher.h"

#include "files.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {
namespace launcher {

namespace {

const std::string kLauncherScript = std::string(TOLVANE_SOURCE_DIR) + "/tests/s3server/launcher.py";

std::string jsonList(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i)
        out += (i ? "," : "") + jsonString(items[i]);
    return out + "]";
}

// "NAME=VALUE" entries as a JSON object.
std::string jsonEnvironment(const std::vector<std::string>& env)
{
    std::string out = "{";
    bool first = true;
    for (const std::string& entry : env) {
        size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0)
            continue;
        out += (first ? "" : ",") + jsonString(entry.substr(0, eq)) + ":" + jsonString(entry.substr(eq + 1));
        first = false;
    }
    return out + "}";
}

bool disabled()
{
    const char* setting = std::getenv("TOLVANE_LAUNCHER");
    return setting && (std::strcmp(setting, "off") == 0 || std::strcmp(setting, "0") == 0);
}

std::string tempRoot()
{
    const char* t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

// One launcher per interpreter and version of the launcher script: its directory.
std::string stateDir()
{
    struct stat script {};
    if (stat(kLauncherScript.c_str(), &script) != 0)
        return "";
    std::string identity = python() + '\0' + kLauncherScript + '\0' + std::to_string(script.st_mtime) + '\0' +
                           std::to_string(script.st_size);
    unsigned long long hash = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : identity) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char name[96];
    std::snprintf(name, sizeof name, "/tolvane-launcher-%u-%016llx", static_cast<unsigned>(getuid()), hash);
    std::string dir = tempRoot() + name;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return "";
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077))
        return "";  // not a directory of ours alone
    return dir;
}

int connectTo(const std::string& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Starts the launcher, detached from this process (its own session, not our child).
void startLauncher(const std::string& dir, const std::string& socketPath)
{
    const std::string interpreter = python();
    std::vector<std::string> argv = {interpreter, "-u", kLauncherScript, "--socket", socketPath};
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string errPath = dir + "/launcher.err";
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (in < 0 || out < 0 || err < 0) {
        for (int fd : {in, out, err})
            if (fd >= 0)
                close(fd);
        return;
    }
    pid_t first = fork();
    if (first == 0) {
        // Only async-signal-safe calls from here on.
        setsid();
        if (fork() != 0)
            _exit(0);
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        execvp(args[0], args.data());
        _exit(127);
    }
    for (int fd : {in, out, err})
        close(fd);
    if (first > 0) {
        int status = 0;
        while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// Set once the launcher has failed this process: every program is then started directly.
std::atomic<bool> unusable{false};

// A connection to the launcher, started when none answers; -1 when it cannot be had.
int connectLauncher()
{
    static std::mutex mutex;
    std::lock_guard<std::mutex> guard(mutex);
    if (unusable)
        return -1;
    const std::string dir = stateDir();
    if (dir.empty()) {
        unusable = true;
        return -1;
    }
    const std::string socketPath = dir + "/socket";
    int fd = connectTo(socketPath);
    if (fd >= 0)
        return fd;
    // Only one test process starts it; the others wait for the lock and then find it.
    int lock = open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        if (lock >= 0)
            close(lock);
        unusable = true;
        return -1;
    }
    fd = connectTo(socketPath);
    if (fd < 0) {
        startLauncher(dir, socketPath);
        // It listens before it imports anything, so this takes one interpreter start.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            fd = connectTo(socketPath);
        }
    }
    close(lock);  // releases the lock
    if (fd < 0)
        unusable = true;  // do not wait for it again in this process
    return fd;
}

// Reads one line (without its line feed) within the given seconds (negative: no limit).
bool readLine(int fd, std::string& line, int seconds)
{
    line.clear();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        int wait = -1;
        if (seconds >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            wait = static_cast<int>(left.count());
        }
        pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        line += c;
    }
}

bool sendAll(int fd, const std::string& data)
{
    for (size_t sent = 0; sent < data.size();) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// What follows the interpreter on a command line, as the launcher runs it: SCRIPT ARGS
// or -c CODE ARGS, after the options that do not matter to a fork (-u, -B); empty when
// there are others.
std::vector<std::string> launchable(const std::vector<std::string>& args)
{
    size_t i = 0;
    while (i < args.size() && (args[i] == "-u" || args[i] == "-B"))
        ++i;
    if (i >= args.size())
        return {};
    if (args[i] == "-c")
        return i + 1 < args.size() ? std::vector<std::string>(args.begin() + static_cast<long>(i), args.end())
                                   : std::vector<std::string>{};
    if (args[i].empty() || args[i][0] == '-')
        return {};
    return std::vector<std::string>(args.begin() + static_cast<long>(i), args.end());
}

}  // namespace

std::string python()
{
    const char* chosen = std::getenv("TOLVANE_PYTHON");
    return chosen && *chosen ? chosen : TOLVANE_PYTHON;
}

bool isPython(const std::string& program) { return program == "python3" || program == python(); }

pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& outPath, const std::string& errPath, const std::string& statusFile,
            int* connection)
{
    if (disabled() || unusable)
        return -1;
    std::vector<std::string> argv = launchable(args);
    if (argv.empty())
        return -1;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        return -1;
    int fd = connectLauncher();
    if (fd < 0)
        return -1;
    std::string request = "{\"argv\":" + jsonList(argv) + ",\"env\":" + jsonEnvironment(env) +
                          ",\"cwd\":" + jsonString(cwd) + ",\"stdout\":" + jsonString(outPath) +
                          ",\"stderr\":" + jsonString(errPath) + ",\"owner\":" + std::to_string(getpid()) +
                          ",\"status\":" + (statusFile.empty() ? std::string("null") : jsonString(statusFile)) +
                          "}\n";
    std::string reply;
    pid_t pid = -1;
    // The first answer may wait for the launcher's imports: long on a busy machine.
    if (sendAll(fd, request) && readLine(fd, reply, 300) && std::sscanf(reply.c_str(), "pid %d", &pid) == 1 &&
        pid > 0) {
        if (connection)
            *connection = fd;
        else
            close(fd);
        return pid;
    }
    close(fd);
    unusable = true;
    return -1;
}

int waitExit(int connection)
{
    std::string line;
    int status = -1;
    if (!readLine(connection, line, -1) || std::sscanf(line.c_str(), "exit %d", &status) != 1)
        status = -1;
    close(connection);
    return status;
}

}  // namespace launcher
}  // namespace testsupport
