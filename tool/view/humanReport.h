// The report read line by line and told again for a person: one line per
// change, failures with their cause and hint, the index pages as one line,
// the summary; the responses' raw fields, the unchanged files and the
// successful listing pages are left out. Lines it does not know are passed on
// as they are. Knows the report's grammar (README.md), nothing of the run.
#ifndef PUBLISH_VIEW_HUMANREPORT_H
#define PUBLISH_VIEW_HUMANREPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What the first line says: what is published where, and how.
struct Heading
{
    std::string source;     // the site root, or the file of a single upload
    std::string key;        // a single upload's key; empty for a site
    std::string bucket;
    std::string endpoint;   // as given, scheme and all
    int signature = 2;      // 2 or 4
    std::string region;     // shown with version 4, which signs for it
    bool dryRun = false;
};

std::string headingLine(const Heading &heading);

class HumanReport
{
public:
    using Emit = std::function<void(const std::string &line)>;  // one line, no line end
    using SizeOf = std::function<bool(const std::string &path, uint64_t &size)>;

    // colour: the lines carry ANSI colours. sizeOf: the size of a local
    // file (stat by default), for the lines of uploads.
    explicit HumanReport(Emit emit, bool colour = false, SizeOf sizeOf = SizeOf());

    // publish FILE: its response comes without an upload line.
    void setSingleUpload(const std::string &key, const std::string &path);

    // The index pages: written this run or not (PUBLISH_INDEX), and how
    // many (-1: not known). Said before the summary.
    void setIndex(bool on, int64_t pagesWritten);

    // One line of the report, without its line end.
    void line(const std::string &text);

    // The report has ended: whatever is held is said.
    void finish();

    // The summary, the run's last line, has been said.
    bool summarySaid() const { return summarySaid_; }

private:
    enum class Kind { Upload, Delete, Headers, Website, Invalidate, Redirect };
    struct Entry
    {
        Kind kind = Kind::Upload;
        std::string key;
        std::string path;
        bool isNew = false;
        int retries = 0;
        std::vector<std::string> notes;  // said below its line
        std::vector<std::string> lines;  // said below it (the paths of a dry run's invalidation)
    };
    struct Failure
    {
        std::string code;
        std::string message;
        std::vector<std::string> details;
        std::string hint;
    };

    bool failureLine(const std::string &text);
    void beginEntry(Kind kind, const std::string &key, const std::string &path = "");
    void closeEntry();
    void endEntry();
    void startFailure(const std::string &number);
    void sayFailure();
    void sayIndexAndSummary(const std::string &summary);
    void say(const std::string &text) { emit_(text); }
    std::string paint(const char *colour, const std::string &text) const;
    std::string retries(int count) const;

    Emit emit_;
    bool colour_;
    SizeOf sizeOf_;
    bool open_ = false;        // entry_ awaits its outcome
    Entry entry_;
    std::string newKey_;       // the key of the last DirectionUpload line
    bool sizeLineNext_ = false;
    int nameValuesLeft_ = 0;   // of a response's properties
    bool failing_ = false;     // failure_ is being read
    Failure failure_;
    std::string subject_;      // what failure_ is about
    int subjectRetries_ = 0;
    int listingRetries_ = 0;
    bool single_ = false;
    Entry singleEntry_;
    bool indexOn_ = true;
    int64_t indexWritten_ = -1;
    uint64_t indexChanged_ = 0;
    uint64_t indexRemoved_ = 0;
    bool summarySaid_ = false;
};

#endif
