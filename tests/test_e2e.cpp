// The built publish executable against the local S3 server: the default run on a small
// site, twice, then once more with FORCE_UPLOAD.  Checked from the outside only: the
// report on standard output, the index pages written into the tree, what the server
// received, and every object read back through the independent client.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "s3server.h"

namespace fs = std::filesystem;
using testsupport::HttpResponse;
using testsupport::md5Hex;
using testsupport::ProcessResult;
using testsupport::S3LogEntry;
using testsupport::readFile;
using testsupport::S3Server;
using testsupport::writeFile;

namespace {

const char kBucket[] = "e2e-site";
const char kSiteUrl[] = "http://www.e2e.example";

// A 1x1 RGB picture.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00"
    "\x00\x01\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63"
    "\xf8\xcf\xc0\x00\x00\x03\x01\x01\x00\xc9\xfe\x92\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae"
    "\x42\x60\x82",
    69);

// The site as the owner keeps it, before any run.
const struct SiteFile {
    const char* key;
    std::string content;
} kSite[] = {
    {"index.html",
     "<!DOCTYPE html>\n<html><head><title>Home</title></head>\n"
     "<body><p>Welcome. See the <a href=\"docs/release%20notes.html\">notes</a>.</p></body></html>\n"},
    {"docs/release notes.html",
     "<!DOCTYPE html>\n<html><head><title>Release notes</title></head>\n"
     "<body><ul><li>First release</li></ul></body></html>\n"},
    {"docs/img/dot.png", kPng},
    {"data.json", "{\"name\": \"e2e\", \"pages\": [\"/index.html\"]}\n"},
    {"personal.html",
     "<!DOCTYPE html>\n<html><head><title>Me</title></head><body><p>Mine.</p></body></html>\n"},
    {"personal/notes.html",
     "<!DOCTYPE html>\n<html><head><title>Notes</title></head><body><p>Private.</p></body></html>\n"},
};

// Every object the bucket must hold after the runs, with its content type and access.
const struct Expected {
    const char* key;
    const char* contentType;
    bool publicRead;
} kObjects[] = {
    {"data.json", "application/json", true},
    {"docs/img/dot.png", "image/png", true},
    {"docs/release notes.html", "text/html", true},
    {"fileLists.html", "text/html", true},
    {"fileVector.html", "text/html", true},
    {"generatedTrees/_docs.html", "text/html", true},
    {"generatedTrees/_docs_img.html", "text/html", true},
    {"generatedTrees/_generatedTrees.html", "text/html", true},
    {"index.html", "text/html", true},
    {"personal.html", "text/html", false},
    {"personal/notes.html", "text/html", false},
};

// The index pages that list the flat pages, and so change on the second run.
const char* const kChangedOnSecondRun[] = {"fileLists.html", "fileVector.html",
                                           "generatedTrees/_generatedTrees.html"};

// Pieces of an index row.
const char kRow1[] = "<tr> <td style=\"width: 50;word-wrap:break-word;max-width:50px;\">";
const char kRow2[] =
    "</td>  <td style=\"width: 350;word-wrap:break-word;max-width:250px;\" > <a href=\"";
const char kRow3[] = "\">";
const char kRow4[] = "</a> </td> <td style=\"width: 1200;word-wrap:break-word;max-width:500px;\">";
const char kRow5[] = "</td></tr>";

const char kAllUsersRead[] =
    "<URI>http://acs.amazonaws.com/groups/global/AllUsers</URI></Grantee>"
    "<Permission>READ</Permission>";

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Response properties whose values differ from run to run are shown as "*".
std::vector<std::string> normalised(const std::string& report)
{
    static const char* const varying[] = {"requestId:", "requestId2: ", "contentLength:", "server: "};
    std::vector<std::string> out = lines(report);
    for (std::string& line : out)
        for (const char* label : varying)
            if (line.rfind(label, 0) == 0)
                line = std::string(label) + "*";
    return out;
}

// What one listing request prints.
void addListingResponse(std::vector<std::string>& report)
{
    report.insert(report.end(), {"requestId:*", "requestId2: *", "contentType:application/xml",
                                 "contentLength:*", "server: *", "eTag:", "lastModified:-1",
                                 "metaDataCount:0", "succeed"});
}

size_t count(const std::string& text, const std::string& piece)
{
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        n++;
    return n;
}

