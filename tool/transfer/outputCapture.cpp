#include "transfer/outputCapture.h"

#include <algorithm>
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

// Reads a spilled record back; false when it cannot.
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

ParkedOutput::~ParkedOutput()
{
    forget();
}

ParkedOutput::ParkedOutput(ParkedOutput &&other) noexcept
    : records_(std::move(other.records_)), inMemory_(other.inMemory_)
{
    other.records_.clear();
    other.inMemory_ = 0;
}

ParkedOutput &ParkedOutput::operator=(ParkedOutput &&other) noexcept
{
    if (this != &other) {
        forget();
        records_ = std::move(other.records_);
        inMemory_ = other.inMemory_;
        other.records_.clear();
        other.inMemory_ = 0;
    }
    return *this;
}

void ParkedOutput::forget()
{
    std::vector<CapturedRecord>().swap(records_);
    std::lock_guard<std::mutex> spillLock(spillMutex);
    parkedInMemory -= inMemory_;
    inMemory_ = 0;
}

void ParkedOutput::replay()
{
    std::string spilled;
    for (const CapturedRecord &record : records_) {
        const std::string *bytes = &record.bytes;
        if (record.spilledAt >= 0) {
            std::lock_guard<std::mutex> spillLock(spillMutex);
            if (!unspill(record.spilledAt, record.length, spilled)) {
                std::fputs("publish: a held report could not be read back from its temporary "
                           "file\n", stderr);
                continue;
            }
            bytes = &spilled;
        }
        std::FILE *real = record.target == CapturedRecord::Target::Out ? stdout : stderr;
        std::fwrite(bytes->data(), 1, bytes->size(), real);
        std::fflush(real);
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
    if (parked_) {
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
    parked_ = true;
    for (std::FILE **stream : {&out_, &err_}) {
        if (*stream) {
            std::fclose(*stream);
            *stream = nullptr;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> spillLock(spillMutex);
    for (CapturedRecord &record : held_.records_) {
        if (record.spilledAt >= 0) {
            continue;
        }
        if (parkedInMemory + record.bytes.size() > parkedInMemoryMost) {
            record.spilledAt = spill(record.bytes);
        }
        if (record.spilledAt >= 0) {
            record.length = record.bytes.size();
            std::string().swap(record.bytes);
        } else {
            record.bytes.shrink_to_fit();
            parkedInMemory += record.bytes.size();
            held_.inMemory_ += record.bytes.size();
        }
    }
    held_.records_.shrink_to_fit();
}

ParkedOutput OutputCapture::handOver()
{
    park();
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(held_);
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
    std::vector<CapturedRecord> &records = held_.records_;
    // Pieces of one stream that follow each other make one record.
    if (!split_ && !records.empty() && records.back().target == target) {
        records.back().bytes.append(data, size);
    } else {
        records.push_back({target, std::string(data, size)});
    }
    split_ = false;
}

std::size_t OutputCapture::checkpoint()
{
    std::lock_guard<std::mutex> lock(mutex_);
    split_ = true;
    return held_.records_.size();
}

void OutputCapture::dropOutputSince(std::size_t mark)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<CapturedRecord> &records = held_.records_;
    std::vector<CapturedRecord> kept(records.begin(),
                                     records.begin() + std::min(mark, records.size()));
    for (std::size_t i = mark; i < records.size(); ++i) {
        if (records[i].target == Target::Err) {
            kept.push_back(std::move(records[i]));
        }
    }
    records = std::move(kept);
    split_ = true;
}

void OutputCapture::replay()
{
    std::lock_guard<std::mutex> lock(mutex_);
    held_.replay();
}

void setParkedInMemoryMost(std::size_t bytes)
{
    std::lock_guard<std::mutex> lock(spillMutex);
    parkedInMemoryMost = bytes;
}
