// The parts a large file is sent in, and the digests that tell whether an
// object stored in parts holds a file's bytes. The service gives an object
// made of parts the ETag "MD5-N": the MD5 of its N parts' binary MD5 digests
// one after the other, then "-" and N, which only the same bytes cut into
// the same parts give again.
#ifndef PUBLISH_PARTDIGESTS_H
#define PUBLISH_PARTDIGESTS_H

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// An MD5 digest, its 16 bytes.
using RawDigest = std::array<unsigned char, 16>;

const uint64_t mebibyte = 1024 * 1024;
const uint64_t leastPartSize = 5 * mebibyte;  // the service's least part but the last
const uint64_t mostParts = 10000;             // the most parts of one upload

// The size of the parts of a file of size bytes cut into parts of preferred
// bytes: preferred, grown by whole MiB until the file needs no more than
// mostParts parts.
uint64_t partSizeFor(uint64_t size, uint64_t preferred);

// How many parts of partSize bytes a file of size bytes is cut into (the last
// one may be shorter); an empty file is one empty part.
uint64_t partCountOf(uint64_t size, uint64_t partSize);

// The tool's rule, with its settings (settings/transferSettings.h): whether a
// file of size bytes goes in parts, and the size of its parts when it does.
bool goesInParts(uint64_t size);
uint64_t toolPartSize(uint64_t size);

// N of an ETag "MD5-N" (32 hex digits, "-", a part count from 1 to
// mostParts), or 0 for any other ETag.
uint64_t partsInETag(const std::string &eTag);

// The ETag of an object made of parts with these digests, in order:
// lower-case hex, "-", their count; no quotes.
std::string partsETag(const std::vector<RawDigest> &parts);

// The MD5 digests of the consecutive parts of one stream of bytes.
class PartHasher
{
public:
    explicit PartHasher(uint64_t partSize);
    ~PartHasher();
    PartHasher(const PartHasher &) = delete;
    PartHasher &operator=(const PartHasher &) = delete;

    void update(const unsigned char *data, std::size_t size);
    // Ends the last part and gives the digests of all; call once.
    std::vector<RawDigest> finish();
    uint64_t bytes() const { return bytes_; }

private:
    uint64_t partSize_;
    uint64_t inPart_ = 0;  // bytes of the part being hashed
    uint64_t bytes_ = 0;
    EVP_MD_CTX *ctx_;
    std::vector<RawDigest> parts_;
};

// A PartHasher on a thread of its own, fed copies of the bytes (a few
// buffers at most), so that a reading that digests the same bytes whole on
// its own thread takes the time of one digest, not two. Without a thread
// (none could be started) it hashes on the caller's.
class PartHasherAlongside
{
public:
    explicit PartHasherAlongside(uint64_t partSize);
    ~PartHasherAlongside();
    PartHasherAlongside(const PartHasherAlongside &) = delete;
    PartHasherAlongside &operator=(const PartHasherAlongside &) = delete;

    void update(const unsigned char *data, std::size_t size);
    // Waits for the bytes given, then as PartHasher::finish; call once.
    std::vector<RawDigest> finish();
    uint64_t bytes() const;  // once finished

private:
    struct Shared;
    std::unique_ptr<Shared> shared_;
};

// What is known of content: bytes whose MD5 is md5Hex and whose size is size
// make, cut into parts, the object ETag eTag. Noted when the tool cut them
// (the catalogue's reading of a large file, or the parts sizes of another
// tool found to match), so that a later comparison needs no reading. Safe on
// several threads at once.
void noteContentETag(const std::string &md5Hex, uint64_t size, const std::string &eTag);
bool knownContentETag(const std::string &md5Hex, uint64_t size, const std::string &eTag);

// Whether eTag, an ETag "MD5-N", is that of the bytes of the file at path
// (size bytes, MD5 md5Hex) cut into N parts by the part sizes tools commonly
// use: 5, 8, 15 and 16 MiB, the tool's own, and the size that cuts the file
// into N equal parts, rounded to whole MiB; those that give N parts are
// tried, all in one reading of the file (none for N = 1, whose ETag follows
// from md5Hex). Only for a file of leastPartSize bytes or more; a file that
// cannot be read, or reads other than md5Hex says, matches nothing. A match
// is noted (noteContentETag).
bool partsETagMatchesFile(const std::string &path, uint64_t size, const std::string &md5Hex,
                          const std::string &eTag);

#endif
