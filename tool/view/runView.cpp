/*
 * Puts a reader between the run's standard output and the terminal. open() settles the trace,
 * keeps copies of the real descriptors, swaps descriptor 1 for a pipe and starts a thread in
 * render(), which turns the report's lines into the person's and draws the progress line between
 * them from the shared counters. close() puts descriptor 1 back, which ends the pipe's input, and
 * joins the thread before it closes what the thread was using. The members are set before the
 * thread starts and left alone until it is joined, so they need no lock.
 */
#include "view/runView.h"

#include <fcntl.h>
#include <libgen.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "settings/outputSettings.h"
#include "settings/requestSettings.h"
#include "settings/settings.h"
#include "settings/siteSettings.h"
#include "view/humanReport.h"
#include "view/progress.h"
#include "view/progressLine.h"
#include "view/traceTarget.h"

namespace {

std::atomic<bool> humanOn{false};

void writeAll(int fd, const std::string &bytes)
{
    // write() may take only part of the bytes, so each round goes on from what has been written.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // the terminal went away: nothing more to show
        }
        done += static_cast<std::size_t>(n);
    }
}

int64_t steadyMs()
{
    // The steady clock does not follow changes of the system time, which ProgressLine relies on:
    // its clock must never go back.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string variable(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

// A terminal that moves its cursor and clears lines, as all but "dumb" do.
bool capableTerminal()
{
    const std::string term = variable("TERM");
    return !term.empty() && term != "dumb";
}

int terminalWidth(int fd)
{
    winsize size = {};
    // A terminal may report 0 columns when its size is unknown; that counts as 80, like a failed
    // call.
    return ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

std::string endpointShown()
{
    const std::string host = s3Endpoint.empty() ? "s3.amazonaws.com" : s3Endpoint;
    return protocolSetting == S3ProtocolHTTP ? "http://" + host : host;
}

Heading headingOfRun(const std::string &singlePath, const std::string &singleKey)
{
    Heading heading;
    if (singleKey.empty()) {
        // One trailing slash is dropped, so "/srv/site/" shows as "/srv/site", while a root of "/"
        // stays whole.
        heading.source = siteRoot.size() > 1 && siteRoot.back() == '/'
                             ? siteRoot.substr(0, siteRoot.size() - 1)
                             : siteRoot;
    } else {
        heading.source = singlePath;
        heading.key = singleKey;
    }
    heading.bucket = siteBucket;
    heading.endpoint = endpointShown();
    heading.signature = signatureSetting == S3SignatureV4 ? 4 : 2;
    heading.region = regionSetting;
    heading.dryRun = dryRunSetting;
    return heading;
}

}  // namespace

bool humanViewOn()
{
    return humanOn;
}

RunView::~RunView()
{
    close();
}

bool RunView::open(const char *singleFile, std::string &problem)
{
    if (!loadOutputSettings(problem)) {
        return false;
    }
    const bool human = outputSetting == OutputView::Human;
    // Taken before the trace moves onto standard error's descriptor.
    if (human && ::isatty(STDERR_FILENO)) {
        // The copy gets the lowest free number from 3 up, so it cannot take the place of a
        // standard stream, and it still leads to the terminal after routeTrace() has replaced
        // descriptor 2.
        progressFd_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    }
    if (!routeTrace(traceSetting, human, siteRoot, problem)) {
        if (progressFd_ >= 0) {
            ::close(progressFd_);
            progressFd_ = -1;
        }
        return false;
    }
    if (!human) {
        return true;
    }
    if (singleFile) {
        singlePath_ = singleFile;
        // Links are followed, so a link latest.zip to v2.zip gives the key v2.zip. If that fails,
        // the name is used as given.
        char *resolved = ::realpath(singleFile, nullptr);
        std::string path = resolved ? resolved : singleFile;
        std::free(resolved);
        // basename() may change its argument and return a pointer into it, hence the writable
        // local copy and the result stored at once.
        singleKey_ = ::basename(&path[0]);
    }
    int fds[2];
    outFd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (outFd_ < 0 || ::pipe2(fds, O_CLOEXEC) != 0) {
        // No view can be made: the report it is.
        if (outFd_ >= 0) {
            ::close(outFd_);
            outFd_ = -1;
        }
        return true;
    }
    // Text still buffered belongs to the real standard output; flushed after the swap it would
    // enter the pipe as part of the report.
    std::fflush(stdout);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    // Descriptor 1 is now this process's only write end of the pipe, so replacing it in close()
    // gives the reader its end of file.
    readFd_ = fds[0];
    // Asked of outFd_, because descriptor 1 is the pipe by now and never a terminal.
    colour_ = ::isatty(outFd_) && capableTerminal() && variable("NO_COLOR").empty();
    erase_ = capableTerminal();
    // Must come before progressPlanned(), which does nothing while progress is off.
    progressEnable(true);
    if (singleFile) {
        struct stat st;
        // A size that cannot be read becomes 0, and the line then shows the bytes sent without a
        // total.
        const uint64_t size = ::stat(singleFile, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        progressPlanned(1, size, 0);
    }
    humanOn = true;
    try {
        renderer_ = std::thread([this] { render(); });
    } catch (const std::system_error &) {
        // Without its reader the pipe would fill: back to the report.
        ::dup2(outFd_, STDOUT_FILENO);
        // No thread is joinable here, so this only closes the descriptors and resets the flags;
        // the run goes on with the plain report.
        close();
    }
    return true;
}

void RunView::close()
{
    // Not joinable when no view was started or it was closed before, so the destructor may follow
    // an explicit close().
    if (renderer_.joinable()) {
        // The report's buffered tail has to enter the pipe before the swap, or it would reach the
        // terminal unrendered.
        std::fflush(stdout);
        // The pipe's last writer goes: the view reads the end of the report.
        ::dup2(outFd_, STDOUT_FILENO);
        renderer_.join();
    }
    for (int *fd : {&readFd_, &outFd_, &progressFd_}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    humanOn = false;
    progressEnable(false);
}

void RunView::render()
{
    // Gathers the lines of one round, so that the progress line is taken off and put back once,
    // not for each line.
    std::string out;
    HumanReport report([&out](const std::string &line) { out += line + "\n"; }, colour_);
    if (!singleKey_.empty()) {
        report.setSingleUpload(singleKey_, singlePath_);
    }
    const std::string heading = headingLine(headingOfRun(singlePath_, singleKey_));
    writeAll(outFd_, (colour_ ? "\x1b[1m" + heading + "\x1b[0m" : heading) + "\n");

    const int progressFd = progressFd_;
    ProgressLine progress(
        steadyMs, [progressFd](const std::string &bytes) { writeAll(progressFd, bytes); }, erase_);
    std::string pending;
    char chunk[8192];
    for (bool open = true; open;) {
        pollfd wait = {readFd_, POLLIN, 0};
        // With a progress line the wait ends every 250 ms to redraw it even if no report text
        // comes; without one it sleeps until the pipe has something.
        const int timeout = progressFd >= 0 ? static_cast<int>(ProgressLine::intervalMs) : -1;
        const int ready = ::poll(&wait, 1, timeout);
        if (ready > 0) {
            const ssize_t n = ::read(readFd_, chunk, sizeof chunk);
            if (n > 0) {
                pending.append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                open = false;
            }
        } else if (ready < 0 && errno != EINTR) {
            open = false;
        }
        const ProgressCounts counts = progressCounts();
        report.setIndex(indexSetting, counts.indexPages);
        std::string::size_type start = 0;
        // A read can end mid-line: from "ab\ncd" the report gets "ab", and "cd" stays in pending
        // until its newline arrives.
        for (std::string::size_type end; (end = pending.find('\n', start)) != std::string::npos;
             start = end + 1) {
            report.line(pending.substr(start, end - start));
        }
        pending.erase(0, start);
        if (!open) {
            // A last line without a newline still counts, and has to be handed over before
            // finish().
            if (!pending.empty()) {
                report.line(pending);
            }
            report.finish();
        }
        // After the summary the run has nothing left to show progress of.
        const bool working = open && !report.summarySaid();
        if (!out.empty()) {
            // Both outputs may share one terminal, so the progress line makes room first.
            progress.clear();
            writeAll(outFd_, out);
            out.clear();
            if (working) {
                progress.redraw();
            }
        }
        // Even after the summary the loop keeps reading until the pipe ends; otherwise a full pipe
        // would block whoever still prints.
        if (progressFd < 0 || !working) {
            progress.clear();
            continue;
        }
        ProgressFacts facts;
        facts.phase = counts.phase;
        if (counts.phase == RunPhase::Uploading) {
            facts.filesDone = counts.uploadsEnded;
            facts.filesTotal = counts.uploads;
            // With 1000 bytes planned and 1300 sent, 1000 is shown; a total of 0 is unknown and
            // caps nothing.
            facts.bytesTotal = counts.bytes;
            // A retried body is sent again: the bytes never pass their total.
            facts.bytesDone =
                counts.bytes > 0 && counts.sent > counts.bytes ? counts.bytes : counts.sent;
        } else if (counts.phase == RunPhase::Deleting) {
            facts.filesDone = counts.deletionsEnded;
            facts.filesTotal = counts.deletions;
        }
        // Asked again each round, so that a resized window is followed.
        progress.setWidth(terminalWidth(progressFd));
        progress.update(facts);
    }
}
