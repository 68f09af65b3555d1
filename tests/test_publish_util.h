// Helpers shared by the publish tests that run against the local S3 server:
// scratch trees, runs of the built executable and of in-process operations
// in a child process, and an independent botocore client for bulk set-up and
// read-back.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "files.h"
#include "index/myListTool.h"
#include "patterns.h"
#include "s3/myS3Context.h"
#include "s3server.h"
#include "settings/settings.h"
#include "sync.h"
#include "transfer/retryPolicy.h"
#include "settings/transferSettings.h"

extern char **environ;

// The leak checker's entry point, present only in sanitizer builds.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace pubtest {

namespace fs = std::filesystem;
using testsupport::HeaderList;
using testsupport::S3LogEntry;
using testsupport::S3Server;

// A fresh directory below /tmp, removed with everything in it at the end.
class TempDir
{
public:
    TempDir()
    {
        char pattern[] = "/tmp/publish-test-XXXXXX";
        if (const char *made = ::mkdtemp(pattern)) {
            path_ = made;
            ::chmod(made, 0755);  // walkable by an unprivileged child
        } else {
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        }
    }
    ~TempDir()
    {
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(path_, ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
            }
        }
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

using testsupport::escapeRegex;
using testsupport::matches;
using testsupport::md5Hex;
using testsupport::readFile;
using testsupport::writeFile;

inline long long mtimeOf(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_mtime) : -1;
}

// Sets a file's modification time (whole seconds).
inline void setMtime(const std::string &path, long long seconds)
{
    const struct timespec times[2] = {{static_cast<time_t>(seconds), 0},
                                      {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

inline std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

inline size_t countOf(const std::string &text, const std::string &piece)
{
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++n;
    }
    return n;
}

// Every line of out that begins with prefix, without the prefix.
inline std::vector<std::string> linesAfter(const std::string &out, const std::string &prefix)
{
    std::vector<std::string> found;
    for (const std::string &line : splitLines(out)) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            found.push_back(line.substr(prefix.size()));
        }
    }
    return found;
}

// Lines of a response with a 2xx status: the properties, then "succeed".
// Request ids and times vary; everything else is given.
inline std::string propertiesPattern(const std::string &contentLength, const std::string &eTag)
{
    return "requestId:[A-Za-z0-9]+\n"
           "requestId2: [A-Za-z0-9+/=]+\n"
           "contentType:[^\n]*\n"
           "contentLength:" + contentLength + "\n"
           "server: AmazonS3\n"
           "eTag:" + eTag + "\n"
           "lastModified:-?[0-9]+\n"
           "metaDataCount:0\n"
           "succeed\n";
}

// What the S3 error document adds after the named details.
inline const std::string requestIdLines = "RequestId=[0-9A-F]+\nHostId=[A-Za-z0-9+/=]+\n";

// Splits the lines of n listing requests (each: the properties of an XML
// answer, then "succeed") off the front of out into rest; false when out does
// not begin with them.
inline bool splitListings(const std::string &out, int n, std::string &rest)
{
    static const char *const lines[] = {
        "requestId:[A-Za-z0-9]+", "requestId2: [A-Za-z0-9+/=]+", "contentType:application/xml",
        "contentLength:[0-9]+",   "server: AmazonS3",            "eTag:",
        "lastModified:-1",        "metaDataCount:0",             "succeed",
    };
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
        for (const char *line : lines) {
            const size_t end = out.find('\n', at);
            if (end == std::string::npos || !matches(out.substr(at, end - at), line)) {
                return false;
            }
            at = end + 1;
        }
    }
    rest = out.substr(at);
    return true;
}

// The object key of a request target "/bucket/key?query", percent-decoded.
inline std::string keyOfTarget(const std::string &target)
{
    const size_t start = target.find('/', 1);
    const std::string encoded =
        start == std::string::npos ? "" : target.substr(start + 1, target.find('?') - start - 1);
    std::string key;
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size()) {
            key += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            key += encoded[i];
        }
    }
    return key;
}

// ---- Processes ----

struct Outcome
{
    int status = -1;  // exit status; 128 + signal when killed
    std::string out;
    std::string err;
};

inline int exitStatusOf(int wstatus)
{
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// A value for environmentWith that removes the variable.
inline const std::string unsetVariable = "\x7f(unset)";

// The environment of this process with overrides.
inline std::vector<std::string> environmentWith(const std::map<std::string, std::string> &changes)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        if (changes.count(entry.substr(0, entry.find('='))) == 0) {
            env.push_back(entry);
        }
    }
    for (const auto &[name, value] : changes) {
        if (value != unsetVariable) {
            env.push_back(name + "=" + value);
        }
    }
    return env;
}

