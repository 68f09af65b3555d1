/*
 * Runs the tests' python servers as separate processes, sends them requests and turns their JSON
 * logs into structs. A process holder makes a scratch directory and certificates, starts a script
 * through the shared launcher or else by fork and exec, then polls a ready file for the port and
 * state. Two servers build on it, one set up by options and one by a script file. Most requests go
 * through a python client whose output is parsed here; bucket creation is signed here and sent
 * with libcurl.
 */
#include "s3server.h"

#include "certificates.h"
#include "files.h"
#include "launcher.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

const std::string kScriptDir = std::string(TOLVANE_SOURCE_DIR) + "/tests/s3server/";

std::string lower(std::string text)
{
    // The cast matters: std::tolower is undefined for negative values, which bytes from 0x80 up
    // become where plain char is signed.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trim(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t\r\n");
    // Blank text has no first character to keep, and substr() would throw if npos were its start.
    if (begin == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A unique name for scratch files of this process.
std::string uniqueName(const std::string& stem)
{
    // The process id separates test processes that share a temporary directory, the atomic counter
    // separates calls and threads within one: client-4211-0, then client-4211-1.
    static std::atomic<unsigned> counter{0};
    return stem + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// --- a small JSON reader for the servers' logs; strings hold bytes U+0000 to U+00FF ---

struct Json {
    // Tells which of the fields below was filled by the reader; the others keep their defaults, so
    // reading a value as the wrong type gives an empty or zero result.
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    // A missing key gives a shared Null value instead of an error, so calls can be chained, as in
    // get("status").asInt(). With a repeated key the first one wins. The reference lasts as long
    // as this value does.
    const Json& get(const std::string& key) const
    {
        static const Json none;
        for (const auto& m : members)
            if (m.first == key)
                return m.second;
        return none;
    }
    // The fallback stands in for a missing key as well as for a value of another type; a fraction
    // is cut towards zero.
    long long asInt(long long fallback = 0) const
    {
        return kind == Number ? static_cast<long long>(number) : fallback;
    }
    bool asBool() const { return kind == Bool && boolean; }
};

// Recursive descent over one text: i_ is the next unread byte, and ok_ is cleared at an error and
// stays so until the next parse(). The text is held by reference, so it must outlive the reader.
class JsonReader {
public:
    explicit JsonReader(const std::string& text) : s_(text) {}

    bool parse(Json& out)
    {
        ok_ = true;
        out = value();
        skipSpace();
        // The value must be the whole text apart from white space: {"a":1}x is refused although
        // the object itself was read.
        return ok_ && i_ == s_.size();
    }

private:
    void skipSpace()
    {
        while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_])))
            ++i_;
    }
    bool eat(char c)
    {
        skipSpace();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool word(const char* w)
    {
        // A text that ends early compares as different, and i_ moves on a match alone, so value()
        // can try one word after another at the same place.
        size_t n = std::strlen(w);
        if (s_.compare(i_, n, w) != 0)
            return false;
        i_ += n;
        return true;
    }
    Json value()
    {
        Json v;
        skipSpace();
        if (i_ >= s_.size()) {
            ok_ = false;
            return v;
        }
        char c = s_[i_];
        if (c == '{')
            return object();
        if (c == '[')
            return array();
        if (c == '"') {
            v.kind = Json::String;
            v.text = string();
        } else if (word("true")) {
            v.kind = Json::Bool;
            v.boolean = true;
        } else if (word("false")) {
            v.kind = Json::Bool;
        } else if (word("null")) {
            v.kind = Json::Null;
        } else {
            char* end = nullptr;
            v.kind = Json::Number;
            // Whatever is not another kind of value is tried as a number. When strtod consumes
            // nothing, end stays at the start, which marks the text as malformed.
            v.number = std::strtod(s_.c_str() + i_, &end);
            if (end == s_.c_str() + i_)
                ok_ = false;
            i_ = static_cast<size_t>(end - s_.c_str());
        }
        return v;
    }
    Json object()
    {
        Json v;
        v.kind = Json::Object;
        // Steps over the opening brace, which value() has looked at but not consumed; array() and
        // string() begin the same way.
        ++i_;
        if (eat('}'))
            return v;
        // A comma must be followed by another member, so {"a":1,} fails at the check for a quote.
        // Testing ok_ first stops the loop after an error in a nested value.
        do {
            skipSpace();
            if (i_ >= s_.size() || s_[i_] != '"') {
                ok_ = false;
                return v;
            }
            std::string key = string();
            if (!eat(':')) {
                ok_ = false;
                return v;
            }
            v.members.emplace_back(key, value());
        } while (ok_ && eat(','));
        if (!eat('}'))
            ok_ = false;
        return v;
    }
    Json array()
    {
        Json v;
        v.kind = Json::Array;
        ++i_;
        if (eat(']'))
            return v;
        // As in object(), a comma demands another item: in [1,] value() meets the bracket, reads
        // no number and clears ok_.
        do
            v.items.push_back(value());
        while (ok_ && eat(','));
        if (!eat(']'))
            ok_ = false;
        return v;
    }
    unsigned hex4()
    {
        // Fewer than four characters left means the text was cut inside an escape; i_ then stays
        // where it is.
        if (i_ + 4 > s_.size()) {
            ok_ = false;
            return 0;
        }
        unsigned code = static_cast<unsigned>(std::strtoul(s_.substr(i_, 4).c_str(), nullptr, 16));
        i_ += 4;
        return code;
    }
    static void appendUtf8(std::string& out, unsigned code)
    {
        // There is no one-byte form because string() calls this for codes from 0x100 up. U+0142
        // becomes C5 82: 0x142 >> 6 is 5, and its low six bits are 2.
        if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        }
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    std::string string()
    {
        std::string out;
        // Steps over the opening quote, so the loop below ends either on the closing quote or at
        // the end of the text.
        ++i_;
        while (i_ < s_.size() && s_[i_] != '"') {
            char c = s_[i_++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= s_.size())
                break;
            char e = s_[i_++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                unsigned code = hex4();
                if (code >= 0xD800 && code < 0xDC00 && s_.compare(i_, 2, "\\u") == 0) {
                    i_ += 2;
                    code = 0x10000 + ((code - 0xD800) << 10) + (hex4() - 0xDC00);
                }
                // The servers write bytes as U+0000 to U+00FF.
                if (code < 0x100)
                    out += static_cast<char>(code);
                else
                    appendUtf8(out, code);
                break;
            }
            // The escaped quote, backslash and slash stand for themselves.
            default: out += e; break;
            }
        }
        // The text ran out before a closing quote.
        if (i_ >= s_.size())
            ok_ = false;
        ++i_;
        return out;
    }

    const std::string& s_;
    size_t i_ = 0;
    bool ok_ = true;
};

