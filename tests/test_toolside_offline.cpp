// The tool's S3 context, catalogues and sync decisions, on real files and
// without an S3 server.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files.h"
#include "transfer/myDeleteObj.h"
#include "local/myDir.h"
#include "local/myS3Common.h"
#include "transfer/myGetObj.h"
#include "bucket/myListObj.h"
#include "transfer/myPutObj.h"
#include "s3/myS3Context.h"
#include "s3/myS3Obj.h"
#include "settings/settings.h"
#include "sync.h"

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

const char *const helloMd5 = "5d41402abc4b2a76b9719d911017c592";  // "hello"
// MD5 of zero bytes, expected for the empty .htaccess. The sync table also uses it as a
// well-formed digest that differs from helloMd5.
const char *const emptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

// A fresh directory below the system's temporary directory, removed with
// everything in it at the end of the test.
class TempDir
{
public:
    // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
    // writable array and not a pointer to a literal. On failure path_ stays empty and the test is
    // marked failed, but it goes on running, because ADD_FAILURE does not stop it.
    TempDir()
    {
        char pattern[] = "/tmp/toolside-XXXXXX";
        const char *made = ::mkdtemp(pattern);
        if (!made) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        path_ = made;
        // Traversable by others, so a test may walk it unprivileged.
        ::chmod(made, 0755);
    }
    // Every file system call here takes an error_code, because an exception must not leave a
    // destructor. That is also why the loop is written out: a range-for would advance with the
    // throwing operator++.
    ~TempDir()
    {
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(path_, ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored)) {
            // Some tests set a directory to mode 0, and its owner could then neither list nor
            // empty it. The bits are put back when the walk reaches the directory, before the next
            // increment descends into it. Links are left out because is_directory and permissions
            // both follow them, which would change the mode of the link's target.
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
            }
        }
        fs::remove_all(path_, ignored);
    }
    const std::string &path() const { return path_; }
    // Joins plain text and normalises nothing, so a slash at the end of name survives: dir /
    // "img/" ends in "/img/". Tests rely on this, since getAllFiles gives different keys with and
    // without that slash.
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Resets the process-wide state that the tool keeps between operations.
class ToolState : public testing::Test
{
protected:
    // The old values are saved before anything is overwritten. The key path then names a file that
    // does not exist, so a test that never calls useKeyFile sees initialize fail before any
    // request is made.
    void SetUp() override
    {
        savedKeyFile_ = keyFilePath;
        savedEndpoint_ = s3Endpoint;
        // With the flag down, the next initialize has to read the key file again. The two buffers
        // are zeroed as well, so keys read by an earlier test cannot make a later one pass.
        MyS3Context::bKeyInitialized = false;
        std::memset(secretKey, 0, sizeof secretKey);
        std::memset(privateSecretKey, 0, sizeof privateSecretKey);
        publishClearFailure();
        keyFilePath = dir_ / "missing.key";
        s3Endpoint.clear();
    }
    // Runs before dir_ is destroyed, so the global key path stops pointing into the directory
    // before that is removed. Lowering the flag keeps the next user of MyS3Context from taking
    // this test's keys as already read.
    void TearDown() override
    {
        keyFilePath = savedKeyFile_;
        s3Endpoint = savedEndpoint_;
        MyS3Context::bKeyInitialized = false;
        publishClearFailure();
    }
    // Call this before the first initialize that succeeds in a test. After that the keys stay in
    // memory and new file content has no effect until the flag is lowered.
    void useKeyFile(const std::string &content)
    {
        keyFilePath = dir_ / "s3.key";
        writeFile(keyFilePath, content);
    }

    TempDir dir_;

private:
    std::string savedKeyFile_;
    std::string savedEndpoint_;
};

// ---------------------------------------------------------------- key file

struct KeyFileCase
{
    const char *name;
    std::string content;
    // What the two buffers should hold afterwards, already cut to the length that fits.
    std::string accessKeyId;
    std::string secret;
};

// Pins how a key file maps to two strings: only a line feed ends a line, blanks and carriage
// returns belong to the value, and missing lines give empty strings while the call still returns
// true.
TEST(KeyFile, ReadingRules)
{
    // The longest values that fit, each one less than its buffer (32 and 128 bytes) to leave room
    // for the terminating zero. An id line of 31 characters still lets SECRET be read from the
    // next line. With a 32nd character the id is cut to 31 and the secret comes out empty, neither
    // the leftover B nor SECRET. A second line of 128 is merely cut to 127.
    const std::string id31(31, 'A');
    const std::string secret127(127, 's');
    const std::vector<KeyFileCase> cases = {
        {"two lines", "AKID\nSECRET\n", "AKID", "SECRET"},
        {"no final line feed", "AKID\nSECRET", "AKID", "SECRET"},
        {"carriage returns kept", "AKID\r\nSECRET\r\n", "AKID\r", "SECRET\r"},
        {"blanks kept", " AKID \n\tSECRET \n", " AKID ", "\tSECRET "},
        {"third line ignored", "AKID\nSECRET\nmore\n", "AKID", "SECRET"},
        {"first line of 31", id31 + "\nSECRET\n", id31, "SECRET"},
        {"first line of 31 at end of file", id31, id31, ""},
        {"first line of 32", id31 + "B\nSECRET\n", id31, ""},
        {"first line far too long", id31 + "BBBBBBBBBB\nSECRET\n", id31, ""},
        {"second line of 127", "AKID\n" + secret127 + "\n", "AKID", secret127},
        {"second line of 128", "AKID\n" + secret127 + "t\n", "AKID", secret127},
        {"one line", "AKID\n", "AKID", ""},
        {"one line without line feed", "AKID", "AKID", ""},
        {"empty second line", "AKID\n\nSECRET\n", "AKID", ""},
        {"empty first line", "\nSECRET\n", "", "SECRET"},
        {"empty file", "", "", ""},
    };
    TempDir dir;
    for (const KeyFileCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "key";
        writeFile(path, c.content);
        char id[32];
        char secret[128];
        // Filling both buffers with a visible character shows whether readKeyFile wrote the
        // terminator itself. The memchr checks are assertions that stop the test, because building
        // a std::string from an unterminated buffer would read past its end.
        std::memset(id, '#', sizeof id);
        std::memset(secret, '#', sizeof secret);
        ASSERT_TRUE(readKeyFile(path.c_str(), id, sizeof id, secret, sizeof secret));
        ASSERT_NE(nullptr, std::memchr(id, '\0', sizeof id));
        ASSERT_NE(nullptr, std::memchr(secret, '\0', sizeof secret));
        EXPECT_EQ(c.accessKeyId, std::string(id));
        EXPECT_EQ(c.secret, std::string(secret));
    }
}

