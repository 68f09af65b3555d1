// Bad input from the user's side: key files, bucket names, the site root and
// file names.  Each gets its report line or a clear message, never a crash, and
// nothing from it reaches the wire unescaped.
#include "test_faults_support.h"

#include <set>

#include "tolvane.h"

using namespace faults;
using testsupport::ScriptedLogEntry;
using testsupport::ScriptedServer;

namespace {

const std::string kBucket = "input-site";

const char *kEmptyListing =
    R"({"status": 200, "headers": [["Content-Type", "application/xml"]],
   "body": "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>input-site</Name><IsTruncated>false</IsTruncated></ListBucketResult>"})";

std::string script(const std::string &steps) { return "[" + steps + "]"; }

const std::string kAcceptAll = R"({"status": 200, "headers": [["ETag", "\"0\""]], "repeat": -1})";
const std::string kRefuseKey =
    R"({"status": 403, "headers": [["Content-Type", "application/xml"]], "repeat": -1,
   "body": "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>InvalidAccessKeyId</Code><Message>The AWS Access Key Id you provided does not exist in our records.</Message></Error>"})";

// The header names a request of the tool carries; anything else would have
// been smuggled in by its input.
bool knownHeader(const std::string &name)
{
    static const std::set<std::string> known = {
        "host",          "user-agent", "accept",       "content-length", "content-type",
        "content-md5",   "expires",    "authorization", "x-amz-storage-class", "x-amz-acl",
        "x-amz-date",    "expect"};
    std::string lower;
    for (char c : name) {
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return known.count(lower) > 0;
}

void expectCleanHead(const ScriptedLogEntry &entry)
{
    const std::string line = entry.requestLine();
    const size_t first = line.find(' ');
    const size_t last = line.rfind(' ');
    ASSERT_NE(first, last) << line;
    EXPECT_TRUE(targetIsEscaped(line.substr(first + 1, last - first - 1))) << line;
    for (const auto &header : entry.headers()) {
        EXPECT_TRUE(knownHeader(header.first)) << "unexpected header line: " << header.first;
    }
}

class BadInput : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

    HeaderList env(const ScriptedServer &server, const std::string &bucket, const std::string &root,
                   const std::string &keys) const
    {
        return publishEnv(server.hostPort(), server.caBundle(), bucket, root, keys);
    }

    ScratchDir dir;
};

}  // namespace

// A bucket name outside the rules is refused before anything is sent.
TEST_F(BadInput, BucketNamesOutsideTheRulesSendNothing)
{
    ScriptedServer server(script(kAcceptAll));
    ASSERT_TRUE(server.running()) << server.error();
    writeAll(dir / "keys", "AKID\nsecret\n");
    writeAll(dir / "page.html", "<p>page</p>\n");
    const struct {
        std::string bucket;
        S3Status status;
    } cases[] = {
        {"ab", S3StatusInvalidBucketNameTooShort},
        {"-site", S3StatusInvalidBucketNameFirstCharacter},
        {".site", S3StatusInvalidBucketNameFirstCharacter},
        {"site/../other", S3StatusInvalidBucketNameCharacter},
        {"site name", S3StatusInvalidBucketNameCharacter},
        {"site?acl", S3StatusInvalidBucketNameCharacter},
        {"site%2Fx", S3StatusInvalidBucketNameCharacter},
        {"site\r\nX-Injected: 1", S3StatusInvalidBucketNameCharacter},
        {"s\xc3\xa9te", S3StatusInvalidBucketNameCharacter},
        {"10.0.0.1", S3StatusInvalidBucketNameDotQuadNotation},
        {std::string(256, 'a'), S3StatusInvalidBucketNameTooLong},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bucket);
        const Outcome run = runPublish({dir / "page.html"}, env(server, c.bucket, dir.path(), dir / "keys"));
        EXPECT_EQ(1, run.exitCode);
        EXPECT_EQ(statusLine(c.status) + "\nresource:\nmessage:\nfurtherDetails:\n", run.out);
    }
    // The default run: the listing is refused the same way, and the run
    // stops there, before any upload.
    fs::create_directories(dir / "site");
    writeAll(dir / "site/a.html", "<p>a</p>\n");
    const Outcome run = runPublish({}, env(server, "-site", dir / "site", dir / "keys"));
    EXPECT_EQ(1, run.exitCode) << run.out;
    EXPECT_TRUE(uploadOutcomes(run.out).empty()) << run.out;
    EXPECT_EQ(statusLine(S3StatusInvalidBucketNameFirstCharacter), lines(run.out).front());
    EXPECT_EQ(" listObjects failed ", lines(run.out).back());
    EXPECT_TRUE(server.requests().empty());
}