// Complete lines of a log parsed as JSON; a line still being written is skipped.
std::vector<Json> readJsonLines(const std::string& text)
{
    std::vector<Json> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        Json line;
        // A line that is not a JSON object is dropped without failing the whole read. The
        // temporary substring lives to the end of this expression, which is long enough for the
        // reader that refers to it.
        if (JsonReader(text.substr(start, end - start)).parse(line) && line.kind == Json::Object)
            lines.push_back(std::move(line));
    }
    return lines;
}

HeaderList pairsOf(const Json& list)
{
    HeaderList pairs;
    // Headers come as a list of [name, value] lists, which keeps their order and repeated names.
    // Items of another length are skipped.
    for (const Json& item : list.items)
        if (item.items.size() == 2)
            pairs.emplace_back(item.items[0].text, item.items[1].text);
    return pairs;
}

// --- processes ---

// Our environment with the extra variables added (replacing ours of the same name).
std::vector<std::string> environmentWith(const HeaderList& extraEnv)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        bool replaced = false;
        // The comparison includes the equals sign, so an extra TZ replaces TZ=UTC but leaves
        // TZDIR=/x alone.
        for (const auto& kv : extraEnv)
            replaced = replaced || entry.compare(0, kv.first.size() + 1, kv.first + "=") == 0;
        if (!replaced)
            env.push_back(entry);
    }
    for (const auto& kv : extraEnv)
        env.push_back(kv.first + "=" + kv.second);
    return env;
}

