// A listing that never moves past its marker: a service (or something on the way) that
// answers every page with the same keys.  The paging must stop at the first page that
// does not move on, and the run must not take what it has as the whole bucket.
#include "test_publish_util.h"

#include <algorithm>

#include "bucket/myListObj.h"
#include "settings/siteSettings.h"

using namespace pubtest;

namespace {

const char kBucket[] = "repeating";

std::string jsonString(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return out + "\"";
}

// The same page of two keys, for at most `times` requests; a request beyond that gets
// the scripted server's 500, so a paging without its guard ends too, a few requests later.
std::string repeatingScript(int times)
{
    const std::string page =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>repeating</Name>"
        "<Prefix></Prefix><Marker></Marker><MaxKeys>990</MaxKeys><IsTruncated>true</IsTruncated>"
        "<Contents><Key>a.txt</Key><LastModified>2013-01-01T00:00:00.000Z</LastModified>"
        "<ETag>&quot;0cc175b9c0f1b6a831c399e269772661&quot;</ETag><Size>1</Size>"
        "<StorageClass>STANDARD</StorageClass></Contents>"
        "<Contents><Key>b.txt</Key><LastModified>2013-01-01T00:00:00.000Z</LastModified>"
        "<ETag>&quot;92eb5ffee6ae2fec3ad71c777531578f&quot;</ETag><Size>1</Size>"
        "<StorageClass>STANDARD</StorageClass></Contents></ListBucketResult>";
    return "[{\"headers\": [[\"Content-Type\", \"application/xml\"]], \"body\": " + jsonString(page) +
           ", \"repeat\": " + std::to_string(times) + "}]";
}

std::vector<std::string> requestLines(const testsupport::ScriptedServer &server)
{
    std::vector<std::string> lines;
    for (const testsupport::ScriptedLogEntry &entry : server.requests()) {
        lines.push_back(entry.requestLine());
    }
    return lines;
}

const std::vector<std::string> kTwoListings = {
    "GET /repeating/?max-keys=990 HTTP/1.1",
    "GET /repeating/?marker=b.txt&max-keys=990 HTTP/1.1",
};


// The default run's listing in a child process against the server; exit status 0 when
// it listed the whole bucket. Prints the size of the catalogue.
Outcome listInChild(const testsupport::ScriptedServer &server, const TempDir &dir)
{
    writeFile(dir / "keys", "AKIDREPEAT\nsecret\n");
    return inChild([&] {
        ::setenv("CURL_CA_BUNDLE", server.caBundle().c_str(), 1);
        keyFilePath = dir / "keys";
        s3Endpoint = server.hostPort();
        S3ObjSet catalogue;
        const ListingEnd end = listBucket(kBucket, catalogue);
        std::printf("catalogued %zu\n", catalogue.size());
        return end == ListingEnd::Complete ? 0 : 1;
    });
}

// sync in a child process (the default run) of a site holding a.txt and c.txt.
Outcome syncInChild(const testsupport::ScriptedServer &server, const TempDir &dir)
{
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    writeFile(root + "/a.txt", "a");
    writeFile(root + "/c.txt", "c");
    writeFile(dir / "keys", "AKIDREPEAT\nsecret\n");
    return inChild([&] {
        ::setenv("CURL_CA_BUNDLE", server.caBundle().c_str(), 1);
        keyFilePath = dir / "keys";
        s3Endpoint = server.hostPort();
        sync(kBucket, root, false);
        return publishHadFailure() ? 1 : 0;
    });
}

}  // namespace

TEST(ListingGuard, PageThatRepeatsEndsThePaging)
{
    testsupport::ScriptedServer server(repeatingScript(5));
    ASSERT_TRUE(server.running()) << server.error();
    TempDir dir;
    const Outcome run = listInChild(server, dir);
    // The second page starts after b.txt and brings a.txt and b.txt again: no third request.
    EXPECT_EQ(kTwoListings, requestLines(server));
    const std::vector<std::string> report = splitLines(run.out);
    EXPECT_EQ(2, std::count(report.begin(), report.end(), "succeed")) << run.out;
    EXPECT_EQ("catalogued 2", report.back()) << run.out;
}

// A listing that stops at the guard is not the whole bucket: the run must not go on
// and upload what the pages it saw did not hold.
TEST(ListingGuard, PageThatRepeatsIsAFailureOfTheListing)
{
    testsupport::ScriptedServer server(repeatingScript(5));
    ASSERT_TRUE(server.running()) << server.error();
    TempDir dir;
    const Outcome run = listInChild(server, dir);
    EXPECT_EQ(kTwoListings, requestLines(server));
    EXPECT_EQ(1, run.status) << run.out;
}

