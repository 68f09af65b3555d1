// publish FILE against the local S3 server: what is stored and printed, the
// key file, and the single-object download and deletion.
#include "test_publish_util.h"

#include "transfer/myDeleteObj.h"
#include "transfer/myGetObj.h"
#include "transfer/myPutObj.h"
#include "tolvane.h"

using namespace pubtest;

namespace {

// The length is passed explicitly because the bytes contain NULs, at which the constructor taking
// only a pointer would stop. The literal is split where a letter that is also a hex digit follows
// a \x escape, since the escape would otherwise swallow that letter.
const std::string png(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89"
    "\0\0\0\nIDATx\x9c" "c\0\x01\0\0\x05\0\x01\r\n-\xb4\0\0\0\0IEND\xae" "B`\x82",
    67);
const std::string emptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

// Gives two lower-case hex digits per byte with single blanks between, the form expected after
// StringToSignBytes= in a refusal. "PUT" becomes "50 55 54", and empty text gives an empty string.
std::string hexBytes(const std::string &text)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // The bytes are taken as unsigned char since a plain char may be negative from 0x80 up, and
    // the shift would then give a negative index into digits.
    for (unsigned char c : text) {
        // The blank goes before every byte but the first, so none trails. For 'P', 0x50, the shift
        // picks digit 5 and the mask digit 0.
        hex += std::string(hex.empty() ? "" : " ") + digits[c >> 4] + digits[c & 15];
    }
    return hex;
}

// Credentials the suite's server accepts besides the fixture's own pair, for
// the key file cases: a secret ending in a carriage return, an access key id of
// the longest length, one with an empty secret.
const std::string crSecretId = "AKIDCRSECRET0000001";
const std::string longId(31, 'A');
// Used only in key files that must be refused: alone as the single line, and with an X appended to
// make a first line of 32 characters, one more than longId has.
const std::string noSecretId(31, 'B');

// GoogleTest calls SetUpTestSuite once, before the first test of the suite, so all tests here
// share one server that already knows the extra credentials.
class SingleFile : public ServerSuite
{
protected:
    static void SetUpTestSuite()
    {
        S3Server::Options options;
        // The server's copy of the first secret really ends in a carriage return. The key file
        // case that leaves it out therefore meets a known id with another secret, and expects a
        // signature mismatch instead of an unknown id.
        options.moreCredentials = {{crSecretId, "crSecret\r"}, {longId, "secret-for-31"}, {noSecretId, ""}};
        startServer(options);
    }
};