pid_t spawn(const std::vector<std::string>& argv, const HeaderList& extraEnv, const std::string& outPath,
            const std::string& errPath, bool dieWithParent)
{
    // The pointer arrays refer to the strings in env, argv and interpreter, so these must live
    // until the exec. All are built before the fork because allocating memory in the child is not
    // async-signal-safe.
    std::vector<std::string> env = environmentWith(extraEnv);
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // "python3" means the interpreter the build chose.
    std::string interpreter = launcher::python();
    if (!argv.empty() && launcher::isPython(argv[0]))
        args[0] = const_cast<char*>(interpreter.c_str());
    args.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // Close-on-exec keeps these descriptors from leaking into programs started by other threads.
    // The copies that dup2 makes on 0, 1 and 2 do not carry the flag and so survive the exec.
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Taken before the fork, so the child can tell whether its parent ended before the death
    // signal was set up; in that case the signal would never come.
    pid_t parent = getpid();
    // When a file could not be opened nothing is forked, and the caller sees -1 as for a failed
    // fork.
    pid_t pid = (in < 0 || out < 0 || err < 0) ? -1 : fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        if (dieWithParent && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent))
            _exit(126);
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        // Returns only on failure. The child then exits with 127, which runProcess() and
        // waitReady() read as a program that could not be run.
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    for (int fd : {in, out, err})
        if (fd >= 0)
            close(fd);
    return pid;
}

// Turns a wait status into the shell's convention, the one the launcher uses too: exit 3 gives 3,
// death by SIGKILL (9) gives 137.
int exitCodeOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

