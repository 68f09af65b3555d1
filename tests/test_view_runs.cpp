// The built publish against the local S3 server, at a terminal (a
// pseudo-terminal the test reads) and through pipes: the human view's final
// screen and its colours, the report that pipes, files and
// PUBLISH_OUTPUT=report still get byte for byte, and where the trace goes
// (a file of its own or nowhere, never into the site).
#include "test_publish_util.h"

#include <poll.h>
#include <pty.h>

#include <regex>

using namespace pubtest;
using testsupport::ScriptedServer;

namespace {

// Runs the built program as a user would and compares what it shows with what the files on disk
// and the server's log say. Runs at a pseudo-terminal yield raw bytes, which are replayed into the
// rows finally left on the screen; runs through pipes yield the two output streams separately.
// Each case writes its own small site into a temporary folder and works out the expected lines
// from those files. Most cases use the suite's local server, whose bucket carries over from one
// run to the next within a case; the last one plays a fixed list of answers instead.
const int columns = 220;

// What a run at a terminal wrote there, and how it ended.
struct TerminalRun
{
    // Stays -1 when no child could be started, so a check for an exit status of 0 or 1 fails.
    int status = -1;
    std::string bytes;
};

// Starts the program on a new pseudo-terminal and collects its output until its side is closed.
// The terminal serves as both standard output and standard error, so the two arrive mixed in one
// stream.
TerminalRun runAtTerminal(const std::map<std::string, std::string> &env)
{
    std::vector<std::string> argStrings = {PUBLISH_EXECUTABLE};
    std::vector<std::string> envStrings = environmentWith(env);
    // These hold pointers into the strings above, which must stay alive and unchanged until
    // execve. They are filled before the fork, so the child has nothing left to do but start the
    // program.
    std::vector<char *> argv, envp;
    for (std::string &s : argStrings) {
        argv.push_back(s.data());
    }
    // execve finds the end of both arrays by a null pointer.
    argv.push_back(nullptr);
    for (std::string &s : envStrings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    TerminalRun run;
    winsize size = {};
    size.ws_row = 40;
    // The same width at which screenOf wraps; if the two differed, the replayed rows would not
    // match what the program laid out.
    size.ws_col = columns;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails. _exit ends the child without running the exit handlers
        // or flushing the buffers it inherited from the test process.
        _exit(127);
    }
    if (pid < 0) {
        ADD_FAILURE() << "forkpty: " << std::strerror(errno);
        return run;
    }
    char chunk[4096];
    for (;;) {
        pollfd wait = {master, POLLIN, 0};
        // The two minutes begin anew with each wait, so they limit the silence between outputs,
        // not the length of the run.
        if (::poll(&wait, 1, 120000) <= 0) {
            ADD_FAILURE() << "the run did not end";
            ::kill(pid, SIGKILL);
            // Leaves only the loop: the killed child is still waited for below and its terminal
            // closed.
            break;
        }
        const ssize_t n = ::read(master, chunk, sizeof chunk);
        if (n > 0) {
            run.bytes.append(chunk, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO: the run's side of the terminal is closed
        }
    }
    // Waited for only after the output has been read. The other way round, a program with more
    // output than the terminal buffers would block on writing while the test blocked on waiting.
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    ::close(master);
    run.status = exitStatusOf(wstatus);
    return run;
}

// The screen those bytes leave, as far as they move the cursor: carriage
// returns, line feeds, erasing to the end of a line, wrapping; colours are
// dropped. Trailing blanks and empty lines are not kept.
std::vector<std::string> screenOf(const std::string &bytes)
{
    // There is a row from the start, and down() adds one whenever the cursor passes the last, so
    // rows[row] always exists.
    std::vector<std::string> rows(1);
    size_t row = 0;
    size_t col = 0;
    const auto down = [&] {
        // The column is kept, as a bare line feed does on a terminal; the return to column 0 comes
        // from the carriage return that the terminal puts before it.
        ++row;
        rows.resize(std::max(rows.size(), row + 1));
    };
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            down();
        } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            // Skips the parameters up to the final byte of the sequence, which lies between 0x40
            // and 0x7e. In "\x1b[32m" the search starts at the 3 and stops at the m.
            size_t end = i + 2;
            while (end < bytes.size() && !(bytes[end] >= 0x40 && bytes[end] <= 0x7e)) {
                ++end;
            }
            // Cuts the row at the cursor. When "\rhashing" is written over "scanning" the row
            // reads "hashingg", and the erase at column 7 removes the last g. The minimum keeps a
            // cursor beyond the row's end from lengthening it.
            if (end < bytes.size() && bytes[end] == 'K') {
                rows[row].resize(std::min(rows[row].size(), col));
            }
            // The loop's own step then passes the final byte. A sequence cut off by the end of the
            // output ends the loop.
            i = end;
        } else if (static_cast<unsigned char>(c) >= 0x20) {
            // Wraps only when a further character arrives, so a row of exactly 220 followed by a
            // line break leaves no empty row behind it. Each byte counts as one column.
            if (col >= static_cast<size_t>(columns)) {
                col = 0;
                down();
            }
            // Must be taken after down(), which can move the rows to new storage.
            std::string &line = rows[row];
            // Fills with blanks up to the cursor when it stands past the end of the row, and
            // leaves a longer row as it is, to be overwritten in place.
            line.resize(std::max(line.size(), col + 1), ' ');
            line[col++] = c;
        }
    }
    for (std::string &line : rows) {
        // For a row of blanks alone the search returns npos, and adding 1 wraps to 0, so the whole
        // row is emptied.
        line.erase(line.find_last_not_of(' ') + 1);
    }
    // Only empty rows at the end go; one between others stays and keeps its place in the
    // numbering.
    while (!rows.empty() && rows.back().empty()) {
        rows.pop_back();
    }
    return rows;
}