// A missing file differs from an empty one: the empty file gives true and two empty strings, the
// missing one gives false and leaves the earlier texts in place.
TEST(KeyFile, MissingFileLeavesBuffersUntouched)
{
    TempDir dir;
    char id[32] = "old id";
    char secret[128] = "old secret";
    EXPECT_FALSE(readKeyFile((dir / "none").c_str(), id, sizeof id, secret, sizeof secret));
    EXPECT_STREQ("old id", id);
    EXPECT_STREQ("old secret", secret);
}

// ------------------------------------------------------------- S3 context

using S3ContextTest = ToolState;

// Follows the flag through a failed and a successful read. A failure leaves bKeyInitialized false,
// so the next initialize tries again; a success sets it, and later calls use the keys in memory.
TEST_F(S3ContextTest, MissingKeyFileIsRetriedThenReadOnce)
{
    S3BucketContext untouched;
    // A pattern that is neither zero nor null makes any write to the context visible to the memcmp
    // below, even one that only clears a field.
    std::memset(&untouched, 0x5a, sizeof untouched);
    S3BucketContext bucketContext = untouched;
    {
        MyS3Context context;
        EXPECT_FALSE(context.initialize("bucket", bucketContext));
    }
    EXPECT_FALSE(MyS3Context::bKeyInitialized);
    EXPECT_EQ(0, std::memcmp(&untouched, &bucketContext, sizeof bucketContext));

    useKeyFile("AKID\r\nSECRET\r\n");
    {
        MyS3Context context;
        ASSERT_TRUE(context.initialize("bucket", bucketContext));
    }
    EXPECT_TRUE(MyS3Context::bKeyInitialized);
    // Only the line feed ends a line, so a key file with CRLF line ends leaves the carriage return
    // in the key.
    EXPECT_STREQ("AKID\r", secretKey);
    EXPECT_STREQ("SECRET\r", privateSecretKey);

    // Once read, the file is never read again, even when it changes or goes.
    writeFile(keyFilePath, "OTHER\nKEYS\n");
    {
        MyS3Context context;
        ASSERT_TRUE(context.initialize("bucket", bucketContext));
    }
    ASSERT_EQ(0, std::remove(keyFilePath.c_str()));
    {
        MyS3Context context;
        ASSERT_TRUE(context.initialize("bucket", bucketContext));
    }
    EXPECT_STREQ("AKID\r", secretKey);
    EXPECT_STREQ("SECRET\r", privateSecretKey);
    // The first initialize failed, yet the run is not marked as failed: initialize reports through
    // its return value and leaves the flag to its callers.
    EXPECT_FALSE(publishHadFailure());
}

// Finding and reading the file is what counts, not its content. Empty keys are accepted here and
// the file is not looked at again afterwards.
TEST_F(S3ContextTest, EmptyKeyFileIsNotAnError)
{
    useKeyFile("");
    S3BucketContext bucketContext;
    MyS3Context context;
    ASSERT_TRUE(context.initialize("bucket", bucketContext));
    EXPECT_TRUE(MyS3Context::bKeyInitialized);
    EXPECT_STREQ("", bucketContext.accessKeyId);
    EXPECT_STREQ("", bucketContext.secretAccessKey);
}

TEST_F(S3ContextTest, FillsBucketContext)
{
    useKeyFile("AKID\nSECRET\n");
    const char *bucket = "site-bucket";
    S3BucketContext bucketContext;
    {
        MyS3Context context;
        ASSERT_TRUE(context.initialize(bucket, bucketContext));
        // An empty s3Endpoint has to become a null hostName, which libs3 takes as its default
        // host; an empty string would not mean the same.
        EXPECT_EQ(nullptr, bucketContext.hostName);
        // This compares pointers, not text. The context borrows the caller's bucket name, so that
        // string must live as long as the context is used.
        EXPECT_EQ(bucket, bucketContext.bucketName);
        EXPECT_EQ(S3ProtocolHTTPS, bucketContext.protocol);
        EXPECT_EQ(S3UriStylePath, bucketContext.uriStyle);
        // The context also points at the process-wide key buffers and holds no copy, so writing to
        // those buffers changes what every filled context sees. The casts turn the arrays into
        // pointers, so that addresses are compared.
        EXPECT_EQ(static_cast<const char *>(secretKey), bucketContext.accessKeyId);
        EXPECT_EQ(static_cast<const char *>(privateSecretKey), bucketContext.secretAccessKey);
    }
    // The endpoint is looked up at each initialize, unlike the keys, so a change takes effect with
    // the next context.
    s3Endpoint = "127.0.0.1:9000";
    MyS3Context context;
    ASSERT_TRUE(context.initialize(bucket, bucketContext));
    EXPECT_STREQ("127.0.0.1:9000", bucketContext.hostName);
}