std::string tempRoot()
{
    const char* t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

// Works byte by byte, so text in UTF-8 has each byte of a character escaped: a space becomes %20,
// and the bytes C3 A9 become %C3%A9. Letters, digits and the characters in keep pass through.
std::string percentEncode(const std::string& text, const char* keep)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || std::strchr(keep, c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

// Names compare without regard to case, and the first of several equal ones wins. An absent header
// and an empty one both give ""; headerCount() tells them apart.
std::string headerValue(const HeaderList& headers, const std::string& name)
{
    std::string wanted = lower(name);
    for (const auto& h : headers)
        if (lower(h.first) == wanted)
            return h.second;
    return "";
}

int headerCount(const HeaderList& headers, const std::string& name)
{
    std::string wanted = lower(name);
    int count = 0;
    for (const auto& h : headers)
        count += lower(h.first) == wanted;
    return count;
}

// Runs a program to its end with its output in scratch files, which are read and then removed.
// Python programs go to the launcher first; when it declines, the same command is started
// directly, so callers see no difference but time.
ProcessResult runProcess(const std::vector<std::string>& argv, const HeaderList& extraEnv)
{
    ProcessResult result;
    std::string stem = tempRoot() + "/" + uniqueName("tolvane-run");
    if (!argv.empty() && launcher::isPython(argv[0])) {
        int connection = -1;
        std::vector<std::string> args(argv.begin() + 1, argv.end());
        if (launcher::start(args, environmentWith(extraEnv), stem + ".out", stem + ".err", "", &connection) > 0) {
            // Output is read after the exit status has arrived, since before that the program may
            // still be writing. The call also closes the connection.
            result.exitCode = launcher::waitExit(connection);
            result.out = readFile(stem + ".out");
            result.err = readFile(stem + ".err");
            std::remove((stem + ".out").c_str());
            std::remove((stem + ".err").c_str());
            return result;
        }
    }
    pid_t pid = spawn(argv, extraEnv, stem + ".out", stem + ".err", true);
    if (pid > 0) {
        int status = 0;
        // A signal can interrupt the wait before the child has ended, so it is repeated.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.exitCode = exitCodeOf(status);
        if (result.exitCode == 127)
            result.err = "cannot run " + argv[0] + "\n";
    }
    result.out = readFile(stem + ".out");
    // Appended rather than assigned, to keep the "cannot run" message set above.
    result.err += readFile(stem + ".err");
    std::remove((stem + ".out").c_str());
    std::remove((stem + ".err").c_str());
    return result;
}

std::string ScriptedLogEntry::requestLine() const { return head.substr(0, head.find("\r\n")); }

// Walks from one CRLF to the next, beginning with the one that ends the request line, and stops at
// the empty line or at a line without its CRLF. For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" start goes
// from 14 to 16, the line ends at 23, and at 25 the empty line ends the loop. Lines without a
// colon are skipped.
HeaderList ScriptedLogEntry::headers() const
{
    HeaderList list;
    size_t start = head.find("\r\n");
    while (start != std::string::npos) {
        start += 2;
        size_t end = head.find("\r\n", start);
        if (end == std::string::npos || end == start)
            break;
        std::string line = head.substr(start, end - start);
        size_t colon = line.find(':');
        if (colon != std::string::npos)
            list.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
        start = end;
    }
    return list;
}

// --- ServerProcess ---

ServerProcess::ServerProcess(const std::vector<std::string>& dnsNames)
{
    std::string pattern = tempRoot() + "/tolvane-server-XXXXXX";
    // mkdtemp() writes the chosen name over the X characters, so it needs a writable, terminated
    // copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) {
        fail("cannot make a temporary directory: " + std::string(std::strerror(errno)));
        return;
    }
    dir_ = buffer.data();
    // An empty answer means success. On failure caBundle_ stays empty, which is how start() knows
    // that the setup did not work and leaves the error as it is.
    std::string why = makeCertificates(dir_, dnsNames);
    if (!why.empty()) {
        fail(why);
        return;
    }
    caBundle_ = dir_ + "/ca.pem";
}

ServerProcess::~ServerProcess()
{
    kill();  // nothing to wait for: the log is written line by line and the directory goes
    // With this variable set the directory stays behind, so the logs and error output of a failed
    // test can be read.
    if (!dir_.empty() && !std::getenv("TOLVANE_KEEP_SERVER_DIR")) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

// Returns false so that a caller can record the reason and give up in one statement.
bool ServerProcess::fail(const std::string& message)
{
    error_ = message;
    return false;
}

std::string ServerProcess::stderrTail() const
{
    // The number of the latest start picks the file, so a restarted server's error output is not
    // mixed with an earlier run's. At most the last 4000 bytes are returned.
    std::string err = readFile(dir_ + "/server-" + std::to_string(starts_) + ".err");
    return err.size() > 4000 ? err.substr(err.size() - 4000) : err;
}

bool ServerProcess::start(const std::string& script, const std::vector<std::string>& args)
{
    if (caBundle_.empty())
        return false;  // the error says why
    if (running())
        return fail("server already running");
    // A ready file left by the previous run would make waitReady() accept a server that is not up
    // yet.
    std::remove(readyFile().c_str());
    std::vector<std::string> argv = {"python3", "-u", script, "--ready-file", readyFile(),
                                     "--log", logPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    // After a first successful start the port is asked for again, so URLs handed out earlier still
    // work after a restart.
    if (port_ != 0) {
        argv.push_back("--port");
        argv.push_back(std::to_string(port_));
    }
    ++starts_;
    std::string stem = dir_ + "/server-" + std::to_string(starts_);
    const HeaderList env = {{"PYTHONDONTWRITEBYTECODE", "1"}};
    // Must go before the launch: exitStatus() would take an old status for the end of the new
    // process.
    std::remove(statusFile().c_str());
    // The launcher adds the interpreter itself, so argv[0] is left out. No connection is asked
    // for; the end of the process is learnt from the status file.
    pid_ = launcher::start(std::vector<std::string>(argv.begin() + 1, argv.end()), environmentWith(env),
                           stem + ".out", stem + ".err", statusFile(), nullptr);
    launched_ = pid_ > 0;
    // The direct child is tied to this process by a death signal, so it does not outlive an
    // aborted test.
    if (!launched_)
        pid_ = spawn(argv, env, stem + ".out", stem + ".err", true);
    if (pid_ <= 0) {
        pid_ = -1;
        return fail("cannot start " + launcher::python() + ": " + std::string(std::strerror(errno)));
    }
    writeFile(dir_ + "/server.pid", std::to_string(pid_) + "\n");
    if (!waitReady(90.0)) {
        std::string why = error_;
        // Ends a server that was merely too slow. If waitReady() saw it exit, pid_ is already -1
        // and this does nothing.
        kill();
        return fail(why);
    }
    error_.clear();
    return true;
}

// Gives the exit code, -2 while the process still runs, or -1 when there is none to ask about. For
// a direct child this also reaps it, so the code can be had once; a later call gets -1 through
// ECHILD.
int ServerProcess::exitStatus()
{
    if (pid_ <= 0)
        return -1;
    if (launched_) {
        // The launcher is the parent; it writes the status once the process has ended.
        int status = 0;
        std::string text = readFile(statusFile());
        // The trailing line feed shows that the status was written completely; without it, a
        // half-written 137 could be read as 1. A successful sscanf implies that the text is not
        // empty, as back() requires.
        return std::sscanf(text.c_str(), "%d", &status) == 1 && text.back() == '\n' ? status : -2;
    }
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_)
        return exitCodeOf(status);
    return r < 0 && errno == ECHILD ? -1 : -2;
}

bool ServerProcess::waitEnded(double seconds)
{
    // The steady clock keeps the limit right when the system time is changed. With no process
    // exitStatus() gives -1, so the wait succeeds at once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (exitStatus() == -2) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        sleepMs(5);
    }
    return true;
}

bool ServerProcess::waitReady(double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string ready = readFile(readyFile());
        int port = 0;
        // Both parts are needed: the file must begin with the port and also report the state up. A
        // file that is missing or partly written fails the test and is read again 5 ms later.
        if (std::sscanf(ready.c_str(), "port %d", &port) == 1 && ready.find("state up") != std::string::npos) {
            port_ = port;
            return true;
        }
        int status = exitStatus();
        // An early exit is reported at once with the server's own error output, instead of waiting
        // out the time limit.
        if (status != -2) {
            // The process has ended and may have been reaped, so its id must not be signalled any
            // more: the system can give it to another process.
            pid_ = -1;
            std::string err = stderrTail();
            if (status == 127)
                return fail(launcher::python() + " was not found");
            return fail("server exited with status " + std::to_string(status) + ": " + err);
        }
        sleepMs(5);
    }
    return fail("server did not become ready in time: " + stderrTail());
}

