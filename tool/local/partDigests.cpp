/*
 * Cuts byte streams into parts, hashes each part, and compares the resulting multipart ETags with
 * those of stored objects. The size rules fix one part size per file, and a PartHasher turns the
 * stream into one digest per part, either directly or on a worker thread fed through a bounded
 * queue of buffers. Those digests combine into an ETag. ETags known to belong to some content are
 * kept in a mutex-guarded set for the life of the process, so partsETagMatchesFile consults that
 * set first and reads the file only when neither it nor the single-part shortcut settles the
 * matter.
 */
#include "local/partDigests.h"

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "settings/transferSettings.h"

namespace {

std::string hexOf(const unsigned char *bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    return hex;
}

// Accepts lower-case digits only, so text of unknown case goes through lowerCase first. On false,
// raw may already be partly overwritten.
bool rawOfHex(const std::string &hex, RawDigest &raw)
{
    if (hex.size() != 2 * raw.size()) {
        return false;
    }
    const auto value = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const int high = value(hex[2 * i]);
        const int low = value(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        raw[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}

std::string lowerCase(std::string text)
{
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Guards knownETags. It is not recursive, and noteContentETag and knownContentETag each take it
// themselves, so neither may be called with it held.
std::mutex knownMutex;
std::set<std::string> knownETags;  // "MD5 SIZE ETAG"

// Only the ETag is folded to lower case; md5Hex goes in as given, so callers must use one case for
// it to find an entry again.
std::string contentKey(const std::string &md5Hex, uint64_t size, const std::string &eTag)
{
    return md5Hex + " " + std::to_string(size) + " " + lowerCase(eTag);
}

}  // namespace

uint64_t partSizeFor(uint64_t size, uint64_t preferred)
{
    preferred = std::max<uint64_t>(preferred, 1);
    // Rounded up by the remainder rather than by adding mostParts - 1 to size, which could
    // overflow.
    const uint64_t needed = size / mostParts + (size % mostParts != 0);
    if (preferred >= needed) {
        return preferred;
    }
    // Grows in whole MiB steps from preferred. For 100 GiB and a preferred 8 MiB, needed is
    // 10737419 bytes, 2348811 more than preferred; that rounds up to 3 MiB, giving parts of 11 MiB
    // and 9310 of them.
    return preferred + (needed - preferred + mebibyte - 1) / mebibyte * mebibyte;
}

uint64_t partCountOf(uint64_t size, uint64_t partSize)
{
    if (size == 0 || partSize == 0) {
        return 1;
    }
    return size / partSize + (size % partSize != 0);
}

bool goesInParts(uint64_t size)
{
    return size >= multipartThresholdSetting;
}

uint64_t toolPartSize(uint64_t size)
{
    return partSizeFor(size, partSizeSetting);
}

uint64_t partsInETag(const std::string &eTag)
{
    // 32 hex digits, the dash and one to five count digits make 34 to 38 characters. Five digits
    // are enough for mostParts and keep the sum below from overflowing.
    if (eTag.size() < 34 || eTag.size() > 38 || eTag[32] != '-') {
        return 0;
    }
    RawDigest raw;
    if (!rawOfHex(lowerCase(eTag.substr(0, 32)), raw)) {
        return 0;
    }
    uint64_t count = 0;
    for (std::size_t i = 33; i < eTag.size(); ++i) {
        if (eTag[i] < '0' || eTag[i] > '9') {
            return 0;
        }
        count = count * 10 + static_cast<uint64_t>(eTag[i] - '0');
    }
    return count >= 1 && count <= mostParts ? count : 0;
}

std::string partsETag(const std::vector<RawDigest> &parts)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    for (const RawDigest &part : parts) {
        EVP_DigestUpdate(ctx, part.data(), part.size());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    return hexOf(digest, length) + "-" + std::to_string(parts.size());
}

PartHasher::PartHasher(uint64_t partSize)
    : partSize_(std::max<uint64_t>(partSize, 1)), ctx_(EVP_MD_CTX_new())
{
    EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr);
}

PartHasher::~PartHasher()
{
    EVP_MD_CTX_free(ctx_);
}

void PartHasher::update(const unsigned char *data, std::size_t size)
{
    while (size > 0) {
        // A full part is closed only when another byte arrives. With parts of 4 bytes, a stream of
        // 8 closes the first part at the fifth byte and leaves the second to finish(), giving two
        // digests and no empty third, in agreement with partCountOf.
        if (inPart_ == partSize_) {
            RawDigest digest;
            EVP_DigestFinal_ex(ctx_, digest.data(), nullptr);
            parts_.push_back(digest);
            EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr);
            inPart_ = 0;
        }
        const std::size_t piece =
            static_cast<std::size_t>(std::min<uint64_t>(size, partSize_ - inPart_));
        EVP_DigestUpdate(ctx_, data, piece);
        inPart_ += piece;
        bytes_ += piece;
        data += piece;
        size -= piece;
    }
}

// Closes the open part even if it holds no bytes, so an empty stream gives one digest, of nothing.
// The digests are moved out, while bytes_ stays readable afterwards.
std::vector<RawDigest> PartHasher::finish()
{
    RawDigest digest;
    EVP_DigestFinal_ex(ctx_, digest.data(), nullptr);
    parts_.push_back(digest);
    return std::move(parts_);
}

// The mutex guards full, spare, buffers and ended. The hasher is used without it: by the worker
// alone while that runs, and by the caller once the thread is joined or if none was started.
struct PartHasherAlongside::Shared
{
    explicit Shared(uint64_t partSize) : hasher(partSize) {}
    void run();

