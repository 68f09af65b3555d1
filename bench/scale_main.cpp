// Site size benchmark driver.
//   scale_bench PUBLISH WORKDIR COUNT...
// For each count, makes a site of that many small files (100 per directory),
// lets the index generator settle its pages, and serves a listing of exactly
// the tree (keys, sizes and MD5 ETags) from a scripted local server: the bucket
// already holds everything.  Then times one default run of PUBLISH (index
// pages, local catalogue, remote catalogue, comparison; no upload is due) and
// reports its wall time and peak resident memory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "index/myListTool.h"
#include "s3server.h"

// Measures what a publish run costs when nothing has to be uploaded, for sites of growing size.
// For each count, main builds the site, runs the index generator until its pages are stable, and
// only then scans the tree, because the served listing must match the files the child will find.
// The scan becomes a script for a local server, and the child process runs against that server. A
// run passes when the child exits with 0 and its report shows no upload.
extern char **environ;

namespace fs = std::filesystem;

namespace {

const std::string bucket = "scale-bench";
const int filesPerDir = 100;
// listingScript also writes this number as text in its MaxKeys element; the two must change
// together.
const int keysPerPage = 990;

std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives lower-case hex, high half of each byte first: the byte 0xAF becomes "af". The result
// serves as the ETag in the listing, since S3 uses the MD5 of the content for an object stored by
// a simple upload.
std::string md5Hex(const std::string &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
    static const char *hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

struct File {
    std::string key;
    size_t size;
    std::string md5;
};

std::vector<File> scanTree(const std::string &root)
{
    std::vector<File> files;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            const std::string data = readAll(entry.path().string());
            // Cuts off the root and the slash after it, so root must come without a trailing
            // slash: with root /w/site-5, the file /w/site-5/section0/page0.html gets the key
            // section0/page0.html.
            files.push_back({entry.path().string().substr(root.size() + 1), data.size(), md5Hex(data)});
        }
    }
    // Directory iteration has no fixed order. Sorting by key gives the byte order of an S3 listing
    // and lets settleIndex compare two scans as plain text.
    std::sort(files.begin(), files.end(), [](const File &a, const File &b) { return a.key < b.key; });
    return files;
}

void makeSite(const std::string &root, int count)
{
    fs::create_directories(root);
    for (int i = 0; i < count; ++i) {
        const std::string dir = root + "/section" + std::to_string(i / filesPerDir);
        // The first file of each group makes the directory for all of them: with 250 files, i = 0,
        // 100 and 200 make section0, section1 and section2, the last with 50 files.
        if (i % filesPerDir == 0) {
            fs::create_directories(dir);
        }
        std::ofstream(dir + "/page" + std::to_string(i) + ".html") << "<p>page " << i << "</p>\n";
    }
}

// The index pages list every file with its size, their own included: run the
// generator until the tree stops changing, so the timed run rewrites them unchanged.
bool settleIndex(const std::string &root)
{
    // Starts empty, so a tree with files needs at least two generator runs before two scans can
    // agree. If no two successive scans agree within six runs, the result is false and main stops.
    std::string before;
    for (int i = 0; i < 6; ++i) {
        myListTool(root + "/");
        std::string now;
        for (const File &f : scanTree(root)) {
            // The MD5 alone shows a changed page, even when its size stays the same; the key shows
            // files that were added or removed.
            now += f.key + " " + f.md5 + "\n";
        }
        if (now == before) {
            return true;
        }
        before = now;
    }
    return false;
}

// One listing page per step, an empty page to end the listing, then 200 for anything else.
std::string listingScript(const std::vector<File> &files)
{
    std::string script = "[";
    // With 1,000 files the pages start at 0 and 990: the first holds 990 entries and says it is
    // truncated (990 < 1000), the second holds the last 10 and says it is not. The <= gives an
    // empty tree one page without entries.
    for (size_t start = 0; start <= files.size(); start += keysPerPage) {
        std::string body = "<?xml version=\\\"1.0\\\" encoding=\\\"UTF-8\\\"?><ListBucketResult><Name>" +
                           bucket + "</Name><MaxKeys>990</MaxKeys><IsTruncated>" +
                           (start + keysPerPage < files.size() ? "true" : "false") + "</IsTruncated>";
        for (size_t i = start; i < std::min(files.size(), start + keysPerPage); ++i) {
            // The page sits inside a JSON string and keys go in as they are, so file names must
            // need neither XML nor JSON escaping. The ETag's quotes are written as entities and so
            // need no backslash.
            body += "<Contents><Key>" + files[i].key +
                    "</Key><LastModified>2013-01-01T00:00:00.000Z</LastModified><ETag>&quot;" +
                    files[i].md5 + "&quot;</ETag><Size>" + std::to_string(files[i].size) +
                    "</Size><StorageClass>REDUCED_REDUNDANCY</StorageClass></Contents>";
        }
        body += "</ListBucketResult>";
        script += "{\"status\": 200, \"headers\": [[\"Content-Type\", \"application/xml\"]], \"body\": \"" +
                  body + "\"},\n";
    }
    return script + "{\"status\": 200, \"headers\": [[\"ETag\", \"\\\"0\\\"\"]], \"repeat\": -1}]";
}

