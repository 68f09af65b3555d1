// Helpers shared by the publish tests that run against the local S3 server:
// scratch trees, runs of the built executable and of in-process operations
// in a child process, and an independent botocore client for bulk set-up and
// read-back.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "s3server.h"

extern char **environ;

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

inline void writeFile(const std::string &path, const std::string &content)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    ASSERT_FALSE(out.fail()) << path;
}

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string md5Hex(const std::string &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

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

// The environment of this process with overrides; an empty value removes the variable.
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
        if (!value.empty()) {
            env.push_back(name + "=" + value);
        }
    }
    return env;
}

// One run of the built publish executable, started at once and waited for by
// finish(); standard output and error go to files so nothing can block.
class PublishProcess
{
public:
    PublishProcess(const std::vector<std::string> &args, const std::map<std::string, std::string> &env)
    {
        outPath_ = scratch_ / "out";
        errPath_ = scratch_ / "err";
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
    ~PublishProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            finish();
        }
    }
    PublishProcess(const PublishProcess &) = delete;
    PublishProcess &operator=(const PublishProcess &) = delete;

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

private:
    TempDir scratch_;
    std::string outPath_, errPath_;
    pid_t pid_ = -1;
};

inline Outcome runPublish(const std::vector<std::string> &args, const std::map<std::string, std::string> &env)
{
    return PublishProcess(args, env).finish();
}

// Runs body in a forked child with its standard output and error captured;
// the child exits with body's result. The tool's process-wide state (the key
// buffers, the failure flag) thus starts fresh in every child and the test
// process never touches it.
inline Outcome inChild(const std::function<int()> &body)
{
    TempDir scratch;
    const std::string outPath = scratch / "out", errPath = scratch / "err";
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
            _exit(126);
        }
        const int code = body();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(code);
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
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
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
    std::string key;
    size_t size = 0;
    std::string bodyMd5;      // hex MD5 of the bytes read back
    std::string contentType;
    std::string eTag;         // as the service sends it, quotes included
    std::string storageClass;
    std::string grants;       // sorted "grantee:permission" pairs, comma separated
};

// Reads back each key (bytes, headers, ACL) in one python run.
inline std::map<std::string, StoredObject> readBack(const S3Server &server, const std::string &bucket,
                                                    const std::vector<std::string> &keys)
{
    static const std::string code =
        "bucket = args[0]\n"
        "for k in args[1:]:\n"
        "    o = c.get_object(Bucket=bucket, Key=k)\n"
        "    body = o['Body'].read()\n"
        "    acl = c.get_object_acl(Bucket=bucket, Key=k)\n"
        "    grants = sorted(g['Grantee'].get('URI', 'owner').split('/')[-1] + ':' + g['Permission']\n"
        "                    for g in acl['Grants'])\n"
        "    emit(k, len(body), hashlib.md5(body).hexdigest(), o.get('ContentType', ''), o['ETag'],\n"
        "         o.get('StorageClass', ''), ','.join(grants))\n";
    std::vector<std::string> args = {bucket};
    args.insert(args.end(), keys.begin(), keys.end());
    const testsupport::ProcessResult run = python(server, code, args);
    EXPECT_EQ(0, run.exitCode) << run.err;
    std::map<std::string, StoredObject> objects;
    for (const std::string &line : splitLines(run.out)) {
        std::vector<std::string> f;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '\t');) {
            f.push_back(field);
        }
        f.resize(7);
        objects[f[0]] = {f[0], std::stoul(f[1].empty() ? "0" : f[1]), f[2], f[3], f[4], f[5], f[6]};
    }
    return objects;
}

// A listed object: key, size, ETag as listed.
struct ListedObject
{
    std::string key;
    std::string size;
    std::string eTag;
    bool operator==(const ListedObject &o) const
    {
        return key == o.key && size == o.size && eTag == o.eTag;
    }
};

inline std::ostream &operator<<(std::ostream &os, const ListedObject &o)
{
    return os << o.key << " " << o.size << " " << o.eTag;
}

// The whole bucket as the independent client lists it, in listing order.
inline std::vector<ListedObject> listBucket(const S3Server &server, const std::string &bucket)
{
    static const std::string code =
        "for page in c.get_paginator('list_objects').paginate(Bucket=args[0]):\n"
        "    for o in page.get('Contents', []):\n"
        "        emit(o['Key'], o['Size'], o['ETag'])\n";
    const testsupport::ProcessResult run = python(server, code, {bucket});
    EXPECT_EQ(0, run.exitCode) << run.err;
    std::vector<ListedObject> objects;
    for (const std::string &line : splitLines(run.out)) {
        const size_t a = line.find('\t'), b = line.find('\t', a + 1);
        objects.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    }
    return objects;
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
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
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
                {"PUBLISH_ROOT", root},
                {"PUBLISH_KEY_FILE", keyFile.empty() ? keyFile_ : keyFile},
                {"PUBLISH_ENDPOINT", server_->hostPort()},
                {"PUBLISH_SITE_URL", "https://site.example"},
                {"CURL_CA_BUNDLE", server_->caBundle()},
                {"FORCE_UPLOAD", ""}};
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

    static S3Server *server_;
    static std::string keyFile_;
    std::string bucket_;
};

inline S3Server *ServerSuite::server_ = nullptr;
inline std::string ServerSuite::keyFile_;

}  // namespace pubtest