// The inner context is destroyed while the outer one is still alive, and this must leave the outer
// bucket context as it was filled.
TEST_F(S3ContextTest, ContextsNest)
{
    useKeyFile("AKID\nSECRET\n");
    S3BucketContext outer;
    S3BucketContext inner;
    MyS3Context first;
    ASSERT_TRUE(first.initialize("one", outer));
    {
        MyS3Context second;
        ASSERT_TRUE(second.initialize("two", inner));
    }
    EXPECT_STREQ("one", outer.bucketName);
}

// ------------------------------------------------------ response callbacks

using ResponseReport = ToolState;

// The whole output is compared at once, so the order of the lines and the uneven blanks count:
// "requestId:RID" has none after the colon, "requestId2: RID2" has one.
TEST_F(ResponseReport, PropertiesLines)
{
    const S3NameValue meta[] = {{"color", "blue"}, {"empty", ""}};
    S3ResponseProperties properties = {};
    properties.requestId = "RID";
    properties.requestId2 = "RID2";
    properties.contentType = "text/html";
    // The largest 64-bit unsigned value, 2^64 - 1. Printed through a signed format it would come
    // out as -1.
    properties.contentLength = 18446744073709551615ull;
    properties.server = "AmazonS3";
    // The quotes belong to the ETag as S3 sends it. The callback prints them unchanged; removing
    // them is the work of trimQuote.
    properties.eTag = "\"5d41402abc4b2a76b9719d911017c592\"";
    properties.lastModified = 1357000000;
    properties.metaDataCount = 2;
    properties.metaData = meta;
    CaptureStdout();
    EXPECT_EQ(S3StatusOK, MyS3ResponsePropertiesCallback(&properties, nullptr));
    EXPECT_EQ("requestId:RID\n"
              "requestId2: RID2\n"
              "contentType:text/html\n"
              "contentLength:18446744073709551615\n"
              "server: AmazonS3\n"
              "eTag:\"5d41402abc4b2a76b9719d911017c592\"\n"
              "lastModified:1357000000\n"
              "metaDataCount:2\n"
              "color=blue\n"
              "empty=\n",
              GetCapturedStdout());
}

// The empty initialiser makes each text pointer null. A label still has to appear with nothing
// after it, so null must be replaced before printing. The time of -1 shows that lastModified is
// printed as a signed number.
TEST_F(ResponseReport, PropertiesWithAbsentTexts)
{
    S3ResponseProperties properties = {};
    properties.lastModified = -1;
    CaptureStdout();
    EXPECT_EQ(S3StatusOK, MyS3ResponsePropertiesCallback(&properties, nullptr));
    EXPECT_EQ("requestId:\n"
              "requestId2: \n"
              "contentType:\n"
              "contentLength:0\n"
              "server: \n"
              "eTag:\n"
              "lastModified:-1\n"
              "metaDataCount:0\n",
              GetCapturedStdout());
}

// Without properties the callback gives a status other than S3StatusOK, which makes libs3 end the
// request instead of going on to the data.
TEST_F(ResponseReport, NullPropertiesPrintNothing)
{
    CaptureStdout();
    EXPECT_EQ(S3StatusHttpErrorBadRequest, MyS3ResponsePropertiesCallback(nullptr, nullptr));
    EXPECT_EQ("", GetCapturedStdout());
}

TEST_F(ResponseReport, SucceedLeavesRunClean)
{
    CaptureStdout();
    MyS3ResponseCompleteCallback(S3StatusOK, nullptr, nullptr);
    EXPECT_EQ("succeed\n", GetCapturedStdout());
    EXPECT_FALSE(publishHadFailure());
}

// A failure does two things: it prints the details and it raises the flag that publishHadFailure
// reads. The status appears as the number of the libs3 enumerator, so 92 depends on the order of
// that enum in the installed header.
TEST_F(ResponseReport, FailureLinesAndFlag)
{
    const S3NameValue extra[] = {{"Key", "missing.html"}, {"RequestId", "R1"}};
    S3ErrorDetails details = {};
    details.message = "The specified key does not exist.";
    details.resource = "/site/missing.html";
    details.furtherDetails = nullptr;
    details.extraDetailsCount = 2;
    details.extraDetails = extra;
    CaptureStdout();
    MyS3ResponseCompleteCallback(S3StatusErrorNoSuchKey, &details, nullptr);
    EXPECT_EQ("status:92\n"
              "resource:/site/missing.html\n"
              "message:The specified key does not exist.\n"
              "furtherDetails:\n"
              "Key=missing.html\n"
              "RequestId=R1\n",
              GetCapturedStdout());
    EXPECT_TRUE(publishHadFailure());
}

// Null details still give all three labels with empty texts, and no extra lines. The status alone
// is enough to mark the run as failed.
TEST_F(ResponseReport, FailureWithoutDetails)
{
    CaptureStdout();
    MyS3ResponseCompleteCallback(S3StatusInvalidBucketNameCharacter, nullptr, nullptr);
    EXPECT_EQ("status:6\nresource:\nmessage:\nfurtherDetails:\n", GetCapturedStdout());
    EXPECT_TRUE(publishHadFailure());
}