// "[12K]" and the like.
std::string sizeText(std::uintmax_t size)
{
    char unit = 'B';
    for (char next : {'K', 'M', 'G'}) {
        if (size <= 1023)
            break;
        size >>= 10;
        unit = next;
    }
    return "[" + std::to_string(size) + unit + "]";
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.running()) << server.error();
        ASSERT_TRUE(server.createBucket(kBucket));
        keyFile = server.writeKeyFile();
        std::string pattern = (fs::temp_directory_path() / "e2e-site-XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        root = fs::canonical(pattern);
        for (const SiteFile& file : kSite)
            writeFile(root / file.key, file.content);
        fs::create_directory(root / "generatedTrees");
    }
    void TearDown() override { fs::remove_all(root); }

    ProcessResult publish(const std::string& force = "")
    {
        return testsupport::runProcess({PUBLISH_EXECUTABLE},
                                       {{"PUBLISH_BUCKET", kBucket},
                                        {"PUBLISH_ROOT", root.string()},
                                        {"PUBLISH_KEY_FILE", keyFile},
                                        {"PUBLISH_SITE_URL", kSiteUrl},
                                        {"PUBLISH_ENDPOINT", server.hostPort()},
                                        {"CURL_CA_BUNDLE", server.caBundle()},
                                        {"FORCE_UPLOAD", force}});
    }

    // The lines that upload one file; missing: the file was not in the bucket yet.
    void addUpload(std::vector<std::string>& report, const std::string& key, bool missing) const
    {
        if (missing) {
            struct stat st {};
            EXPECT_EQ(0, stat((root / key).c_str(), &st)) << key;
            report.push_back("DirectionUpload:" + key);
            report.push_back(std::to_string(st.st_size) + std::to_string(st.st_mtime));
        }
        report.push_back("upload:" + root.string() + "/" + key + " ; " + key);
        report.push_back("succeed");
    }

    // The row of one listed file, without its number; size: the size the scan found.
    static std::string row(const std::string& relativePath, std::uintmax_t size)
    {
        std::string url = relativePath;
        for (size_t at; (at = url.find(' ')) != std::string::npos;)
            url.replace(at, 1, "%20");
        const std::string name = relativePath.substr(relativePath.rfind('/') + 1);
        return kRow2 + (kSiteUrl + url) + kRow3 + name + kRow4 + relativePath + sizeText(size) + kRow5;
    }

    S3Server server;
    std::string keyFile;
    fs::path root;
};