// A child process whose standard output and error go to files of its own,
// so nothing can block; finish() waits for it and reads them. A child still
// running when this goes is killed.
class CapturedChild
{
public:
    ~CapturedChild()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            finish();
        }
    }
    CapturedChild(const CapturedChild &) = delete;
    CapturedChild &operator=(const CapturedChild &) = delete;

    Outcome finish()
    {
        Outcome run;
        if (pid_ > 0) {
            int wstatus = 0;
            while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
            }
            run.status = exitStatusOf(wstatus);
            pid_ = -1;
        }
        run.out = readFile(outPath_);
        run.err = readFile(errPath_);
        return run;
    }

protected:
    CapturedChild() : outPath_(scratch_ / "out"), errPath_(scratch_ / "err") {}

    TempDir scratch_;
    std::string outPath_, errPath_;
    pid_t pid_ = -1;
};

// One run of the built publish executable, started at once and waited for by
// finish().
class PublishProcess : public CapturedChild
{
public:
    PublishProcess(const std::vector<std::string> &args, const std::map<std::string, std::string> &env)
    {
        std::vector<std::string> argStrings = {PUBLISH_EXECUTABLE};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<std::string> envStrings = environmentWith(env);
        std::vector<char *> argv, envp;
        for (std::string &s : argStrings) {
            argv.push_back(s.data());
        }
        argv.push_back(nullptr);
        for (std::string &s : envStrings) {
            envp.push_back(s.data());
        }
        envp.push_back(nullptr);
        const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
                _exit(126);
            }
            ::execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        ::close(out);
        ::close(err);
        if (pid_ < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
        }
    }
};

// sync of root into bucket with the library started around it, as main starts
// it (so the listing overlaps the catalogue); 1 when the run noted a failure.
inline int syncLibraryUp(const std::string &bucket, const std::string &root)
{
    const bool up = S3_initialize("ubuntu 10.04", 0, nullptr) == S3StatusOK;
    sync(bucket, root, false);
    if (up) {
        S3_deinitialize();
    }
    return publishHadFailure() ? 1 : 0;
}

// keys in the order a default run sends them: every file that is no HTML
// page, then the HTML pages, then the index pages, each in key order (the
// fixtures' pages all end in .html).
inline std::vector<std::string> inWaveOrder(std::vector<std::string> keys)
{
    const auto wave = [](const std::string &key) {
        if (listtool::isIndexPageKey(key)) {
            return 2;
        }
        const std::string html = ".html";
        const bool page = key.size() >= html.size() &&
                          key.compare(key.size() - html.size(), html.size(), html) == 0;
        return page ? 1 : 0;
    };
    std::sort(keys.begin(), keys.end());
    std::stable_sort(keys.begin(), keys.end(),
                     [&](const std::string &a, const std::string &b) { return wave(a) < wave(b); });
    return keys;
}

inline Outcome runPublish(const std::vector<std::string> &args, const std::map<std::string, std::string> &env)
{
    return PublishProcess(args, env).finish();
}

// Ends a forked test child with code once its streams are flushed. _exit
// skips the sanitizer's leak check at exit, so it runs here (a leak: 23).
[[noreturn]] inline void endChild(int code)
{
    std::fflush(stdout);
    if (&__lsan_do_recoverable_leak_check && __lsan_do_recoverable_leak_check() != 0) {
        code = 23;
    }
    std::fflush(stderr);
    _exit(code);
}

// Runs body in a forked child with its standard output and error captured;
// the child exits with body's result. The tool's process-wide state (the key
// buffers, the failure flag) thus starts fresh in every child and the test
// process never touches it.
class ForkedChild : public CapturedChild
{
public:
    explicit ForkedChild(const std::function<int()> &body)
    {
        std::fflush(stdout);
        std::fflush(stderr);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
                _exit(126);
            }
            endChild(body());
        }
        if (pid_ < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
        }
    }
};

inline Outcome inChild(const std::function<int()> &body)
{
    return ForkedChild(body).finish();
}

// ---- The independent client, in bulk ----