// Asks with SIGTERM and allows 10 seconds before SIGKILL. port_ is kept, so a later start() asks
// for the same port.
bool ServerProcess::stop()
{
    if (pid_ <= 0)
        return true;
    ::kill(pid_, SIGTERM);
    if (!waitEnded(10.0)) {
        ::kill(pid_, SIGKILL);
        waitEnded(30.0);
    }
    pid_ = -1;
    return true;
}

bool ServerProcess::kill()
{
    if (pid_ <= 0)
        return true;
    ::kill(pid_, SIGKILL);
    // Waiting reaps a direct child and makes sure that the port is released before a restart asks
    // for it.
    waitEnded(30.0);
    pid_ = -1;
    return true;
}

// The check on pid_ matters: kill() with 0 or -1 would signal a whole group of processes.
bool ServerProcess::signal(int signo) { return pid_ > 0 && ::kill(pid_, signo) == 0; }

bool ServerProcess::waitForState(const std::string& state, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // The line feed is part of the search, so a longer state name or an unfinished line does
        // not match.
        if (readFile(readyFile()).find("state " + state + "\n") != std::string::npos)
            return true;
        sleepMs(10);
    }
    return fail("server did not reach state " + state);
}

std::string ServerProcess::logText() const { return readFile(logPath()); }

void ServerProcess::clearLog() const { truncate(logPath().c_str(), 0); }

// --- S3Server ---

S3Server::S3Server() : S3Server(Options()) {}

namespace {

// Names for the certificate, so that TLS also accepts requests that carry the bucket in the host:
// media gives media.localhost.
std::vector<std::string> localhostNames(const std::vector<std::string>& buckets)
{
    std::vector<std::string> names;
    for (const auto& bucket : buckets)
        names.push_back(bucket + ".localhost");
    return names;
}

}  // namespace

// The certificates are made while proc_ is constructed, before start() passes their paths on. A
// constructor returns no result, so a failure is kept as the error in proc_.
S3Server::S3Server(const Options& options) : options_(options), proc_(localhostNames(options.virtualHostBuckets))
{
    start();
}

bool S3Server::start()
{
    std::vector<std::string> args = {"--cert", proc_.certFile(), "--key", proc_.keyFile(),
                                     "--credential", options_.accessKeyId + ":" + options_.secretAccessKey,
                                     "--max-skew", std::to_string(options_.maxSkewSeconds),
                                     "--slowdown-every", std::to_string(options_.slowdownEvery)};
    for (const auto& pair : options_.moreCredentials) {
        args.push_back("--credential");
        args.push_back(pair.first + ":" + pair.second);
    }
    if (options_.plainHttp)
        args.push_back("--plain");
    // Zero or less leaves the option out, so the script's own limit applies.
    if (options_.maxSinglePut > 0) {
        args.push_back("--max-single-put");
        args.push_back(std::to_string(options_.maxSinglePut));
    }
    args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
    return proc_.start(kScriptDir + "s3server.py", args);
}

