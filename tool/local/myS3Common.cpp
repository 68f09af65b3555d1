#include "local/myS3Common.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// ---- Digests and encoders ----

MyMD5::MyMD5(bool hexOutput) : ctx(EVP_MD_CTX_new()), bHexOutput(hexOutput)
{
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
}

MyMD5::~MyMD5()
{
    EVP_MD_CTX_free(ctx);
}

void MyMD5::update(const std::string &data)
{
    update(data.data(), data.size());
}

void MyMD5::update(const void *data, size_t size)
{
    EVP_DigestUpdate(ctx, data, size);
}

std::string MyMD5::finalize()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    std::string raw(reinterpret_cast<const char *>(digest), length);
    return bHexOutput ? convertToHex(raw) : raw;
}

MyBase64Encoder::MyBase64Encoder()
{
    BIO *filter = BIO_new(BIO_f_base64());
    BIO *sink = BIO_new(BIO_s_mem());
    BIO_set_flags(filter, BIO_FLAGS_BASE64_NO_NL);
    chain = BIO_push(filter, sink);
}

MyBase64Encoder::~MyBase64Encoder()
{
    // Normally finalize() has released the chain already.
    BIO_free_all(chain);
}

void MyBase64Encoder::update(const std::string &data)
{
    BIO_write(chain, data.data(), static_cast<int>(data.size()));
    (void)BIO_flush(chain);
    char *text = nullptr;
    const long length = BIO_get_mem_data(chain, &text);
    if (text) {
        encoded.append(text, static_cast<size_t>(length));
    }
}

std::string MyBase64Encoder::finalize()
{
    BIO_free_all(chain);
    chain = nullptr;
    return encoded;
}

namespace {

bool sameTime(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool sameStamp(const FileIdentity &a, const FileIdentity &b)
{
    return a.size == b.size && sameTime(a.modified, b.modified) && sameTime(a.changed, b.changed);
}

// The clock the settling is judged by (null: the real one); see setDigestClock.
time_t (*digestClock)() = nullptr;

}  // namespace

// A change made within the same tick of the file system's clock as the stamp
// that was read leaves the stamp as it was, so a digest is kept only once that
// tick is surely over. The kernel stamps changes from a clock that moves at
// least every 10 ms; a file system that keeps whole seconds (or two, as FAT
// does) shows it in a change time without a fraction, and waits longer.
bool digestSettled(const timespec &modified, const timespec &changed, const timespec &now)
{
    const bool coarse = changed.tv_nsec == 0;
    const int64_t marginNs = coarse ? 2000000000LL : 50000000LL;
    const auto ns = [](const timespec &t) {
        return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
    };
    return ns(modified) + marginNs < ns(now) && ns(changed) + marginNs < ns(now);
}

namespace {

// Raw digests of settled files read for the catalogue, by device and inode, so
// that an upload of an unchanged file does not read it again for its
// Content-MD5. A file whose stamp has moved since is read afresh.
struct KnownDigest
{
    FileIdentity stamp;
    unsigned char raw[16];
    // A file that goes in parts: its parts' digests, of partSize bytes each.
    uint64_t partSize = 0;
    std::vector<RawDigest> parts;
};

std::map<std::pair<dev_t, ino_t>, KnownDigest> knownDigests;
// The catalogue's digests may be made on several threads at once.
std::mutex knownDigestsMutex;

void rememberDigest(const FileIdentity &stamp, const std::string &raw, uint64_t partSize,
                    std::vector<RawDigest> parts)
{
    if (raw.size() != sizeof(KnownDigest::raw)) {
        return;
    }
    std::lock_guard<std::mutex> lock(knownDigestsMutex);
    KnownDigest &known = knownDigests[{stamp.device, stamp.inode}];
    known.stamp = stamp;
    std::memcpy(known.raw, raw.data(), raw.size());
    known.partSize = partSize;
    known.parts = std::move(parts);
}

bool recalledDigest(const std::string &path, std::string &raw)
{
    struct stat st;
    std::lock_guard<std::mutex> lock(knownDigestsMutex);
    if (knownDigests.empty() || ::stat(path.c_str(), &st) != 0) {
        return false;
    }
    const auto found = knownDigests.find({st.st_dev, st.st_ino});
    if (found == knownDigests.end() || !sameStamp(found->second.stamp, identityOf(st))) {
        return false;
    }
    raw.assign(reinterpret_cast<const char *>(found->second.raw), sizeof(KnownDigest::raw));
    return true;
}

// Streams the file through an MD5 (raw bytes); the first empty read (end of
// file or error) ends it. identity is the file's as it was before the first
// byte was read, so a write during the reading moves the file away from it;
// settled tells whether the digest may be kept (the whole file was read and
// its last change is surely over). parts, when given, gets the digests of the
// parts of a file that goes in parts (none for another), of partSize bytes,
// made in the same reading.
bool digestFile(const std::string &path, std::string &raw, FileIdentity *identity, bool *settled,
                std::vector<RawDigest> *parts = nullptr, uint64_t *partSize = nullptr)
{
    FILE *file = std::fopen(path.c_str(), "r");
    if (!file) {
        return false;
    }
    struct stat st;
    timespec now = {};
    const bool stamped = (identity || settled) && stampBeforeDigest(fileno(file), st, now);
    MyMD5 md5(false);
    // A file that goes in parts is cut by the size its parts are sent in.
    const uint64_t cut = stamped && parts && S_ISREG(st.st_mode) &&
                                 goesInParts(static_cast<uint64_t>(st.st_size))
                             ? toolPartSize(static_cast<uint64_t>(st.st_size))
                             : 0;
    // Its parts are hashed alongside: the reading takes the time of one digest.
    std::unique_ptr<PartHasherAlongside> hasher =
        cut ? std::make_unique<PartHasherAlongside>(cut) : nullptr;
    unsigned char buffer[64 * 1024];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        md5.update(buffer, n);
        if (hasher) {
            hasher->update(buffer, n);
        }
    }
    const bool whole = !std::ferror(file);
    std::fclose(file);
    raw = md5.finalize();
    // Parts of a file that did not read as long as it was sized would not be
    // the parts of an upload of it.
    if (hasher) {
        std::vector<RawDigest> digests = hasher->finish();
        if (whole && hasher->bytes() == static_cast<uint64_t>(st.st_size)) {
            *parts = std::move(digests);
            *partSize = cut;
        }
    }
    if (identity && stamped) {
        *identity = identityOf(st);
    }
    if (settled) {
        *settled = stamped && settledAfterReading(st, now, whole);
    }
    return true;
}

// The 16 bytes of a digest written as 32 hex digits; false for other text.
bool rawOfHex(const std::string &hex, std::string &raw)
{
    if (hex.size() != 32) {
        return false;
    }
    raw.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int byte = 0;
        for (const char c : {hex[i], hex[i + 1]}) {
            const int digit = c >= '0' && c <= '9' ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) {
                return false;
            }
            byte = byte * 16 + digit;
        }
        raw += static_cast<char>(byte);
    }
    return true;
}