TEST(ListingGuard, DefaultRunUploadsNothingOnAListingThatRepeats)
{
    testsupport::ScriptedServer server(repeatingScript(5));
    ASSERT_TRUE(server.running()) << server.error();
    TempDir dir;
    const Outcome run = syncInChild(server, dir);
    EXPECT_EQ(kTwoListings, requestLines(server));
    EXPECT_EQ(1, run.status) << run.out;
    EXPECT_NE(std::string::npos, run.out.find(" listObjects failed ")) << run.out;
    EXPECT_TRUE(linesAfter(run.out, "upload:").empty()) << run.out;
}

namespace {

// A page of the given keys, with truncated as the IsTruncated element's text
// (null: no such element).
std::string pageWith(const std::vector<std::string> &keys, const char *truncated)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><Name>repeating</Name>";
    if (truncated) {
        xml += std::string("<IsTruncated>") + truncated + "</IsTruncated>";
    }
    for (const std::string &key : keys) {
        xml += "<Contents><Key>" + key + "</Key><LastModified>2013-01-01T00:00:00.000Z</LastModified>"
               "<ETag>&quot;0cc175b9c0f1b6a831c399e269772661&quot;</ETag><Size>1</Size></Contents>";
    }
    return xml + "</ListBucketResult>";
}

}  // namespace

// The listing ends at the first page the service marks complete; only a
// service that does not mark its pages is asked until a page comes back empty.
TEST(ListingGuard, ListingEndsWhereTheServiceSays)
{
    struct Case {
        const char *name;
        std::vector<std::string> pages;
        std::vector<std::string> requests;
        int status;
    } cases[] = {
        {"marked complete", {pageWith({"a.txt", "b.txt"}, "false")}, {kTwoListings[0]}, 0},
        {"truncated, then complete",
         {pageWith({"a.txt", "b.txt"}, "true"), pageWith({"c.txt"}, "false")},
         {kTwoListings[0], kTwoListings[1]}, 0},
        {"not marked: until an empty page",
         {pageWith({"a.txt", "b.txt"}, nullptr), pageWith({}, nullptr)},
         {kTwoListings[0], kTwoListings[1]}, 0},
        {"empty, not marked", {pageWith({}, nullptr)}, {kTwoListings[0]}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string script = "[";
        for (const std::string &page : c.pages) {
            script += (script.size() > 1 ? "," : "") +
                      std::string("{\"headers\": [[\"Content-Type\", \"application/xml\"]], \"body\": ") +
                      jsonString(page) + "}";
        }
        testsupport::ScriptedServer server(script + "]");
        ASSERT_TRUE(server.running()) << server.error();
        TempDir dir;
        const Outcome run = listInChild(server, dir);
        EXPECT_EQ(c.status, run.status) << run.out;
        EXPECT_EQ(c.requests, requestLines(server));
    }
}

// Uploads start while the bucket is listed, for the keys the pages so far
// have settled; when a later page fails, no further upload starts, the ones
// made are reported after the listing's failure, and nothing is deleted.
TEST(ListingGuard, LaterPageFailsAfterUploadsStarted)
{
    // The first page settles a.txt (another ETag: it is uploaded); whatever
    // comes next, the second page or the upload, is refused a little later.
    const std::string script =
        "[{\"headers\": [[\"Content-Type\", \"application/xml\"]], \"body\": " +
        jsonString(pageWith({"a.txt"}, "true")) +
        "}, {\"status\": 500, \"delay\": 0.5, \"repeat\": -1}]";
    testsupport::ScriptedServer server(script);
    ASSERT_TRUE(server.running()) << server.error();
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    writeFile(root + "/a.txt", "aa");
    writeFile(root + "/c.txt", "c");
    writeFile(dir / "keys", "AKIDREPEAT\nsecret\n");
    const Outcome run = inChild([&] {
        ::setenv("CURL_CA_BUNDLE", server.caBundle().c_str(), 1);
        keyFilePath = dir / "keys";
        s3Endpoint = server.hostPort();
        retriesSetting = 0;
        deleteSetting = true;
        return syncLibraryUp(kBucket, root);
    });
    EXPECT_EQ(1, run.status) << run.out;
    std::vector<std::string> requests = requestLines(server);
    std::sort(requests.begin(), requests.end());
    EXPECT_EQ((std::vector<std::string>{"GET /repeating/?marker=a.txt&max-keys=990 HTTP/1.1",
                                        "GET /repeating/?max-keys=990 HTTP/1.1",
                                        "PUT /repeating/a.txt HTTP/1.1"}),
              requests);
    // The listing's lines and its failure, then the upload that was made.
    const std::string failed = " listObjects failed \n";
    const std::string upload = "upload:" + root + "/a.txt ; a.txt\n";
    ASSERT_NE(std::string::npos, run.out.find(failed)) << run.out;
    EXPECT_LT(run.out.find(failed), run.out.find(upload)) << run.out;
    EXPECT_EQ(0u, countOf(run.out, "c.txt")) << run.out;
    EXPECT_EQ(0u, countOf(run.out, "delete:")) << run.out;
}
