// Local servers for networked tests, started and stopped by the test itself.
//
// S3Server runs tests/s3server/s3server.py: moto's S3 behind our own HTTPS front end that
// keeps connections alive, sends one 100 Continue and checks every request's signature
// (version 2) and Content-MD5.  ScriptedServer runs tests/s3server/scripted.py, which
// answers each request from a script of canned steps.  Both get a fresh CA and server
// certificate (certificates.h) in their own temporary directory, listen on a free port
// of 127.0.0.1 and log every request they receive.
//
// Each server is a process of its own, started for the test that makes it; it is a fork
// of one warm python interpreter shared by the test processes of a run (launcher.h), so
// that a fresh server costs milliseconds, not the seconds of importing moto.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace testsupport {

// Header or environment pairs, in order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// First value of a header (names compared without case); empty when absent.
std::string headerValue(const HeaderList& headers, const std::string& name);
// Number of lines with that header name.
int headerCount(const HeaderList& headers, const std::string& name);

struct ProcessResult {
    int exitCode = -1;  // exit status; 128 + signal when killed; -1 when it could not run
    std::string out;    // everything written to standard output
    std::string err;    // everything written to standard error
};

// Runs a program to completion (argv[0] is looked up in PATH), with extra environment
// variables added to ours.  "python3" is the interpreter the build chose for the test
// servers (launcher::python()), started as a fork of the warm launcher when it can be.
ProcessResult runProcess(const std::vector<std::string>& argv, const HeaderList& extraEnv = {});

// A response read by the independent client (botocore signing, python's HTTP client).
struct HttpResponse {
    int status = 0;     // 0 when the request could not be made (see error)
    HeaderList headers; // as received
    std::string body;
    std::string error;  // the client's standard error when status is 0
    std::string header(const std::string& name) const { return headerValue(headers, name); }
};

// A request for the independent client (see S3Server::request).
struct HttpRequest {
    std::string method;        // "GET"
    std::string pathAndQuery;  // already URL-encoded, query included
    HeaderList headers;
    std::string body;
    bool anonymous = false;
};

// One request as s3server.py saw it (one line of its log).
struct S3LogEntry {
    int conn = 0;              // connection number, 1 for the first TLS connection
    int seq = 0;               // index of the request on its connection
    std::string method;        // "PUT"
    std::string target;        // path and query exactly as on the request line
    std::string version;       // "HTTP/1.1"
    HeaderList headers;        // every request header line, in order
    long long bodyLength = 0;  // bytes of body received
    std::string bodyMd5;       // hex MD5 of the body
    std::string body;          // the body when at most 64 KiB, else empty
    bool bodyLogged = false;   // body holds the whole body
    int continueSent = 0;      // number of "100 Continue" answers sent
    int status = 0;            // final status sent; 0 when the body never arrived whole
    std::string errorCode;     // Code of the error document sent, if any
    std::string auth;          // "header", "query", "anonymous", or empty when refused early
    std::string accessKey;     // access key id of a signed request
    std::string note;          // why no answer was sent, if so
    std::string header(const std::string& name) const { return headerValue(headers, name); }
    int count(const std::string& name) const { return headerCount(headers, name); }
};

// One request as scripted.py saw it.
struct ScriptedLogEntry {
    int index = 0;             // arrival order, from 0
    int conn = 0;              // connection number, from 1
    int step = -1;             // script step that answered; -1 when beyond the script
    std::string head;          // request line and header lines as received, blank line included
    std::string body;          // body bytes as received (chunk framing included)
    bool bodyComplete = true;  // the whole declared body arrived
    bool bodyRead = true;      // the step read the body at all
    int continueSent = 0;      // "100 Continue" answers sent
    std::string raw() const { return head + body; }
    std::string requestLine() const;  // first line, without its CRLF
    HeaderList headers() const;       // parsed header lines (values without surrounding blanks)
    std::string header(const std::string& name) const { return headerValue(headers(), name); }
};

// A python script server process with its own temporary directory and certificates.
// Used through S3Server and ScriptedServer.
class ServerProcess {
public:
    // dnsNames: further names for the server certificate (e.g. "bucket.localhost").
    explicit ServerProcess(const std::vector<std::string>& dnsNames = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool running() const { return pid_ > 0; }
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string& dir() const { return dir_; }
    const std::string& caBundle() const { return caBundle_; }
    std::string certFile() const { return dir_ + "/server.pem"; }
    std::string keyFile() const { return dir_ + "/server.key"; }
    std::string logPath() const { return dir_ + "/requests.log"; }
    pid_t pid() const { return pid_; }

    // Starts "python3 script args..." and waits until it listens (on port(), once known).
    bool start(const std::string& script, const std::vector<std::string>& args);
    bool stop();              // SIGTERM, then SIGKILL if it lingers; waits for the process
    bool kill();              // SIGKILL and wait: like a crash
    bool signal(int signo);   // sends a signal to the running server
    bool waitForState(const std::string& state, double seconds);  // "up" or "down"
    std::string logText() const;
    void clearLog() const;
    bool fail(const std::string& message);  // records the error, returns false

private:
    std::string readyFile() const { return dir_ + "/ready"; }
    std::string statusFile() const { return dir_ + "/server-" + std::to_string(starts_) + ".status"; }
    bool waitReady(double seconds);
    int exitStatus();                 // -2 while running; -1 when unknown
    bool waitEnded(double seconds);
    std::string stderrTail() const;

    std::string dir_;
    std::string caBundle_;
    std::string error_;
    pid_t pid_ = -1;
    int port_ = 0;
    int starts_ = 0;
    bool launched_ = false;  // a fork of the launcher (tests/support/launcher.h), not our child
};

class S3Server {
public:
    struct Options {
        std::string accessKeyId = "AKIDTOLVANETEST00001";
        std::string secretAccessKey = "tolvaneTestSecret/0123456789+abcdefghijKLMN";
        HeaderList moreCredentials;  // further (access key id, secret) pairs accepted
        int slowdownEvery = 0;       // answer every Nth request 503 SlowDown
        int maxSkewSeconds = 900;    // request time skew refused beyond this; 0: any
        // Buckets reachable virtual-host style as BUCKET.localhost:PORT (named in the certificate).
        std::vector<std::string> virtualHostBuckets;
        // Plain HTTP instead of HTTPS: for bodies that signature version 4 hashes over it.
        bool plainHttp = false;
        // A PUT of a whole object (not a part, not a copy) above this many bytes is refused
        // 400 EntityTooLarge, as the service refuses one above 5 GB; 0: no limit.
        long long maxSinglePut = 0;
        std::vector<std::string> extraArgs;
    };