std::string withoutCarriageReturns(std::string text)
{
    // A terminal turns each line feed into a carriage return and a line feed; without the former
    // the text can be compared with output from a pipe.
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

bool hasColour(const std::string &bytes)
{
    // Matches only sequences ending in m. The erase sequence of the progress line ends in K and
    // does not count as colour.
    return std::regex_search(bytes, std::regex("\x1b\\[[0-9;]*m"));
}

// Every entry below root: its path, and the bytes and modification time of
// each file.
std::map<std::string, std::string> treeOf(const std::string &root)
{
    std::map<std::string, std::string> tree;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        const std::string path = entry.path().string();
        // The modification time is part of the value, so a file rewritten with the same bytes
        // still shows as a difference.
        tree[path] = entry.is_regular_file() ? readFile(path) + "@" + std::to_string(mtimeOf(path))
                                             : "(dir)";
    }
    return tree;
}

// Adds to the server suite the environments and expected headings that the cases below share. A
// case names only the settings it changes.
class ViewRuns : public ServerSuite
{
protected:
    // The environment of a run: a terminal that has colours, should it run
    // at one, and the settings these cases vary unset.
    std::map<std::string, std::string> terminalEnv(const std::string &root,
                                                   const std::map<std::string, std::string> &changes = {}) const
    {
        std::map<std::string, std::string> settings = env(root);
        for (const char *name : {"PUBLISH_OUTPUT", "PUBLISH_TRACE", "PUBLISH_INDEX", "PUBLISH_DELETE",
                                 "PUBLISH_SUMMARY", "PUBLISH_DRY_RUN", "NO_COLOR"}) {
            // Done before the changes are laid over the map, so that a case's own value wins over
            // the unset one.
            settings[name] = unsetVariable;
        }
        settings["TERM"] = "xterm-256color";
        for (const auto &[name, value] : changes) {
            settings[name] = value;
        }
        return settings;
    }

    // A run through pipes.
    Outcome publish(const std::string &root, const std::map<std::string, std::string> &changes) const
    {
        // The environment still names a terminal with colours, so plain output here comes from the
        // pipe and not from the terminal type.
        return runPublish({}, terminalEnv(root, changes));
    }

    std::string heading(const std::string &root) const
    {
        return "publishing " + root + " to bucket " + bucket_ + " at " + server_->hostPort() +
               " (signature v2)";
    }
};

std::string sized(const std::string &root, const std::string &key)
{
    // Holds only for files under 1000 bytes, since the human view writes larger sizes in KB. The
    // files written by these cases are kept small for that reason.
    return key + "  " + std::to_string(fs::file_size(root + "/" + key)) + " B";
}

