/*
 * Turns the raw report of a publish run into short lines for a person and hands each one to the
 * emit callback. line() is a small state machine: a line that names a change opens an entry, later
 * lines add retries or notes to it, and an outcome line or the next change closes it and says it.
 * A status line starts a failure instead, which collects its message, details and hint until a
 * line shows that it is over. One entry and one failure are held at a time, so the lines of a
 * change must arrive together and in order. Index pages are only counted and said as one line
 * before the summary. finish() has to follow the last line, as something may still be held.
 */
#include "view/humanReport.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "index/myListTool.h"
#include "tolvane.h"
#include "view/progressLine.h"

namespace {

// Parameters of the ANSI colour sequence; paint() puts them between the escape and the closing m,
// so "1;31" is bold and red together.
const char *const green = "32";
const char *const yellow = "33";
const char *const red = "31";
const char *const cyan = "36";
const char *const boldRed = "1;31";
const char *const bold = "1";
const char *const dim = "2";

// compare() clips the range to the text's length, so a text shorter than the prefix is simply
// unequal.
bool startsWith(const std::string &text, const char *prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool endsWith(const std::string &text, const std::string &tail)
{
    // The size test comes first because the unsigned subtraction would wrap for a tail longer than
    // the text.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The default for sizeOf_. On failure size stays untouched and endEntry() leaves the size out of
// the line.
bool statSize(const std::string &path, uint64_t &size)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

// Accepts one minus sign in front, so a negative number passes too; an empty text does not.
bool allDigits(const std::string &text)
{
    if (text.empty()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] >= '0' && text[i] <= '9') && !(i == 0 && text[i] == '-')) {
            return false;
        }
    }
    return true;
}

// "upload:PATH ; KEY" gives PATH and KEY; PATH ends with KEY, which tells
// the separator from a " ; " in a name.
void splitUpload(const std::string &rest, std::string &path, std::string &key)
{
    static const std::string separator = " ; ";
    // Tries each separator from the left. For "site/a ; b ; a ; b" the first split gives the key
    // "b ; a ; b", which does not end the path "site/a"; the second gives "site/a ; b" and "a ;
    // b", which fits.
    for (std::size_t at = rest.find(separator); at != std::string::npos;
         at = rest.find(separator, at + 1)) {
        path = rest.substr(0, at);
        key = rest.substr(at + separator.size());
        if (endsWith(path, key)) {
            return;
        }
    }
    // No split had a path ending with its key: the last separator decides, and without any
    // separator the whole text serves as both.
    const std::size_t last = rest.rfind(separator);
    path = last == std::string::npos ? rest : rest.substr(0, last);
    key = last == std::string::npos ? rest : rest.substr(last + separator.size());
}

// The field after "key:" up to " path:" (or the end) of an "upload error:"
// or "delete error:" line.
std::string keyOfErrorLine(const std::string &text)
{
    const std::size_t start = text.find(" key:");
    if (start == std::string::npos) {
        return text;
    }
    const std::size_t end = text.find(" path:", start);
    // The 5 is the length of " key:". From "upload error: bucket: b key:x.html path:site/x.html"
    // this cuts "x.html".
    return text.substr(start + 5, end == std::string::npos ? std::string::npos : end - start - 5);
}

// The response properties of a request (eight lines before any name=value).
bool isPropertyLine(const std::string &text)
{
    static const char *const labels[] = {"requestId:", "requestId2: ", "contentType:",
                                         "contentLength:", "server: ", "eTag:", "lastModified:"};
    for (const char *label : labels) {
        if (startsWith(text, label)) {
            return true;
        }
    }
    return false;
}

// "RequestId=..." and the like, after a failure's details.
bool isNameValue(const std::string &text, std::string &name, std::string &value)
{
    // The first equals sign splits, so the value may hold more of them. The narrow set of
    // characters for a name keeps most continuation lines of a long value from passing as a new
    // pair; name and value are written only on success.
    const std::size_t equals = text.find('=');
    if (equals == 0 || equals == std::string::npos) {
        return false;
    }
    for (std::size_t i = 0; i < equals; ++i) {
        const char c = text[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.')) {
            return false;
        }
    }
    name = text.substr(0, equals);
    value = text.substr(equals + 1);
    return true;
}

