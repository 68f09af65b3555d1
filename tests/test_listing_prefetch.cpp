// The bucket listing that runs beside the local catalogue: its report lines
// and trace come out exactly where, and as, a run that lists after the
// catalogue writes them, and not at all when the catalogue fails.
#include "test_publish_util.h"

#include "index/myListTool.h"
#include "tolvane.h"

using namespace pubtest;

namespace {

// Starts a child whose standard output and error both go to one file, as
// "2>&1" gives them; the child runs body (exit status: its result) or, when
// body is empty, execs publish with env. asUser: the user it drops to first
// (0: none).
Outcome mergedRun(const std::function<int()> &body, const std::map<std::string, std::string> &env,
                  uid_t asUser)
{
    TempDir scratch;
    const std::string path = scratch / "merged";
    std::vector<std::string> envStrings = environmentWith(env);
    std::vector<char *> envp;
    for (std::string &s : envStrings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    char executable[] = PUBLISH_EXECUTABLE;
    char *argv[] = {executable, nullptr};
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) {
            _exit(126);
        }
        if (asUser != 0 && (::setgid(asUser) != 0 || ::setuid(asUser) != 0)) {
            _exit(126);
        }
        if (!body) {
            ::execve(argv[0], argv, envp.data());
            _exit(127);
        }
        std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);  // as the tool has it
        endChild(body());
    }
    Outcome run;
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return run;
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    run.status = exitStatusOf(wstatus);
    run.out = readFile(path);
    return run;
}

// The merged output without what differs from one run to the next: times,
// request ids, addresses in the trace, and the notes on TLS session tickets,
// which come whenever the server's tickets happen to be read.
std::string normalised(const std::string &text)
{
    const std::string date = R"([A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT)";
    const std::string id = R"(^(< x-amz-request-id: |< x-amz-id-2: |RequestId=|HostId=|requestId:|requestId2: ).*)";
    const std::string address = "0x[0-9a-f]+";
    std::string result;
    for (const std::string &line : splitLines(text)) {
        if (line.rfind("* TLSv1.3 (IN), TLS handshake, Newsession Ticket", 0) == 0 ||
            line.rfind("* old SSL session ID is stale", 0) == 0) {
            continue;
        }
        std::string kept = testsupport::replaced(line, date, "DATE");
        kept = testsupport::replaced(kept, id, "$1ID");
        result += testsupport::replaced(kept, address, "ADDRESS") + "\n";
    }
    return result;
}

// Where piece begins in text; npos (and a failure) when it is not there.
size_t at(const std::string &text, const std::string &piece)
{
    const size_t found = text.find(piece);
    EXPECT_NE(std::string::npos, found) << piece << " not in:\n" << text;
    return found;
}

class ListingPrefetch : public ServerSuite
{
protected:
    // a.txt, b/c.html, d.txt with fixed times, and a link the index reports.
    static std::string writeSite(const TempDir &dir)
    {
        const std::string root = fs::canonical(dir.path()).string() + "/site";
        long long time = 1357000000;
        for (const std::string key : {"a.txt", "b/c.html", "d.txt"}) {
            writeFile(root + "/" + key, "file " + key + "\n");
            setMtime(root + "/" + key, time++);
        }
        fs::create_symlink(root + "/a.txt", root + "/link");
        return root;
    }

    // What the index writes about the link of writeSite.
    static std::string linkLine(const std::string &root)
    {
        return std::string(26, '*') + "file is symbolic link:" + root + "//link" + std::string(35, '*') +
               "\n";
    }

    // sync of root as the default run does it, the library kept started
    // around it, with the listing beside the catalogue or after it.
    static Outcome syncMerged(const std::string &bucket, const std::string &root, bool overlap)
    {
        return mergedRun(
            [&] {
                keyFilePath = keyFile_;
                s3Endpoint = server_->hostPort();
                setListingOverlap(overlap);
                return syncLibraryUp(bucket, root);
            },
            {}, 0);
    }
};