// The report of a first run of root (each file new) after the listing's
// lines, as scripts have always read it.
std::string firstReport(const std::string &root, const std::vector<std::string> &keys)
{
    std::string report;
    for (const std::string &key : keys) {
        const std::string path = root + "/" + key;
        // Size and modification time stand side by side without a separator: 123 bytes changed at
        // 1700000000 give 1231700000000. Both are read from the disk at the time of the call, so
        // the files must not have changed since the run.
        report += "DirectionUpload:" + key + "\n" + std::to_string(fs::file_size(path)) +
                  std::to_string(mtimeOf(path)) + "\nupload:" + path + " ; " + key + "\nsucceed\n";
    }
    return report;
}

TEST_F(ViewRuns, APersonSeesOneLinePerChangeAndTheSummary)
{
    TempDir dir;
    // Resolved first, so that the expected lines hold even where the temporary folder is reached
    // through a link.
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    writeFile(root + "/index.html", "<p>home</p>\n");
    writeFile(root + "/a.css", "p { color: red }\n");
    writeFile(root + "/gone.html", "<p>soon gone</p>\n");

    TerminalRun run = runAtTerminal(terminalEnv(root));
    ASSERT_EQ(0, run.status) << run.bytes;
    std::vector<std::string> screen = screenOf(run.bytes);
    // The heading, three files, the index line and the summary. The count is asserted because the
    // rows are then taken by number.
    ASSERT_EQ(6u, screen.size()) << run.bytes;
    EXPECT_EQ(heading(root), screen[0]);
    EXPECT_EQ((std::vector<std::string>{"+ " + sized(root, "a.css"), "+ " + sized(root, "gone.html"),
                                        "+ " + sized(root, "index.html"), "index: 2 pages written, 2 changed"}),
              std::vector<std::string>(screen.begin() + 1, screen.begin() + 5));
    // Five uploads: the three files and the two index pages, which get no line of their own and
    // bring the total above 1000 bytes.
    EXPECT_TRUE(matches(screen[5], "summary: 5 uploaded \\([0-9.]+ KB\\), 0 unchanged, 0 failed, 0 deleted "
                                   "in [0-9]+\\.[0-9] s"))
        << screen[5];
    // Looked for in the raw bytes, since screenOf drops colours.
    EXPECT_NE(std::string::npos, run.bytes.find("\x1b[32m+\x1b[0m a.css")) << "no colour";

    // One file changed, one new, one gone; a.css stays as it is and is not named.
    writeFile(root + "/index.html", "<p>home, again</p>\n");
    writeFile(root + "/new.txt", "new\n");
    fs::remove(root + "/gone.html");
    // Empties only the log of requests, so the DELETE counted below belongs to the second run. The
    // bucket keeps its objects, and that is what makes index.html a change and gone.html a
    // deletion.
    server_->clearLog();
    run = runAtTerminal(terminalEnv(root, {{"PUBLISH_DELETE", "1"}}));
    ASSERT_EQ(0, run.status) << run.bytes;
    screen = screenOf(run.bytes);
    ASSERT_EQ(6u, screen.size()) << run.bytes;
    EXPECT_EQ(heading(root), screen[0]);
    EXPECT_EQ((std::vector<std::string>{"~ " + sized(root, "index.html"), "+ " + sized(root, "new.txt"),
                                        "- gone.html"}),
              std::vector<std::string>(screen.begin() + 1, screen.begin() + 4));
    // Either index page may or may not differ from the first run's. The summary's ranges follow
    // from that: two files plus none to two pages make 2 to 4 uploads, and a.css plus the
    // remaining pages make 1 to 3 unchanged.
    EXPECT_TRUE(matches(screen[4], "index: 2 pages written, [0-2] changed")) << screen[4];
    EXPECT_TRUE(matches(screen[5], "summary: [2-4] uploaded \\([0-9.]+ K?B\\), [1-3] unchanged, 0 failed, "
                                   "1 deleted in [0-9]+\\.[0-9] s"))
        << screen[5];
    EXPECT_EQ(1u, requestsOf("DELETE").size());
    // Nothing of libcurl's trace, by default, in this view.
    for (const char *trace : {"HTTP/1.1", "* ", "> PUT"}) {
        EXPECT_EQ(std::string::npos, run.bytes.find(trace)) << trace;
    }
}