// A line that the report begins on its own, never a piece of a failure's
// details (whose values may run over several lines).
bool beginsReportLine(const std::string &text)
{
    // While a failure is read, failureLine() swallows a line that matches nothing here. A new kind
    // of report line therefore needs its start in this list, or it disappears after a failure.
    static const char *const starts[] = {
        "DirectionUpload:", "upload:", "delete:", "headers:", "website:", "invalidate:", "redirect:", "retry:",
        "status:", "succeed",
        "dry run", "upload error: ", "delete error: ", "summary: ", " listObjects failed ",
        "continue:", "abort:",
        " getAllFiles failed ", "not deleting", "kept, symbolic link:", "cannot ", "requestId:",
        "held back:",
    };
    for (const char *start : starts) {
        if (startsWith(text, start)) {
            return true;
        }
    }
    return false;
}

// The status number's name without the library's "Error" in front.
std::string statusCode(const std::string &number)
{
    const std::string name =
        S3_get_status_name(static_cast<S3Status>(std::strtol(number.c_str(), nullptr, 10)));
    // "ErrorAccessDenied" becomes "AccessDenied"; the size test keeps a bare "Error" from turning
    // into an empty name.
    return startsWith(name, "Error") && name.size() > 5 ? name.substr(5) : name;
}

// "summary: 3 uploaded (12345 bytes), ..." with the bytes as a person reads them.
std::string readableSummary(const std::string &summary)
{
    const std::size_t open = summary.find(" (");
    const std::size_t close = summary.find(" bytes)", open);
    // A summary without a plain number between the two marks is returned unchanged.
    if (open == std::string::npos || close == std::string::npos ||
        !allDigits(summary.substr(open + 2, close - open - 2))) {
        return summary;
    }
    const uint64_t bytes = std::strtoull(summary.c_str() + open + 2, nullptr, 10);
    // Skipping 6 of the 7 characters of " bytes)" keeps the closing bracket, so only the number
    // and its unit are replaced.
    return summary.substr(0, open + 2) + humanBytes(bytes) + summary.substr(close + 6);
}

}  // namespace

// The key appears only for a single upload and the region only with signature version 4, for
// example "publishing site to bucket b at E (signature v4, region r)".
std::string headingLine(const Heading &heading)
{
    std::string line = "publishing " + heading.source;
    if (!heading.key.empty()) {
        line += " as " + heading.key;
    }
    line += " to bucket " + heading.bucket + " at " + heading.endpoint + " (signature v" +
            std::to_string(heading.signature);
    if (heading.signature == 4) {
        line += ", region " + heading.region;
    }
    line += ")";
    if (heading.dryRun) {
        line += "; dry run: nothing is sent";
    }
    return line;
}

// An empty sizeOf tests as false and gives way to statSize. emit has no such default and must be
// callable, since say() calls it unchecked.
HumanReport::HumanReport(Emit emit, bool colour, SizeOf sizeOf)
    : emit_(std::move(emit)), colour_(colour), sizeOf_(sizeOf ? std::move(sizeOf) : statSize)
{
}

// Must be called before the first line(): single_ decides how responses without an open entry,
// retries and index pages are treated.
void HumanReport::setSingleUpload(const std::string &key, const std::string &path)
{
    single_ = true;
    singleEntry_.kind = Kind::Upload;
    singleEntry_.key = key;
    singleEntry_.path = path;
    // Such a run does not look at the bucket: its upload counts as new.
    singleEntry_.isNew = true;
}

// Must be called before the summary line is read, because that is when both values are used.
void HumanReport::setIndex(bool on, int64_t pagesWritten)
{
    indexOn_ = on;
    indexWritten_ = pagesWritten;
}

std::string HumanReport::paint(const char *colour, const std::string &text) const
{
    return colour_ ? "\x1b[" + std::string(colour) + "m" + text + "\x1b[0m" : text;
}

// Brings its own leading blanks so that callers can append it directly: nothing for 0, "  (1
// retry)" for 1, "  (3 retries)" for 3.
std::string HumanReport::retries(int count) const
{
    if (count == 0) {
        return "";
    }
    return "  (" + std::to_string(count) + (count == 1 ? " retry)" : " retries)");
}