// Runs python code with `c`, a botocore S3 client for the server, and `args`,
// the further arguments; returns what it prints. One process for many
// requests, since each start of python costs seconds.
inline testsupport::ProcessResult python(const S3Server &server, const std::string &code,
                                         const std::vector<std::string> &args = {})
{
    static const std::string prelude =
        "import sys, hashlib, boto3\n"
        "from botocore.config import Config\n"
        "endpoint, ca, akid, secret = sys.argv[1:5]\n"
        "args = sys.argv[5:]\n"
        "c = boto3.client('s3', endpoint_url=endpoint, aws_access_key_id=akid,\n"
        "    aws_secret_access_key=secret, region_name='us-east-1', verify=ca,\n"
        "    config=Config(signature_version='s3', s3={'addressing_style': 'path'},\n"
        "                  retries={'max_attempts': 1}))\n"
        "def emit(*fields):\n"
        "    line = '\\t'.join(str(f) for f in fields) + '\\n'\n"
        "    sys.stdout.buffer.write(line.encode('utf-8', 'surrogateescape'))\n";
    std::vector<std::string> argv = {"python3", "-c", prelude + code, server.url(""), server.caBundle(),
                                     server.accessKeyId(), server.secretAccessKey()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::runProcess(argv, {{"PYTHONDONTWRITEBYTECODE", "1"}});
}

// An object as the independent client reads it back.
struct StoredObject
{
    size_t size = 0;
    std::string bodyMd5;      // hex MD5 of the bytes read back
    std::string contentType;
    std::string eTag;         // as the service sends it, quotes included
    std::string storageClass;
    std::string grants;       // sorted "grantee:permission" pairs, comma separated
};

// An object as the listing shows it.
struct ListedObject
{
    std::string key;
    std::string size;
    std::string eTag;  // quotes included
};

struct BucketContents
{
    std::vector<ListedObject> listed;               // in listing order
    std::map<std::string, StoredObject> objects;    // the keys asked for
    std::vector<std::string> keys() const
    {
        std::vector<std::string> keys;
        for (const ListedObject &o : listed) {
            keys.push_back(o.key);
        }
        return keys;
    }
};

// Lists the whole bucket and reads back each key asked for (bytes, headers,
// ACL), all in one python run.
inline BucketContents readBucket(const S3Server &server, const std::string &bucket,
                                 const std::vector<std::string> &keys = {})
{
    static const std::string code =
        "bucket = args[0]\n"
        "for page in c.get_paginator('list_objects').paginate(Bucket=bucket):\n"
        "    for o in page.get('Contents', []):\n"
        "        emit('L', o['Key'], o['Size'], o['ETag'])\n"
        "for k in args[1:]:\n"
        "    o = c.get_object(Bucket=bucket, Key=k)\n"
        "    body = o['Body'].read()\n"
        "    acl = c.get_object_acl(Bucket=bucket, Key=k)\n"
        "    grants = sorted(g['Grantee'].get('URI', 'owner').split('/')[-1] + ':' + g['Permission']\n"
        "                    for g in acl['Grants'])\n"
        "    emit('O', k, len(body), hashlib.md5(body).hexdigest(), o.get('ContentType', ''), o['ETag'],\n"
        "         o.get('StorageClass', ''), ','.join(grants))\n";
    std::vector<std::string> args = {bucket};
    args.insert(args.end(), keys.begin(), keys.end());
    const testsupport::ProcessResult run = python(server, code, args);
    EXPECT_EQ(0, run.exitCode) << run.err;
    BucketContents contents;
    for (const std::string &line : splitLines(run.out)) {
        std::vector<std::string> f;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '\t');) {
            f.push_back(field);
        }
        f.resize(8);
        if (f[0] == "L") {
            contents.listed.push_back({f[1], f[2], f[3]});
        } else {
            contents.objects[f[1]] = {std::stoul(f[2].empty() ? "0" : f[2]), f[3], f[4], f[5], f[6], f[7]};
        }
    }
    return contents;
}

// How storeObjects stores one object.
enum class Store { Single, Multipart };

// Stores each local file under its key in one python run; Multipart: by a
// multipart upload of one part, which gives the object an ETag that is not the
// MD5 of its content.
inline void storeObjects(const S3Server &server, const std::string &bucket,
                         const std::vector<std::tuple<std::string, std::string, Store>> &objects)
{
    static const std::string code =
        "bucket = args[0]\n"
        "for k, path, mode in zip(args[1::3], args[2::3], args[3::3]):\n"
        "    data = open(path, 'rb').read()\n"
        "    if mode == 'multipart':\n"
        "        u = c.create_multipart_upload(Bucket=bucket, Key=k)['UploadId']\n"
        "        e = c.upload_part(Bucket=bucket, Key=k, PartNumber=1, UploadId=u, Body=data)['ETag']\n"
        "        c.complete_multipart_upload(Bucket=bucket, Key=k, UploadId=u,\n"
        "            MultipartUpload={'Parts': [{'ETag': e, 'PartNumber': 1}]})\n"
        "    else:\n"
        "        c.put_object(Bucket=bucket, Key=k, Body=data)\n";
    std::vector<std::string> args = {bucket};
    for (const auto &[key, path, mode] : objects) {
        args.insert(args.end(), {key, path, mode == Store::Multipart ? "multipart" : "single"});
    }
    const testsupport::ProcessResult run = python(server, code, args);
    ASSERT_EQ(0, run.exitCode) << run.err;
}

