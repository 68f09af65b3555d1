// The built publish executable with signature version 4 against the local S3
// server, whose key for these runs is refused version 2: a default run twice
// (every object right, the second run sending only the index pages that list
// themselves), virtual-hosted addressing, the credentials from the AWS_*
// variables, and the settings refused before any request.
#include <algorithm>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "patterns.h"
#include "files.h"
#include "s3server.h"

namespace fs = std::filesystem;
using testsupport::HeaderList;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::ProcessResult;
using testsupport::S3LogEntry;
using testsupport::S3Server;

namespace {

// Holds only lower-case letters, digits and hyphens, with a letter at each end, because the
// virtual-hosted test puts this name in front of the endpoint's host. A dot, an underscore or a
// capital would be refused before any request.
const char kBucket[] = "sigv4-site";
const char kV4Key[] = "AKIDPUBLISHV4ONLY001";
const char kV4Secret[] = "publish/v4only+Secret0123456789abcdefgh";

// The keys cover what signing must encode the same way on both ends: blanks, parentheses, a plus,
// a tilde and a two-byte UTF-8 letter. The escape \xA9 ends where it should because the dot after
// it is not a hex digit. The file under personal/ is the one that must not be publicly readable.
const struct SiteFile {
    const char *key;
    const char *content;
    const char *contentType;
    bool publicRead;
} kSite[] = {
    {"index.html", "<!DOCTYPE html>\n<html><head><title>Home</title></head><body>Hi</body></html>\n",
     "text/html", true},
    {"docs/release notes (v1+2).html",
     "<!DOCTYPE html>\n<html><head><title>Notes</title></head><body>1</body></html>\n", "text/html",
     true},
    {"data~set/caf\xC3\xA9.json", "{\"name\": \"sigv4\"}\n", "application/json", true},
    {"personal/notes.html",
     "<!DOCTYPE html>\n<html><head><title>Mine</title></head><body>me</body></html>\n",
     "text/html", false},
};

// The index pages a run writes into the tree (the ones that list themselves
// change on the second run).
const char *const kIndexPages[] = {"fileLists.html", "fileVector.html",
                                   "generatedTrees/_generatedTrees.html",
                                   "generatedTrees/_docs.html", "generatedTrees/_data~set.html"};
// Kept in byte order ("fileL" before "fileV" before "g"), since the test compares this list as it
// stands with the sorted targets of the second run's PUTs.
const char *const kChangedOnSecondRun[] = {"fileLists.html", "fileVector.html",
                                           "generatedTrees/_generatedTrees.html"};

std::string readFile(const fs::path &path) { return testsupport::readFile(path.string()); }

void writeFile(const fs::path &path, const std::string &content)
{
    testsupport::writeFile(path.string(), content);
}

using testsupport::md5Hex;

// Steps on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa". The pieces searched for here cannot overlap themselves, so each header line
// counts once.
size_t count(const std::string &text, const std::string &piece)
{
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        n++;
    return n;
}

// GoogleTest builds a new fixture object for each test, so each one has its own server, an empty
// bucket and a fresh site tree. The helpers expect a log that holds one run's requests: clear it
// before the run, and copy it before expectEveryObjectRight sends reads to the same server.
class PublishSigV4 : public ::testing::Test {
protected:
    static S3Server::Options options()
    {
        S3Server::Options o;
        // Comes in addition to the server's own key, which is not held to version 4 and so still
        // serves the version 2 run in the credentials test.
        o.moreCredentials = {{kV4Key, kV4Secret}};
        o.virtualHostBuckets = {kBucket};
        o.extraArgs = {"--v4-only-key", kV4Key};  // also turns the version 4 check on
        return o;
    }

    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so a server that did not
        // start is reported once, here, with its error.
        ASSERT_TRUE(server.running()) << server.error();
        ASSERT_TRUE(server.createBucket(kBucket));
        keyFile = server.dir() + "/v4-keys";
        // The key file is the access key id on the first line and the secret on the second. The
        // unnamed stream is destroyed at the end of this statement, so the file is flushed and
        // closed before a run reads it.
        std::ofstream(keyFile) << kV4Key << "\n" << kV4Secret << "\n";
        std::string pattern = (fs::temp_directory_path() / "sigv4-site-XXXXXX").string();
        // mkdtemp overwrites the six X's in place, so it needs the string's own writable buffer;
        // pattern then holds the name of the new directory.
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        root = fs::canonical(pattern);
        for (const SiteFile &file : kSite)
            writeFile(root / file.key, file.content);
        fs::create_directory(root / "generatedTrees");
        // The tests check every entry of the log, so it has to start without anything the setup
        // caused.
        server.clearLog();
    }
    void TearDown() override { fs::remove_all(root); }

