// Large files in parts: a file of PUBLISH_MULTIPART_THRESHOLD bytes or more
// goes as a multipart upload, which the local server must take since it
// refuses a single PUT above a few MiB (as the service does above 5 GB). The
// threshold and the part size are lowered to 5 MiB, the least part, so that
// files of 8 to 13 MB make two or three parts. Each case checks what the bucket
// holds through the independent client, and that no incomplete upload is
// left behind.
#include "test_publish_util.h"

#include "local/myS3Common.h"
#include "local/partDigests.h"
#include "transfer/partedUpload.h"

using namespace pubtest;
using testsupport::md5Base64;

namespace {

const uint64_t MiB = 1024 * 1024;

// Bytes that differ from file to file and from one place to the next.
std::string bytes(size_t size, unsigned seed)
{
    std::string out(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char &c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// The ETag of an object made of data cut into parts of partSize, quoted.
std::string partsETagOf(const std::string &data, size_t partSize)
{
    std::string digests;
    for (size_t at = 0; at < data.size(); at += partSize) {
        const std::string hex = md5Hex(data.substr(at, partSize));
        for (size_t i = 0; i < hex.size(); i += 2) {
            digests += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
    }
    const size_t count = (data.size() + partSize - 1) / partSize;
    return "\"" + md5Hex(digests) + "-" + std::to_string(count) + "\"";
}

// The part number of a request target, or 0.
int partNumberOf(const std::string &target)
{
    std::vector<std::string> groups;
    return testsupport::searches(target, "[?&]partNumber=([0-9]+)", groups) ? std::stoi(groups[0])
                                                                           : 0;
}

S3Server::Options partsServer(const std::vector<std::string> &faults = {})
{
    S3Server::Options options;
    options.maxSinglePut = 6 * MiB;  // a file of the tests' sizes cannot go whole
    for (const std::string &fault : faults) {
        options.extraArgs.insert(options.extraArgs.end(), {"--part-fault", fault});
    }
    return options;
}

class Parts : public ServerSuite
{
protected:
    static void SetUpTestSuite() { startServer(partsServer()); }

    std::map<std::string, std::string> partsEnv(const std::string &root) const
    {
        std::map<std::string, std::string> e = env(root);
        e["PUBLISH_MULTIPART_THRESHOLD"] = "5M";
        e["PUBLISH_PART_SIZE"] = "5M";
        e["PUBLISH_INDEX"] = "0";
        e["PUBLISH_SUMMARY"] = "1";
        return e;
    }

    // The bucket's incomplete uploads, "KEY ID" each.
    std::vector<std::string> incompleteUploads(const S3Server &server, const std::string &bucket) const
    {
        const testsupport::ProcessResult run = python(
            server,
            "for u in c.list_multipart_uploads(Bucket=args[0]).get('Uploads', []):\n"
            "    emit(u['Key'], u['UploadId'])\n",
            {bucket});
        EXPECT_EQ(0, run.exitCode) << run.err;
        return splitLines(run.out);
    }

    // The parts of the multipart uploads the server received, by number.
    static std::vector<int> partsSent(const S3Server &server)
    {
        std::vector<int> numbers;
        for (const S3LogEntry &entry : server.requests()) {
            if (entry.method == "PUT" && partNumberOf(entry.target) > 0) {
                numbers.push_back(partNumberOf(entry.target));
            }
        }
        std::sort(numbers.begin(), numbers.end());
        return numbers;
    }

    // A site of one large file (and a small one beside it) in dir.
    std::string writeSite(const TempDir &dir, const std::string &big) const
    {
        const std::string root = fs::canonical(dir.path()).string() + "/site";
        writeFile(root + "/big.bin", big);
        writeFile(root + "/small.txt", "small\n");
        return root;
    }
};

// The rule of the part size, the ETag of parts, and the settings' checks.
TEST(PartRule, PartSizeGrowsByWholeMiBForHugeFilesAndSettingsAreChecked)
{
    EXPECT_EQ(16 * MiB, partSizeFor(100 * MiB, 16 * MiB));
    EXPECT_EQ(16 * MiB, partSizeFor(10000 * 16 * MiB, 16 * MiB));
    EXPECT_EQ(17 * MiB, partSizeFor(10000 * 16 * MiB + 1, 16 * MiB));
    EXPECT_EQ(10000u, partCountOf(10000 * 16 * MiB, 16 * MiB));
    const uint64_t huge = 5ull * 1024 * 1024 * MiB;  // 5 TiB
    EXPECT_LE(partCountOf(huge, partSizeFor(huge, 5 * MiB)), 10000u);
    EXPECT_EQ(0u, (partSizeFor(huge, 5 * MiB) - 5 * MiB) % MiB);

    EXPECT_EQ(3u, partsInETag("0123456789abcdef0123456789abcdef-3"));
    EXPECT_EQ(0u, partsInETag("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(0u, partsInETag("0123456789abcdef0123456789abcdeg-3"));
    EXPECT_EQ(0u, partsInETag("0123456789abcdef0123456789abcdef-0"));
    const std::string data = bytes(12 * MiB + 5, 7);
    PartHasher hasher(5 * MiB);
    hasher.update(reinterpret_cast<const unsigned char *>(data.data()), 3);
    hasher.update(reinterpret_cast<const unsigned char *>(data.data()) + 3, data.size() - 3);
    EXPECT_EQ(partsETagOf(data, 5 * MiB), "\"" + partsETag(hasher.finish()) + "\"");

    uint64_t size = 0;
    EXPECT_TRUE(parseByteSize("16M", size));
    EXPECT_EQ(16 * MiB, size);
    EXPECT_TRUE(parseByteSize("5242880", size));
    EXPECT_EQ(5 * MiB, size);
    EXPECT_TRUE(parseByteSize("1GiB", size));
    EXPECT_EQ(1024 * MiB, size);
    for (const char *bad : {"", "M", "16 M", "16MB", "-5M", "1.5G", "16m"}) {
        EXPECT_FALSE(parseByteSize(bad, size)) << bad;
    }
    // The catalogue's one reading of a large file makes its parts' digests
    // too: the ETag of its parts is known, and the digests serve the upload.
    TempDir dir;
    writeFile(dir / "big.bin", data);
    const Outcome digested = inChild([&] {
        multipartThresholdSetting = 5 * MiB;
        partSizeSetting = 5 * MiB;
        setDigestClock([] { return std::time(nullptr) + 10; });
        std::string hex;
        FileIdentity identity;
        bool settled = false;
        std::vector<RawDigest> parts;
        return digestFileWithIdentity(dir / "big.bin", hex, identity, settled) && settled &&
                       hex == md5Hex(data) &&
                       knownContentETag(hex, data.size(), partsETagOf(data, 5 * MiB).substr(1, 34)) &&
                       recallPartDigests(identity, 5 * MiB, parts) && parts.size() == 3
                   ? 0
                   : 1;
    });
    EXPECT_EQ(0, digested.status);

    const Outcome run = inChild([] {
        ::setenv("PUBLISH_PART_SIZE", "4M", 1);
        std::string problem;
        const bool loaded = loadPartSettings(problem);
        std::printf("%s\n", problem.c_str());
        return loaded ? 0 : 1;
    });
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("PUBLISH_PART_SIZE must be a size from 5 MiB to 5 GiB (bytes, or with K, M or G: "
              "16M), not \"4M\"\n",
              run.out);
}

// Stored whole through the parts, with every property of a single upload set
// when the upload starts; the next run, without a digest store, finds the
// ETag of the parts its own and sends nothing.
TEST_F(Parts, LargeFileIsStoredInPartsAndFoundUnchangedNextRun)
{
    TempDir dir;
    const std::string big = bytes(13 * 1000 * 1000, 1);
    const std::string root = writeSite(dir, big);
    writeFile(root + "/_headers", "/big.bin\n  Cache-Control: max-age=60\n");

    Outcome run = runPublish({}, partsEnv(root));
    EXPECT_EQ(0, run.status) << run.out;
    // The file's report is a single upload's.
    EXPECT_NE(std::string::npos,
              run.out.find("\nupload:" + root + "/big.bin ; big.bin\nsucceed\n")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("summary: 2 uploaded (13000006 bytes), 0 unchanged, "
                                              "0 failed, 0 deleted"))
        << run.out;
    EXPECT_EQ((std::vector<int>{1, 2, 3}), partsSent(*server_));
    bool started = false;
    for (const S3LogEntry &entry : server_->requests()) {
        if (partNumberOf(entry.target) > 0) {
            EXPECT_EQ(md5Base64(big.substr((partNumberOf(entry.target) - 1) * 5 * MiB, 5 * MiB)),
                      entry.header("Content-MD5"));
        }
        if (entry.method == "POST" && entry.target.find("?uploads") != std::string::npos) {
            started = true;
            EXPECT_EQ("public-read", entry.header("x-amz-acl"));
            EXPECT_EQ("REDUCED_REDUNDANCY", entry.header("x-amz-storage-class"));
            EXPECT_EQ("max-age=60", entry.header("Cache-Control"));
            EXPECT_FALSE(entry.header("Content-Type").empty());
        }
        // Nothing of the large file went whole.
        EXPECT_FALSE(entry.method == "PUT" && keyOfTarget(entry.target) == "big.bin" &&
                     partNumberOf(entry.target) == 0);
    }
    EXPECT_TRUE(started);
    const BucketContents bucket = readBucket(*server_, bucket_, {"big.bin"});
    const StoredObject &stored = bucket.objects.at("big.bin");
    EXPECT_EQ(big.size(), stored.size);
    EXPECT_EQ(md5Hex(big), stored.bodyMd5);
    EXPECT_EQ(partsETagOf(big, 5 * MiB), stored.eTag);
    EXPECT_EQ("REDUCED_REDUNDANCY", stored.storageClass);
    EXPECT_EQ(grantsPublicRead(), stored.grants);
    EXPECT_EQ("max-age=60", server_->headObject(bucket_, "big.bin").header("Cache-Control"));
    EXPECT_TRUE(incompleteUploads(*server_, bucket_).empty());

    // Without the digest store's record: matched by its own parts' digests.
    server_->clearLog();
    std::map<std::string, std::string> noStore = partsEnv(root);
    noStore["PUBLISH_CACHE_DIR"] = "none";
    run = runPublish({}, noStore);
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("summary: 0 uploaded (0 bytes), 2 unchanged"))
        << run.out;
    // Only reads: the listing (and a HEAD for the headers _headers gives it).
    for (const S3LogEntry &entry : server_->requests()) {
        EXPECT_TRUE(entry.method == "GET" || entry.method == "HEAD") << entry.method << " "
                                                                     << entry.target;
    }
    // With it: by the ETag it recorded.
    server_->clearLog();
    run = runPublish({}, partsEnv(root));
    EXPECT_NE(std::string::npos, run.out.find("summary: 0 uploaded (0 bytes), 2 unchanged"))
        << run.out;
}

// An object another tool stored in parts of 8 MiB is this file.
TEST_F(Parts, ObjectStoredByBotocoreInPartsOf8MiBIsUnchanged)
{
    TempDir dir;
    // Two parts of 8 MiB or of 5 MiB: only the first is the object's.
    const std::string big = bytes(9 * 1000 * 1000, 2);
    const std::string root = writeSite(dir, big);
    const testsupport::ProcessResult stored = python(
        *server_,
        "data = open(args[2], 'rb').read()\n"
        "u = c.create_multipart_upload(Bucket=args[0], Key=args[1])['UploadId']\n"
        "size = 8 * 1024 * 1024\n"
        "parts = []\n"
        "for n, at in enumerate(range(0, len(data), size), 1):\n"
        "    e = c.upload_part(Bucket=args[0], Key=args[1], PartNumber=n, UploadId=u,\n"
        "                      Body=data[at:at + size])['ETag']\n"
        "    parts.append({'ETag': e, 'PartNumber': n})\n"
        "r = c.complete_multipart_upload(Bucket=args[0], Key=args[1], UploadId=u,\n"
        "                                MultipartUpload={'Parts': parts})\n"
        "emit(r['ETag'])\n",
        {bucket_, "big.bin", root + "/big.bin"});
    ASSERT_EQ(0, stored.exitCode) << stored.err;
    EXPECT_EQ(partsETagOf(big, 8 * MiB) + "\n", stored.out);
    storeTexts(*server_, bucket_, dir, {{"small.txt", "small\n"}});
    server_->clearLog();

    std::map<std::string, std::string> e = partsEnv(root);
    e["PUBLISH_CACHE_DIR"] = "none";
    const Outcome run = runPublish({}, e);
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("summary: 0 uploaded (0 bytes), 2 unchanged"))
        << run.out;
    for (const S3LogEntry &entry : server_->requests()) {
        EXPECT_EQ("GET", entry.method) << entry.target;
    }
}

// A run killed after some parts left its upload: the next one continues it,
// sending only the missing part, and aborts another upload of the key whose
// parts are not this file's. A dry run first says so.
TEST_F(Parts, UploadLeftByAKilledRunIsContinuedWithTheMissingPartsOnly)
{
    TempDir dir;
    const std::string big = bytes(13 * 1000 * 1000, 3);
    const std::string root = writeSite(dir, big);
    writeFile(dir / "other", bytes(5 * MiB, 4));
    // As a killed run leaves them: an upload with the file's first two parts,
    // and an older one with a part of other bytes.
    const testsupport::ProcessResult left = python(
        *server_,
        "data = open(args[2], 'rb').read()\n"
        "other = open(args[3], 'rb').read()\n"
        "stale = c.create_multipart_upload(Bucket=args[0], Key=args[1])['UploadId']\n"
        "c.upload_part(Bucket=args[0], Key=args[1], PartNumber=1, UploadId=stale, Body=other)\n"
        "u = c.create_multipart_upload(Bucket=args[0], Key=args[1])['UploadId']\n"
        "size = 5 * 1024 * 1024\n"
        "for n in (1, 2):\n"
        "    c.upload_part(Bucket=args[0], Key=args[1], PartNumber=n, UploadId=u,\n"
        "                  Body=data[(n - 1) * size:n * size])\n"
        "emit(stale)\n"
        "emit(u)\n",
        {bucket_, "big.bin", root + "/big.bin", dir / "other"});
    ASSERT_EQ(0, left.exitCode) << left.err;
    const std::vector<std::string> ids = splitLines(left.out);
    ASSERT_EQ(2u, ids.size());
    const std::string &stale = ids[0];
    const std::string &continued = ids[1];

    std::map<std::string, std::string> e = partsEnv(root);
    e["PUBLISH_DRY_RUN"] = "1";
    Outcome run = runPublish({}, e);
    EXPECT_EQ(0, run.status) << run.out;
    const std::string said = "upload:" + root + "/big.bin ; big.bin\n";
    const std::string continueLine =
        "continue:big.bin ; uploadId:" + continued + " ; 2 of 3 parts stored\n";
    const std::string abortLine = "abort:big.bin ; uploadId:" + stale + "\n";
    // Listed in order of start: the stale one first.
    EXPECT_NE(std::string::npos, run.out.find(said + abortLine + continueLine + "dry run\n"))
        << run.out;
    EXPECT_EQ(2u, incompleteUploads(*server_, bucket_).size());

    server_->clearLog();
    run = runPublish({}, partsEnv(root));
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_NE(std::string::npos, run.out.find(said + "succeed\n")) << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("continue:")) << run.out;
    EXPECT_EQ((std::vector<int>{3}), partsSent(*server_));
    int aborted = 0;
    for (const S3LogEntry &entry : server_->requests()) {
        if (entry.method == "DELETE") {
            ++aborted;
            EXPECT_NE(std::string::npos, entry.target.find(stale)) << entry.target;
        }
        EXPECT_FALSE(entry.method == "POST" && entry.target.find("?uploads") != std::string::npos)
            << "a new upload was started";
    }
    EXPECT_EQ(1, aborted);
    // Read back without its ACL, which the run that started it did not set.
    const BucketContents bucket = readBucket(*server_, bucket_);
    ASSERT_EQ(2u, bucket.listed.size());
    EXPECT_EQ("big.bin", bucket.listed[0].key);
    EXPECT_EQ(partsETagOf(big, 5 * MiB), bucket.listed[0].eTag);
    EXPECT_EQ(md5Hex(big), md5Hex(server_->getObject(bucket_, "big.bin").body));
    EXPECT_TRUE(incompleteUploads(*server_, bucket_).empty());
}

// A part refused once with SlowDown is sent again, with a retry line, and
// the file is stored; a part refused for good aborts the upload: nothing is
// stored or left, the file fails and so does the run.
TEST_F(Parts, PartRefusedOnceIsSentAgainPartRefusedForGoodAborts)
{
    S3Server server(partsServer({"2:SlowDown:1", "3:AccessDenied"}));
    ASSERT_TRUE(server.running()) << server.error();
    ASSERT_TRUE(server.createBucket("refusing"));
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    std::map<std::string, std::string> e = partsEnv(root);
    e["PUBLISH_ENDPOINT"] = server.hostPort();
    e["CURL_CA_BUNDLE"] = server.caBundle();
    e["PUBLISH_KEY_FILE"] = server.writeKeyFile();
    e["PUBLISH_BUCKET"] = "refusing";

    // Two parts: the second is refused once.
    const std::string retried = bytes(8 * 1000 * 1000, 6);
    writeFile(root + "/retried.bin", retried);
    Outcome run = runPublish({}, e);
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_NE(std::string::npos,
              run.out.find("upload:" + root + "/retried.bin ; retried.bin\n"
                           "retry:retried.bin ; status:" +
                           std::to_string(S3StatusErrorSlowDown) + " ; attempt 1\nsucceed\n"))
        << run.out;
    EXPECT_EQ((std::vector<int>{1, 2, 2}), partsSent(server));
    const BucketContents bucket = readBucket(server, "refusing", {"retried.bin"});
    EXPECT_EQ(md5Hex(retried), bucket.objects.at("retried.bin").bodyMd5);

    // Three parts: the third is refused for good.
    fs::remove(root + "/retried.bin");
    writeFile(root + "/refused.bin", bytes(11 * 1000 * 1000, 5));
    server.clearLog();
    run = runPublish({}, e);
    EXPECT_EQ(1, run.status) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("upload:" + root + "/refused.bin ; refused.bin\n"
                                              "status:" +
                                              std::to_string(S3StatusErrorAccessDenied) + "\n"))
        << run.out;
    EXPECT_NE(std::string::npos, run.out.find("0 uploaded (0 bytes), 0 unchanged, 1 failed"))
        << run.out;
    EXPECT_EQ((std::vector<std::string>{"retried.bin"}), readBucket(server, "refusing").keys());
    EXPECT_TRUE(incompleteUploads(server, "refusing").empty());
}

// A completion whose answer is lost on the way is tried again; the service
// then knows the upload no more (NoSuchUpload), and the object it stored
// with these very parts shows that the first attempt did complete it.
TEST_F(Parts, CompletionWhoseAnswerWasLostIsConfirmedByTheObject)
{
    S3Server::Options options = partsServer();
    options.extraArgs.insert(options.extraArgs.end(), {"--complete-lost", "1"});
    S3Server server(options);
    ASSERT_TRUE(server.running()) << server.error();
    ASSERT_TRUE(server.createBucket("lost"));
    TempDir dir;
    const std::string big = bytes(11 * 1000 * 1000, 4);
    const std::string root = writeSite(dir, big);
    std::map<std::string, std::string> e = partsEnv(root);
    e["PUBLISH_ENDPOINT"] = server.hostPort();
    e["CURL_CA_BUNDLE"] = server.caBundle();
    e["PUBLISH_KEY_FILE"] = server.writeKeyFile();
    e["PUBLISH_BUCKET"] = "lost";

    const Outcome run = runPublish({}, e);
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("upload:" + root + "/big.bin ; big.bin\nretry:big.bin ; status:"))
        << run.out;
    std::vector<std::string> completions;
    for (const S3LogEntry &entry : server.requests()) {
        if (entry.method == "POST" && entry.target.find("uploadId=") != std::string::npos) {
            completions.push_back(entry.errorCode.empty() ? std::to_string(entry.status)
                                                          : entry.errorCode);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"0", "NoSuchUpload"}), completions);
    const BucketContents bucket = readBucket(server, "lost", {"big.bin"});
    EXPECT_EQ(md5Hex(big), bucket.objects.at("big.bin").bodyMd5);
    EXPECT_TRUE(incompleteUploads(server, "lost").empty());
}

