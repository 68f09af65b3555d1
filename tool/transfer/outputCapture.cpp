#include "transfer/outputCapture.h"

#include <algorithm>

OutputCapture::OutputCapture()
{
    out_ = open(outSink_);
    err_ = open(errSink_);
}

OutputCapture::~OutputCapture()
{
    for (std::FILE *stream : {out_, err_}) {
        if (stream) {
            std::fclose(stream);
        }
    }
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
    std::vector<Record> kept(records_.begin(), records_.begin() + std::min(mark, records_.size()));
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
    for (const Record &record : records_) {
        std::FILE *real = record.target == Target::Out ? stdout : stderr;
        std::fwrite(record.bytes.data(), 1, record.bytes.size(), real);
        std::fflush(real);
    }
    records_.clear();
}