    static const std::size_t mostBuffers = 16;
    PartHasher hasher;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<unsigned char>> full;  // to be hashed, in order
    std::vector<std::vector<unsigned char>> spare;
    std::size_t buffers = 0;                      // made so far
    bool ended = false;
    std::thread thread;
};

void PartHasherAlongside::Shared::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return ended || !full.empty(); });
        // Reached with an empty queue only after ended is set, so buffers still queued at the end
        // are hashed before the worker leaves.
        if (full.empty()) {
            return;
        }
        std::vector<unsigned char> buffer = std::move(full.front());
        full.pop_front();
        // Hashing runs unlocked so that the caller can queue more buffers meanwhile. Order holds
        // because this single worker takes them from the front.
        lock.unlock();
        hasher.update(buffer.data(), buffer.size());
        lock.lock();
        spare.push_back(std::move(buffer));
        changed.notify_all();
    }
}

PartHasherAlongside::PartHasherAlongside(uint64_t partSize)
    : shared_(std::make_unique<Shared>(partSize))
{
    try {
        // The raw pointer stays valid because finish() or the destructor joins the thread before
        // Shared is destroyed.
        shared_->thread = std::thread([shared = shared_.get()] { shared->run(); });
    } catch (const std::system_error &) {
        // No thread: the caller's hashes.
    }
}

PartHasherAlongside::~PartHasherAlongside()
{
    // Joins a worker that finish() has not ended, as when the caller leaves early; destroying a
    // joinable std::thread would terminate the program.
    if (shared_->thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            shared_->ended = true;
        }
        shared_->changed.notify_all();
        shared_->thread.join();
    }
}

void PartHasherAlongside::update(const unsigned char *data, std::size_t size)
{
    Shared &shared = *shared_;
    if (!shared.thread.joinable()) {
        shared.hasher.update(data, size);
        return;
    }
    std::vector<unsigned char> buffer;
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        // Blocks while all 16 buffers are queued or being hashed, which bounds memory when reading
        // outruns hashing: with pieces of 64 KiB, to about 1 MiB.
        shared.changed.wait(lock, [&] {
            return !shared.spare.empty() || shared.buffers < Shared::mostBuffers;
        });
        if (shared.spare.empty()) {
            ++shared.buffers;
        } else {
            buffer = std::move(shared.spare.back());
            shared.spare.pop_back();
        }
    }
    // Copied outside the lock, since the caller reuses its own memory as soon as this returns. A
    // recycled buffer keeps its capacity, so pieces of equal size need no new allocation.
    buffer.assign(data, data + size);
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.full.push_back(std::move(buffer));
    }
    shared.changed.notify_all();
}

