// Large file upload benchmark driver.
//   bigfile_bench PUBLISH WORKDIR SIZE...
// Starts the local S3 server, then for each size (bytes, or with a K, M or G
// suffix) uploads a sparse file of that size with `PUBLISH FILE` and reports
// the wall time and the peak resident memory of the publish process, and
// whether the stored object has the file's size.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "s3server.h"

// Measures how the time and memory of an upload grow with the file's size. main starts one local
// server and bucket for the whole run, then takes the sizes in turn: it makes the file, runs the
// publish program on it in a child process, and asks the server what was stored. Each row draws on
// the child's exit status and resource usage, the server's listing and the child's log. The log is
// only shown; the exit status and the stored size decide whether a size failed.
extern char **environ;

namespace {

const std::string bucket = "bigfile-bench";

// Each case falls through to the next, so the suffix shifts the number by 10 bits once for K,
// twice for M and three times for G: 2M becomes 2 * 1024 * 1024 = 2097152. Any other suffix, a
// lower-case letter included, leaves the number as bytes.
unsigned long long parseSize(const std::string &text)
{
    char *end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    switch (*end) {
    case 'G': value <<= 10; [[fallthrough]];
    case 'M': value <<= 10; [[fallthrough]];
    case 'K': value <<= 10; break;
    default: break;
    }
    return value;
}

struct Usage {
    int status = -1;
    double seconds = 0;
    long maxRssKiB = 0;
};

// Runs argv with extra environment, output to logPath; waits with wait4.
Usage runChild(const std::vector<std::string> &args, const std::vector<std::string> &extraEnv,
               const std::string &logPath)
{
    std::vector<std::string> envStrings;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string &extra : extraEnv) {
            // The compared part includes the '=', so an extra PUBLISH_ROOT= replaces that variable
            // alone and not one whose name merely begins the same way.
            replaced = replaced || entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0;
        }
        if (!replaced) {
            envStrings.push_back(entry);
        }
    }
    envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char *> argv, envp;
    // execve takes pointers to writable text, so they point into these local copies, which must
    // not change once the pointers are taken.
    std::vector<std::string> argStrings = args;
    for (auto &a : argStrings) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    for (auto &e : envStrings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    Usage usage;
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    // The argument and environment arrays are built before the fork, which leaves the child only
    // to redirect and exec. dup2 makes descriptors 1 and 2 without close-on-exec, while log itself
    // closes at the exec.
    if (pid == 0) {
        dup2(log, 1);
        dup2(log, 2);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails. _exit skips the flush of stdio buffers copied from the
        // parent, so a table header still pending there is not printed twice.
        _exit(127);
    }
    close(log);
    int status = 0;
    struct rusage ru{};
    wait4(pid, &status, 0, &ru);
    usage.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A child ended by a signal reports 128 plus the signal's number: SIGKILL (9) gives 137.
    usage.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    usage.maxRssKiB = ru.ru_maxrss;
    return usage;
}

// Size of the stored object as the listing gives it; -1 when absent.
long long storedSize(const testsupport::S3Server &server, const std::string &key)
{
    const testsupport::HttpResponse listing = server.request("GET", "/" + bucket + "?prefix=" + key);
    const size_t at = listing.body.find("<Key>" + key + "</Key>");
    if (at == std::string::npos) {
        return -1;
    }
    // The search starts at the matched key, so it finds the size that follows that key; the 6
    // below skips the opening tag.
    const size_t size = listing.body.find("<Size>", at);
    return size == std::string::npos ? -1 : std::atoll(listing.body.c_str() + size + 6);
}

// The report line that ended the upload: "succeed" or "status:N".
std::string outcome(const std::string &logPath)
{
    std::FILE *log = std::fopen(logPath.c_str(), "r");
    std::string last = "?";
    char line[4096];
    while (log && std::fgets(line, sizeof line, log)) {
        const std::string text(line);
        // A later match overwrites an earlier one. A log without a match, or one that cannot be
        // opened, gives "?".
        if (text == "succeed\n" || text.compare(0, 7, "status:") == 0) {
            last = text.substr(0, text.size() - 1);
        }
    }
    if (log) {
        std::fclose(log);
    }
    return last;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PUBLISH WORKDIR SIZE...\n", argv[0]);
        return 2;
    }
    const std::string publish = argv[1];
    const std::string work = argv[2];
    testsupport::S3Server server;
    if (!server.running() || !server.createBucket(bucket)) {
        std::fprintf(stderr, "local S3 server: %s\n", server.error().c_str());
        return 1;
    }
    // These replace inherited variables of the same names. With the work directory as
    // PUBLISH_ROOT, the check after the run expects the object's key to be the file's path
    // relative to it.
    const std::vector<std::string> env = {
        "PUBLISH_ENDPOINT=" + server.hostPort(), "CURL_CA_BUNDLE=" + server.caBundle(),
        "PUBLISH_BUCKET=" + bucket, "PUBLISH_KEY_FILE=" + server.writeKeyFile(),
        "PUBLISH_ROOT=" + work};
    int failures = 0;
    std::printf("%14s %10s %12s %14s %14s %s\n", "bytes", "seconds", "MiB/s", "peak RSS KiB", "stored bytes",
                "report");
    for (int i = 3; i < argc; ++i) {
        const unsigned long long size = parseSize(argv[i]);
        const std::string key = "file-" + std::string(argv[i]) + ".bin";
        const std::string path = work + "/" + key;
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
            std::perror(path.c_str());
            return 1;
        }
        close(fd);
        const Usage usage = runChild({publish, path}, env, work + "/" + key + ".log");
        const long long stored = storedSize(server, key);
        // Adds at most 1 per size, whichever check fails, and the loop still goes on to the next
        // size.
        failures += usage.status != 0 || stored != static_cast<long long>(size);
        std::printf("%14llu %10.2f %12.1f %14ld %14lld %s (exit %d)\n", size, usage.seconds,
                    static_cast<double>(size) / (1 << 20) / usage.seconds, usage.maxRssKiB, stored,
                    outcome(work + "/" + key + ".log").c_str(), usage.status);
        std::fflush(stdout);
        unlink(path.c_str());
    }
    return failures ? 1 : 0;
}