void HumanReport::line(const std::string &text)
{
    // What earlier lines announced is settled before the line's own start is looked at. The flag
    // lasts for one line only, so a line that is not a number goes on to be read normally.
    if (sizeLineNext_) {
        sizeLineNext_ = false;
        if (allDigits(text)) {
            return;  // the size and time after "DirectionUpload:", run together
        }
    }
    // These lines are skipped by count and unread, since a name or value could look like a line of
    // the report.
    if (nameValuesLeft_ > 0) {
        --nameValuesLeft_;
        return;
    }
    // A false result means that the failure has just been said and that this line is new, so it
    // goes on to the branches below with failing_ off.
    if (failing_ && failureLine(text)) {
        return;
    }
    if (startsWith(text, "DirectionUpload:")) {
        // Kept until the next entry begins: "DirectionUpload:a.html" followed by an upload of
        // a.html makes that upload new, shown with a plus instead of a tilde.
        newKey_ = text.substr(16);
        sizeLineNext_ = true;
    } else if (startsWith(text, "upload:")) {
        std::string path;
        std::string key;
        splitUpload(text.substr(7), path, key);
        beginEntry(Kind::Upload, key, path);
    } else if (startsWith(text, "delete:")) {
        beginEntry(Kind::Delete, text.substr(7));
    } else if (startsWith(text, "headers:")) {
        beginEntry(Kind::Headers, text.substr(8));
    } else if (startsWith(text, "redirect:")) {
        // "redirect:KEY -> TARGET": a key has no blank.
        const std::string rest = text.substr(9);
        const std::size_t arrow = rest.find(" -> ");
        // Without an arrow substr() takes the whole rest as the key, and the target stays empty.
        beginEntry(Kind::Redirect, rest.substr(0, arrow),
                   arrow == std::string::npos ? "" : rest.substr(arrow + 4));
    } else if (startsWith(text, "invalidate:")) {
        // The fixed word serves as the key, so that retries and failures have a subject to name;
        // the text after the colon is kept as the path.
        beginEntry(Kind::Invalidate, "invalidation", text.substr(11));
    } else if (startsWith(text, "invalidate path:")) {
        if (open_ && entry_.kind == Kind::Invalidate) {
            entry_.lines.push_back(text.substr(16));
        }
    } else if (startsWith(text, "website:")) {
        beginEntry(Kind::Website, "website", text.substr(8));
    } else if (startsWith(text, "retry:")) {
        // Without " ; " the count wraps to a huge number and substr() takes everything after
        // "retry:".
        const std::string subject = text.substr(6, text.find(" ; ") - 6);
        // The subject may stand bare or in brackets, so both "website" and "(website)" count for
        // an open website entry. A single upload has no open entry before its response, so its
        // retries gather in singleEntry_; what is left counts for the listing.
        if (open_ && (subject == entry_.key || subject == "(" + entry_.key + ")")) {
            ++entry_.retries;
        } else if (single_ && !open_ && subject == singleEntry_.key) {
            ++singleEntry_.retries;
        } else {
            ++listingRetries_;
        }
    } else if (open_ && (startsWith(text, "continue:") || startsWith(text, "abort:"))) {
        // A dry run's word on an upload a killed run left for the file.
        const std::string::size_type last = text.rfind(" ; ");
        // The branch has already checked the start, so the first letter tells abort from continue.
        entry_.notes.push_back(text[0] == 'a' ? "aborts an unfinished upload of it"
                                              : "continues an unfinished upload: " +
                                                    text.substr(last + 3));
    } else if (isPropertyLine(text)) {
        // The raw fields of a response: nothing for a person.
    } else if (startsWith(text, "metaDataCount:")) {
        // "metaDataCount:2" makes the next two lines pass unread; a text that is no number gives 0
        // and skips nothing.
        nameValuesLeft_ = std::atoi(text.c_str() + 14);
    } else if (text == "succeed" || text == "dry run") {
        if (open_) {
            endEntry();
        } else if (single_) {
            // A single upload may get its response without an upload line, so its prepared entry,
            // retries included, is opened here just to be said.
            open_ = true;
            entry_ = singleEntry_;
            endEntry();
        }
        // Otherwise a page of the listing: counted nowhere, said nowhere.
    } else if (startsWith(text, "status:")) {
        startFailure(text.substr(7));
    } else if (startsWith(text, "upload error: ") || startsWith(text, "delete error: ")) {
        // It ends the entry its preface began: no request was made.
        const bool upload = text[0] == 'u';
        const std::string key = keyOfErrorLine(text);
        // An open entry with another key still has to be said. One with the same key is dropped
        // below, because the error line takes its place.
        if (open_ && entry_.key != key) {
            closeEntry();
        }
        open_ = false;
        say(paint(boldRed, "! " + key) + "  " +
            (upload ? "not uploaded: the file could not be read"
                    : "not deleted: no request could be made"));
    } else if (startsWith(text, "hint: ")) {
        say(paint(dim, "  " + text));
    } else if (startsWith(text, "held back:")) {
        closeEntry();
        say(paint(dim, "- " + text.substr(10) + "  held back: an upload before it failed"));
    } else if (text == " listObjects failed ") {
        say("nothing uploaded: the bucket could not be listed");
    } else if (text == " getAllFiles failed ") {
        say("nothing uploaded: a folder of the site could not be read");
    } else if (startsWith(text, "summary: ")) {
        // Closing first lets a last index page still held be counted before the index line is
        // made.
        closeEntry();
        sayIndexAndSummary(text);
    } else {
        say(text);
    }
}