struct Usage {
    int status = -1;
    double seconds = 0;
    long maxRssKiB = 0;
};

// Starts args[0] with the inherited environment, in which extraEnv replaces variables of the same
// name, and waits for it. Only standard output reaches logPath, because main later counts report
// lines there. The wall time runs from just before the fork until wait4 returns.
Usage runChild(const std::vector<std::string> &args, const std::vector<std::string> &extraEnv,
               const std::string &logPath)
{
    std::vector<std::string> envStrings;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string &extra : extraEnv) {
            // Comparing up to and including the '=' matches whole variable names only.
            replaced = replaced || entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0;
        }
        if (!replaced) {
            envStrings.push_back(entry);
        }
    }
    envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
    std::vector<std::string> argStrings = args;
    std::vector<char *> argv, envp;
    for (auto &a : argStrings) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    for (auto &e : envStrings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    Usage usage;
    const int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        dup2(err, 2);  // the transfer trace is not what is measured
        execve(argv[0], argv.data(), envp.data());
        // Only a failed execve gets here; the 127 then reaches main as a status other than 0 and
        // counts as a failure.
        _exit(127);
    }
    close(out);
    close(err);
    int status = 0;
    struct rusage ru{};
    wait4(pid, &status, 0, &ru);
    usage.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    usage.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    usage.maxRssKiB = ru.ru_maxrss;
    return usage;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PUBLISH WORKDIR COUNT...\n", argv[0]);
        return 2;
    }
    const std::string publish = argv[1];
    const std::string work = argv[2];
    int failures = 0;
    std::printf("%8s %8s %10s %14s %12s %12s %s\n", "files", "in tree", "seconds", "peak RSS KiB",
                "us per file", "requests", "uploads");
    for (int i = 3; i < argc; ++i) {
        const int count = std::atoi(argv[i]);
        const std::string root = work + "/site-" + std::to_string(count);
        makeSite(root, count);
        // An unstable tree ends the whole benchmark: the timed run would rewrite pages with new
        // content, and the listing would no longer match them.
        if (!settleIndex(root)) {
            std::fprintf(stderr, "the index pages of %d files did not settle\n", count);
            return 1;
        }
        // Includes the pages the generator added, so the "in tree" column can exceed the requested
        // count.
        const std::vector<File> files = scanTree(root);
        // The server is made anew for each count, as its script describes this one tree.
        testsupport::ScriptedServer server(listingScript(files));
        if (!server.running()) {
            std::fprintf(stderr, "scripted server: %s\n", server.error().c_str());
            return 1;
        }
        std::ofstream(work + "/keys") << "AKIDSCALE\nsecret\n";
        const std::string log = work + "/run-" + std::to_string(count) + ".out";
        // The empty FORCE_UPLOAD replaces any value inherited from the caller's environment.
        const Usage usage = runChild({publish},
                                     {"PUBLISH_ENDPOINT=" + server.hostPort(),
                                      "CURL_CA_BUNDLE=" + server.caBundle(), "PUBLISH_BUCKET=" + bucket,
                                      "PUBLISH_ROOT=" + root, "PUBLISH_KEY_FILE=" + work + "/keys",
                                      "FORCE_UPLOAD="},
                                     log);
        const std::string report = readAll(log);
        size_t uploads = 0;
        // The newline in the pattern ties a match to the start of a line, and ++at moves past the
        // match so that the next search does not find it again.
        for (size_t at = 0; (at = report.find("\nupload:", at)) != std::string::npos; ++at) {
            ++uploads;
        }
        const size_t requests = server.requests().size();
        failures += usage.status != 0 || uploads != 0;
        // The time per file divides by the files in the tree, not by the requested count: 0.5 s
        // over 1,000 files is 500 us.
        std::printf("%8d %8zu %10.2f %14ld %12.1f %12zu %zu%s\n", count, files.size(), usage.seconds,
                    usage.maxRssKiB, usage.seconds * 1e6 / static_cast<double>(files.size()), requests,
                    uploads, usage.status == 0 ? "" : (" (exit " + std::to_string(usage.status) + ")").c_str());
        std::fflush(stdout);
        // Removes the site before the next count is built; the run's output file stays in the work
        // directory.
        fs::remove_all(root);
    }
    return failures ? 1 : 0;
}