// Works in two passes over the same table: the first publishes each file in a run of its own and
// checks the request as sent, the second reads the bucket back and checks what was stored.
TEST_F(SingleFile, EachFileIsStoredUnderItsBaseNamePublicReadWithItsTypeAndDigest)
{
    TempDir site;
    struct Case
    {
        const char *path;     // written below the site
        const char *arg;      // the argument, relative to the site
        // The name of the file finally reached, without directories: sub/../about.html gives
        // about.html, and the link latest.html gives 2013.html.
        const char *key;
        // A std::string, so that the picture keeps its NUL bytes and size() gives the true length
        // for the checks.
        std::string content;
        // Not a matter of the extension alone: empty.txt is expected as inode/x-empty while
        // notes.txt is text/plain.
        const char *type;
    } cases[] = {
        {"page.html", "page.html", "page.html", "<!DOCTYPE html>\n<p>a, b, c</p>\n", "text/html"},
        {"css/site.css", "css/site.css", "site.css", "body { color: #333; }\n", "text/css"},
        {"js/app.js", "js/app.js", "app.js", "export const answer = 42;\n", "text/javascript"},
        {"img/logo.png", "img/logo.png", "logo.png", png, "image/png"},
        {"img/icon.svg", "img/icon.svg", "icon.svg",
         "<!-- drawn by hand -->\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n", "image/svg+xml"},
        {"data/list.json", "data/list.json", "list.json", "[1, 2, 3]\n", "application/json"},
        {"notes.txt", "notes.txt", "notes.txt", "plain words\n", "text/plain"},
        {"empty.txt", "empty.txt", "empty.txt", "", "inode/x-empty"},
        {"personal/diary.html", "personal/diary.html", "diary.html", "<p>dear diary</p>\n", "text/html"},
        {"about.html", "sub/../about.html", "about.html", "<p>about</p>\n", "text/html"},
        {"archive/2013.html", "latest.html", "2013.html", "<p>2013</p>\n", "text/html"},
    };
    // No case writes into sub, but the system must be able to walk through it to resolve
    // sub/../about.html.
    fs::create_directories(site / "sub");
    for (const Case &c : cases) {
        writeFile(site / c.path, c.content);
    }
    // A relative link target is resolved from the directory that holds the link, here the site's
    // root.
    fs::create_symlink("archive/2013.html", site / "latest.html");

    for (const Case &c : cases) {
        // Each run must find an empty log, since the checks below expect exactly one request and
        // read it as log[0].
        server_->clearLog();
        const Outcome run = runPublish({site / c.arg}, env());
        EXPECT_EQ(0, run.status) << c.arg << "\n" << run.out;
        // An upload with a body closes its header phase before the final
        // answer, so only the outcome is printed. With no body, whether the
        // transfer asks for body data after the interim answer is up to
        // libcurl, so the final answer's properties may come first.
        if (c.content.empty()) {
            EXPECT_TRUE(run.out == "succeed\n" ||
                        matches(run.out, propertiesPattern("0", "\"" + emptyMd5 + "\"")))
                << run.out;
        } else {
            EXPECT_EQ("succeed\n", run.out) << c.arg;
        }
        const std::vector<S3LogEntry> log = server_->requests();
        // A single request also means no listing beforehand and no second attempt. It is an ASSERT
        // because log[0] would be out of range on an empty log.
        ASSERT_EQ(1u, log.size()) << c.arg;
        EXPECT_EQ("PUT", log[0].method);
        EXPECT_EQ("/" + bucket_ + "/" + c.key, log[0].target);
        EXPECT_EQ(200, log[0].status) << log[0].errorCode;
        EXPECT_EQ("public-read", log[0].header("x-amz-acl")) << c.arg;
        EXPECT_EQ("REDUCED_REDUNDANCY", log[0].header("x-amz-storage-class"));
        // A date long past, so caches treat the object as stale from the start.
        EXPECT_EQ("Thu, 01 Jan 1970 00:00:00 GMT", log[0].header("Expires"));
        EXPECT_EQ(c.type, log[0].header("Content-Type")) << c.arg;
        EXPECT_EQ(std::to_string(c.content.size()), log[0].header("Content-Length"));
    }

    std::vector<std::string> keys;
    for (const Case &c : cases) {
        keys.push_back(c.key);
    }
    const BucketContents bucket = readBucket(*server_, bucket_, keys);
    for (const Case &c : cases) {
        // Looked up with find, so a missing object fails with its key named instead of throwing.
        const auto it = bucket.objects.find(c.key);
        ASSERT_NE(bucket.objects.end(), it) << c.key;
        const StoredObject &o = it->second;
        EXPECT_EQ(c.content.size(), o.size) << c.key;
        EXPECT_EQ(md5Hex(c.content), o.bodyMd5) << c.key;
        // The ETag of an object stored by a single PUT is its MD5 in double quotes, and the quotes
        // are part of the value.
        EXPECT_EQ("\"" + md5Hex(c.content) + "\"", o.eTag) << c.key;
        EXPECT_EQ(c.type, o.contentType) << c.key;
        EXPECT_EQ("REDUCED_REDUNDANCY", o.storageClass) << c.key;
        EXPECT_EQ(grantsPublicRead(), o.grants) << c.key;
    }
    // Nothing else: no directory in a key, not the link's own name.
    std::sort(keys.begin(), keys.end());
    // Comparing vectors compares order as well, and the table is not in key order, hence the sort
    // before it.
    EXPECT_EQ(keys, bucket.keys());
}