    // A run with the settings every test shares, then these (an empty value unsets).
    ProcessResult publish(const HeaderList &settings, const std::vector<std::string> &args = {})
    {
        // The empty entries matter: they unset variables that the caller's environment may carry,
        // so a developer's own AWS_* or PUBLISH_* values cannot change a result.
        HeaderList env = {{"PUBLISH_BUCKET", kBucket},
                          {"PUBLISH_ROOT", root.string()},
                          {"PUBLISH_KEY_FILE", keyFile},
                          {"PUBLISH_SITE_URL", "http://www.sigv4.example"},
                          {"PUBLISH_ENDPOINT", server.hostPort()},
                          {"CURL_CA_BUNDLE", server.caBundle()},
                          {"PUBLISH_SIGNATURE", ""},
                          {"PUBLISH_REGION", ""},
                          {"PUBLISH_URI_STYLE", ""},
                          {"AWS_ACCESS_KEY_ID", ""},
                          {"AWS_SECRET_ACCESS_KEY", ""},
                          {"AWS_SESSION_TOKEN", ""},
                          {"FORCE_UPLOAD", ""}};
        // A setting replaces the shared entry of the same name where it stands, so no name appears
        // twice with two values. {"PUBLISH_KEY_FILE", ""}, for instance, turns the shared key file
        // into an unset variable. A name the list lacks is appended.
        for (const auto &setting : settings) {
            for (auto &entry : env) {
                if (entry.first == setting.first)
                    entry.second = setting.second;
            }
            bool known = false;
            for (const auto &entry : env)
                known = known || entry.first == setting.first;
            if (!known)
                env.push_back(setting);
        }
        std::vector<std::string> argv = {PUBLISH_EXECUTABLE};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::runProcess(argv, env);
    }

    // Every object the site should have, read back through the independent client
    // (each object and its ACL, all in one run of it).
    void expectEveryObjectRight()
    {
        // The set puts the four site files and five index pages in byte order, and the comparison
        // below wants the listing in that same order. It is an exact match, so a stray extra
        // object fails as well as a missing one.
        std::set<std::string> expected;
        for (const SiteFile &file : kSite)
            expected.insert(file.key);
        for (const char *page : kIndexPages)
            expected.insert(page);
        std::vector<std::string> keys;
        // An ASSERT in a helper leaves only the helper, not the test that called it, so the checks
        // after the call still run.
        ASSERT_TRUE(server.listKeys(kBucket, keys));
        EXPECT_EQ(std::vector<std::string>(expected.begin(), expected.end()), keys);
        // Two reads per key, the object and then its ACL, 18 in all for nine keys. The loop below
        // takes the answers in the same order, two at each turn.
        std::vector<HttpRequest> reads;
        for (const std::string &key : expected) {
            reads.push_back({"GET", S3Server::objectPath(kBucket, key), {}, "", false});
            reads.push_back({"GET", S3Server::objectPath(kBucket, key) + "?acl", {}, "", false});
        }
        const std::vector<HttpResponse> answers = server.request(reads);
        // Guards the indexing below, which would run past the end if the client gave fewer answers
        // than it was asked for.
        ASSERT_EQ(reads.size(), answers.size());
        size_t next = 0;
        for (const std::string &key : expected) {
            SCOPED_TRACE(key);
            const HttpResponse &got = answers[next++];
            const HttpResponse &acl = answers[next++];
            // Compared with the tree rather than with kSite's content, because the index pages are
            // written by the run itself and their text is known only from disk.
            const std::string local = readFile(root / key);
            ASSERT_EQ(200, got.status) << got.error << got.body;
            EXPECT_EQ(local, got.body);
            EXPECT_EQ("\"" + md5Hex(local) + "\"", got.header("ETag"));
            EXPECT_EQ("REDUCED_REDUNDANCY", got.header("x-amz-storage-class"));
            // These defaults are what an index page should have; a key found in kSite takes its
            // own values instead.
            bool publicRead = true;
            std::string type = "text/html";
            for (const SiteFile &file : kSite) {
                if (key == file.key) {
                    publicRead = file.publicRead;
                    type = file.contentType;
                }
            }
            EXPECT_EQ(type, got.header("Content-Type"));
            ASSERT_EQ(200, acl.status) << acl.body;
            // Checks both directions: a public object must grant the AllUsers group, and the
            // private one must not mention it.
            EXPECT_EQ(publicRead, acl.body.find("AllUsers") != std::string::npos) << acl.body;
        }
    }