// ---------------------------------------------------------- records, order

TEST(TrimQuote, Table)
{
    // One quote is taken from each end, and only when both ends have one. Single and double quotes
    // may be mixed, so "mixed' loses both. Just one layer goes: ""twice"" keeps its inner pair. A
    // lone quote is first and last character at once and gives the empty string, so the length has
    // to be watched there.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"\"5d41402abc4b2a76b9719d911017c592\"", "5d41402abc4b2a76b9719d911017c592"},
        {"5d41402abc4b2a76b9719d911017c592", "5d41402abc4b2a76b9719d911017c592"},
        {"'single'", "single"},
        {"\"mixed'", "mixed"},
        {"'mixed\"", "mixed"},
        {"\"\"twice\"\"", "\"twice\""},
        {"\"only at the start", "\"only at the start"},
        {"only at the end\"", "only at the end\""},
        {"in\"side", "in\"side"},
        {"\"", ""},
        {"'", ""},
        {"\"\"", ""},
        {"\"'", ""},
        {"\"a\"", "a"},
        {"\"abc-2\"", "abc-2"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.second, trimQuote(c.first)) << "input: " << c.first;
    }
}

TEST(S3ObjOrder, ByteWiseOnKeyAlone)
{
    // Each pair is in ascending byte order. The dot (0x2e) comes before the slash (0x2f), and the
    // slash before the digit 0 (0x30), so "a/b" sorts before "a0". The last bytes of interest are
    // above 0x7f: "z" (0x7a) must precede 0xc3, which fails if bytes are compared as signed char.
    const std::vector<std::pair<std::string, std::string>> ordered = {
        {"a", "b"},     {"a", "ab"},   {"", "a"},           {"Z", "a"},
        {".htaccess", "/"}, {"a b", "a/b"}, {"z", "\xc3\xa9t\xc3\xa9"}, {"a/b", "a0"},
    };
    S3ObjComp less;
    for (const auto &pair : ordered) {
        S3Obj a;
        S3Obj b;
        a.key = pair.first;
        b.key = pair.second;
        a.size = 99;  // other members take no part
        EXPECT_TRUE(less(a, b)) << pair.first << " < " << pair.second;
        EXPECT_FALSE(less(b, a)) << pair.second << " < " << pair.first;
    }
    S3Obj first;
    first.key = "same";
    first.md5 = "first";
    S3Obj second = first;
    second.md5 = "second";
    second.size = 7;
    S3ObjSet set;
    set.insert(first);
    // The set sees two records with one key as the same element, whatever their other members are.
    // The insert is refused and the first record stays, so replacing a record takes an erase
    // first.
    EXPECT_FALSE(set.insert(second).second);
    ASSERT_EQ(1u, set.size());
    EXPECT_EQ("first", set.begin()->md5);
}

// The object is declared without an initialiser, so the zeros must come from S3Obj itself; plain
// integers would otherwise hold anything.
TEST(S3Obj, NewRecordIsEmpty)
{
    const S3Obj obj;
    EXPECT_EQ("", obj.key);
    EXPECT_EQ(0, obj.lastModified);
    EXPECT_EQ(0u, obj.size);
    EXPECT_EQ("", obj.md5);
}

// The size is that of a link's target: "link" holds the four characters "five" but must report 5,
// the length of "hello". What is not a regular file after following links is refused.
TEST(FileSize, RegularFilesOnly)
{
    TempDir dir;
    writeFile(dir / "five", "hello");
    writeFile(dir / "empty", "");
    ASSERT_EQ(0, ::symlink("five", (dir / "link").c_str()));
    ASSERT_EQ(0, ::mkdir((dir / "sub").c_str(), 0755));
    ASSERT_EQ(0, ::symlink("sub", (dir / "dirlink").c_str()));
    ASSERT_EQ(0, ::mkfifo((dir / "fifo").c_str(), 0644));

    const std::vector<std::pair<std::string, uint64_t>> sized = {
        {"five", 5}, {"empty", 0}, {"link", 5}};
    for (const auto &c : sized) {
        // A start value that no file here has shows whether the size was written. It must change
        // on success, even to 0 for the empty file, and stay on failure.
        uint64_t size = 12345;
        EXPECT_TRUE(getFileSize(dir / c.first, size)) << c.first;
        EXPECT_EQ(c.second, size) << c.first;
    }
    for (const char *name : {"sub", "dirlink", "fifo", "missing"}) {
        uint64_t size = 12345;
        EXPECT_FALSE(getFileSize(dir / name, size)) << name;
        EXPECT_EQ(12345u, size) << name;
    }
}

TEST(PopulateS3Obj, FillsFromFile)
{
    TempDir dir;
    const std::string path = dir / "hello.txt";
    writeFile(path, "hello");
    // The first entry is the access time, the second the modification time. The latter lies one
    // nanosecond short of the next second, so the expected 1357000000 shows that the fraction is
    // dropped and not rounded.
    const timespec times[2] = {{1357000000, 0}, {1357000000, 999999999}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));

    S3Obj obj;
    ASSERT_TRUE(populateS3Obj(path, "docs/hello.txt", obj));
    EXPECT_EQ("docs/hello.txt", obj.key);
    EXPECT_EQ(5u, obj.size);
    EXPECT_EQ(1357000000, obj.lastModified);
    EXPECT_EQ(helloMd5, obj.md5);

    S3Obj untouched;
    untouched.key = "keep";
    // When the file cannot be used, the record must not be left half filled: the key given in the
    // call does not replace "keep".
    for (const std::string &bad : {dir.path(), dir / "missing"}) {
        S3Obj obj2 = untouched;
        EXPECT_FALSE(populateS3Obj(bad, "k", obj2)) << bad;
        EXPECT_EQ("keep", obj2.key);
        EXPECT_EQ(0u, obj2.size);
    }
}