TEST_F(ViewRuns, PipesAndTheReportSettingGetTodaysReport)
{
    TempDir dir;
    const std::string base = fs::canonical(dir.path()).string();
    // In the order in which the report names them. The two index pages are written by the run
    // itself, so firstReport can read their sizes only afterwards.
    const std::vector<std::string> keys = {"a.css", "fileLists.html", "fileVector.html", "index.html"};
    for (const std::string site : {"/piped", "/asked"}) {
        writeFile(base + site + "/index.html", "<p>home</p>\n");
        writeFile(base + site + "/a.css", "p { color: red }\n");
    }

    // Standard output a file: the report, the trace on standard error.
    const Outcome piped = publish(base + "/piped", {});
    ASSERT_EQ(0, piped.status) << piped.out;
    std::string rest;
    // What follows the single bucket listing lands in rest and is then compared whole.
    ASSERT_TRUE(splitListings(piped.out, 1, rest)) << piped.out;
    EXPECT_EQ(firstReport(base + "/piped", keys), rest);
    EXPECT_EQ(4u, countOf(piped.err, "> PUT /" + bucket_ + "/")) << piped.err;

    // At a terminal, asked for: the same report; the trace is off as asked.
    const std::string other = bucket_ + "-asked";
    // A second, empty bucket makes every file new again. In the first one the objects of the piped
    // run would be found, and the report would not be that of a first run.
    ASSERT_TRUE(server_->createBucket(other));
    std::map<std::string, std::string> asked =
        terminalEnv(base + "/asked", {{"PUBLISH_OUTPUT", "report"}, {"PUBLISH_TRACE", "off"}});
    asked["PUBLISH_BUCKET"] = other;
    const TerminalRun run = runAtTerminal(asked);
    ASSERT_EQ(0, run.status) << run.bytes;
    // This works only because the trace is off: at the terminal it would arrive in the same stream
    // as the report.
    ASSERT_TRUE(splitListings(withoutCarriageReturns(run.bytes), 1, rest)) << run.bytes;
    EXPECT_EQ(firstReport(base + "/asked", keys), rest);
}

TEST_F(ViewRuns, ColoursOnlyWhereTheTerminalHasThemAndNoOneDeclinedThem)
{
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    writeFile(root + "/index.html", "<p>home</p>\n");
    const struct
    {
        std::string term;
        std::string noColor;
        bool colour;
    } cases[] = {
        {"xterm-256color", unsetVariable, true},
        {"xterm-256color", "1", false},
        {"dumb", unsetVariable, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.term + " NO_COLOR=" + c.noColor);
        // A dry run uploads nothing, so index.html is still new in each of the three runs and gets
        // the same "+" line.
        const TerminalRun run = runAtTerminal(
            terminalEnv(root, {{"TERM", c.term}, {"NO_COLOR", c.noColor}, {"PUBLISH_DRY_RUN", "1"}}));
        EXPECT_EQ(0, run.status) << run.bytes;
        EXPECT_EQ(c.colour, hasColour(run.bytes)) << run.bytes;
        // Row 0 is the heading. at() throws when the run wrote less, instead of reading past the
        // rows.
        EXPECT_EQ("+ " + sized(root, "index.html"), screenOf(run.bytes).at(1)) << run.bytes;
        // Here not even the erase sequence may appear, which hasColour would let through.
        if (c.term == "dumb") {
            EXPECT_EQ(std::string::npos, run.bytes.find('\x1b')) << run.bytes;
        }
    }
    EXPECT_TRUE(requestsOf("PUT").empty());
}