std::vector<RawDigest> PartHasherAlongside::finish()
{
    if (shared_->thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            shared_->ended = true;
        }
        shared_->changed.notify_all();
        // The join also makes the worker's last writes to the hasher visible here, so the hasher
        // can then be finished without the lock.
        shared_->thread.join();
    }
    return shared_->hasher.finish();
}

uint64_t PartHasherAlongside::bytes() const
{
    return shared_->hasher.bytes();
}

void noteContentETag(const std::string &md5Hex, uint64_t size, const std::string &eTag)
{
    std::lock_guard<std::mutex> lock(knownMutex);
    knownETags.insert(contentKey(md5Hex, size, eTag));
}

bool knownContentETag(const std::string &md5Hex, uint64_t size, const std::string &eTag)
{
    std::lock_guard<std::mutex> lock(knownMutex);
    return knownETags.count(contentKey(md5Hex, size, eTag)) != 0;
}

bool partsETagMatchesFile(const std::string &path, uint64_t size, const std::string &md5Hex,
                          const std::string &eTag)
{
    const uint64_t count = partsInETag(eTag);
    if (count == 0 || size < leastPartSize) {
        return false;
    }
    if (knownContentETag(md5Hex, size, eTag)) {
        return true;
    }
    const std::string wanted = lowerCase(eTag);
    if (count == 1) {
        // One part of any size: the MD5 of the file's MD5.
        RawDigest whole;
        if (!rawOfHex(md5Hex, whole) || partsETag({whole}) != wanted) {
            return false;
        }
        noteContentETag(md5Hex, size, eTag);
        return true;
    }
    // The sizes that cut the file into count parts.
    const uint64_t equal = size / count + (size % count != 0);
    std::vector<uint64_t> sizes = {5 * mebibyte, 8 * mebibyte, 15 * mebibyte, 16 * mebibyte,
                                   toolPartSize(size), equal / mebibyte * mebibyte,
                                   (equal + mebibyte - 1) / mebibyte * mebibyte};
    sizes.erase(std::remove_if(sizes.begin(), sizes.end(),
                               [&](uint64_t s) { return s == 0 || partCountOf(size, s) != count; }),
                sizes.end());
    std::sort(sizes.begin(), sizes.end());
    // unique removes only neighbouring duplicates, hence the sort before it. Each size left costs
    // one more MD5 over the whole file.
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    if (sizes.empty()) {
        return false;
    }
    std::FILE *file = std::fopen(path.c_str(), "r");
    if (!file) {
        return false;
    }
    std::vector<std::unique_ptr<PartHasher>> hashers;
    for (uint64_t partSize : sizes) {
        hashers.push_back(std::make_unique<PartHasher>(partSize));
    }
    // The file's own MD5 too: the parts must be of the bytes the plan knows.
    PartHasher whole(size);
    static const std::size_t bufferSize = 64 * 1024;
    std::vector<unsigned char> buffer(bufferSize);
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, bufferSize, file)) > 0) {
        whole.update(buffer.data(), n);
        for (auto &hasher : hashers) {
            hasher->update(buffer.data(), n);
        }
    }
    const bool read = !std::ferror(file);
    std::fclose(file);
    const std::vector<RawDigest> wholeDigest = whole.finish();
    // With a part size equal to size, a file that has grown yields a second digest and one that
    // has shrunk falls short in bytes(). Checking this before the candidates keeps an ETag of
    // changed content from being noted under the old MD5.
    if (!read || whole.bytes() != size || wholeDigest.size() != 1 ||
        hexOf(wholeDigest[0].data(), wholeDigest[0].size()) != md5Hex) {
        return false;
    }
    for (auto &hasher : hashers) {
        if (partsETag(hasher->finish()) == wanted) {
            noteContentETag(md5Hex, size, eTag);
            return true;
        }
    }
    return false;
}