// Sending the signal is not enough: the server changes state in its own time, so this returns once
// the ready file says down. comeUp() works the same way with the other signal.
bool S3Server::goDown() { return proc_.signal(SIGUSR1) && proc_.waitForState("down", 30.0); }

bool S3Server::comeUp() { return proc_.signal(SIGUSR2) && proc_.waitForState("up", 30.0); }

std::string S3Server::url(const std::string& pathAndQuery) const
{
    return (options_.plainHttp ? "http://" : "https://") + hostPort() + pathAndQuery;
}

// Changes the environment of this whole process, and programs started later inherit it. A second
// server's call replaces the first one's bundle, since each server has certificates of its own.
void S3Server::useCaBundle() const { setenv("CURL_CA_BUNDLE", caBundle().c_str(), 1); }

std::string S3Server::writeKeyFile(const std::string& name) const
{
    // An absolute name is used as it is, another one is put in the server's directory, and an
    // empty one becomes "keys" there.
    std::string path = !name.empty() && name[0] == '/' ? name : dir() + "/" + (name.empty() ? "keys" : name);
    writeFile(path, options_.accessKeyId + "\n" + options_.secretAccessKey + "\n");
    return path;
}

std::vector<S3LogEntry> S3Server::requests() const
{
    std::vector<S3LogEntry> entries;
    for (const Json& line : readJsonLines(proc_.logText())) {
        // Lines with an event field are not requests. In the others a missing field reads as 0 or
        // an empty string.
        if (line.get("event").kind != Json::Null)
            continue;
        S3LogEntry e;
        e.conn = static_cast<int>(line.get("conn").asInt());
        e.seq = static_cast<int>(line.get("seq").asInt());
        e.method = line.get("method").text;
        e.target = line.get("target").text;
        e.version = line.get("version").text;
        e.headers = pairsOf(line.get("headers"));
        e.bodyLength = line.get("body_length").asInt();
        e.bodyMd5 = line.get("body_md5").text;
        // Tells an empty body that was logged from one that was left out of the log, as both leave
        // body empty.
        e.bodyLogged = line.get("body").kind == Json::String;
        e.body = line.get("body").text;
        e.continueSent = static_cast<int>(line.get("continue_sent").asInt());
        e.status = static_cast<int>(line.get("status").asInt());
        e.errorCode = line.get("error_code").text;
        e.auth = line.get("auth").text;
        e.accessKey = line.get("access_key").text;
        e.note = line.get("note").text;
        entries.push_back(std::move(e));
    }
    return entries;
}

ProcessResult S3Server::client(const std::vector<std::string>& args) const
{
    // The endpoint, certificate and keys come first, then the caller's subcommand and its
    // arguments.
    std::vector<std::string> argv = {"python3", kScriptDir + "client.py", "--endpoint", url(""),
                                     "--ca", caBundle(), "--access-key", options_.accessKeyId,
                                     "--secret", options_.secretAccessKey};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, {{"PYTHONDONTWRITEBYTECODE", "1"}});
}

HttpResponse S3Server::request(const std::string& method, const std::string& pathAndQuery,
                               const HeaderList& headers, const std::string& body, bool anonymous) const
{
    HttpResponse response;
    // A fresh stem for each call keeps requests made by several threads from overwriting each
    // other's files.
    std::string stem = dir() + "/" + uniqueName("client");
    std::vector<std::string> args = {"request", method, pathAndQuery, "--out", stem + ".body"};
    for (const auto& h : headers) {
        args.push_back("--header");
        args.push_back(h.first + ": " + h.second);
    }
    if (!body.empty()) {
        writeFile(stem + ".in", body);
        args.push_back("--body-file");
        args.push_back(stem + ".in");
    }
    if (anonymous)
        args.push_back("--anonymous");
    ProcessResult run = client(args);
    Json result;
    // A client that failed, or printed something other than JSON, sets error and leaves the
    // response's other fields untouched. An HTTP error status that the client reports is an
    // ordinary answer.
    if (run.exitCode != 0 || !JsonReader(run.out).parse(result)) {
        response.error = "client failed (" + std::to_string(run.exitCode) + "): " + run.err;
    } else {
        response.status = static_cast<int>(result.get("status").asInt());
        response.headers = pairsOf(result.get("headers"));
        response.body = readFile(stem + ".body");
    }
    std::remove((stem + ".body").c_str());
    // Removed whether or not a body was written; a missing file is simply ignored.
    std::remove((stem + ".in").c_str());
    return response;
}

