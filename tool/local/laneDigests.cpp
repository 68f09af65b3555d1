#include "local/laneDigests.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "local/partDigests.h"

namespace {

// Bytes read into a lane at once: few enough that every lane of a thread
// holds what one read of a file alone used to, many enough that the reads
// cost little beside the hashing.
const std::size_t capacity = 16 * 1024;
// The padding that ends a message: 9 to 72 bytes, within two blocks.
const std::size_t paddingRoom = 128;

}  // namespace

LaneDigests::LaneDigests(unsigned lanes) : lanes_(lanes)
{
    // Mapped, not allocated: the buffers go back to the system with the
    // hashing, whatever the allocator would keep.
    mapped_ = lanes_.size() * (capacity + paddingRoom);
    void *buffers = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buffers == MAP_FAILED) {
        lanes_.clear();
        mapped_ = 0;
        return;
    }
    buffers_ = static_cast<unsigned char *>(buffers);
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
        lanes_[i].buffer = buffers_ + i * (capacity + paddingRoom);
    }
}

LaneDigests::~LaneDigests()
{
    for (Lane &lane : lanes_) {
        if (lane.file) {
            std::fclose(lane.file);
        }
    }
    if (buffers_) {
        ::munmap(buffers_, mapped_);
    }
}

bool LaneDigests::add(std::size_t tag, const std::string &path)
{
    auto free = std::find_if(lanes_.begin(), lanes_.end(), [](const Lane &l) { return !l.file; });
    if (free == lanes_.end()) {
        return false;
    }
    // Opened as a reading alone opens it; read without the stream's buffer.
    std::FILE *file = std::fopen(path.c_str(), "r");
    if (!file) {
        return false;
    }
    Lane &lane = *free;
    if (!stampBeforeDigest(fileno(file), lane.st, lane.now) || !S_ISREG(lane.st.st_mode) ||
        goesInParts(static_cast<uint64_t>(lane.st.st_size))) {
        std::fclose(file);
        return false;
    }
    lane.file = file;
    lane.begin = lane.end = 0;
    lane.length = 0;
    lane.ended = false;
    lane.whole = true;
    lane.tag = tag;
    state_.reset(static_cast<unsigned>(free - lanes_.begin()));
    ++busy_;
    return true;
}

// Reads until the lane holds a whole block, or ends its message: the end of
// the file, or a read error, as a reading alone would stop there.
void LaneDigests::fill(Lane &lane)
{
    while (lane.end - lane.begin < 64 && !lane.ended) {
        if (lane.begin > 0) {
            std::memmove(lane.buffer, lane.buffer + lane.begin, lane.end - lane.begin);
            lane.end -= lane.begin;
            lane.begin = 0;
        }
        const ssize_t got = ::read(fileno(lane.file), lane.buffer + lane.end, capacity - lane.end);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got > 0) {
            lane.end += static_cast<std::size_t>(got);
            lane.length += static_cast<uint64_t>(got);
            continue;
        }
        lane.whole = got == 0;
        // MD5's padding: 0x80, zeros up to 8 bytes short of a whole block,
        // then the message's length in bits, least significant byte first.
        lane.buffer[lane.end++] = 0x80;
        while (lane.end % 64 != 56) {
            lane.buffer[lane.end++] = 0;
        }
        const uint64_t bits = lane.length * 8;
        for (unsigned i = 0; i < 8; ++i) {
            lane.buffer[lane.end++] = static_cast<unsigned char>(bits >> (8 * i));
        }
        lane.ended = true;
    }
}

void LaneDigests::finish(unsigned index, std::vector<Digest> &done)
{
    Lane &lane = lanes_[index];
    Digest digest;
    digest.tag = lane.tag;
    unsigned char raw[16];
    state_.digestOf(index, raw);
    digest.raw.assign(reinterpret_cast<const char *>(raw), sizeof raw);
    digest.identity = identityOf(lane.st);
    digest.settled = settledAfterReading(lane.st, lane.now, lane.whole);
    std::fclose(lane.file);
    lane.file = nullptr;
    --busy_;
    done.push_back(std::move(digest));
}

void LaneDigests::step(std::vector<Digest> &done)
{
    const unsigned count = static_cast<unsigned>(lanes_.size());
    while (busy_ > 0) {
        // As many blocks as every busy lane holds; a free lane hashes its
        // buffer's bytes for nothing.
        std::size_t blocks = capacity / 64 + 2;
        const unsigned char *starts[md5MostLanes];
        for (unsigned i = 0; i < count; ++i) {
            Lane &lane = lanes_[i];
            starts[i] = lane.buffer;
            if (lane.file) {
                fill(lane);  // a whole block at least, the last one padded
                starts[i] += lane.begin;
                blocks = std::min(blocks, (lane.end - lane.begin) / 64);
            }
        }
        md5CompressLanes(state_, count, starts, blocks);
        bool finished = false;
        for (unsigned i = 0; i < count; ++i) {
            Lane &lane = lanes_[i];
            if (!lane.file) {
                continue;
            }
            lane.begin += blocks * 64;
            if (lane.ended && lane.begin == lane.end) {
                finish(i, done);
                finished = true;
            }
        }
        if (finished) {
            return;
        }
    }
}