// Stores each (key, content) through the independent client, from files
// written in dir.
inline void storeTexts(const S3Server &server, const std::string &bucket, const TempDir &dir,
                       const std::vector<std::pair<std::string, std::string>> &objects)
{
    std::vector<std::tuple<std::string, std::string, Store>> files;
    int n = 0;
    for (const auto &[key, content] : objects) {
        const std::string path = dir / ("stored-" + std::to_string(n++));
        writeFile(path, content);
        files.emplace_back(key, path, Store::Single);
    }
    storeObjects(server, bucket, files);
}

inline std::string grantsPublicRead() { return "AllUsers:READ,owner:FULL_CONTROL"; }
inline std::string grantsPrivate() { return "owner:FULL_CONTROL"; }

// ---- One S3 server for every test of a suite ----

class ServerSuite : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { startServer(S3Server::Options()); }
    static void startServer(const S3Server::Options &options)
    {
        server_ = new S3Server(options);
        if (server_->running()) {
            server_->useCaBundle();
            keyFile_ = server_->writeKeyFile("suite.key");
        }
        ::unsetenv("FORCE_UPLOAD");
        // The runs' digest stores, of this suite alone; open to the cases'
        // unprivileged children too.
        cacheDir_ = new TempDir();
        ::chmod(cacheDir_->path().c_str(), 01777);
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
        delete cacheDir_;
        cacheDir_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(server_->running()) << server_->error();
        static int counter = 0;
        const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name;
        for (char ch : std::string(info->name())) {
            if (std::isalnum(static_cast<unsigned char>(ch)) && name.size() < 40) {
                name += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            }
        }
        bucket_ = "b" + std::to_string(++counter) + "-" + name;
        ASSERT_TRUE(server_->createBucket(bucket_)) << bucket_;
        server_->clearLog();
    }

    // The environment of a run of the executable against this suite's server.
    std::map<std::string, std::string> env(const std::string &root = "",
                                           const std::string &keyFile = "") const
    {
        return {{"PUBLISH_BUCKET", bucket_},
                {"PUBLISH_ROOT", root.empty() ? unsetVariable : root},
                {"PUBLISH_KEY_FILE", keyFile.empty() ? keyFile_ : keyFile},
                {"PUBLISH_ENDPOINT", server_->hostPort()},
                {"PUBLISH_SITE_URL", "https://site.example"},
                {"CURL_CA_BUNDLE", server_->caBundle()},
                {"FORCE_UPLOAD", unsetVariable},
                {"PUBLISH_JOBS", jobs_ > 0 ? std::to_string(jobs_) : unsetVariable},
                {"PUBLISH_CACHE_DIR", cacheDir_->path()}};
    }

    // The requests of the server log with this method.
    static std::vector<S3LogEntry> requestsOf(const std::string &method)
    {
        std::vector<S3LogEntry> found;
        for (const S3LogEntry &entry : server_->requests()) {
            if (entry.method == method) {
                found.push_back(entry);
            }
        }
        return found;
    }

    // The keys of the uploads that the server received: in the order they
    // came when the uploads go one at a time (jobs_ 1), sorted otherwise,
    // since uploads in flight together arrive in any order.
    std::vector<std::string> uploadedKeys() const
    {
        std::vector<std::string> keys;
        for (const S3LogEntry &entry : requestsOf("PUT")) {
            keys.push_back(keyOfTarget(entry.target));
        }
        if (jobs_ != 1) {
            std::sort(keys.begin(), keys.end());
        }
        return keys;
    }

    // Lets the tool's operations in this (child) process use the suite's server.
    void useServer(const std::string &keyFile = "") const
    {
        keyFilePath = keyFile.empty() ? keyFile_ : keyFile;
        s3Endpoint = server_->hostPort();
        if (jobs_ > 0) {
            jobsSetting = jobs_;
        }
    }

    // sync of root in a child process; exits 1 when the run noted a failure.
    Outcome syncInChild(const std::string &root, bool force = false, const std::string &keyFile = "") const
    {
        return inChild([&] {
            useServer(keyFile);
            sync(bucket_, root, force);
            return publishHadFailure() ? 1 : 0;
        });
    }

    static S3Server *server_;
    static std::string keyFile_;
    static TempDir *cacheDir_;
    std::string bucket_;
    // Uploads in flight at once in the runs of a case (PUBLISH_JOBS); 0: the tool's default.
    int jobs_ = 0;
};

inline S3Server *ServerSuite::server_ = nullptr;
inline std::string ServerSuite::keyFile_;
inline TempDir *ServerSuite::cacheDir_ = nullptr;

}  // namespace pubtest
