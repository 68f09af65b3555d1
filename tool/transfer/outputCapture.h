// Output held back: what one thread would have written to standard output
// and standard error, kept in order and written out later.
#ifndef PUBLISH_OUTPUTCAPTURE_H
#define PUBLISH_OUTPUTCAPTURE_H

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

// One piece of held output: bytes for one of the real streams.
struct CapturedRecord
{
    enum class Target { Out, Err };
    Target target;
    std::string bytes;
};

// Records that were parked (OutputCapture::park): one block of bytes, in
// memory or in the process's spill file, that holds each record as a target
// byte, its length and its bytes. Handed over, it is a report that waits its
// turn in a few dozen bytes. Whatever is not replayed is dropped.
class ParkedOutput
{
public:
    ParkedOutput() = default;
    ~ParkedOutput();
    ParkedOutput(ParkedOutput &&other) noexcept;
    ParkedOutput &operator=(ParkedOutput &&other) noexcept;
    ParkedOutput(const ParkedOutput &) = delete;
    ParkedOutput &operator=(const ParkedOutput &) = delete;

    // Writes every record to its real stream, each flushed at once, then
    // forgets them.
    void replay();

private:
    friend class OutputCapture;
    void park(const std::vector<CapturedRecord> &records);
    void forget();

    std::string block_;       // the records, when kept in memory
    long spilledAt_ = -1;     // else the offset of the block in the spill file
    std::size_t spilledLength_ = 0;
    bool whole_ = true;       // no record was lost on the way to the spill file
};

// Two unbuffered streams, one standing for each real stream, that append to
// one ordered list of records; replay() writes the records to the real
// streams in that order. Whatever is not replayed is dropped. The streams
// are made when first asked for: a capture that only ever holds text written
// with write() costs none.
class OutputCapture
{
public:
    OutputCapture() = default;
    ~OutputCapture();
    OutputCapture(const OutputCapture &) = delete;
    OutputCapture &operator=(const OutputCapture &) = delete;

    // Makes the streams if they are not made yet; false when they could not
    // be, or once parked: nothing can be captured through them then.
    bool ready();
    std::FILE *out();  // stands for standard output (null when not ready)
    std::FILE *err();  // stands for standard error (null when not ready)

    // Appends text as if written to out(), without making the streams.
    void write(const std::string &text);

    // Writes every record to its real stream, each flushed at once, then
    // forgets them. Call once the writing thread has finished.
    void replay();

    // Marks the present end of the records; dropOutputSince() takes back
    // what standard output was given after the mark, keeping standard error's.
    std::size_t checkpoint();
    void dropOutputSince(std::size_t mark);

    // The writing is over and the records wait a while for replay(): the
    // streams are closed (ready() is false after) and the records kept in as
    // little memory as they can be, in one temporary file of the process once
    // the records parked in memory pass a bound, so that a run holding the
    // reports of many files holds them on disk.
    void park();

    // Parks, and hands the records over: the capture is left empty.
    ParkedOutput handOver();

private:
    using Target = CapturedRecord::Target;
    struct Sink
    {
        OutputCapture *owner;
        Target target;
    };

    static ssize_t writeTo(void *cookie, const char *data, size_t size);
    std::FILE *open(Sink &sink);
    void append(Target target, const char *data, size_t size);

    std::mutex mutex_;
    std::vector<CapturedRecord> records_;
    ParkedOutput parked_;     // the records before the capture was parked
    bool split_ = false;      // the next piece starts a record of its own
    bool closed_ = false;     // parked: the streams are closed for good
    Sink outSink_{this, Target::Out};
    Sink errSink_{this, Target::Err};
    std::FILE *out_ = nullptr;
    std::FILE *err_ = nullptr;
};

// Test seam: how many bytes of parked records the process keeps in memory
// before the rest goes to the spill file (by default 64 KiB).
void setParkedInMemoryMost(std::size_t bytes);

#endif