// Three refusals of the same page, for a wrong secret, an unknown access key id and an unknown
// bucket. Each must end with exit status 1 after a single request, so a refused upload is not
// repeated.
TEST_F(SingleFile, RefusedUploadPrintsTheServicesStatusAndDetails)
{
    TempDir dir;
    const std::string page = dir / "page.html";
    writeFile(page, "<p>refused</p>\n");
    // This file pairs the right id with a wrong secret and the next one the right secret with an
    // unknown id, so each refusal has one possible cause.
    writeFile(dir / "wrong-secret.key", server_->accessKeyId() + "\nnot-the-secret\n");
    writeFile(dir / "unknown-id.key", "AKIDUNKNOWN\n" + server_->secretAccessKey() + "\n");

    // A wrong secret: the service tells what it signed, so the lines can be
    // rebuilt from the request that it received.
    Outcome run = runPublish({page}, env("", dir / "wrong-secret.key"));
    EXPECT_EQ(1, run.status);
    std::vector<S3LogEntry> log = server_->requests();
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ("SignatureDoesNotMatch", log[0].errorCode);
    const S3LogEntry &put = log[0];
    // Digest and date differ from run to run and are taken from the logged request. The empty line
    // after the type is the place of the Date header, left blank because x-amz-date is signed
    // instead; the x-amz- lines follow in alphabetical order.
    const std::string stringToSign = "PUT\n" + put.header("Content-MD5") + "\ntext/html\n\n"
                                     "x-amz-acl:public-read\n"
                                     "x-amz-date:" + put.header("x-amz-date") + "\n"
                                     "x-amz-storage-class:REDUCED_REDUNDANCY\n"
                                     "/" + bucket_ + "/page.html";
    const std::string authorization = put.header("Authorization");
    // The header has the form "AWS id:signature". Base64 contains no colon, so the last one marks
    // where the signature starts.
    const std::string signature = authorization.substr(authorization.rfind(':') + 1);
    const std::string expected =
        "status:" + std::to_string(S3StatusErrorSignatureDoesNotMatch) + "\n"
        "resource:\n"
        "message:The request signature we calculated does not match the signature you provided. "
        "Check your key and signing method.\n"
        "furtherDetails:\n"
        "AWSAccessKeyId=" + server_->accessKeyId() + "\n"
        "StringToSign=" + stringToSign + "\n"
        "SignatureProvided=" + signature + "\n"
        "StringToSignBytes=" + hexBytes(stringToSign) + "\n";
    // Then one line naming what usually causes it.
    const std::string hint = "hint: the service computed another signature: usually the secret "
                             "access key is wrong, or with PUBLISH_SIGNATURE=v4 PUBLISH_REGION is "
                             "not the bucket's region, or this machine's clock is off\n";
    // The text known in advance is escaped, since a signature may contain + and the message has
    // dots; only the request id lines remain a pattern.
    EXPECT_TRUE(matches(run.out, escapeRegex(expected) + requestIdLines + escapeRegex(hint)))
        << run.out;

    server_->clearLog();
    run = runPublish({page}, env("", dir / "unknown-id.key"));
    EXPECT_EQ(1, run.status);
    EXPECT_TRUE(matches(run.out, escapeRegex("status:" + std::to_string(S3StatusErrorInvalidAccessKeyId) + "\n"
                                              "resource:\n"
                                              "message:The AWS Access Key Id you provided does not exist "
                                              "in our records.\n"
                                              "furtherDetails:\n"
                                              "AWSAccessKeyId=AKIDUNKNOWN\n") +
                                     requestIdLines))
        << run.out;
    log = server_->requests();
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ("InvalidAccessKeyId", log[0].errorCode);

    // A bucket that does not exist.
    server_->clearLog();
    std::map<std::string, std::string> noBucket = env();
    noBucket["PUBLISH_BUCKET"] = "no-such-bucket-here";
    run = runPublish({page}, noBucket);
    EXPECT_EQ(1, run.status);
    // A find result of 0 means that the output starts with this line; what follows it is left
    // unchecked here.
    EXPECT_EQ(0u, run.out.find("status:" + std::to_string(S3StatusErrorNoSuchBucket) + "\n")) << run.out;

    log = server_->requests();
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ("NoSuchBucket", log[0].errorCode);
}