// Key files that are not what they should be: the key file is checked
// before the first request, so each gets one line naming the file and what is
// wrong (never the keys), and nothing is sent.
TEST_F(BadInput, KeyFilesWithGarbageOrOverlongLines)
{
    ScriptedServer server(script(kRefuseKey));
    ASSERT_TRUE(server.running()) << server.error();
    writeAll(dir / "page.html", "<p>page</p>\n");
    std::string garbage;
    for (int i = 0; i < 4096; ++i) {
        const char c = static_cast<char>((i * 151 + 7) & 0xFF);
        garbage += c == '\n' ? '\x7f' : c;  // one long line
    }
    const struct {
        const char *what;
        std::string content;
        std::string reason;
    } cases[] = {
        {"binary garbage", "\x01\x02\xff\xfe\r\x1b[31m\x7f\xc3(\n\x80\x81secret\x00tail\n",
         "control character in the first line"},
        {"garbage without a line end", garbage, "first line longer than 31 characters"},
        {"NUL in the first line", std::string("AK\0ID\nsecret\n", 13), "control character in the first line"},
        {"overlong first line", std::string(40, 'K') + "\nsecret\n", "first line longer than 31 characters"},
        {"overlong second line", "AKIDLONGSECRET\n" + std::string(5000, 's') + "\n",
         "second line longer than 127 characters"},
        {"overlong both", std::string(100000, 'K'), "first line longer than 31 characters"},
        {"empty", "", "empty"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        writeAll(dir / "keys", c.content);
        server.clearLog();
        const Outcome run = runPublish({dir / "page.html"}, env(server, kBucket, dir.path(), dir / "keys"));
        EXPECT_EQ(1, run.exitCode) << run.out;
        EXPECT_EQ("key file " + (dir / "keys") + ": " + c.reason + "\n", run.out);
        EXPECT_TRUE(server.requests().empty());
    }
}

// A site root that is a file: a clear message, nothing written, nothing sent.
TEST_F(BadInput, SiteRootThatIsAFile)
{
    ScriptedServer server(script(kAcceptAll));
    ASSERT_TRUE(server.running()) << server.error();
    writeAll(dir / "keys", "AKID\nsecret\n");
    writeAll(dir / "site.html", "<p>not a directory</p>\n");
    fs::create_symlink(dir / "site.html", dir / "link");
    for (const std::string &root : {dir / "site.html", dir / "link"}) {
        SCOPED_TRACE(root);
        const Outcome run = runPublish({}, env(server, kBucket, root, dir / "keys"));
        EXPECT_EQ(1, run.exitCode) << run.out;
        EXPECT_EQ("cannot open site root " + root + "/: Not a directory", lines(run.out).back()) << run.out;
    }
    EXPECT_EQ("<p>not a directory</p>\n", readAll(dir / "site.html"));
    size_t entries = 0;
    for (const auto &entry : fs::directory_iterator(dir.path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(3u, entries);  // keys, site.html, link
    EXPECT_TRUE(server.requests().empty());
}

// Names with control characters, bytes that are not UTF-8, and components of
// 255 bytes: every key goes out percent-encoded and decodes to the file's
// path; the one key too long for a request is refused before it is sent.
TEST_F(BadInput, OddFileNamesAreEscapedOnTheWire)
{
    ScriptedServer server(script(std::string(kEmptyListing) + "," + kAcceptAll));
    ASSERT_TRUE(server.running()) << server.error();
    writeAll(dir / "keys", "AKID\nsecret\n");
    const std::string root = dir / "site";
    const std::string long1(251, 'd');
    const std::string deep = long1 + "1/" + long1 + "2/" + long1 + "3/" + long1 + "4/" + long1 + ".bin";
    const std::vector<std::string> names = {
        "new\nline.html",
        "carriage\rreturn.html",
        "tab\tand space.html",
        "bad\xff\xfe.html",
        "\xc3(.html",
        "\xc0\xaf" "overlong.html",
        "percent%41plus+.html",
        "query?acl=1#frag.html",
        "quote\"<tag>&amp;.html",
        std::string(250, 'x') + ".html",
        std::string(255, 'y') + "/inside.html",
        deep,
    };
    for (const std::string &name : names) {
        const fs::path path = fs::path(root) / name;
        fs::create_directories(path.parent_path());
        writeAll(path.string(), "<p>" + std::to_string(name.size()) + "</p>\n");
    }
    ASSERT_GT(deep.size(), static_cast<size_t>(S3_MAX_KEY_SIZE));

    // One wave: the deep key's failure holds back none of the pages.
    HeaderList settings = env(server, kBucket, root, dir / "keys");
    settings.emplace_back("PUBLISH_ORDER", "key");
    const Outcome run = runPublish({}, settings);
    EXPECT_EQ(1, run.exitCode) << run.out;  // the deep key
    for (const std::string &name : names) {
        EXPECT_NE(std::string::npos, run.out.find("upload:" + root + "/" + name + " ; " + name + "\n")) << name;
    }
    // The deep key is refused as too long, before anything is sent.
    const std::string deepLine = "upload:" + root + "/" + deep + " ; " + deep + "\n";
    const std::string refusal = statusLine(S3StatusUriTooLong) + "\nresource:\nmessage:\nfurtherDetails:\n";
    const size_t at = run.out.find(deepLine);
    ASSERT_NE(std::string::npos, at);
    EXPECT_EQ(refusal, run.out.substr(at + deepLine.size(), refusal.size()));

    std::set<std::string> local;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            local.insert(entry.path().string().substr(root.size() + 1));
        }
    }
    local.erase(deep);
    std::set<std::string> sent;
    const std::vector<ScriptedLogEntry> wire = server.requests();
    ASSERT_FALSE(wire.empty());
    for (size_t i = 0; i < wire.size(); ++i) {
        expectCleanHead(wire[i]);
        const std::string line = wire[i].requestLine();
        if (i == 0) {
            EXPECT_EQ("GET /" + kBucket + "/?max-keys=990 HTTP/1.1", line);
            continue;
        }
        ASSERT_EQ(0u, line.find("PUT /" + kBucket + "/")) << line;
        const std::string target = line.substr(4, line.rfind(' ') - 4);
        sent.insert(percentDecode(target.substr(kBucket.size() + 2)));
    }
    EXPECT_EQ(local, sent);
    size_t succeeded = 0;
    for (const std::string &line : lines(run.out)) {
        succeeded += line == "succeed";
    }
    EXPECT_EQ(1 + sent.size(), succeeded);  // the listing, then each upload that was sent

    // One such name given on the command line: its base name, escaped.
    server.clearLog();
    const Outcome single = runPublish({root + "/new\nline.html"}, env(server, kBucket, root, dir / "keys"));
    EXPECT_EQ(0, single.exitCode) << single.out;
    ASSERT_EQ(1u, server.requests().size());
    EXPECT_EQ("PUT /" + kBucket + "/new%0Aline.html HTTP/1.1", server.requests()[0].requestLine());
}
