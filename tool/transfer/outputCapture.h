// Output held back: what one thread would have written to standard output
// and standard error, kept in order and written out later.
#ifndef PUBLISH_OUTPUTCAPTURE_H
#define PUBLISH_OUTPUTCAPTURE_H

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

// Two unbuffered streams, one standing for each real stream, that append to
// one ordered list of records; replay() writes the records to the real
// streams in that order. Whatever is not replayed is dropped.
class OutputCapture
{
public:
    OutputCapture();
    ~OutputCapture();
    OutputCapture(const OutputCapture &) = delete;
    OutputCapture &operator=(const OutputCapture &) = delete;

    // False when the streams could not be made; nothing can be captured then.
    bool ready() const { return out_ && err_; }
    std::FILE *out() const { return out_; }  // stands for standard output
    std::FILE *err() const { return err_; }  // stands for standard error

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

private:
    enum class Target { Out, Err };
    struct Record
    {
        Target target;
        std::string bytes;
        long spilledAt = -1;  // parked on disk at this offset (bytes then empty)
        std::size_t length = 0;
    };
    struct Sink
    {
        OutputCapture *owner;
        Target target;
    };

    static ssize_t writeTo(void *cookie, const char *data, size_t size);
    std::FILE *open(Sink &sink);
    void append(Target target, const char *data, size_t size);

    std::mutex mutex_;
    std::vector<Record> records_;
    bool split_ = false;  // the next piece starts a record of its own
    std::size_t parkedInMemory_ = 0;  // bytes of parked records kept in memory
    Sink outSink_{this, Target::Out};
    Sink errSink_{this, Target::Err};
    std::FILE *out_ = nullptr;
    std::FILE *err_ = nullptr;
};

// Test seam: how many bytes of parked records the process keeps in memory
// before the rest goes to the spill file (by default 64 KiB).
void setParkedInMemoryMost(std::size_t bytes);

#endif
