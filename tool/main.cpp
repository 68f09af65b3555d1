// publish: keeps a static site's bucket in step with its local tree.
//
//   publish          regenerate the site's file index, then upload what changed
//   publish FILE     upload FILE, public-read, under its base name
//   publish --version, publish --help
//
// Exit status: 0 when all went well, 1 when something failed, 2 after the
// usage line.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <libgen.h>
#include <malloc.h>
#include <sys/stat.h>

#include "index/myListTool.h"
#include "live/liveSite.h"
#include "local/myS3Common.h"
#include "local/partDigests.h"
#include "transfer/myPutObj.h"
#include "transfer/requestPool.h"
#include "transfer/partedUpload.h"
#include "transfer/uploadQueue.h"
#include "s3/myS3Context.h"
#include "settings/liveSettings.h"
#include "settings/requestSettings.h"
#include "transfer/retryPolicy.h"
#include "settings/settings.h"
#include "settings/siteSettings.h"
#include "sync.h"
#include "settings/transferSettings.h"
#include "tolvane.h"
#include "view/progress.h"
#include "view/runView.h"

namespace {

// Each report line goes out at once, so whoever reads the pipe sees progress.
void reportLine(const std::string &line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Canonical absolute path as realpath gives it; false when it cannot be
// resolved (errno tells why).
bool canonicalPath(const std::string &path, std::string &out)
{
    char *resolved = realpath(path.c_str(), nullptr);
    if (!resolved) {
        return false;
    }
    out = resolved;
    std::free(resolved);
    return true;
}

// True when path leads to a directory (through links, as realpath goes).
bool isDirectory(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Why path cannot be uploaded (it is no regular file or cannot be read), or
// empty when it can.
std::string uploadProblem(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return std::strerror(errno);
    }
    if (S_ISDIR(st.st_mode)) {
        return std::strerror(EISDIR);
    }
    if (!S_ISREG(st.st_mode)) {
        return "not a regular file";
    }
    std::FILE *file = std::fopen(path.c_str(), "r");
    if (!file) {
        return std::strerror(errno);
    }
    std::fclose(file);
    return std::string();
}

// The keys are read and checked before the first request: a run that could
// not sign its requests stops at once, naming the key file.
bool keysReady()
{
    // Credentials from the environment were checked with the other settings.
    if (credentialSource() == CredentialSource::Environment) {
        return true;
    }
    std::string reason;
    if (loadKeyFileChecked(reason)) {
        return true;
    }
    reportLine("key file " + keyFilePath + ": " + reason);
    return false;
}

// POSIX basename, on a copy since it may modify its argument.
std::string baseName(const std::string &path)
{
    std::string copy = path;
    return basename(&copy[0]);
}

// ---- The work of each run mode; each returns true when all went well ----

// Writes the site's HTML file index under root (myListTool). A page that
// cannot be written fails the run but does not stop the publishing that
// follows; its full path is added to failedPages.
void generateIndex(const std::string &root, std::vector<std::string> &failedPages)
{
    myListTool(root, &failedPages);
    if (!failedPages.empty()) {
        publishNoteFailure();
    }
}

// Writes the index on a thread of its own while this one lets the listing's
// requests move (they belong to this thread's pool of connections); in turn
// when no thread can be made.
void generateIndexBeside(RequestPool &pool, const std::string &root,
                         std::vector<std::string> &failedPages)
{
    std::atomic<bool> written(false);
    std::thread writer;
    try {
        writer = std::thread([&] {
            generateIndex(root, failedPages);
            written = true;
        });
    } catch (const std::system_error &) {
        generateIndex(root, failedPages);
        return;
    }
    const int stepMs = 5;
    while (!written && pool.busy()) {
        pool.step(stepMs);
    }
    writer.join();
}

// The keys below canonical root of the pages in failedPages.
std::set<std::string> keysBelow(const std::string &root, const std::vector<std::string> &paths)
{
    std::set<std::string> keys;
    const std::string base = root + "/";
    for (const std::string &path : paths) {
        if (path.compare(0, base.size(), base) == 0) {
            keys.insert(path.substr(base.size()));
        }
    }
    return keys;
}

// ---- Run modes ----

// Writes the index into the tree first, so it is published with it, then
// uploads every local file the bucket lacks or holds differently, or all of
// them when forced. Every failure on the way is noted, not returned. Pages
// that could not be written are not uploaded: the bucket keeps what it has.
int indexAndPublish(BucketListing &listing, SyncTally &tally)
{
    std::vector<std::string> failedPages;
    progressPhase(RunPhase::Scanning);
    if (indexSetting) {
        generateIndexBeside(listing.pool(), siteRoot, failedPages);
    }
    const bool force = forceUploadRequested();
    std::string root;
    if (!canonicalPath(siteRoot, root)) {
        const int error = errno;
        listing.abandon();
        reportLine("cannot open site root " + siteRoot + ": " + std::strerror(error));
        tally.trouble = SyncTally::Trouble::CatalogueFailed;
        return 1;
    }
    sync(siteBucket, root, force, listing, keysBelow(root, failedPages), &tally);
    // The site as it is served: redirects, website settings, CDN invalidation.
    const bool compared = tally.trouble != SyncTally::Trouble::CatalogueFailed &&
                          tally.trouble != SyncTally::Trouble::ListingFailed;
    publishLiveSite(siteBucket, tally.changedKeys, compared, tally.failed > 0, dryRunSetting,
                    &cannedAclForKey);
    return publishHadFailure() ? 1 : 0;
}

int defaultRun(int64_t startMs)
{
    if (!keysReady()) {
        return 1;
    }
    // Keeps the library up for the whole run: each operation's context then
    // nests inside this one, and every request reuses the pooled handle with
    // its open connection instead of connecting anew. When this start fails,
    // each operation still tries (and reports) its own as before.
    const bool libraryUp = S3_initialize(publishUserAgentInfo, 0, nullptr) == S3StatusOK;
    int status;
    SyncTally tally;
    {
        // The bucket is listed from now on, while the index is written and
        // the tree catalogued; its report comes where the run reaches it. A
        // site root that is no directory stops the run before any request.
        RequestPool pool(siteBucket);
        BucketListing listing(pool, isDirectory(siteRoot));
        status = indexAndPublish(listing, tally);
    }
    if (libraryUp) {
        S3_deinitialize();
    }
    if (summarySetting || humanViewOn()) {
        reportLine(summaryLine(tally, dryRunSetting, monotonicMs() - startMs));
    }
    return status;
}

int singleFileRun(const char *argument)
{
    std::string path;
    if (!canonicalPath(argument, path)) {
        reportLine(std::string("invalid path:") + argument);
        return 1;
    }
    const std::string problem = uploadProblem(path);
    if (!problem.empty()) {
        reportLine(std::string("cannot upload ") + argument + ": " + problem);
        return 1;
    }
    if (!keysReady()) {
        return 1;
    }
    // Always public-read, always at the top of the bucket.
    const std::string key = baseName(path);
    if (dryRunSetting) {
        // What would become of the uploads a killed run left for the key.
        std::string incomplete;
        uint64_t size = 0;
        MyS3Context library;
        S3BucketContext bucket = {};
        if (getFileSize(path, size) && goesInParts(size) &&
            library.initialize(siteBucket.c_str(), bucket)) {
            incomplete = describeIncompleteUploads(bucket, key, path, size);
        }
        reportLine("upload:" + path + " ; " + key + "\n" + incomplete + "dry run");
        return 0;
    }
    uint64_t size = 0;
    if (getFileSize(path, size) && goesInParts(size)) {
        // In parts, as the default run sends it, with its report.
        UploadQueue queue(siteBucket, InFlightLimit(jobsStartSetting, jobsSetting));
        queue.add(key, path, S3CannedAclPublicRead, "");
        queue.finish();
    } else if (!putObject(siteBucket, key, path, S3CannedAclPublicRead)) {
        reportLine("upload error: bucket: " + siteBucket + " key:" + key + " path:" + path);
        return 1;
    }
    return publishHadFailure() ? 1 : 0;
}

int version()
{
    int major = 0, minor = 0, patch = 0;
    S3_get_library_version(&major, &minor, &patch);
    std::printf("publish %d.%d.%d\ntolvane %d.%d.%d (built with %d.%d.%d)\n", TOLVANE_VERSION_MAJOR,
                TOLVANE_VERSION_MINOR, TOLVANE_VERSION_PATCH, major, minor, patch,
                TOLVANE_VERSION_MAJOR, TOLVANE_VERSION_MINOR, TOLVANE_VERSION_PATCH);
    return 0;
}

int help()
{
    std::printf("usage: publish           write the site's index, then upload what is new or "
                "changed\n"
                "       publish FILE      upload FILE, public-read, under its base name\n"
                "       publish --version | --help\n\n"
                "Settings (environment variables; unset or empty: the default):\n");
    for (const SettingDoc *setting = settingDocs; setting->name; ++setting) {
        std::printf("  %-28s %-22s %s\n", setting->name, setting->byDefault, setting->meaning);
    }
    std::printf("  %-28s %-22s %s\n", "FORCE_UPLOAD", "(unset)", "TRUE: upload every file");
    std::printf("  %-28s %-22s %s\n", "AWS_ACCESS_KEY_ID ...", "(unset)",
                "credentials when PUBLISH_KEY_FILE is not set");
    std::printf("\nThe README says more of each, and of the report.\n");
    return 0;
}

int usage(const char *programName)
{
    reportLine(std::string("usage:") + (programName ? programName : "publish") + "[filetoupload]");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    const int64_t startMs = monotonicMs();
    // One heap for every thread: the hashing threads' few allocations (the
    // digests, kept for the run) would otherwise each hold an arena of pages
    // of their own. The threads allocate little, so they hardly ever wait.
    mallopt(M_ARENA_MAX, 1);
    // Blocks of 128 KiB and more (libmagic's buffers for each file it types)
    // come from the system and go back to it when freed. Left to itself, the
    // allocator would take them from the heap after the first one is freed,
    // and the heap would keep their pages for the rest of the run.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // The transfer trace goes to standard error in many small pieces; gathering
    // each line before it is written keeps its bytes and its interleaving with
    // the report lines, at one write per line.
    std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        return version();
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        return help();
    }
    loadSettings();
    std::string problem = argc <= 2 ? unknownSettingProblem() : std::string();
    if (!problem.empty()) {
        reportLine(problem);
        return 1;
    }
    // Signing, addressing and credentials are checked before any request.
    if (argc <= 2 && !loadRequestSettings(problem)) {
        reportLine(problem);
        return 1;
    }
    // A single upload honours the dry run too.
    if (argc == 2 && !loadDryRunSetting(problem)) {
        reportLine(problem);
        return 1;
    }
    // Both modes send a large file in parts.
    if (argc <= 2 && !loadPartSettings(problem)) {
        reportLine(problem);
        return 1;
    }
    if (argc == 1 && (!loadTransferSettings(problem) || !loadRetrySettings(problem))) {
        reportLine(problem);
        return 1;
    }
    // So are the site settings, _headers and _redirects of the default run,
    // and what it does for the site as served.
    if (argc == 1 && (!loadSiteSettings(problem) || !loadLiveSettings(problem))) {
        reportLine(problem);
        return 1;
    }
    // The person's view when one is wanted, and the trace where it is asked for.
    RunView view;
    if (argc <= 2 && !view.open(argc == 2 ? argv[1] : nullptr, problem)) {
        reportLine(problem);
        return 1;
    }
    // What is ignored or unsafe is said once, before the run's own lines.
    if (argc <= 2 && !endpointWarning().empty()) {
        reportLine(endpointWarning());
    }
    if (argc == 1) {
        if (!forceUploadWarning().empty()) {
            reportLine(forceUploadWarning());
        }
        for (const std::string &warning : siteHeaders.warnings()) {
            reportLine(warning);
        }
        checkRedirectSources(siteRoot);
        for (const std::string &warning : siteRedirects.warnings()) {
            reportLine(warning);
        }
    }
    switch (argc) {
    case 1:
        return defaultRun(startMs);
    case 2:
        return singleFileRun(argv[1]);
    default:
        return usage(argc > 0 ? argv[0] : nullptr);
    }
}