// One line of a failure being read; false when the failure has ended before
// it (the failure has then been said).
bool HumanReport::failureLine(const std::string &text)
{
    // Only the hint or the start of another report line ends a failure here; everything else is
    // consumed, whether kept or not.
    std::string name;
    std::string value;
    if (startsWith(text, "message:")) {
        failure_.message = text.substr(8);
    } else if (startsWith(text, "resource:") || startsWith(text, "furtherDetails:")) {
        // The service's own words for its logs.
    } else if (startsWith(text, "hint: ")) {
        failure_.hint = text;
        // A hint is the last line of a failure, so there is no need to wait for the next line.
        sayFailure();
    } else if (beginsReportLine(text)) {
        sayFailure();
        return false;
    } else if (isNameValue(text, name, value)) {
        // Where the bucket answers, or for what region it signs: what the
        // hints after a redirect or a refused region point to.
        if (name == "Endpoint" || name == "Region" || name == "Location") {
            failure_.details.push_back(name + ": " + value);
        }
    }
    // Anything else goes on a detail's value: a string to sign has lines.
    return true;
}

void HumanReport::beginEntry(Kind kind, const std::string &key, const std::string &path)
{
    // The entry before must be said while entry_ still holds it; the reset after that keeps its
    // retries and notes from leaking into the new one.
    closeEntry();
    open_ = true;
    entry_ = Entry();
    entry_.kind = kind;
    entry_.key = key;
    entry_.path = path;
    entry_.isNew = kind == Kind::Upload && (key == newKey_ || single_);
    // Cleared for every kind of entry, so a DirectionUpload line can mark only the entry right
    // after it as new.
    newKey_.clear();
}

// An entry that another one follows without an outcome is said as the
// report named it.
void HumanReport::closeEntry()
{
    // line() has settled any failure before it gets here, so this serves finish(). sayFailure()
    // also clears open_, which keeps the failed entry from being said again below as done.
    if (failing_) {
        sayFailure();
    }
    if (open_) {
        endEntry();
    }
}