// ------------------------------------------------------- local catalogue

// A tree with every kind of entry the walk meets.
class LocalTree : public testing::Test
{
protected:
    // Six regular files belong in the catalogue. The empty directory, the three links, the pipe
    // and the socket must leave no record. Other tests count on exactly six, so a file added here
    // means changing their numbers too.
    void SetUp() override
    {
        writeFile(dir_ / "index.html", "hello");
        writeFile(dir_ / ".htaccess", "");
        writeFile(dir_ / "img/logo.png", "\x89PNG\r\n\x1a\n");
        writeFile(dir_ / "deep/er/still/file with space.txt", "hello");
        writeFile(dir_ / ".well-known/security.txt", "hello");
        writeFile(dir_ / "caf\xc3\xa9.html", "hello");
        ASSERT_EQ(0, ::mkdir((dir_ / "empty").c_str(), 0755));
        ASSERT_EQ(0, ::symlink("index.html", (dir_ / "latest.html").c_str()));
        ASSERT_EQ(0, ::symlink("img", (dir_ / "pictures").c_str()));
        ASSERT_EQ(0, ::symlink("/nowhere", (dir_ / "dangling").c_str()));
        ASSERT_EQ(0, ::mkfifo((dir_ / "pipe").c_str(), 0644));
        makeSocket(dir_ / "img/sock");
    }

    // Binding creates the socket's entry in the file system, and it stays there after the
    // descriptor is closed. The address field is short, so the length is checked first; the strict
    // comparison leaves room for the terminating zero that is copied along.
    static void makeSocket(const std::string &path)
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
        ::close(fd);
    }

    // Keeps the order of the set, so comparing the result with a vector checks the sorting as well
    // as the content.
    static std::vector<std::string> keys(const S3ObjSet &set)
    {
        std::vector<std::string> out;
        for (const S3Obj &obj : set) {
            out.push_back(obj.key);
        }
        return out;
    }

    TempDir dir_;
};

// The root ends in a slash, which gives keys relative to it without a leading slash. The links
// latest.html and pictures must not bring the same content in a second time.
TEST_F(LocalTree, RegularFilesAtAnyDepthInKeyOrder)
{
    S3ObjSet catalogue;
    ASSERT_TRUE(getAllFiles(dir_.path() + "/", catalogue));
    const std::vector<std::string> expected = {
        ".htaccess",
        ".well-known/security.txt",
        "caf\xc3\xa9.html",
        "deep/er/still/file with space.txt",
        "img/logo.png",
        "index.html",
    };
    EXPECT_EQ(expected, keys(catalogue));
    for (const S3Obj &obj : catalogue) {
        struct stat st;
        ASSERT_EQ(0, ::stat((dir_.path() + "/" + obj.key).c_str(), &st));
        EXPECT_EQ(static_cast<int64_t>(st.st_mtime), obj.lastModified) << obj.key;
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), obj.size) << obj.key;
    }
    S3Obj probe;
    // The set compares keys alone, so a record with nothing but its key filled in is enough to
    // find the full one.
    probe.key = "index.html";
    EXPECT_EQ(helloMd5, catalogue.find(probe)->md5);
    probe.key = ".htaccess";
    EXPECT_EQ(emptyMd5, catalogue.find(probe)->md5);
    probe.key = "img/logo.png";
    EXPECT_EQ(8u, catalogue.find(probe)->size);
}

// A key is the path with the root's text cut off the front: without the final slash in the root,
// "img/logo.png" leaves "/logo.png". Callers that want usable object keys must therefore add the
// slash themselves, as the expected output of sync and upload shows they do.
TEST_F(LocalTree, RootWithoutSlashGivesLeadingSlash)
{
    S3ObjSet catalogue;
    ASSERT_TRUE(getAllFiles(dir_ / "img", catalogue));
    EXPECT_EQ(std::vector<std::string>{"/logo.png"}, keys(catalogue));
}

// The walk does not empty the catalogue it is given. Records from before stay, and logo.png is
// sorted in between them.
TEST_F(LocalTree, AddsToWhatTheCatalogueHolds)
{
    S3ObjSet catalogue;
    S3Obj earlier;
    earlier.key = "index.html";
    earlier.md5 = "earlier";
    catalogue.insert(earlier);
    earlier.key = "zzz";
    catalogue.insert(earlier);
    ASSERT_TRUE(getAllFiles(dir_ / "img/", catalogue));
    EXPECT_EQ((std::vector<std::string>{"index.html", "logo.png", "zzz"}), keys(catalogue));
    EXPECT_EQ("earlier", catalogue.begin()->md5);
}