// A bucket that does not exist: the listing's trace and error report, then
// the line that stops the run before any upload.
TEST_F(ListingPrefetch, ListingOutputComesWhereTheRunAfterTheCatalogueWritesIt)
{
    TempDir dir;
    const std::string root = writeSite(dir);
    const std::string missing = bucket_ + "-missing";
    const Outcome overlapped = syncMerged(missing, root, true);
    const Outcome sequential = syncMerged(missing, root, false);
    EXPECT_EQ(1, overlapped.status);
    EXPECT_EQ(1, sequential.status);
    EXPECT_EQ(normalised(sequential.out), normalised(overlapped.out));

    // The listing's trace, its report, and only then the first upload.
    const std::string &out = overlapped.out;
    EXPECT_EQ(0u, at(out, "*   Trying 127.0.0.1:"));
    const size_t request = at(out, "> GET /" + missing + "/?max-keys=990 HTTP/1.1\r\n");
    const size_t answer = at(out, "< HTTP/1.1 404 Not Found\r\n");
    const size_t report = at(out, "\nstatus:" + std::to_string(S3StatusErrorNoSuchBucket) +
                                      "\nresource:\nmessage:The specified bucket does not exist\n");
    const std::string stopLine = "\n listObjects failed \n";
    const size_t stop = at(out, stopLine);
    EXPECT_LT(request, answer);
    EXPECT_LT(answer, report);
    EXPECT_LT(report, stop);
    EXPECT_EQ(out.size(), stop + stopLine.size());
    EXPECT_EQ(1u, countOf(out, "> GET "));
    EXPECT_EQ(0u, countOf(out, "> PUT "));

    // The built tool: the index's line about the link, then the very same
    // listing block and the same last line.
    std::map<std::string, std::string> settings = env(root);
    settings["PUBLISH_BUCKET"] = missing;
    const Outcome tool = mergedRun({}, settings, 0);
    EXPECT_EQ(1, tool.status);
    const std::string indexLine = linkLine(root);
    EXPECT_EQ(indexLine, tool.out.substr(0, indexLine.size()));
    EXPECT_EQ(normalised(out), normalised(tool.out.substr(indexLine.size())));
}

// More outcomes of the listing, each the same byte for byte whether the
// listing runs beside the catalogue or after it.
TEST_F(ListingPrefetch, EveryListingOutcomeIsReportedAsBefore)
{
    TempDir dir;
    const std::string root = writeSite(dir);
    const std::string empty = dir / "empty";
    fs::create_directories(empty);
    // The bucket already holds the site: a first run stores it.
    ASSERT_EQ(0, syncMerged(bucket_, root, false).status);
    struct Case
    {
        const char *name;
        std::string bucket, root;
        int status;
        const char *last;  // the report's last line
        size_t pages;      // listing requests of one run
    } cases[] = {
        // Listed (one page, marked complete), nothing to upload.
        {"up to date", bucket_, root, 0, "succeed", 1},
        // Only the listing fails: the run stops after its report.
        {"empty site, no bucket", bucket_ + "-missing", empty, 1, " listObjects failed ", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server_->clearLog();
        const Outcome overlapped = syncMerged(c.bucket, c.root, true);
        const Outcome sequential = syncMerged(c.bucket, c.root, false);
        EXPECT_EQ(c.status, overlapped.status);
        EXPECT_EQ(c.status, sequential.status);
        EXPECT_EQ(normalised(sequential.out), normalised(overlapped.out));
        const std::vector<std::string> lines = splitLines(normalised(overlapped.out));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(c.last, lines.back());
        EXPECT_EQ(2 * c.pages, requestsOf("GET").size());
        EXPECT_TRUE(requestsOf("PUT").empty());
    }
}

// An unreadable directory fails the catalogue; the listing beside it still
// went out, and nothing of it may show. Tests run as root, who reads
// everything, so the run drops to an unprivileged user, with a key file and
// CA bundle of its own that it can read.
TEST_F(ListingPrefetch, FailedCatalogueShowsNothingOfTheListing)
{
    TempDir dir;
    const std::string root = writeSite(dir);
    writeFile(root + "/deep/locked/secret.txt", "secret\n");
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_directory() && !entry.is_symlink()) {
            fs::permissions(entry.path(), fs::perms::all);
        }
    }
    fs::permissions(root, fs::perms::all);
    fs::permissions(root + "/deep/locked", fs::perms::none);
    writeFile(dir / "keys", readFile(keyFile_));
    writeFile(dir / "ca.pem", readFile(server_->caBundle()));
    std::map<std::string, std::string> settings = env(root, dir / "keys");
    settings["CURL_CA_BUNDLE"] = dir / "ca.pem";

    const Outcome run = mergedRun({}, settings, 65534);
    EXPECT_EQ(1, run.status);
    // Exactly what the run that lists after the catalogue writes: the index's
    // line, the catalogue's error and its report line.
    EXPECT_EQ(linkLine(root) + root + "/deep/locked: Permission denied\n getAllFiles failed \n",
              run.out);
    // The listing went out beside the catalogue; nothing was uploaded.
    EXPECT_EQ(1u, requestsOf("GET").size());
    EXPECT_TRUE(requestsOf("PUT").empty());
}

}  // namespace