void HumanReport::endEntry()
{
    open_ = false;
    const Entry &entry = entry_;
    switch (entry.kind) {
    case Kind::Upload: {
        // In a site run index pages only raise a counter for the index line. A single upload of
        // such a page is the whole run, so it is said like any other file.
        if (!single_ && listtool::isIndexPageKey(entry.key)) {
            ++indexChanged_;
            return;
        }
        uint64_t size = 0;
        const std::string sized = sizeOf_(entry.path, size) ? "  " + humanBytes(size) : "";
        say(paint(entry.isNew ? green : yellow, entry.isNew ? "+" : "~") + " " + entry.key + sized +
            retries(entry.retries));
        for (const std::string &note : entry.notes) {
            say(paint(dim, "  " + note));
        }
        return;
    }
    case Kind::Delete:
        if (listtool::isIndexPageKey(entry.key)) {
            ++indexRemoved_;
            return;
        }
        say(paint(red, "-") + " " + entry.key + retries(entry.retries));
        return;
    case Kind::Headers:
        say(paint(cyan, "=") + " headers " + entry.key + retries(entry.retries));
        return;
    case Kind::Website: {
        // "INDEX[:ERROR]", kept in the entry's path.
        const std::size_t colon = entry.path.find(':');
        // The first colon splits: "index.html:404.html" gives "index document index.html, error
        // document 404.html". Without a colon substr() takes it all.
        std::string documents = "index document " + entry.path.substr(0, colon);
        if (colon != std::string::npos) {
            documents += ", error document " + entry.path.substr(colon + 1);
        }
        say(paint(cyan, "=") + " website: " + documents + retries(entry.retries));
        return;
    }
    case Kind::Redirect:
        say(paint(cyan, ">") + " " + entry.key + " -> " + entry.path + retries(entry.retries));
        return;
    case Kind::Invalidate:
        say(paint(cyan, "=") + " CDN invalidation: " + entry.path + retries(entry.retries));
        for (const std::string &path : entry.lines) {
            say("    " + path);
        }
        return;
    }
}

void HumanReport::startFailure(const std::string &number)
{
    if (failing_) {
        sayFailure();
    }
    failing_ = true;
    failure_ = Failure();
    failure_.code = statusCode(number);
    // The subject and its retries are copied now, from the open entry, the single upload or else
    // the listing. A failed index page is thus named like any other key, not folded into the
    // count.
    if (open_) {
        subject_ = entry_.key;
        subjectRetries_ = entry_.retries;
    } else if (single_) {
        open_ = true;
        entry_ = singleEntry_;
        subject_ = entry_.key;
        subjectRetries_ = entry_.retries;
    } else {
        // listingRetries_ is never reset, so this is the sum over all retries not matched to an
        // entry.
        subject_ = "bucket listing";
        subjectRetries_ = listingRetries_;
    }
}

void HumanReport::sayFailure()
{
    failing_ = false;
    const Failure &failure = failure_;
    // The library's own messages begin with the status name already.
    std::string cause = failure.code;
    // With the code "AccessDenied", the message "AccessDenied: no" stands alone, "no" becomes
    // "AccessDenied: no", and an empty message leaves just the code.
    if (failure.message == failure.code ||
        startsWith(failure.message, (failure.code + ":").c_str())) {
        cause = failure.message;
    } else if (!failure.message.empty()) {
        cause += ": " + failure.message;
    }
    say(paint(boldRed, "! " + subject_) + "  " + cause + retries(subjectRetries_));
    for (const std::string &detail : failure.details) {
        say("  " + detail);
    }
    if (!failure.hint.empty()) {
        say(paint(dim, "  " + failure.hint));
    }
    // The failure was the entry's outcome, so closeEntry() must not report it as a success as
    // well.
    open_ = false;
}

void HumanReport::sayIndexAndSummary(const std::string &summary)
{
    // The index line comes once, before the first summary, and not for a single upload. With 12
    // written, 3 changed and 1 removed it reads "index: 12 pages written, 3 changed, 1 removed";
    // with an unknown count and no changes it is left out.
    if (!single_ && !summarySaid_) {
        if (!indexOn_) {
            say("index: not written (PUBLISH_INDEX=0)");
        } else if (indexWritten_ >= 0 || indexChanged_ > 0 || indexRemoved_ > 0) {
            std::string text = "index: ";
            if (indexWritten_ >= 0) {
                text += std::to_string(indexWritten_) + " pages written, ";
            }
            text += std::to_string(indexChanged_) + " changed";
            if (indexRemoved_ > 0) {
                text += ", " + std::to_string(indexRemoved_) + " removed";
            }
            say(text);
        }
    }
    summarySaid_ = true;
    say(paint(bold, readableSummary(summary)));
}

// A failure without a hint, or an entry without an outcome, waits for the next line; at the end of
// the report only this call gets it said.
void HumanReport::finish()
{
    closeEntry();
}
