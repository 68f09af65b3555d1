#include "transfer/outputCapture.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace {

// Parked records kept in memory, over every capture of the process, up to
// this many bytes; the rest goes to the spill file.
std::size_t parkedInMemoryMost = 64 << 10;

std::mutex spillMutex;
std::FILE *spillFile = nullptr;  // made on first need; gone with the process
bool spillTried = false;
std::size_t parkedInMemory = 0;

// Appends bytes to the spill file; its offset, or -1 when it cannot be kept
// there (the bytes stay in memory then).
long spill(const std::string &bytes)
{
    if (!spillTried) {
        spillTried = true;
        spillFile = std::tmpfile();  // unlinked at once, mode 0600
    }
    if (!spillFile || std::fseek(spillFile, 0, SEEK_END) != 0) {
        return -1;
    }
    const long offset = std::ftell(spillFile);
    if (offset < 0 || std::fwrite(bytes.data(), 1, bytes.size(), spillFile) != bytes.size() ||
        std::fflush(spillFile) != 0) {
        return -1;
    }
    return offset;
}

// Reads a spilled block back; false when it cannot.
bool unspill(long offset, std::size_t length, std::string &bytes)
{
    bytes.resize(length);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got = ::pread(fileno(spillFile), &bytes[done], length - done,
                                    static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

// ---- Parked records ----

namespace {

// A record in a parked block: its target, its length, its bytes.
const std::size_t pieceHead = 1 + sizeof(std::size_t);

void putPiece(std::string &block, const CapturedRecord &record)
{
    const std::size_t length = record.bytes.size();
    block += static_cast<char>(record.target == CapturedRecord::Target::Out ? 'o' : 'e');
    block.append(reinterpret_cast<const char *>(&length), sizeof length);
    block += record.bytes;
}

// Writes the block's records to the real streams; false when it does not
// read as a block.
bool replayBlock(const std::string &block)
{
    for (std::size_t at = 0; at < block.size();) {
        std::size_t length = 0;
        if (block.size() - at < pieceHead) {
            return false;
        }
        std::memcpy(&length, block.data() + at + 1, sizeof length);
        if (length > block.size() - at - pieceHead) {
            return false;
        }
        std::FILE *real = block[at] == 'o' ? stdout : stderr;
        std::fwrite(block.data() + at + pieceHead, 1, length, real);
        std::fflush(real);
        at += pieceHead + length;
    }
    return true;
}

}  // namespace

ParkedOutput::~ParkedOutput()
{
    forget();
}

ParkedOutput::ParkedOutput(ParkedOutput &&other) noexcept
    : block_(std::move(other.block_)), spilledAt_(other.spilledAt_),
      spilledLength_(other.spilledLength_), whole_(other.whole_)
{
    other.block_.clear();
    other.spilledAt_ = -1;
    other.spilledLength_ = 0;
    other.whole_ = true;
}

ParkedOutput &ParkedOutput::operator=(ParkedOutput &&other) noexcept
{
    if (this != &other) {
        forget();
        block_ = std::move(other.block_);
        spilledAt_ = other.spilledAt_;
        spilledLength_ = other.spilledLength_;
        whole_ = other.whole_;
        other.block_.clear();
        other.spilledAt_ = -1;
        other.spilledLength_ = 0;
        other.whole_ = true;
    }
    return *this;
}

// Adds the records to the block, which goes to the spill file once the
// blocks kept in memory pass the bound.
void ParkedOutput::park(const std::vector<CapturedRecord> &records)
{
    if (records.empty()) {
        return;
    }
    std::string block;
    if (spilledAt_ < 0) {
        block.swap(block_);
        std::lock_guard<std::mutex> spillLock(spillMutex);
        parkedInMemory -= block.size();
    } else {
        std::lock_guard<std::mutex> spillLock(spillMutex);
        if (!unspill(spilledAt_, spilledLength_, block)) {
            block.clear();
            whole_ = false;  // replay says so
        }
    }
    for (const CapturedRecord &record : records) {
        putPiece(block, record);
    }
    std::lock_guard<std::mutex> spillLock(spillMutex);
    spilledAt_ = -1;
    spilledLength_ = 0;
    if (parkedInMemory + block.size() > parkedInMemoryMost) {
        spilledAt_ = spill(block);
    }
    if (spilledAt_ >= 0) {
        spilledLength_ = block.size();
    } else {
        block.shrink_to_fit();
        parkedInMemory += block.size();
        block_.swap(block);
    }
}

void ParkedOutput::forget()
{
    std::lock_guard<std::mutex> spillLock(spillMutex);
    parkedInMemory -= block_.size();
    std::string().swap(block_);
    spilledAt_ = -1;
    spilledLength_ = 0;
    whole_ = true;
}

void ParkedOutput::replay()
{
    bool whole = whole_;
    if (spilledAt_ >= 0) {
        std::string block;
        {
            std::lock_guard<std::mutex> spillLock(spillMutex);
            whole = unspill(spilledAt_, spilledLength_, block);
        }
        whole = whole && replayBlock(block);
    } else {
        whole = replayBlock(block_);
    }
    if (!whole) {
        std::fputs("publish: a held report could not be read back from its temporary file\n",
                   stderr);
    }
    forget();
}

// ---- The capture ----

OutputCapture::~OutputCapture()
{
    for (std::FILE *stream : {out_, err_}) {
        if (stream) {
            std::fclose(stream);
        }
    }
}

bool OutputCapture::ready()
{
    if (closed_) {
        return false;
    }
    if (!out_) {
        out_ = open(outSink_);
    }
    if (!err_) {
        err_ = open(errSink_);
    }
    return out_ && err_;
}

std::FILE *OutputCapture::out()
{
    return ready() ? out_ : nullptr;
}

std::FILE *OutputCapture::err()
{
    return ready() ? err_ : nullptr;
}

void OutputCapture::write(const std::string &text)
{
    append(Target::Out, text.data(), text.size());
}

void OutputCapture::park()
{
    closed_ = true;
    for (std::FILE **stream : {&out_, &err_}) {
        if (*stream) {
            std::fclose(*stream);
            *stream = nullptr;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    parked_.park(records_);
    std::vector<CapturedRecord>().swap(records_);
}

ParkedOutput OutputCapture::handOver()
{
    park();
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(parked_);
}

std::FILE *OutputCapture::open(Sink &sink)
{
    cookie_io_functions_t functions = {};
    functions.write = &OutputCapture::writeTo;
    std::FILE *stream = fopencookie(&sink, "w", functions);
    // Unbuffered: every write becomes a record at once, so the order of the
    // two streams' pieces is the order in which they were written.
    if (stream && std::setvbuf(stream, nullptr, _IONBF, 0) != 0) {
        std::fclose(stream);
        stream = nullptr;
    }
    return stream;
}

ssize_t OutputCapture::writeTo(void *cookie, const char *data, size_t size)
{
    Sink *sink = static_cast<Sink *>(cookie);
    sink->owner->append(sink->target, data, size);
    return static_cast<ssize_t>(size);
}

void OutputCapture::append(Target target, const char *data, size_t size)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Pieces of one stream that follow each other make one record.
    if (!split_ && !records_.empty() && records_.back().target == target) {
        records_.back().bytes.append(data, size);
    } else {
        records_.push_back({target, std::string(data, size)});
    }
    split_ = false;
}

std::size_t OutputCapture::checkpoint()
{
    std::lock_guard<std::mutex> lock(mutex_);
    split_ = true;
    return records_.size();
}

void OutputCapture::dropOutputSince(std::size_t mark)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<CapturedRecord> kept(records_.begin(),
                                     records_.begin() + std::min(mark, records_.size()));
    for (std::size_t i = mark; i < records_.size(); ++i) {
        if (records_[i].target == Target::Err) {
            kept.push_back(std::move(records_[i]));
        }
    }
    records_ = std::move(kept);
    split_ = true;
}

void OutputCapture::replay()
{
    std::lock_guard<std::mutex> lock(mutex_);
    parked_.replay();
    for (const CapturedRecord &record : records_) {
        std::FILE *real = record.target == Target::Out ? stdout : stderr;
        std::fwrite(record.bytes.data(), 1, record.bytes.size(), real);
        std::fflush(real);
    }
    records_.clear();
}

void setParkedInMemoryMost(std::size_t bytes)
{
    std::lock_guard<std::mutex> lock(spillMutex);
    parkedInMemoryMost = bytes;
}