// Once finish has handed the files' records over to the local side, the
// catalogue answers from there what it answered before.
TEST_F(LocalTree, CatalogueAnswersTheSameOnceHandedOver)
{
    LocalCatalogue catalogue;
    ASSERT_TRUE(catalogue.start(dir_.path() + "/", nullptr, 1));
    struct Seen
    {
        std::string key;
        LocalCatalogue::Entry entry;
    };
    std::vector<Seen> before;
    // An entry may be read only once waitFor has returned true for its rank. Keys and entries are
    // kept aside here, before finish changes where the catalogue gets them from.
    for (std::size_t rank = 0; rank < catalogue.size(); ++rank) {
        ASSERT_TRUE(catalogue.waitFor(rank, 10000));
        before.push_back({catalogue.key(rank), catalogue.entry(rank)});
    }
    ASSERT_EQ(6u, before.size());
    LocalSide side;
    // Passes one record per file to side, which must stay alive for as long as the catalogue is
    // asked afterwards.
    catalogue.finish(side);
    ASSERT_EQ(before.size(), side.files.size());
    EXPECT_TRUE(catalogue.hashed());
    for (std::size_t rank = 0; rank < catalogue.size(); ++rank) {
        SCOPED_TRACE(before[rank].key);
        // A limit of 0 leaves no time to wait, so the entry must be ready already once finish has
        // returned.
        EXPECT_TRUE(catalogue.waitFor(rank, 0));
        EXPECT_EQ(before[rank].key, catalogue.key(rank));
        const LocalCatalogue::Entry was = before[rank].entry;
        const LocalCatalogue::Entry now = catalogue.entry(rank);
        EXPECT_TRUE(now.usable());
        EXPECT_EQ(was.md5, now.md5);
        EXPECT_TRUE(sameIdentity(was.identity, now.identity));
        EXPECT_EQ(was.settled, now.settled);
        EXPECT_EQ(was.read, now.read);
        EXPECT_EQ(was.stored, now.stored);
    }
}

// A root with nothing in it is a success with no records, in contrast to a root that does not
// exist.
TEST(LocalCatalogue, EmptyRoot)
{
    TempDir dir;
    S3ObjSet catalogue;
    EXPECT_TRUE(getAllFiles(dir.path() + "/", catalogue));
    EXPECT_TRUE(catalogue.empty());
}

// The message names the root exactly as it was passed, final slash included, and goes to standard
// error; standard output must stay empty.
TEST(LocalCatalogue, MissingRootPrintsSystemError)
{
    TempDir dir;
    const std::string root = dir / "gone/";
    S3ObjSet catalogue;
    CaptureStderr();
    CaptureStdout();
    EXPECT_FALSE(getAllFiles(root, catalogue));
    EXPECT_EQ("", GetCapturedStdout());
    EXPECT_EQ(root + ": No such file or directory\n", GetCapturedStderr());
}

// Runs in a child process without privileges, so permissions apply even
// when the tests run as root; exits 0 when getAllFiles gave false.
void walkUnprivileged(const std::string &root)
{
    // The group is changed first, because after setuid the process no longer has the right to
    // change it. Status 2 keeps a failed change of user apart from a wrong result of the walk,
    // which gives 1. A process that is not root skips both calls.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        _exit(2);
    }
    S3ObjSet catalogue;
    _exit(getAllFiles(root, catalogue) ? 1 : 0);
}

// A directory that cannot be listed fails the walk as a whole, unlike an unreadable file, which is
// skipped. The text is matched against what the child writes to standard error.
TEST_F(LocalTree, UnreadableSubdirectoryFailsTheWholeWalk)
{
    writeFile(dir_ / "deep/locked/secret.html", "hello");
    ASSERT_EQ(0, ::chmod((dir_ / "deep/locked").c_str(), 0));
    EXPECT_EXIT(walkUnprivileged(dir_.path() + "/"), testing::ExitedWithCode(0),
                "/deep/locked: Permission denied");
}

// Runs unprivileged in a child process; exits 0 when the walk went on past
// the one unreadable file, named it on standard output, left it out of the
// catalogue and marked the run as failed (what went wrong goes to stderr).
void walkPastUnreadable(const std::string &root, const std::string &unreadableKey,
                        size_t expectedCount)
{
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        _exit(2);
    }
    // The child inherits the parent's memory, so the flag is lowered first and then speaks for
    // this walk alone.
    publishClearFailure();
    CaptureStdout();
    S3ObjSet catalogue;
    const bool walked = getAllFiles(root, catalogue);
    const std::string out = GetCapturedStdout();
    S3Obj probe;
    probe.key = unreadableKey;
    const std::string expected = "cannot read " + root + unreadableKey + ": Permission denied\n";
    // Everything is gathered into one value because the parent sees only the exit status and
    // standard error; a failed expectation inside the child would not count as a failure of the
    // test.
    const bool ok = walked && out == expected && catalogue.count(probe) == 0 &&
                    catalogue.size() == expectedCount && publishHadFailure();
    if (!ok) {
        std::fprintf(stderr, "walked %d, %zu records, output: %s\n", walked, catalogue.size(), out.c_str());
    }
    // _exit does not flush stdio buffers, so this is done by hand to get the explanation out.
    std::fflush(stderr);
    _exit(ok ? 0 : 1);
}

// The new file is the seventh regular one in the tree. It is left out, so the six from SetUp are
// expected.
TEST_F(LocalTree, UnreadableFileIsNamedAndTheWalkGoesOn)
{
    writeFile(dir_ / "img/private.png", "hello");
    ASSERT_EQ(0, ::chmod((dir_ / "img/private.png").c_str(), 0));
    EXPECT_EXIT(walkPastUnreadable(dir_.path() + "/", "img/private.png", 6), testing::ExitedWithCode(0), "");
}