    // Every request of the log was signed with version 4 by the v4-only key.
    void expectAllVersionFour(const std::vector<S3LogEntry> &log)
    {
        // With an empty log the loop would check nothing and pass, so a run that sent no request
        // has to fail here.
        ASSERT_FALSE(log.empty());
        for (const S3LogEntry &entry : log) {
            EXPECT_EQ("v4", entry.auth) << entry.method << " " << entry.target;
            EXPECT_EQ(kV4Key, entry.accessKey) << entry.target;
            EXPECT_EQ(200, entry.status) << entry.method << " " << entry.target;
        }
    }

    // The trace shows the algorithm and the credential, never a signature.
    void expectTraceMasked(const std::string &trace, const std::vector<S3LogEntry> &log)
    {
        EXPECT_NE(std::string::npos,
                  trace.find(std::string("Authorization: AWS4-HMAC-SHA256 Credential=") + kV4Key +
                             "/"))
            << trace.substr(0, 2000);
        // One masked signature for each logged request, so the trace and the log must come from
        // the same run. The line end in the pattern also shows that nothing follows the mask.
        EXPECT_EQ(log.size(), count(trace, ", Signature=***\r\n"));
        EXPECT_EQ(std::string::npos, trace.find("Authorization: AWS " + std::string(kV4Key)));
        for (const S3LogEntry &entry : log) {
            const std::string authorization = entry.header("Authorization");
            // "Signature=" is 10 characters long, so at + 10 is where the value begins. The value
            // the server received is searched for without its label, so a leak anywhere in the
            // trace is found, not just one in the header.
            const size_t at = authorization.find("Signature=");
            ASSERT_NE(std::string::npos, at) << authorization;
            EXPECT_EQ(std::string::npos, trace.find(authorization.substr(at + 10)));
        }
        std::vector<std::string> groups;
        // Also catches a full hex signature that belongs to no logged request.
        EXPECT_FALSE(testsupport::searches(trace, "Signature=[0-9a-f]{64}", groups));
        EXPECT_EQ(std::string::npos, trace.find(kV4Secret));
    }

    // Initialised from the static options() before SetUp runs, so SetUp can already ask whether it
    // is running. Declared first, it is destroyed last of the three members.
    S3Server server{options()};
    std::string keyFile;
    fs::path root;
};