TEST_F(EndToEnd, DefaultRunTwiceThenForced)
{
    std::set<std::string> keys;
    for (const Expected& object : kObjects)
        keys.insert(object.key);

    // First run: the index is written, then every file is missing and uploaded.
    const ProcessResult first = publish();
    EXPECT_EQ(0, first.exitCode) << first.out;
    std::vector<std::string> report;
    addListingResponse(report);
    for (const std::string& key : keys)
        addUpload(report, key, true);
    EXPECT_EQ(report, normalised(first.out));

    // Sizes of the listed files as the second run's scan finds them: the flat pages
    // as the first run wrote them.
    std::map<std::string, std::uintmax_t> listedSize;
    for (const char* path : {"/data.json", "/docs/img/dot.png", "/docs/release notes.html",
                             "/index.html", "/personal.html", "/fileLists.html", "/fileVector.html"})
        listedSize[path] = fs::file_size(root / (path + 1));

    // The personal area and the tree pages are not indexed; each directory has its page.
    EXPECT_EQ(std::string::npos, readFile(root / "fileLists.html").find("/personal/"));
    for (const char* page : {"_generatedTrees.html", "_docs.html", "_docs_img.html"})
        EXPECT_TRUE(fs::is_regular_file(root / "generatedTrees" / page)) << page;
    EXPECT_FALSE(fs::exists(root / "generatedTrees" / "_personal.html"));

    // Second run: the flat pages now list themselves with their first sizes, so they
    // and the root's tree page change; nothing else is sent again.
    server.clearLog();
    const ProcessResult second = publish();
    EXPECT_EQ(0, second.exitCode) << second.out;
    report.clear();
    addListingResponse(report);  // one page, marked complete
    for (const char* key : kChangedOnSecondRun)
        addUpload(report, key, false);
    EXPECT_EQ(report, normalised(second.out));

    std::vector<std::string> puts;
    for (const S3LogEntry& request : server.requests()) {
        EXPECT_EQ(200, request.status) << request.method << " " << request.target;
        if (request.method == "PUT")
            puts.push_back(request.target);
    }
    std::sort(puts.begin(), puts.end());  // uploads in flight together arrive in any order
    EXPECT_EQ((std::vector<std::string>{"/e2e-site/fileLists.html", "/e2e-site/fileVector.html",
                                        "/e2e-site/generatedTrees/_generatedTrees.html"}),
              puts);

    // The flat pages: every listed file, numbered in label order (the sizes they had
    // when scanned); the scan-order page holds the same rows.
    {
        std::vector<std::pair<std::string, std::string>> rows;  // (label, row without number)
        for (const auto& [path, size] : listedSize)
            rows.emplace_back(path + sizeText(size), row(path, size));
        std::sort(rows.begin(), rows.end());
        std::string table;
        for (size_t i = 0; i < rows.size(); i++)
            table += kRow1 + std::to_string(i + 1) + rows[i].second;
        const std::string page = readFile(root / "fileLists.html");
        EXPECT_NE(std::string::npos, page.find("\n\n" + table + "</table></body></html>")) << page;
        const std::string vector = readFile(root / "fileVector.html");
        EXPECT_EQ(rows.size(), count(vector, kRow1));
        for (const auto& entry : rows)
            EXPECT_NE(std::string::npos, vector.find(entry.second)) << entry.first;
    }

    // The tree pages: each directory's own files and the links between the pages.
    const std::string treeBase = std::string(kSiteUrl) + "/generatedTrees/";
    const struct {
        const char* page;
        std::vector<std::string> files;     // relative paths of its rows
        std::vector<std::string> subPages;  // pages of its subdirectories
        std::string parent;
    } trees[] = {
        {"_generatedTrees.html",
         {"/data.json", "/fileLists.html", "/fileVector.html", "/index.html", "/personal.html"},
         {"_docs.html"},
         kSiteUrl},
        {"_docs.html", {"/docs/release notes.html"}, {"_docs_img.html"}, treeBase + "_generatedTrees.html"},
        {"_docs_img.html", {"/docs/img/dot.png"}, {}, treeBase + "_docs.html"},
    };
    for (const auto& tree : trees) {
        SCOPED_TRACE(tree.page);
        const std::string page = readFile(root / "generatedTrees" / tree.page);
        EXPECT_EQ(tree.files.size(), count(page, kRow1));
        for (const std::string& file : tree.files)
            EXPECT_NE(std::string::npos, page.find(row(file, listedSize[file]))) << file << "\n" << page;
        EXPECT_EQ(tree.subPages.size(), count(page, "<p><a href=\"\n"));
        for (const std::string& sub : tree.subPages)
            EXPECT_NE(std::string::npos, page.find("<p><a href=\"\n" + treeBase + sub + "\">\n")) << sub;
        EXPECT_NE(std::string::npos, page.find("<p><a href=\"" + tree.parent + "\">parent</a></p>\n"))
            << page;
    }

    // Every object in the bucket: the same bytes as the tree, its type, access and class.
    std::vector<std::string> bucketKeys;
    ASSERT_TRUE(server.listKeys(kBucket, bucketKeys));
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.end()), bucketKeys);
    // Read back in one run of the independent client: each object, then its ACL.
    std::vector<testsupport::HttpRequest> reads;
    for (const Expected& object : kObjects) {
        reads.push_back({"GET", S3Server::objectPath(kBucket, object.key), {}, "", false});
        reads.push_back({"GET", S3Server::objectPath(kBucket, object.key) + "?acl", {}, "", false});
    }
    const std::vector<HttpResponse> answers = server.request(reads);
    ASSERT_EQ(reads.size(), answers.size());
    for (size_t i = 0; i < std::size(kObjects); i++) {
        const Expected& object = kObjects[i];
        SCOPED_TRACE(object.key);
        const std::string local = readFile(root / object.key);
        const HttpResponse& got = answers[2 * i];
        ASSERT_EQ(200, got.status) << got.error << got.body;
        EXPECT_EQ(local, got.body);
        EXPECT_EQ(std::to_string(local.size()), got.header("Content-Length"));
        EXPECT_EQ("\"" + md5Hex(local) + "\"", got.header("ETag"));
        EXPECT_EQ(object.contentType, got.header("Content-Type"));
        EXPECT_EQ("REDUCED_REDUNDANCY", got.header("x-amz-storage-class"));
        const HttpResponse& acl = answers[2 * i + 1];
        ASSERT_EQ(200, acl.status) << acl.error << acl.body;
        EXPECT_NE(std::string::npos, acl.body.find("<Permission>FULL_CONTROL</Permission>")) << acl.body;
        EXPECT_EQ(object.publicRead, acl.body.find(kAllUsersRead) != std::string::npos) << acl.body;
        EXPECT_EQ(object.publicRead, acl.body.find("AllUsers") != std::string::npos) << acl.body;
    }

    // FORCE_UPLOAD=TRUE: every file goes again, none of them missing.
    const ProcessResult forced = publish("TRUE");
    EXPECT_EQ(0, forced.exitCode) << forced.out;
    report.clear();
    addListingResponse(report);
    for (const std::string& key : keys)
        addUpload(report, key, false);
    EXPECT_EQ(report, normalised(forced.out));
}

}  // namespace