// publish FILE sends a large file in parts too, with the same report.
TEST_F(Parts, SingleFileRunSendsALargeFileInParts)
{
    TempDir dir;
    const std::string big = bytes(11 * 1000 * 1000, 8);
    writeFile(dir / "film.bin", big);
    const Outcome run = runPublish({dir / "film.bin"}, partsEnv(dir.path()));
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ("succeed\n", run.out);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), partsSent(*server_));
    const BucketContents bucket = readBucket(*server_, bucket_, {"film.bin"});
    EXPECT_EQ(md5Hex(big), bucket.objects.at("film.bin").bodyMd5);
    EXPECT_EQ(partsETagOf(big, 5 * MiB), bucket.objects.at("film.bin").eTag);
    EXPECT_EQ(grantsPublicRead(), bucket.objects.at("film.bin").grants);
}

std::string changingPath;

void changeFile(int partNumber)
{
    if (partNumber == 1) {
        std::ofstream(changingPath, std::ios::binary | std::ios::app) << "more";
    }
}

// A file that changes once its first part is stored is not made whole: the
// upload is aborted and the file reported as changed while it was read.
TEST_F(Parts, FileChangedBetweenPartsIsNotCompleted)
{
    TempDir dir;
    const std::string big = bytes(11 * 1000 * 1000, 7);
    const std::string root = writeSite(dir, big);
    changingPath = root + "/big.bin";
    const Outcome run = inChild([&] {
        useServer();
        jobsSetting = 1;  // the parts one after another
        multipartThresholdSetting = 5 * MiB;
        partSizeSetting = 5 * MiB;
        setPartStoredHook(&changeFile);
        sync(bucket_, root, false);
        return publishHadFailure() ? 1 : 0;
    });
    EXPECT_EQ(1, run.status) << run.out;
    EXPECT_NE(std::string::npos,
              run.out.find("upload:" + root + "/big.bin ; big.bin\nstatus:" +
                           std::to_string(S3StatusAbortedByCallback) +
                           "\nresource:\nmessage:AbortedByCallback: the file changed while it "
                           "was read; its upload was aborted\n"))
        << run.out;
    EXPECT_EQ((std::vector<int>{1, 2, 3}), partsSent(*server_));
    EXPECT_EQ((std::vector<std::string>{"small.txt"}), readBucket(*server_, bucket_).keys());
    EXPECT_TRUE(incompleteUploads(*server_, bucket_).empty());
}

}  // namespace