TEST_F(PublishSigV4, VersionTwoIsRefusedThenVersionFourPublishesTwice)
{
    // The server holds this key to version 4: the default signature fails.
    const ProcessResult refused = publish({});
    EXPECT_EQ(1, refused.exitCode) << refused.out;
    EXPECT_NE(std::string::npos, refused.out.find("message:The authorization mechanism you have "
                                                  "provided is not supported."))
        << refused.out;
    // Each request must have been turned away for its signature version, not for some other fault
    // in the settings that would also end the run with 1.
    for (const S3LogEntry &entry : server.requests())
        EXPECT_EQ("InvalidRequest", entry.errorCode) << entry.target;
    std::vector<std::string> keys;
    ASSERT_TRUE(server.listKeys(kBucket, keys));
    EXPECT_TRUE(keys.empty());

    // expectAllVersionFour wants every entry to be version 4 with status 200, so the refused run's
    // entries have to go first.
    server.clearLog();
    const ProcessResult first = publish({{"PUBLISH_SIGNATURE", "v4"}});
    EXPECT_EQ(0, first.exitCode) << first.out;
    // Both failure reports and retry lines contain "status:", so none at all means each request
    // succeeded at its first attempt.
    EXPECT_EQ(0u, count(first.out, "status:")) << first.out;
    const std::vector<S3LogEntry> firstLog = server.requests();
    expectAllVersionFour(firstLog);
    expectTraceMasked(first.err, firstLog);
    expectEveryObjectRight();

    // Nothing of the site goes again: only the index pages that list themselves.
    server.clearLog();
    const ProcessResult second = publish({{"PUBLISH_SIGNATURE", "v4"}});
    EXPECT_EQ(0, second.exitCode) << second.out;
    const std::vector<S3LogEntry> secondLog = server.requests();
    expectAllVersionFour(secondLog);
    expectTraceMasked(second.err, secondLog);
    // Only PUTs count as sending; the run's other requests are left out. The targets are
    // path-style, "/sigv4-site/fileLists.html" for example, and these page names need no
    // percent-encoding.
    std::vector<std::string> puts;
    for (const S3LogEntry &entry : secondLog) {
        if (entry.method == "PUT")
            puts.push_back(entry.target);
    }
    std::sort(puts.begin(), puts.end());  // uploads in flight together arrive in any order
    std::vector<std::string> expected;
    for (const char *page : kChangedOnSecondRun)
        expected.push_back(std::string("/") + kBucket + "/" + page);
    EXPECT_EQ(expected, puts);
    // The three resent pages changed on disk too, so this shows that the bucket holds their new
    // text and that the objects not sent again are intact.
    expectEveryObjectRight();
}

TEST_F(PublishSigV4, VirtualHostedAddressingAndOneFile)
{
    // The bucket becomes the first label of the host name, which is why the endpoint is the
    // localhost form, the one the Host check below is built on.
    const ProcessResult run = publish({{"PUBLISH_SIGNATURE", "v4"},
                                       {"PUBLISH_URI_STYLE", "virtual"},
                                       {"PUBLISH_REGION", "us-east-1"},
                                       {"PUBLISH_ENDPOINT", server.localhostPort()}});
    EXPECT_EQ(0, run.exitCode) << run.out;
    const std::vector<S3LogEntry> log = server.requests();
    expectAllVersionFour(log);
    for (const S3LogEntry &entry : log) {
        EXPECT_EQ(std::string(kBucket) + "." + server.localhostPort(), entry.header("Host"));
        // With the bucket in the host it must not be repeated in the path. No key of the site
        // contains the bucket's name, so any match is a real one.
        EXPECT_EQ(std::string::npos, entry.target.find(kBucket)) << entry.target;
    }
    expectEveryObjectRight();

    // One file, as the key of its base name.
    server.clearLog();
    const ProcessResult one = publish({{"PUBLISH_SIGNATURE", "v4"},
                                       {"PUBLISH_URI_STYLE", "virtual"},
                                       {"PUBLISH_ENDPOINT", server.localhostPort()}},
                                      {(root / "docs/release notes (v1+2).html").string()});
    EXPECT_EQ(0, one.exitCode) << one.out;
    const std::vector<S3LogEntry> oneLog = server.requests();
    // Exactly one request: naming a file skips the listing and the index pages.
    ASSERT_EQ(1u, oneLog.size());
    // The directory docs/ is dropped from the key. Blank, parentheses and plus go out as %20, %28,
    // %29 and %2B; a bare plus could be read as a blank.
    EXPECT_EQ("/release%20notes%20%28v1%2B2%29.html", oneLog[0].target);
    EXPECT_EQ("v4", oneLog[0].auth);
    EXPECT_EQ(200, oneLog[0].status);
}