TEST_F(LocalTree, EntryKinds)
{
    struct Case
    {
        unsigned char type;
        const char *name;
        EntryKind kind;
    };
    const std::vector<Case> cases = {
        // What the listing reports decides, without looking at the entry.
        {DT_DIR, "missing", EntryKind::Directory},
        {DT_REG, "missing", EntryKind::RegularFile},
        {DT_LNK, "latest.html", EntryKind::Other},
        {DT_FIFO, "pipe", EntryKind::Other},
        {DT_SOCK, "img/sock", EntryKind::Other},
        {DT_CHR, "missing", EntryKind::Other},
        {DT_BLK, "missing", EntryKind::Other},
        // An unreported type is decided by lstat: links are not followed.
        {DT_UNKNOWN, "img", EntryKind::Directory},
        {DT_UNKNOWN, "index.html", EntryKind::RegularFile},
        {DT_UNKNOWN, ".htaccess", EntryKind::RegularFile},
        {DT_UNKNOWN, "latest.html", EntryKind::Other},
        {DT_UNKNOWN, "pictures", EntryKind::Other},
        {DT_UNKNOWN, "dangling", EntryKind::Other},
        {DT_UNKNOWN, "pipe", EntryKind::Other},
        {DT_UNKNOWN, "img/sock", EntryKind::Other},
        {DT_UNKNOWN, "missing", EntryKind::Other},
    };
    for (const Case &c : cases) {
        // The type is an unsigned char and would be printed as a character, so it is cast to show
        // its number.
        EXPECT_EQ(c.kind, entryKind(c.type, dir_ / c.name))
            << c.name << " type " << static_cast<int>(c.type);
    }
    // A character device whose type is not reported must come out as Other as well.
    EXPECT_EQ(EntryKind::Other, entryKind(DT_UNKNOWN, "/dev/null"));
}

// ---------------------------------------------------------- sync decisions

TEST(SyncDecisionTable, Table)
{
    S3Obj local;
    local.key = "a.html";
    local.size = 5;
    local.md5 = helloMd5;
    local.lastModified = 100;

    struct Case
    {
        const char *name;
        bool present;
        bool force;
        uint64_t remoteSize;
        std::string remoteMd5;
        SyncDecision decision;
    };
    // The ETag of a multipart upload ends in a dash and the number of parts and is not the MD5 of
    // the content, so it can never equal a local digest.
    const std::string multipart = "9b2cf535f27731c974343645a3985328-2";
    // The rules apply in order. No remote object gives UploadMissing, forced or not. Force then
    // gives Upload even for equal content. A different size gives Upload, whatever the digest.
    // With equal sizes, an empty ETag gives Skip, and any other is compared as exact text. So the
    // upper-case form of the same MD5 leads to an upload, and so does a multipart ETag, on each
    // run.
    const std::vector<Case> cases = {
        {"absent", false, false, 0, "", SyncDecision::UploadMissing},
        {"absent, forced", false, true, 0, "", SyncDecision::UploadMissing},
        {"same, forced", true, true, 5, helloMd5, SyncDecision::Upload},
        {"other size", true, false, 6, helloMd5, SyncDecision::Upload},
        {"other size, empty etag", true, false, 4, "", SyncDecision::Upload},
        {"same size, empty etag", true, false, 5, "", SyncDecision::Skip},
        {"same size and md5", true, false, 5, helloMd5, SyncDecision::Skip},
        {"same size, other md5", true, false, 5, emptyMd5, SyncDecision::Upload},
        {"same size, multipart etag", true, false, 5, multipart, SyncDecision::Upload},
        {"same size, upper-case md5", true, false, 5, "5D41402ABC4B2A76B9719D911017C592",
         SyncDecision::Upload},
    };
    for (const Case &c : cases) {
        S3Obj remote;
        remote.key = local.key;
        remote.size = c.remoteSize;
        remote.md5 = c.remoteMd5;
        remote.lastModified = 1;  // times take no part
        // A null pointer stands for an object that is not in the bucket; the remote size and
        // digest in those rows are not passed on.
        EXPECT_EQ(c.decision, decideSync(local, c.present ? &remote : nullptr, c.force))
            << c.name;
    }
}

TEST(SyncDecisionTable, PersonalPrefix)
{
    // The test is for the bare prefix "personal", with no slash needed, so personal.html and
    // personalpages/ are private too. Case counts, and the prefix must be at the very start:
    // "/personal/a.html" is public-read. A key with a leading slash thus gets the other ACL, which
    // makes the slash at the end of the root matter.
    const std::vector<std::pair<std::string, S3CannedAcl>> cases = {
        {"personal/notes.html", S3CannedAclPrivate},
        {"personal.html", S3CannedAclPrivate},
        {"personalpages/a.html", S3CannedAclPrivate},
        {"personal", S3CannedAclPrivate},
        {"docs/personal/a.html", S3CannedAclPublicRead},
        {"Personal/a.html", S3CannedAclPublicRead},
        {"persona.html", S3CannedAclPublicRead},
        {"index.html", S3CannedAclPublicRead},
        {"/personal/a.html", S3CannedAclPublicRead},
        {"", S3CannedAclPublicRead},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.second, cannedAclForKey(c.first)) << c.first;
    }
}

// ------------------------------------------- failures before any request

using OfflineFailures = ToolState;

// The key file is missing as well, so going on to the remote listing would add a second line to
// the output. Seeing only the first shows that sync stops at the local failure. The slash in the
// message was added by sync.
TEST_F(OfflineFailures, SyncStopsWhenLocalCatalogueFails)
{
    const std::string root = dir_ / "no-such-site";
    CaptureStderr();
    CaptureStdout();
    sync("bucket", root, false);
    EXPECT_EQ(" getAllFiles failed \n", GetCapturedStdout());
    EXPECT_EQ(root + "/: No such file or directory\n", GetCapturedStderr());
    EXPECT_TRUE(publishHadFailure());
}