    S3Server();
    explicit S3Server(const Options& options);

    bool running() const { return proc_.running(); }
    const std::string& error() const { return proc_.error(); }  // why it is not running
    int port() const { return proc_.port(); }
    std::string hostPort() const { return proc_.hostPort(); }   // "127.0.0.1:PORT"
    // "localhost:PORT": the host for virtual-host style requests (BUCKET.localhost:PORT).
    std::string localhostPort() const { return "localhost:" + std::to_string(port()); }
    std::string url(const std::string& pathAndQuery) const;     // "https://127.0.0.1:PORT" + path (http: plain)
    const std::string& caBundle() const { return proc_.caBundle(); }
    const std::string& dir() const { return proc_.dir(); }
    pid_t pid() const { return proc_.pid(); }  // the server process (for SIGSTOP and the like)
    const std::string& accessKeyId() const { return options_.accessKeyId; }
    const std::string& secretAccessKey() const { return options_.secretAccessKey; }
    // Sets CURL_CA_BUNDLE to this server's CA for the rest of the process.
    void useCaBundle() const;
    // Writes a key file (access key id line, secret line) and returns its path; a
    // relative or empty name is placed in dir().
    std::string writeKeyFile(const std::string& name = "keys") const;

    // The wire log: every request received since the start or the last clearLog().
    std::vector<S3LogEntry> requests() const;
    void clearLog() const { proc_.clearLog(); }
    std::string logPath() const { return proc_.logPath(); }

    // Independent client (botocore signature v2 over python's HTTPS client).  The path
    // is sent as given: already URL-encoded, query included.
    HttpResponse request(const std::string& method, const std::string& pathAndQuery,
                         const HeaderList& headers = {}, const std::string& body = "",
                         bool anonymous = false) const;
    // Several requests, in order, in one run of the independent client: much quicker than
    // one request() each.  One answer per request; all with status 0 when the client failed.
    std::vector<HttpResponse> request(const std::vector<HttpRequest>& requests) const;
    bool createBucket(const std::string& bucket) const;
    // Stores an object; headers such as Content-Type, x-amz-acl, x-amz-meta-*.
    bool putObject(const std::string& bucket, const std::string& key, const std::string& data,
                   const HeaderList& headers = {}) const;
    HttpResponse getObject(const std::string& bucket, const std::string& key) const;
    HttpResponse headObject(const std::string& bucket, const std::string& key) const;
    HttpResponse objectAcl(const std::string& bucket, const std::string& key) const;  // XML body
    // Every key of the bucket, in listing order; false when the listing failed.
    bool listKeys(const std::string& bucket, std::vector<std::string>& keys,
                  const std::string& prefix = "") const;
    // A pre-signed GET URL made by botocore; empty on failure.
    std::string presignedUrl(const std::string& bucket, const std::string& key, int seconds) const;
    // Path of a key as the service expects it ("/bucket/key", key percent-encoded, "/" kept).
    static std::string objectPath(const std::string& bucket, const std::string& key);

    // Faults.  stop()/kill() end the process (stored objects are lost); start() starts it
    // again on the same port.  goDown() closes the listening socket and cuts every open
    // connection while keeping what is stored; comeUp() listens again on the same port.
    bool stop() { return proc_.stop(); }
    bool kill() { return proc_.kill(); }
    bool start();
    bool goDown();
    bool comeUp();

private:
    ProcessResult client(const std::vector<std::string>& args) const;

    Options options_;
    ServerProcess proc_;
};

class ScriptedServer {
public:
    // script: the JSON text of the steps (see tests/s3server/scripted.py).
    explicit ScriptedServer(const std::string& script, bool tls = true);

    bool running() const { return proc_.running(); }
    const std::string& error() const { return proc_.error(); }
    int port() const { return proc_.port(); }
    std::string hostPort() const { return proc_.hostPort(); }
    std::string url(const std::string& pathAndQuery) const;  // scheme://127.0.0.1:PORT + path
    const std::string& caBundle() const { return proc_.caBundle(); }
    const std::string& dir() const { return proc_.dir(); }
    pid_t pid() const { return proc_.pid(); }
    void useCaBundle() const;

    std::vector<ScriptedLogEntry> requests() const;
    void clearLog() const { proc_.clearLog(); }
    bool stop() { return proc_.stop(); }
    bool kill() { return proc_.kill(); }

private:
    bool tls_;
    ServerProcess proc_;
};

}  // namespace testsupport