std::vector<HttpResponse> S3Server::request(const std::vector<HttpRequest>& requests) const
{
    // Sends the whole list with one run of the client, which saves an interpreter start per
    // request. Answers are matched to requests by position, and files carry the same index.
    std::vector<HttpResponse> responses(requests.size());
    if (requests.empty())
        return responses;
    std::string stem = dir() + "/" + uniqueName("batch");
    std::string list = "[";
    for (size_t i = 0; i < requests.size(); ++i) {
        const HttpRequest& r = requests[i];
        std::string headers = "[";
        // The list starts as "[", so a size above 1 means that a pair is already there and a comma
        // is due. The closing bracket is added where the request is put together below.
        for (const auto& h : r.headers)
            headers += (headers.size() > 1 ? "," : "") + ("[" + jsonString(h.first) + "," + jsonString(h.second) + "]");
        std::string bodyFile = "null";
        if (!r.body.empty()) {
            writeFile(stem + "." + std::to_string(i) + ".in", r.body);
            bodyFile = jsonString(stem + "." + std::to_string(i) + ".in");
        }
        list += (i ? "," : "") + ("{\"method\":" + jsonString(r.method) + ",\"path\":" + jsonString(r.pathAndQuery) +
                                  ",\"headers\":" + headers + "],\"body_file\":" + bodyFile +
                                  ",\"anonymous\":" + (r.anonymous ? "true" : "false") + "}");
    }
    writeFile(stem + ".json", list + "]");
    std::filesystem::create_directory(stem + ".out");
    ProcessResult run = client({"batch", stem + ".json", stem + ".out"});
    Json answers;
    // A wrong number of answers would break the matching by position, so it counts as a failure of
    // the whole batch and each response gets the error.
    if (run.exitCode != 0 || !JsonReader(run.out).parse(answers) || answers.items.size() != requests.size()) {
        for (HttpResponse& response : responses)
            response.error = "client failed (" + std::to_string(run.exitCode) + "): " + run.err;
    } else {
        for (size_t i = 0; i < responses.size(); ++i) {
            responses[i].status = static_cast<int>(answers.items[i].get("status").asInt());
            responses[i].headers = pairsOf(answers.items[i].get("headers"));
            responses[i].body = readFile(stem + ".out/" + std::to_string(i) + ".body");
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(stem + ".out", ignored);
    std::remove((stem + ".json").c_str());
    for (size_t i = 0; i < requests.size(); ++i)
        std::remove((stem + "." + std::to_string(i) + ".in").c_str());
    return responses;
}

std::string S3Server::objectPath(const std::string& bucket, const std::string& key)
{
    // The slash is kept, so a key with directories remains a path: key dir/a b.txt in bucket media
    // gives /media/dir/a%20b.txt.
    return "/" + bucket + "/" + percentEncode(key, "-_.~/");
}

// One bucket creation, signed here (version 2) and sent by plain libcurl: a start of the
// python client costs about a tenth of a second, and every fixture creates its buckets.
bool S3Server::createBucket(const std::string& bucket) const
{
    // Kept in a variable because the signed text and the Date header must hold the same second, or
    // the signature would not match.
    const std::string date = httpDate(std::time(nullptr));
    const std::string resource = "/" + bucket + "/";
    // The signed text is the method, an empty Content-MD5, an empty Content-Type, the date and the
    // resource, each but the last followed by a line feed. The resource keeps its trailing slash
    // because the request path has one.
    const std::string signature =
        signatureV2(options_.secretAccessKey, "PUT\n\n\n" + date + "\n" + resource);

    CURL* curl = curl_easy_init();
    if (!curl)
        return false;
    struct curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Date: " + date).c_str());
    headers = curl_slist_append(headers, ("Authorization: AWS " + options_.accessKeyId + ":" + signature).c_str());
    // A name with nothing after the colon tells libcurl not to send that header, in line with the
    // empty type in the signed text.
    headers = curl_slist_append(headers, "Content-Type:");
    headers = curl_slist_append(headers, "Content-Length: 0");
    curl_easy_setopt(curl, CURLOPT_URL, url(resource).c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, caBundle().c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Discards the answer's body, which libcurl would otherwise print to standard output.
    // Returning the full size tells it that everything was taken; another number would abort the
    // transfer.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) {
        return size * count;
    });
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    long status = 0;
    // libcurl reports success for HTTP errors too, so the status has to be fetched and compared as
    // well.
    const bool done = curl_easy_perform(curl) == CURLE_OK &&
                      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK;
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return done && status == 200;
}

bool S3Server::putObject(const std::string& bucket, const std::string& key, const std::string& data,
                         const HeaderList& headers) const
{
    // When the client fails there is no status from the server, so that case gives false just like
    // a refusal.
    return request("PUT", objectPath(bucket, key), headers, data).status == 200;
}

HttpResponse S3Server::getObject(const std::string& bucket, const std::string& key) const
{
    return request("GET", objectPath(bucket, key));
}

HttpResponse S3Server::headObject(const std::string& bucket, const std::string& key) const
{
    return request("HEAD", objectPath(bucket, key));
}

HttpResponse S3Server::objectAcl(const std::string& bucket, const std::string& key) const
{
    return request("GET", objectPath(bucket, key) + "?acl");
}

bool S3Server::listKeys(const std::string& bucket, std::vector<std::string>& keys, const std::string& prefix) const
{
    // Cleared first, so on failure the caller has an empty list and not the keys of an earlier
    // call.
    keys.clear();
    ProcessResult run = client({"list", bucket, "--prefix", prefix});
    Json list;
    if (run.exitCode != 0 || !JsonReader(run.out).parse(list) || list.kind != Json::Array)
        return false;
    for (const Json& key : list.items)
        keys.push_back(key.text);
    return true;
}

std::string S3Server::presignedUrl(const std::string& bucket, const std::string& key, int seconds) const
{
    ProcessResult run = client({"presign", bucket, key, std::to_string(seconds)});
    // The client prints the URL as text, so the line end around it is trimmed; a failed run gives
    // an empty string.
    return run.exitCode == 0 ? trim(run.out) : "";
}

// --- ScriptedServer ---

ScriptedServer::ScriptedServer(const std::string& script, bool tls) : tls_(tls)
{
    std::string path = proc_.dir() + "/script.json";
    // An empty directory means that the setup of proc_ failed. Its error is then kept, and the
    // general message is used where none was recorded.
    if (proc_.dir().empty() || !writeFile(path, script)) {
        if (proc_.error().empty())
            proc_.fail("cannot write the script");
        return;
    }
    std::vector<std::string> args = {"--script", path};
    // Without TLS the certificate paths are not passed, although the files have been made.
    if (tls) {
        args.insert(args.end(), {"--tls", "--cert", proc_.certFile(), "--key", proc_.keyFile()});
    }
    proc_.start(kScriptDir + "scripted.py", args);
}

std::string ScriptedServer::url(const std::string& pathAndQuery) const
{
    return std::string(tls_ ? "https://" : "http://") + hostPort() + pathAndQuery;
}

void ScriptedServer::useCaBundle() const { setenv("CURL_CA_BUNDLE", caBundle().c_str(), 1); }

std::vector<ScriptedLogEntry> ScriptedServer::requests() const
{
    std::vector<ScriptedLogEntry> entries;
    for (const Json& line : readJsonLines(proc_.logText())) {
        ScriptedLogEntry e;
        e.index = static_cast<int>(line.get("index").asInt());
        e.conn = static_cast<int>(line.get("conn").asInt());
        // A missing step gives -1, since 0 could be a real index.
        e.step = static_cast<int>(line.get("step").asInt(-1));
        e.head = line.get("head").text;
        e.body = line.get("body").text;
        e.bodyComplete = line.get("body_complete").asBool();
        e.bodyRead = line.get("body_read").asBool();
        e.continueSent = static_cast<int>(line.get("continue_sent").asInt());
        entries.push_back(std::move(e));
    }
    return entries;
}

}  // namespace testsupport