TEST_F(PublishSigV4, CredentialsFromTheAwsVariablesWhenNoKeyFileIsNamed)
{
    const std::string token = "IQoJb3JpZ2luX2VjEPUBLISHTOKEN/xyz+abc==";
    // The key file has to be unset here, since a named one wins over the variables, as the last
    // run of this test shows.
    const ProcessResult run = publish({{"PUBLISH_KEY_FILE", ""},
                                       {"PUBLISH_SIGNATURE", "v4"},
                                       {"AWS_ACCESS_KEY_ID", kV4Key},
                                       {"AWS_SECRET_ACCESS_KEY", kV4Secret},
                                       {"AWS_SESSION_TOKEN", token}});
    EXPECT_EQ(0, run.exitCode) << run.out;
    const std::vector<S3LogEntry> log = server.requests();
    expectAllVersionFour(log);
    for (const S3LogEntry &entry : log)
        EXPECT_EQ(token, entry.header("x-amz-security-token")) << entry.target;
    EXPECT_EQ(std::string::npos, run.err.find(token));
    // The token is a credential too: each request must show its header line in the trace, with the
    // value masked.
    EXPECT_EQ(log.size(), count(run.err, "\nx-amz-security-token: ***\r\n"));
    expectEveryObjectRight();

    // Version 2 with the fixture's own key, also from the variables.
    server.clearLog();
    // PUBLISH_SIGNATURE stays unset, so this run uses the default, version 2, which the log
    // records as "header".
    const ProcessResult two = publish({{"PUBLISH_KEY_FILE", ""},
                                       {"AWS_ACCESS_KEY_ID", server.accessKeyId()},
                                       {"AWS_SECRET_ACCESS_KEY", server.secretAccessKey()}});
    EXPECT_EQ(0, two.exitCode) << two.out;
    for (const S3LogEntry &entry : server.requests()) {
        EXPECT_EQ("header", entry.auth);
        EXPECT_EQ(server.accessKeyId(), entry.accessKey);
    }

    // A named key file wins over the variables.
    server.clearLog();
    // The shared PUBLISH_KEY_FILE is still in force. The id in the variables is not one the server
    // was given, so using it would fail the run as well as the access key check.
    const ProcessResult keyFileWins = publish({{"PUBLISH_SIGNATURE", "v4"},
                                               {"AWS_ACCESS_KEY_ID", "AKIDNOTUSED"},
                                               {"AWS_SECRET_ACCESS_KEY", "not/used"}});
    EXPECT_EQ(0, keyFileWins.exitCode) << keyFileWins.out;
    expectAllVersionFour(server.requests());
}