// The local walk succeeds and the listing then fails for want of keys. Even with force set, no
// upload line may appear, since nothing is decided without the remote catalogue.
TEST_F(OfflineFailures, SyncStopsWhenRemoteCatalogueCannotStart)
{
    writeFile(dir_ / "site/index.html", "hello");
    CaptureStdout();
    sync("bucket", dir_ / "site", true);
    EXPECT_EQ(" listObjects failed \n", GetCapturedStdout());
    EXPECT_TRUE(publishHadFailure());
}

// Both forms, with and without the second text argument, fail silently and leave the caller's
// records in place.
TEST_F(OfflineFailures, ListObjectsWithoutKeyFile)
{
    S3ObjSet catalogue;
    S3Obj kept;
    kept.key = "kept";
    catalogue.insert(kept);
    CaptureStdout();
    EXPECT_FALSE(listObjects("bucket", catalogue));
    EXPECT_FALSE(listObjects("bucket", "2013-", catalogue));
    EXPECT_EQ("", GetCapturedStdout());
    EXPECT_EQ(1u, catalogue.size());
}

// One failed file does not stop the upload: each file gets its own pair of lines, in key order.
// The root is given without and with its final slash, and the output must be the same, with no
// doubled slash in the paths.
TEST_F(OfflineFailures, UploadReportsEveryFileThatCannotBePrepared)
{
    writeFile(dir_ / "site/index.html", "hello");
    writeFile(dir_ / "site/personal/notes.html", "hello");
    const std::string base = dir_ / "site/";
    for (const std::string &root : {dir_ / "site", base}) {
        SCOPED_TRACE(root);
        // Lowered in each round, so the second root cannot pass on the failure left by the first.
        publishClearFailure();
        CaptureStdout();
        upload("my-bucket", root);
        EXPECT_EQ("upload:" + base + "index.html ; index.html\n"
                  "upload error: bucket: my-bucket key:index.html path:" + base + "index.html\n"
                  "upload:" + base + "personal/notes.html ; personal/notes.html\n"
                  "upload error: bucket: my-bucket key:personal/notes.html path:" + base +
                      "personal/notes.html\n",
                  GetCapturedStdout());
        EXPECT_TRUE(publishHadFailure());
    }
}

TEST_F(OfflineFailures, UploadOfMissingTreeStops)
{
    CaptureStderr();
    CaptureStdout();
    upload("bucket", dir_ / "none");
    EXPECT_EQ(" getAllFiles failed \n", GetCapturedStdout());
    EXPECT_EQ(dir_ / "none/: No such file or directory\n", GetCapturedStderr());
}

// The missing keys must be noticed before getObject touches its target: the file keeps its content
// and is neither emptied nor replaced.
TEST_F(OfflineFailures, OperationsWithoutKeyFileMakeNoRequest)
{
    const std::string target = dir_ / "target.html";
    writeFile(target, "keep me");
    CaptureStdout();
    EXPECT_FALSE(putObject("bucket", "k", target, S3CannedAclPublicRead));
    EXPECT_FALSE(getObject("bucket", "k", target));
    EXPECT_FALSE(deleteObject("bucket", "k"));
    EXPECT_EQ("", GetCapturedStdout());
    EXPECT_EQ("keep me", readFile(target));
    EXPECT_TRUE(publishHadFailure());
}

// Keys are provided here, so the refusal comes from the path and not from a failed initialize. A
// link is judged by what it points to, and /dev/null is refused although it can be opened and
// read.
TEST_F(OfflineFailures, PutObjectRefusesWhatIsNotARegularFile)
{
    useKeyFile("AKID\nSECRET\n");
    writeFile(dir_ / "sub/file", "x");
    ASSERT_EQ(0, ::symlink("sub", (dir_ / "dirlink").c_str()));
    for (const std::string &path : {dir_ / "sub", dir_ / "dirlink", std::string("/dev/null"),
                                    dir_ / "missing"}) {
        publishClearFailure();
        CaptureStdout();
        EXPECT_FALSE(putObject("bucket", "k", path, S3CannedAclPublicRead)) << path;
        EXPECT_EQ("", GetCapturedStdout()) << path;
        EXPECT_TRUE(publishHadFailure()) << path;
    }
}

TEST_F(OfflineFailures, GetObjectNeedsAWritableTarget)
{
    useKeyFile("AKID\nSECRET\n");
    ASSERT_EQ(0, ::mkdir((dir_ / "adir").c_str(), 0755));
    // The first target has no parent directory, the second is itself a directory. Both must end in
    // false with the run marked as failed.
    for (const std::string &path : {dir_ / "no/such/dir/file", dir_ / "adir"}) {
        publishClearFailure();
        CaptureStdout();
        EXPECT_FALSE(getObject("bucket", "k", path)) << path;
        EXPECT_EQ("", GetCapturedStdout()) << path;
        EXPECT_TRUE(publishHadFailure()) << path;
    }
    // No temporary file is left beside the targets.
    for (const auto &entry : fs::directory_iterator(dir_.path())) {
        // rfind with position 0 looks for the text only at the start of the name: it gives 0 when
        // the name begins with it and npos otherwise.
        EXPECT_NE(0u, entry.path().filename().string().rfind(".publish-download", 0))
            << entry.path();
    }
}

}  // namespace