std::string base64Of(const std::string &raw)
{
    MyBase64Encoder encoder;
    encoder.update(raw);
    return encoder.finalize();
}

}  // namespace

bool stampBeforeDigest(int fd, struct stat &st, timespec &now)
{
    if (::fstat(fd, &st) != 0 || ::clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return false;
    }
    if (digestClock) {
        now.tv_sec = digestClock();
    }
    return true;
}

bool settledAfterReading(const struct stat &st, const timespec &now, bool whole)
{
    return whole && S_ISREG(st.st_mode) && digestSettled(st.st_mtim, st.st_ctim, now);
}

void setDigestClock(time_t (*clock)())
{
    digestClock = clock;
}

bool calculateMD5Hex(const std::string &path, std::string &out)
{
    FileIdentity identity;
    bool settled = false;
    return digestFileWithIdentity(path, out, identity, settled);
}

bool digestFileWithIdentity(const std::string &path, std::string &hex, FileIdentity &identity,
                            bool &settled)
{
    std::string raw;
    std::vector<RawDigest> parts;
    uint64_t partSize = 0;
    if (!digestFile(path, raw, &identity, &settled, &parts, &partSize)) {
        return false;
    }
    hex = convertToHex(raw);
    if (!parts.empty()) {
        // These bytes, sent in parts, make this ETag, whatever becomes of the file.
        noteContentETag(hex, static_cast<uint64_t>(identity.size), partsETag(parts));
    }
    if (settled && !parts.empty()) {
        // A whole file's digest goes with its upload (md5Base64Of); only the
        // parts of one that goes in parts are kept here for it.
        rememberDigest(identity, raw, partSize, std::move(parts));
    }
    return true;
}

bool recallPartDigests(const FileIdentity &identity, uint64_t partSize,
                       std::vector<RawDigest> &parts)
{
    std::lock_guard<std::mutex> lock(knownDigestsMutex);
    const auto found = knownDigests.find({identity.device, identity.inode});
    if (found == knownDigests.end() || !sameIdentity(found->second.stamp, identity) ||
        found->second.partSize != partSize || found->second.parts.empty()) {
        return false;
    }
    parts = found->second.parts;
    return true;
}

FileIdentity identityOf(const struct stat &st)
{
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool sameIdentity(const FileIdentity &a, const FileIdentity &b)
{
    return a.device == b.device && a.inode == b.inode && sameStamp(a, b);
}

bool md5Base64Of(const std::string &path, const CataloguedDigest &known, std::string &out)
{
    std::string raw;
    struct stat st;
    if (rawOfHex(known.md5, raw) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        sameIdentity(identityOf(st), known.identity)) {
        out = base64Of(raw);
        return true;
    }
    return calculateMD5Base64(path, out);
}

bool calculateMD5Base64(const std::string &path, std::string &out)
{
    std::string raw;
    if (!recalledDigest(path, raw) && !digestFile(path, raw, nullptr, nullptr)) {
        return false;
    }
    out = base64Of(raw);
    return true;
}

std::string convertToHex(const std::string &data)
{
    std::string hex;
    hex.reserve(data.size() * 2);
    for (char c : data) {
        const unsigned char byte = static_cast<unsigned char>(c);
        hex += ch2hex(byte >> 4);
        hex += ch2hex(byte & 0x0f);
    }
    return hex;
}

char ch2hex(unsigned char n)
{
    return static_cast<char>(n < 10 ? '0' + n : 'a' + (n - 10));
}

// ---- Local file records ----

namespace {

bool statRegularFile(const std::string &path, struct stat &st)
{
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool getFileSize(const std::string &path, uint64_t &size)
{
    struct stat st;
    if (!statRegularFile(path, st)) {
        return false;
    }
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool populateS3Obj(const std::string &path, const std::string &key, S3Obj &obj)
{
    struct stat st;
    if (!statRegularFile(path, st)) {
        return false;
    }
    obj.key = key;
    obj.size = static_cast<uint64_t>(st.st_size);
    obj.lastModified = static_cast<int64_t>(st.st_mtime);
    std::string md5;
    if (!calculateMD5Hex(path, md5)) {
        return false;
    }
    obj.md5 = md5;
    return true;
}