// Every case writes its text to the same path and publishes the same page. A refused file must
// produce exactly the one line and no request, while an accepted one must lead to a single request
// carrying the expected id.
TEST_F(SingleFile, KeyFileEdgeCases)
{
    TempDir dir;
    const std::string page = dir / "page.html";
    writeFile(page, "<p>keys</p>\n");
    const std::string id = server_->accessKeyId(), secret = server_->secretAccessKey();
    const std::string ok = "succeed\n";
    const std::string keyFile = dir / "case.key";
    // A key file the check refuses: one line naming it, and no request.
    const auto refused = [&](const std::string &reason) { return "key file " + keyFile + ": " + reason + "\n"; };
    const std::string crLineEnds = "lines end in a carriage return; write it with Unix line ends";
    struct Case
    {
        const char *what;
        // Only whether it is null counts: for any other value the loop writes keyFileText.
        const char *content;  // null: no key file at all
        std::string keyFileText;
        std::string accessKey;  // as the server saw it; empty: no request
        int exitStatus;
        // For a case without a request this must be the whole output, which the loop checks in
        // addition.
        std::string outPrefix;  // the start of what is printed
    } cases[] = {
        {"missing", nullptr, "", "", 1, refused("No such file or directory")},
        {"plain", "", id + "\n" + secret + "\n", id, 0, ok},
        {"second line without line feed", "", id + "\n" + secret, id, 0, ok},
        {"lines after the second are ignored", "", id + "\n" + secret + "\nmore\nlines\n", id, 0, ok},
        {"carriage return at the end of the secret", "", crSecretId + "\ncrSecret\r\n", "", 1,
         refused(crLineEnds)},
        {"the same secret without it", "", crSecretId + "\ncrSecret\n", crSecretId, 1,
         "status:" + std::to_string(S3StatusErrorSignatureDoesNotMatch) + "\n"},
        {"31-character access key id", "", longId + "\nsecret-for-31\n", longId, 0, ok},
        {"32-character first line", "", noSecretId + "X\nsecret-for-31\n", "", 1,
         refused("first line longer than 31 characters")},
        {"one line", "", noSecretId + "\n", "", 1, refused("no second line")},
        {"one line without line feed", "", noSecretId, "", 1, refused("no second line")},
        {"CR LF line ends", "", id + "\r\n" + secret + "\r\n", "", 1, refused(crLineEnds)},
    };
    for (const Case &c : cases) {
        server_->clearLog();
        // Takes away the previous case's file, so that a case without one really finds none.
        // Removing a file that does not exist is no error, which the first round relies on.
        fs::remove(keyFile);
        if (c.content) {
            writeFile(keyFile, c.keyFileText);
        }
        const Outcome run = runPublish({page}, env("", keyFile));
        EXPECT_EQ(c.exitStatus, run.status) << c.what << "\n" << run.out;
        EXPECT_EQ(0u, run.out.find(c.outPrefix)) << c.what << "\n" << run.out;
        const std::vector<S3LogEntry> log = server_->requests();
        if (c.accessKey.empty()) {
            EXPECT_EQ(c.outPrefix, run.out) << c.what;
            EXPECT_TRUE(log.empty()) << c.what;
            // The checks below need a logged request, and there is none here.
            continue;
        }
        ASSERT_EQ(1u, log.size()) << c.what;
        const std::string authorization = log[0].header("Authorization");
        // Cuts the header after its last colon, dropping the signature. Without any colon, npos +
        // 1 wraps to 0 and the comparison fails on an empty string.
        EXPECT_EQ("AWS " + c.accessKey + ":", authorization.substr(0, authorization.rfind(':') + 1)) << c.what;
    }
}

// All three uploads run in one child, as separate runs of the tool would each read the file
// afresh. In between the file is first overwritten with wrong credentials and then removed.
TEST_F(SingleFile, KeyFileIsReadOncePerProcess)
{
    TempDir dir;
    const std::string page = dir / "page.html", keyFile = dir / "once.key";
    writeFile(page, "<p>once</p>\n");
    writeFile(keyFile, server_->accessKeyId() + "\n" + server_->secretAccessKey() + "\n");
    const Outcome run = inChild([&] {
        useServer(keyFile);
        bool made = putObject(bucket_, "first.html", page, S3CannedAclPublicRead);
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the next upload starts.
        std::ofstream(keyFile, std::ios::trunc) << "AKIDUNKNOWN\nwrong\n";  // too late to matter
        // putObject stands left of && so that it runs even if an earlier upload failed; the other
        // way round it would be skipped.
        made = putObject(bucket_, "second.html", page, S3CannedAclPublicRead) && made;
        fs::remove(keyFile);
        made = putObject(bucket_, "third.html", page, S3CannedAclPublicRead) && made;
        return made ? 0 : 1;
    });
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("succeed\nsucceed\nsucceed\n", run.out);
    const std::vector<S3LogEntry> log = server_->requests();
    ASSERT_EQ(3u, log.size());
    for (const S3LogEntry &entry : log) {
        EXPECT_EQ(200, entry.status) << entry.target;
        // The original id on the second and third request shows that neither the overwritten nor
        // the removed file was consulted.
        EXPECT_EQ(server_->accessKeyId(), entry.accessKey);
    }
}

