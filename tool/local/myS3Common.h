// Digests of local files and the records made from them.
#ifndef PUBLISH_MYS3COMMON_H
#define PUBLISH_MYS3COMMON_H

#include <openssl/types.h>
#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <cstdint>
#include <string>
#include <vector>

#include "local/partDigests.h"
#include "s3/myS3Obj.h"

// ---- Digests and encoders ----

// One MD5 computation over any number of update() calls.
class MyMD5
{
public:
    // hexOutput: finalize() gives 32 lower-case hex digits, else the 16 raw bytes.
    explicit MyMD5(bool hexOutput);
    ~MyMD5();
    MyMD5(const MyMD5 &) = delete;
    MyMD5 &operator=(const MyMD5 &) = delete;

    void update(const std::string &data);
    void update(const void *data, size_t size);
    // Ends the digest; call once.
    std::string finalize();

private:
    EVP_MD_CTX *ctx;
    bool bHexOutput;
};

// Base64 (no line breaks, padded) through a filter BIO over a memory sink.
// One encoder serves one update(): each update ends the stream with padding.
class MyBase64Encoder
{
public:
    MyBase64Encoder();
    ~MyBase64Encoder();
    MyBase64Encoder(const MyBase64Encoder &) = delete;
    MyBase64Encoder &operator=(const MyBase64Encoder &) = delete;

    void update(const std::string &data);
    // Returns the encoded text and releases the chain; call once.
    std::string finalize();

private:
    std::string encoded;
    BIO *chain;
};

// What tells one version of a file's content from another without reading
// it: any write or attribute change moves the change time, which no one can
// set, and a copy has another inode.
struct FileIdentity
{
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;
};

FileIdentity identityOf(const struct stat &st);

// The same device, inode, size, and modification and change times to the
// nanosecond.
bool sameIdentity(const FileIdentity &a, const FileIdentity &b);

// MD5 of a file's bytes as 32 lower-case hex digits. False, with out left as
// it was, when the file cannot be opened.
bool calculateMD5Hex(const std::string &path, std::string &out);

// The same, with the file's identity as it was before its first byte was
// read, and whether the digest may be kept (the file was read whole and has
// rested long enough: see digestSettled). A settled digest may serve the
// upload's Content-MD5 while the file keeps its identity (md5Base64Of). A
// file that goes in parts (goesInParts) has its parts' digests made in the
// same reading: the ETag they give is noted for its bytes (noteContentETag),
// and, when settled, they serve its upload (recallPartDigests). Safe on
// several threads at once.
bool digestFileWithIdentity(const std::string &path, std::string &hex, FileIdentity &identity,
                            bool &settled);

// The digests of the parts of partSize bytes of a file that has identity, as
// digestFileWithIdentity made them; false when they are not known.
bool recallPartDigests(const FileIdentity &identity, uint64_t partSize,
                       std::vector<RawDigest> &parts);

// MD5 of a file's bytes as the 24-character Base64 text for Content-MD5.
// False, with out left as it was, when the file cannot be opened.
bool calculateMD5Base64(const std::string &path, std::string &out);

// A file's digest as a run's catalogue knows it (lower-case hex; empty:
// none), with the identity the file had when the digest was made.
struct CataloguedDigest
{
    std::string md5;
    FileIdentity identity = {};
};

// The same as calculateMD5Base64, but while the file at path keeps known's
// identity, known's digest (a settled one the catalogue made, or one the
// store vouched for) is taken instead of a reading of the file.
bool md5Base64Of(const std::string &path, const CataloguedDigest &known, std::string &out);

// Whether a file stamped with these modification and change times at now has
// rested long enough for its digest to be kept: a change later still would
// surely move its change time.
bool digestSettled(const timespec &modified, const timespec &changed, const timespec &now);

// What a digest of the open file fd is made against: its stat, and the time
// it was taken (the digest clock's, see below). False when either is missing.
bool stampBeforeDigest(int fd, struct stat &st, timespec &now);

// Whether the digest of a regular file stamped with st at now may be kept,
// once its reading is over; whole: it was read to its end without an error.
bool settledAfterReading(const struct stat &st, const timespec &now, bool whole);

// Test seam: the clock (seconds since the epoch) by which a file counts as
// settled long enough for its digest to be remembered; null: the real one.
void setDigestClock(time_t (*clock)());

// ---- Local file records ----

// Size of the regular file at path (links followed). False, size untouched,
// when path cannot be stat'ed or is not a regular file.
bool getFileSize(const std::string &path, uint64_t &size);

// Fills obj with key, size, modification time and hex MD5 of the regular file
// at path. False when it is not a readable regular file.
bool populateS3Obj(const std::string &path, const std::string &key, S3Obj &obj);

// Lower-case hex of every byte, high nibble first.
std::string convertToHex(const std::string &data);

// "0"-"9", "a"-"f" for 0 to 15.
char ch2hex(unsigned char n);

#endif