TEST_F(PublishSigV4, SettingsThatCannotBeUsedAreRefusedBeforeAnyRequest)
{
    const std::string secret = "do/not+print/this/secret";
    // The settings are laid over the shared ones, and the message is the whole of standard output
    // without its final newline. The length cases sit one past the limit: 64 characters for 63, 32
    // for 31 and 128 for 127.
    struct Case {
        HeaderList settings;
        std::string message;
    } cases[] = {
        {{{"PUBLISH_SIGNATURE", "v3"}}, "PUBLISH_SIGNATURE must be v2 or v4, not \"v3\""},
        {{{"PUBLISH_SIGNATURE", "V4"}}, "PUBLISH_SIGNATURE must be v2 or v4, not \"V4\""},
        {{{"PUBLISH_URI_STYLE", "sideways"}},
         "PUBLISH_URI_STYLE must be path or virtual, not \"sideways\""},
        {{{"PUBLISH_REGION", "eu west"}},
         "PUBLISH_REGION \"eu west\" is not a region name (letters, digits, '-', '_' and '.'; at "
         "most 63)"},
        {{{"PUBLISH_URI_STYLE", "virtual"}, {"PUBLISH_BUCKET", "www.example.org"}},
         "bucket \"www.example.org\" cannot be addressed with PUBLISH_URI_STYLE=virtual: a dot in "
         "a bucket name puts the host name outside the server certificate's wildcard over HTTPS; "
         "use PUBLISH_URI_STYLE=path"},
        {{{"PUBLISH_URI_STYLE", "virtual"}, {"PUBLISH_BUCKET", "Site-Bucket"}},
         "bucket \"Site-Bucket\" cannot be addressed with PUBLISH_URI_STYLE=virtual: a bucket in "
         "the host name may hold only lower-case letters, digits and hyphens; use "
         "PUBLISH_URI_STYLE=path"},
        {{{"PUBLISH_URI_STYLE", "virtual"}, {"PUBLISH_BUCKET", "my_bucket"}},
         "bucket \"my_bucket\" cannot be addressed with PUBLISH_URI_STYLE=virtual: a bucket in "
         "the host name may hold only lower-case letters, digits and hyphens; use "
         "PUBLISH_URI_STYLE=path"},
        {{{"PUBLISH_URI_STYLE", "virtual"}, {"PUBLISH_BUCKET", "site-"}},
         "bucket \"site-\" cannot be addressed with PUBLISH_URI_STYLE=virtual: a bucket in the "
         "host name begins and ends with a letter or a digit; use PUBLISH_URI_STYLE=path"},
        {{{"PUBLISH_URI_STYLE", "virtual"}, {"PUBLISH_BUCKET", std::string(64, 'b')}},
         "bucket \"" + std::string(64, 'b') + "\" cannot be addressed with PUBLISH_URI_STYLE="
         "virtual: a bucket in the host name has 3 to 63 characters; use PUBLISH_URI_STYLE=path"},
        {{{"PUBLISH_KEY_FILE", ""}, {"AWS_SECRET_ACCESS_KEY", secret}},
         "AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not"},
        {{{"PUBLISH_KEY_FILE", ""}, {"AWS_ACCESS_KEY_ID", kV4Key}},
         "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"},
        {{{"PUBLISH_KEY_FILE", ""}, {"AWS_ACCESS_KEY_ID", std::string(32, 'A')},
          {"AWS_SECRET_ACCESS_KEY", secret}},
         "AWS_ACCESS_KEY_ID is longer than 31 characters"},
        {{{"PUBLISH_KEY_FILE", ""}, {"AWS_ACCESS_KEY_ID", kV4Key},
          {"AWS_SECRET_ACCESS_KEY", std::string(128, 's')}},
         "AWS_SECRET_ACCESS_KEY is longer than 127 characters"},
        {{{"PUBLISH_KEY_FILE", ""}, {"AWS_ACCESS_KEY_ID", kV4Key},
          {"AWS_SECRET_ACCESS_KEY", secret}, {"AWS_SESSION_TOKEN", "two words"}},
         "AWS_SESSION_TOKEN holds blanks or characters outside printable ASCII"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // Each case runs twice, for the whole site and for a single file, because both ways of
        // starting must refuse the setting with the same words.
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{}, std::vector<std::string>{(root / "index.html").string()}}) {
            const ProcessResult run = publish(c.settings, args);
            EXPECT_EQ(1, run.exitCode);
            // Equality rather than a search: nothing else may be printed, and the empty standard
            // error shows that no request trace was begun.
            EXPECT_EQ(c.message + "\n", run.out);
            EXPECT_EQ("", run.err);
            EXPECT_EQ(std::string::npos, run.out.find(secret));
        }
    }
    // One check after the loop covers all the runs, since the log was last cleared in SetUp.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(root / "fileLists.html"));  // not even the index was written
}

}  // namespace
