// The human view's parts without a terminal or a server: the progress line
// driven by a clock the test moves, and the report told again for a person.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tolvane.h"
#include "view/humanReport.h"
#include "view/progressLine.h"

namespace {

// A progress line on a clock the test sets, writing into a string.
struct Driven
{
    int64_t now = 0;
    std::string written;
    ProgressLine line;

    explicit Driven(bool erase = true)
        : line([this] { return now; }, [this](const std::string &bytes) { written += bytes; }, erase)
    {
    }
    // What the next step writes, alone.
    std::string take()
    {
        std::string bytes;
        bytes.swap(written);
        return bytes;
    }
};

ProgressFacts uploading(uint64_t filesDone, uint64_t filesTotal, uint64_t bytesDone,
                        uint64_t bytesTotal)
{
    return {RunPhase::Uploading, filesDone, filesTotal, bytesDone, bytesTotal};
}

TEST(ProgressLine, DrawsAFewTimesASecondAtMostAndClearsAtTheEnd)
{
    Driven d;
    // Not within the first interval (a quick run shows none), nor twice in one.
    d.now = 100;
    EXPECT_FALSE(d.line.update({RunPhase::Scanning}));
    EXPECT_EQ("", d.take());
    d.now = ProgressLine::intervalMs;
    EXPECT_TRUE(d.line.update({RunPhase::Scanning}));
    EXPECT_EQ("\rscanning\x1b[K", d.take());
    d.now += ProgressLine::intervalMs - 1;
    EXPECT_FALSE(d.line.update({RunPhase::Hashing}));
    EXPECT_EQ("", d.take());
    d.now += 1;
    EXPECT_TRUE(d.line.update({RunPhase::Hashing}));
    EXPECT_EQ("\rhashing\x1b[K", d.take());
    // The same words are not written again.
    d.now += ProgressLine::intervalMs;
    EXPECT_FALSE(d.line.update({RunPhase::Hashing}));
    EXPECT_EQ("", d.take());

    // Lines written meanwhile: the line goes, then comes back as it was.
    d.line.clear();
    EXPECT_EQ("\r\x1b[K", d.take());
    d.line.redraw();
    EXPECT_EQ("\rhashing\x1b[K", d.take());

    // At the end it goes once, and nothing brings it back.
    d.line.clear();
    d.line.clear();
    EXPECT_EQ("\r\x1b[K", d.take());
}

TEST(ProgressLine, WithoutEraseBlanksCoverALongerLine)
{
    Driven d(false);
    d.now = 1000;
    ASSERT_TRUE(d.line.update(uploading(0, 2, 0, 0)));
    EXPECT_EQ("\ruploading  0/2 files  0 B", d.take());
    d.now = 2000;
    ASSERT_TRUE(d.line.update({RunPhase::Deleting, 1, 2, 0, 0}));
    EXPECT_EQ("\rdeleting  1/2 objects    \rdeleting  1/2 objects", d.take());
    d.line.clear();
    EXPECT_EQ("\r" + std::string(21, ' ') + "\r", d.take());
}

// The words of the line: facts first seen at 0 ms, then at `at`.
TEST(ProgressLine, SaysRateAndTimeLeftFromWhatWasSent)
{
    struct Case
    {
        ProgressFacts first;
        int64_t at;
        ProgressFacts then;
        std::string text;
    } cases[] = {
        {{RunPhase::Scanning}, 900, {RunPhase::Scanning}, "scanning"},
        {{RunPhase::Hashing}, 3200, {RunPhase::Hashing}, "hashing  3 s"},
        {{RunPhase::Listing}, 61000, {RunPhase::Listing}, "listing  1 min 01 s"},
        // Less than a second of sending says nothing of the rate.
        {uploading(0, 2, 0, 1500), 900, uploading(1, 2, 1000, 1500), "uploading  1/2 files  1.0 KB of 1.5 KB"},
        {uploading(0, 10, 0, 10000000), 2000, uploading(3, 10, 4000000, 10000000),
         "uploading  3/10 files  4.0 MB of 10.0 MB  2.0 MB/s  3 s left"},
        {uploading(0, 9, 0, 10000000000), 10000, uploading(1, 9, 1000000000, 10000000000),
         "uploading  1/9 files  1.0 GB of 10.0 GB  100.0 MB/s  1 min 30 s left"},
        {uploading(0, 1, 0, 10000000), 10000, uploading(0, 1, 10000, 10000000),
         "uploading  0/1 files  10.0 KB of 10.0 MB  1.0 KB/s  2 h 46 min left"},
        // Without a total of bytes (a file that could not be sized) no time is left.
        {uploading(0, 1, 0, 0), 1000, uploading(0, 1, 532, 0), "uploading  0/1 files  532 B  532 B/s"},
        {{RunPhase::Deleting, 0, 12, 0, 0}, 5000, {RunPhase::Deleting, 3, 12, 0, 0}, "deleting  3/12 objects"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Driven d;
        d.line.text(c.first);
        d.now = c.at;
        EXPECT_EQ(c.text, d.line.text(c.then));
    }

    // The rate follows the last five seconds, not the whole run.
    Driven d;
    d.line.text(uploading(0, 1, 0, 100000000));
    d.now = 10000;
    d.line.text(uploading(0, 1, 10000000, 100000000));  // 1 MB/s so far
    d.now = 15000;
    EXPECT_EQ("uploading  0/1 files  60.0 MB of 100.0 MB  10.0 MB/s  4 s left",
              d.line.text(uploading(0, 1, 60000000, 100000000)));

    // Never wider than the terminal less one column, which would wrap.
    d.line.setWidth(20);
    EXPECT_EQ("uploading  0/1 file", d.line.text(uploading(0, 1, 60000000, 100000000)));
}

TEST(ProgressLine, SizesAndDurationsAsAPersonReadsThem)
{
    const std::map<uint64_t, std::string> sizes = {
        {0, "0 B"},          {999, "999 B"},         {1000, "1.0 KB"},        {12345, "12.3 KB"},
        {999949, "999.9 KB"}, {999950, "1.0 MB"},     {1234567, "1.2 MB"},     {5000000000, "5.0 GB"},
        {18446744073709551615ULL, "18.4 EB"},
    };
    for (const auto &[bytes, text] : sizes) {
        EXPECT_EQ(text, humanBytes(bytes)) << bytes;
    }
    const std::map<uint64_t, std::string> durations = {
        {0, "0 s"},           {59, "59 s"},          {60, "1 min 00 s"},
        {3599, "59 min 59 s"}, {3600, "1 h 00 min"}, {90061, "25 h 01 min"},
    };
    for (const auto &[seconds, text] : durations) {
        EXPECT_EQ(text, humanDuration(seconds)) << seconds;
    }
}

// ---- The report told again ----

std::string status(S3Status s)
{
    return "status:" + std::to_string(static_cast<int>(s));
}

// The human lines for report (lines separated by "\n"), with the files of
// these sizes.
std::vector<std::string> told(const std::string &report, bool colour = false, int64_t indexPages = -1)
{
    const std::map<std::string, uint64_t> sizes = {
        {"/r/a.html", 123}, {"/r/b.css", 2048}, {"/r/n", 5}, {"/r/fileLists.html", 900}};
    std::vector<std::string> lines;
    HumanReport human([&lines](const std::string &line) { lines.push_back(line); }, colour,
                      [&sizes](const std::string &path, uint64_t &size) {
                          const auto found = sizes.find(path);
                          size = found == sizes.end() ? 0 : found->second;
                          return found != sizes.end();
                      });
    human.setIndex(true, indexPages);
    std::string::size_type start = 0;
    for (std::string::size_type end; (end = report.find('\n', start)) != std::string::npos;
         start = end + 1) {
        human.line(report.substr(start, end - start));
    }
    human.finish();
    return lines;
}

const std::string listingPage =
    "requestId:ABC\nrequestId2: xyz=\ncontentType:application/xml\ncontentLength:321\n"
    "server: AmazonS3\neTag:\nlastModified:-1\nmetaDataCount:1\nx-amz-meta-a=b\nsucceed\n";

TEST(HumanReport, OneLinePerChangeAndTheFailuresWithTheirCause)
{
    const std::string signature = status(S3StatusErrorSignatureDoesNotMatch);
    const struct Case
    {
        std::string report;
        std::vector<std::string> human;
    } cases[] = {
        {listingPage + listingPage, {}},
        {"DirectionUpload:a.html\n1231700000000\nupload:/r/a.html ; a.html\nsucceed\n", {"+ a.html  123 B"}},
        {"upload:/r/b.css ; b.css\nretry:b.css ; status:44 ; attempt 1\nretry:b.css ; status:44 ; attempt 2\n"
         "succeed\n",
         {"~ b.css  2.0 KB  (2 retries)"}},
        {"DirectionUpload:n\n51700000000\nupload:/r/n ; n\ndry run\ndelete:old.html\ndry run\n",
         {"+ n  5 B", "- old.html"}},
        {"delete:old.html\nsucceed\nheaders:a.html\nsucceed\n", {"- old.html", "= headers a.html"}},
        // A dry run's account of the uploads a killed run left for a large file.
        {"upload:/r/a.html ; a.html\nabort:a.html ; uploadId:X\n"
         "continue:a.html ; uploadId:Y ; 2 of 3 parts stored\ndry run\n",
         {"~ a.html  123 B", "  aborts an unfinished upload of it",
          "  continues an unfinished upload: 2 of 3 parts stored"}},
        // The service's document: its message, the hint; no request ids, no
        // string to sign, whatever its lines.
        {"upload:/r/a.html ; a.html\n" + signature +
             "\nresource:/b/a.html\nmessage:The request signature does not match.\nfurtherDetails:\n"
             "StringToSign=PUT\n\ntext/html\n/b/a.html\nRequestId=12AB\nhint: the secret may be wrong\n"
             "upload:/r/b.css ; b.css\nsucceed\n",
         {"! a.html  SignatureDoesNotMatch: The request signature does not match.",
          "  hint: the secret may be wrong", "~ b.css  2.0 KB"}},
        // The library's own words already begin with the status's name.
        {"retry:(listing) ; status:3 ; attempt 1\n" + status(S3StatusFailedToConnect) +
             "\nresource:\nmessage:FailedToConnect: Failed to connect to 127.0.0.1 port 1\nfurtherDetails:\n"
             " listObjects failed \n",
         {"! bucket listing  FailedToConnect: Failed to connect to 127.0.0.1 port 1  (1 retry)",
          "nothing uploaded: the bucket could not be listed"}},
        {status(S3StatusErrorPermanentRedirect) +
             "\nresource:\nmessage:Go elsewhere.\nfurtherDetails:\nEndpoint=s3.eu-west-1.amazonaws.com\n"
             "hint: set PUBLISH_ENDPOINT\n",
         {"! bucket listing  PermanentRedirect: Go elsewhere.", "  Endpoint: s3.eu-west-1.amazonaws.com",
          "  hint: set PUBLISH_ENDPOINT"}},
        {status(S3StatusErrorAccessDenied) + "\nresource:\nmessage:\nfurtherDetails:\n",
         {"! bucket listing  AccessDenied"}},
        {"upload:/r/x ; x\nupload error: bucket: b key:x path:/r/x\n",
         {"! x  not uploaded: the file could not be read"}},
        // Lines it does not know are passed on.
        {"kept, symbolic link:/r/l\nnot deleting 3 objects: the site root holds no site file\n",
         {"kept, symbolic link:/r/l", "not deleting 3 objects: the site root holds no site file"}},
        // The bucket's website documents.
        {"website:index.html:404.html\nsucceed\nwebsite:home.html\ndry run\n",
         {"= website: index document index.html, error document 404.html",
          "= website: index document home.html"}},
        {"website:index.html\nretry:(website) ; status:44 ; attempt 1\n" +
             status(S3StatusErrorAccessDenied) + "\nresource:\nmessage:Access Denied\nfurtherDetails:\n",
         {"! website  AccessDenied: Access Denied  (1 retry)"}},
        // Redirect objects.
        {"redirect:old.html -> /new.html\nsucceed\nredirect:a/b -> https://x.example/\ndry run\n"
         "redirect:c -> /d\nretry:c ; status:44 ; attempt 1\n" + status(S3StatusErrorAccessDenied) +
             "\nresource:\nmessage:Access Denied\nfurtherDetails:\n",
         {"> old.html -> /new.html", "> a/b -> https://x.example/", "! c  AccessDenied: Access Denied  (1 retry)"}},
        // The CDN's invalidation, its paths in a dry run.
        {"invalidate:3 paths\ninvalidate path:/a.html\ninvalidate path:/docs/\ninvalidate path:/docs\n"
         "dry run\ninvalidate:1 paths (/* for 700, more than PUBLISH_INVALIDATION_MAX 500)\n"
         "retry:(invalidation) ; status:44 ; attempt 1\nsucceed\n",
         {"= CDN invalidation: 3 paths", "    /a.html", "    /docs/", "    /docs",
          "= CDN invalidation: 1 paths (/* for 700, more than PUBLISH_INVALIDATION_MAX 500)  (1 retry)"}},
        {"invalidate:2 paths\n" + status(S3StatusErrorUnknown) +
             "\nresource:\nmessage:The specified distribution does not exist.\nfurtherDetails:\n"
             "Type=Sender\nhint: CloudFront has no distribution E1\n",
         {"! invalidation  Unknown: The specified distribution does not exist.",
          "  hint: CloudFront has no distribution E1"}},
        // A " ; " in a name: the path ends with the key.
        {"upload:/r/a ; b ; a ; b\nsucceed\n", {"~ a ; b"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.report);
        EXPECT_EQ(c.human, told(c.report));
    }
}

TEST(HumanReport, IndexPagesMakeOneLineBeforeTheSummary)
{
    EXPECT_EQ((std::vector<std::string>{
                  "+ a.html  123 B", "index: 3 pages written, 1 changed, 1 removed",
                  "summary: 2 uploaded (1.0 KB), 5 unchanged, 0 failed, 1 deleted in 0.1 s"}),
              told("DirectionUpload:a.html\n1231700000000\nupload:/r/a.html ; a.html\nsucceed\n"
                   "upload:/r/fileLists.html ; fileLists.html\nsucceed\n"
                   "delete:generatedTrees/_gone.html\nsucceed\n"
                   "summary: 2 uploaded (1023 bytes), 5 unchanged, 0 failed, 1 deleted in 0.1 s\n",
                   false, 3));
}

TEST(HumanReport, ColoursOnlyWhenAsked)
{
    EXPECT_EQ((std::vector<std::string>{"\x1b[32m+\x1b[0m a.html  123 B", "\x1b[31m-\x1b[0m old"}),
              told("DirectionUpload:a.html\n1\nupload:/r/a.html ; a.html\nsucceed\ndelete:old\nsucceed\n", true));
}

TEST(HumanReport, ASingleUploadAndTheFirstLine)
{
    std::vector<std::string> lines;
    HumanReport human([&lines](const std::string &line) { lines.push_back(line); }, false,
                      [](const std::string &, uint64_t &size) { return (size = 40000000), true; });
    human.setSingleUpload("x.bin", "/f/x.bin");
    human.line("succeed");
    EXPECT_EQ((std::vector<std::string>{"+ x.bin  40.0 MB"}), lines);

    Heading site;
    site.source = "/srv/site";
    site.bucket = "www.example.org";
    site.endpoint = "127.0.0.1:4443";
    EXPECT_EQ("publishing /srv/site to bucket www.example.org at 127.0.0.1:4443 (signature v2)",
              headingLine(site));
    Heading single = site;
    single.source = "x.bin";
    single.key = "x.bin";
    single.signature = 4;
    single.region = "eu-west-1";
    single.dryRun = true;
    EXPECT_EQ("publishing x.bin as x.bin to bucket www.example.org at 127.0.0.1:4443 (signature v4, "
              "region eu-west-1); dry run: nothing is sent",
              headingLine(single));
}

}  // namespace