// Runs six operations in one child, splits its output into the lines of each operation and its
// result, and then checks the directory and the server's log.
TEST_F(SingleFile, DownloadKeepsTheTargetUnlessItSucceedsAndDeletionRemoves)
{
    TempDir dir;
    const std::string content = "downloaded bytes\n";
    writeFile(dir / "source.txt", content);
    fs::create_directories(dir / "local");
    const std::string target = dir / "local/target.txt";
    writeFile(target, "precious\n");

    // One child for the sequence, each operation's lines captured apart.
    std::vector<std::string> parts;
    const Outcome run = inChild([&] {
        useServer();
        // Prints a marker line after each operation's own output, which lets the parent cut the
        // captured text apart.
        auto step = [](const std::function<bool()> &op) {
            const bool made = op();
            std::printf("--- %s\n", made ? "made" : "not made");
            std::fflush(stdout);
        };
        step([&] { return getObject(bucket_, "no-such-key", target); });
        step([&] { return putObject(bucket_, "doc.txt", dir / "source.txt", S3CannedAclPrivate); });
        step([&] { return getObject(bucket_, "doc.txt", target); });
        step([&] { return deleteObject(bucket_, "doc.txt"); });
        // The same download as two steps earlier, now of a deleted object: the target exists and
        // must survive. The next step repeats it for a target that does not exist yet.
        step([&] { return getObject(bucket_, "doc.txt", target); });
        step([&] { return getObject(bucket_, "doc.txt", dir / "local/new.txt"); });
        return 0;
    });
    ASSERT_EQ(0, run.status);
    std::string rest = run.out;
    // Each round consumes the text up to and including one marker line. From "x\n--- made\ny" it
    // takes "x\n" and "made" and leaves "y"; at + 4 skips the marker's dashes and blank.
    for (size_t at; (at = rest.find("--- ")) != std::string::npos;) {
        const size_t end = rest.find('\n', at);
        parts.push_back(rest.substr(0, at));
        parts.push_back(rest.substr(at + 4, end - at - 4));
        rest = rest.substr(end + 1);
    }
    // Six steps give two parts each: even indices hold an operation's output, odd ones its result.
    // The checks below index up to 11, hence the ASSERT.
    ASSERT_EQ(12u, parts.size()) << run.out;
    const std::string noSuchKey = escapeRegex("status:" + std::to_string(S3StatusErrorNoSuchKey) + "\n"
                                              "resource:\n"
                                              "message:The specified key does not exist.\n"
                                              "furtherDetails:\n") +
                                  "([A-Za-z]+=[^\n]*\n)*";
    EXPECT_TRUE(matches(parts[0], noSuchKey)) << parts[0];
    // The result is "made" although the service answered that the key does not exist: it does not
    // tell whether the service accepted the request, so the printed lines must be checked too.
    EXPECT_EQ("made", parts[1]);
    EXPECT_EQ("succeed\n", parts[2]);
    EXPECT_EQ("made", parts[3]);
    EXPECT_TRUE(matches(parts[4], propertiesPattern(std::to_string(content.size()), "\"" + md5Hex(content) + "\"")))
        << parts[4];
    EXPECT_EQ("made", parts[5]);
    // The answer to a deletion is expected to carry a length of 0 and no ETag.
    EXPECT_TRUE(matches(parts[6], propertiesPattern("0", ""))) << parts[6];
    EXPECT_EQ("made", parts[7]);
    EXPECT_TRUE(matches(parts[8], noSuchKey)) << parts[8];
    EXPECT_EQ("made", parts[9]);
    EXPECT_TRUE(matches(parts[10], noSuchKey)) << parts[10];
    EXPECT_EQ("made", parts[11]);

    // The failed downloads left the file as it was before them, created no
    // new one and left no temporary file behind; the good one replaced it.
    EXPECT_EQ(content, readFile(target));
    // Lists the whole directory, so a leftover of any name would show up, as would new.txt.
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir / "local")) {
        names.push_back(entry.path().filename());
    }
    EXPECT_EQ(std::vector<std::string>{"target.txt"}, names);

    // One log line per step, in the order of the steps, which also shows that no operation sent an
    // extra request.
    std::vector<std::string> methods;
    for (const S3LogEntry &entry : server_->requests()) {
        methods.push_back(entry.method + " " + entry.target + " " + std::to_string(entry.status));
    }
    const std::string doc = "/" + bucket_ + "/doc.txt";
    EXPECT_EQ((std::vector<std::string>{"GET /" + bucket_ + "/no-such-key 404", "PUT " + doc + " 200",
                                        "GET " + doc + " 200", "DELETE " + doc + " 204", "GET " + doc + " 404",
                                        "GET " + doc + " 404"}),
              methods);
}

}  // namespace