TEST_F(ViewRuns, ATraceInsideTheSiteIsRefusedBeforeAnyRequest)
{
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    writeFile(root + "/index.html", "<p>home</p>\n");
    fs::create_directories(root + "/sub");
    // The link lies beside the site, not in it, so it is not itself part of the tree compared
    // below.
    fs::create_directory_symlink(root, dir / "link-to-site");
    // Taken once the site is complete and before the first run; a change made to it after this
    // point would count as the program's doing.
    const auto before = treeOf(root);
    // Through a link, a "..", or the root named through a link: the paths
    // are compared as they resolve.
    const struct
    {
        std::string root;
        std::string trace;
        std::string made;  // where the trace would have been written
    } cases[] = {
        {root, root + "/trace.txt", root + "/trace.txt"},
        {root, dir / "link-to-site/trace.txt", root + "/trace.txt"},
        {root, root + "/sub/../sub/trace.txt", root + "/sub/trace.txt"},
        {dir / "link-to-site", root + "/trace.txt", root + "/trace.txt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.root + " " + c.trace);
        const Outcome run = publish(c.root, {{"PUBLISH_TRACE", c.trace}});
        EXPECT_EQ(1, run.status);
        // The trace is named as it was given but the root as it resolves, which is why the row
        // that passes the root through the link still expects the real path.
        EXPECT_EQ("PUBLISH_TRACE=" + c.trace + " is inside the site root " + root +
                      ": the trace would be published; write it elsewhere\n",
                  run.out);
        EXPECT_EQ("", run.err);
        EXPECT_FALSE(fs::exists(c.made));
    }
    EXPECT_TRUE(server_->requests().empty());
    // Not even the index pages may have been written, so the refusal comes before any work on the
    // site.
    EXPECT_EQ(before, treeOf(root)) << "the index was written";
}

TEST_F(ViewRuns, TheTraceGoesToAFileOfItsOwnOrNowhere)
{
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    writeFile(root + "/index.html", "<p>home</p>\n");
    // A file that already exists, to show that a run replaces its contents and does not append to
    // them.
    writeFile(dir / "trace.txt", "an older trace\n");
    const std::string trace = dir / "trace.txt";

    Outcome run = publish(root, {{"PUBLISH_TRACE", trace}});
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ("", run.err);
    // The leading line break counts only lines that begin with the word. The three are index.html
    // and the two index pages, matching the three PUT requests in the trace.
    EXPECT_EQ(3u, countOf(run.out, "\nupload:")) << run.out;
    const std::string written = readFile(trace);
    EXPECT_EQ(0u, countOf(written, "an older trace"));
    EXPECT_EQ(3u, countOf(written, "> PUT /" + bucket_ + "/")) << written;

    const std::string fresh = dir / "fresh-trace.txt";
    // Without a new file the run would have no page of its own to upload, and its trace no PUT to
    // look for.
    writeFile(root + "/more.html", "<p>more</p>\n");
    run = publish(root, {{"PUBLISH_TRACE", fresh}});
    EXPECT_EQ(0, run.status) << run.out;
    // A trace file that the program creates itself can be read and written by its owner alone.
    EXPECT_EQ(0600u, static_cast<unsigned>(fs::status(fresh).permissions()));
    EXPECT_NE(0u, countOf(readFile(fresh), "> PUT /" + bucket_ + "/more.html"));

    writeFile(root + "/again.html", "<p>again</p>\n");
    // The word "off" gives no file at all, and the trace does not fall back to standard error
    // either.
    run = publish(root, {{"PUBLISH_TRACE", "off"}});
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ("", run.err);
    EXPECT_EQ(1u, countOf(run.out, "upload:" + root + "/again.html ; again.html\nsucceed\n")) << run.out;
}

TEST_F(ViewRuns, ValuesThatCannotBeUsedStopTheRun)
{
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    writeFile(root + "/index.html", "<p>home</p>\n");
    // One unknown value, one trace file in a folder that does not exist, and one misspelt name.
    // The misspelling in the third row is intended: it checks that a setting the program does not
    // know stops it and draws a suggestion.
    const struct
    {
        std::map<std::string, std::string> settings;
        std::string line;
    } cases[] = {
        {{{"PUBLISH_OUTPUT", "pretty"}}, "PUBLISH_OUTPUT must be report or human, not \"pretty\""},
        {{{"PUBLISH_TRACE", dir / "no/such/folder/trace.txt"}},
         "PUBLISH_TRACE=" + (dir / "no/such/folder/trace.txt") + ": No such file or directory"},
        {{{"PUBLISH_OUPTUT", "human"}}, "unknown setting PUBLISH_OUPTUT: did you mean PUBLISH_OUTPUT?"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const Outcome run = publish(root, c.settings);
        EXPECT_EQ(1, run.status);
        // The line is the whole of standard output, so no heading or listing comes before it.
        EXPECT_EQ(c.line + "\n", run.out);
    }
    EXPECT_TRUE(server_->requests().empty());
    // The index pages are written into the site during a run, so their absence shows that it
    // stopped before that step.
    EXPECT_FALSE(fs::exists(root + "/fileLists.html"));
}

// A refused upload, a retried one, and a run long enough for the progress
// line (a slow answer): the screen keeps the outcomes, not the line. One
// upload at a time, the refusal first, so the answers go where they are meant.
TEST(ViewRunsOutcomes, RetriesAndFailuresWithTheirHintAndNoProgressLeft)
{
    // The answers are used up in order: an empty listing, a refusal for a.html, a delayed 503 for
    // b.html and the success of its second try. The refusal is not tried again; if it were, it
    // would take the answer meant for b.html. The raw string leaves the backslashes for the JSON
    // parser.
    ScriptedServer server(R"([
        {"status": 200, "headers": [["Content-Type", "application/xml"]],
         "body": "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>site-bucket</Name><IsTruncated>false</IsTruncated></ListBucketResult>"},
        {"status": 403, "headers": [["Content-Type", "application/xml"]],
         "body": "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>SignatureDoesNotMatch</Code><Message>The signatures differ.</Message><StringToSign>PUT\n\ntext/html</StringToSign></Error>"},
        {"status": 503, "delay": 0.6, "headers": [["Content-Type", "application/xml"]],
         "body": "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>SlowDown</Code><Message>Reduce your request rate.</Message></Error>"},
        {"status": 200, "headers": [["ETag", "\"0\""]]}])");
    ASSERT_TRUE(server.running()) << server.error();
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    writeFile(root + "/a.html", "<p>a</p>\n");
    writeFile(root + "/b.html", "<p>b</p>\n");
    writeFile(dir / "keys", "AKID\nsecret\n");
    // Spelled out in full because this case has no fixture and so no terminalEnv. The index is
    // turned off since its pages would be further uploads, for which the list holds no answers.
    const TerminalRun run = runAtTerminal({{"PUBLISH_BUCKET", "site-bucket"},
                                           {"PUBLISH_ROOT", root},
                                           {"PUBLISH_KEY_FILE", dir / "keys"},
                                           {"PUBLISH_ENDPOINT", server.hostPort()},
                                           {"CURL_CA_BUNDLE", server.caBundle()},
                                           {"PUBLISH_JOBS", "1"},
                                           {"PUBLISH_INDEX", "0"},
                                           {"TERM", "xterm-256color"},
                                           {"NO_COLOR", unsetVariable},
                                           {"PUBLISH_OUTPUT", unsetVariable},
                                           {"PUBLISH_TRACE", unsetVariable},
                                           {"FORCE_UPLOAD", unsetVariable}});
    // One failed file is enough for a status of 1, although the run goes on and uploads the other.
    EXPECT_EQ(1, run.status) << run.bytes;
    const std::string size = std::to_string(fs::file_size(root + "/b.html")) + " B";
    const std::vector<std::string> screen = screenOf(run.bytes);
    // Exactly the rows checked below; a progress line left on the screen would add to them or
    // spoil one.
    ASSERT_EQ(6u, screen.size()) << run.bytes;
    EXPECT_EQ((std::vector<std::string>{
                  "publishing " + root + " to bucket site-bucket at " + server.hostPort() + " (signature v2)",
                  "! a.html  SignatureDoesNotMatch: The signatures differ.",
                  "  hint: " + hintFor(S3StatusErrorSignatureDoesNotMatch, nullptr),
                  "+ b.html  " + size + "  (1 retry)",
                  "index: not written (PUBLISH_INDEX=0)"}),
              std::vector<std::string>(screen.begin(), screen.begin() + 5));
    // The size, "9 B" for this file, goes into the pattern as it is because it holds no character
    // with a special meaning there. Only b.html counts towards the uploaded bytes.
    EXPECT_TRUE(matches(screen[5], "summary: 1 uploaded \\(" + size + "\\), 0 unchanged, 1 failed, 0 deleted in "
                                   "[0-9]+\\.[0-9] s"))
        << screen[5];
    // One listing, one try for a.html and two for b.html, so every scripted answer was used and
    // nothing more was asked for.
    EXPECT_EQ(4u, server.requests().size());
}

}  // namespace
