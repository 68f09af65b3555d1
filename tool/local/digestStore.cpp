// The store is a text file: a header naming the site root, endpoint and
// bucket, one line per key, and a last line with the count and the MD5 of
// everything before it, so that a file cut short or changed by hand reads as
// corrupt, not as fewer records.
#include "local/digestStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Turns a map of digest records into text and back. The constructor builds the header and derives
// the file name from it, so load and both forms of save work on the same path. load takes in the
// whole file, then checks header, trailer, digest, records and count in turn, and any failure
// leaves the map empty. save pulls records one at a time through StoreWriter into a temporary
// file, which replaces the old store only once it is complete. recordLine and parseRecord have to
// agree on the number and order of the fields.
const char magic[] = "publish digest store 2";

// Bytes that would end a field or a line, and "%" itself, as %XX.
std::string encodeField(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // c is unsigned, so bytes from 0x80 up are not taken for control characters and pass
        // through unchanged. The text "a b%" becomes "a%20b%25".
        if (c <= 0x20 || c == 0x7f || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    // splitFields refuses an empty field, so empty text needs a mark of its own. It cannot be
    // confused with an encoded byte, which has two digits after the "%".
    return out.empty() ? "%" : out;  // a lone "%" stands for the empty text
}

// The value of one hex digit, or -1. Only the upper-case letters that encodeField writes are
// accepted.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Undoes encodeField. On false, out holds whatever was decoded before the bad escape, so the
// caller must discard it.
bool decodeField(std::string_view field, std::string &out)
{
    out.clear();
    if (field == "%") {
        return true;
    }
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '%') {
            out += field[i];
            continue;
        }
        // An escape needs two characters after the "%": in "%41" the size is 3 and i + 2 is 2,
        // which passes, while "%4" is refused.
        if (i + 2 >= field.size()) {
            return false;
        }
        const int high = hexValue(field[i + 1]);
        const int low = hexValue(field[i + 2]);
        if (high < 0 || low < 0) {
            return false;
        }
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

std::string md5HexOf(const std::string &text)
{
    MyMD5 md5(true);
    md5.update(text);
    return md5.finalize();
}

// Exactly 32 lower-case hex digits; an upper-case digest is refused.
bool isMd5Hex(const std::string &text)
{
    if (text.size() != 32) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The md5 goes out unencoded, so it must already have the form isMd5Hex accepts: a record with any
// other value makes the next load refuse the whole store.
std::string recordLine(const std::string &key, const DigestRecord &r)
{
    // Seven numbers of at most 20 characters, each with its space, come to 147 bytes, so nothing
    // is cut off here.
    char numbers[200];
    std::snprintf(numbers, sizeof numbers,
                  "%" PRIu64 " %" PRIu64 " %" PRId64 " %" PRId64 " %ld %" PRId64 " %ld ",
                  static_cast<uint64_t>(r.identity.device), static_cast<uint64_t>(r.identity.inode),
                  static_cast<int64_t>(r.identity.size),
                  static_cast<int64_t>(r.identity.modified.tv_sec), r.identity.modified.tv_nsec,
                  static_cast<int64_t>(r.identity.changed.tv_sec), r.identity.changed.tv_nsec);
    return numbers + r.md5 + " " + encodeField(r.eTag) + " " + encodeField(r.headers) + " " +
           encodeField(key) + "\n";
}

// The record's fields, as recordLine writes them: separated by one space
// each, none empty; false for any other shape.
bool splitFields(const std::string &line, std::string_view *fields, std::size_t count)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // The last field runs to the end of the line, and the check after the loop refuses a space
        // inside it. A line with one field too many therefore fails like one with a field too few.
        const std::size_t end = i + 1 < count ? line.find(' ', start) : line.size();
        if (end == std::string::npos || end == start) {
            return false;
        }
        fields[i] = std::string_view(line).substr(start, end - start);
        start = end + 1;
    }
    return fields[count - 1].find(' ') == std::string_view::npos;
}

// A whole field as a decimal number of type T; false for anything else.
template <typename T>
bool numberOf(std::string_view field, T &value)
{
    // from_chars skips no blanks and takes no plus sign, and it reports a value too large for T.
    // Comparing with end also refuses digits followed by something else, such as "12x".
    const char *end = field.data() + field.size();
    const std::from_chars_result result = std::from_chars(field.data(), end, value);
    return result.ec == std::errc() && result.ptr == end;
}

// Reads one line without its newline. On false, key and r may be partly filled.
bool parseRecord(const std::string &line, std::string &key, DigestRecord &r)
{
    std::string_view fields[11];
    uint64_t device = 0, inode = 0;
    int64_t size = 0, mSec = 0, cSec = 0;
    long mNsec = 0, cNsec = 0;
    // Seconds may be negative, for times before 1970; sizes may not, and nanoseconds must stay
    // below one full second.
    if (!splitFields(line, fields, 11) || !numberOf(fields[0], device) ||
        !numberOf(fields[1], inode) || !numberOf(fields[2], size) || !numberOf(fields[3], mSec) ||
        !numberOf(fields[4], mNsec) || !numberOf(fields[5], cSec) || !numberOf(fields[6], cNsec) ||
        size < 0 || mNsec < 0 || mNsec > 999999999 || cNsec < 0 || cNsec > 999999999) {
        return false;
    }
    r.md5 = fields[7];
    if (!isMd5Hex(r.md5)) {
        return false;
    }
    r.identity.device = static_cast<dev_t>(device);
    r.identity.inode = static_cast<ino_t>(inode);
    r.identity.size = static_cast<off_t>(size);
    r.identity.modified = {static_cast<time_t>(mSec), mNsec};
    r.identity.changed = {static_cast<time_t>(cSec), cNsec};
    return decodeField(fields[8], r.eTag) && decodeField(fields[9], r.headers) &&
           decodeField(fields[10], key);
}

// The store's text on its way to a file: through a bounded buffer, with the
// MD5 of everything before the trailer kept as it goes, so that a store of
// any size is written in the same little memory.
class StoreWriter
{
public:
    explicit StoreWriter(int fd) : fd_(fd), md5_(true) {}

    void add(const std::string &text)
    {
        // The digest is fed here, not in flush, so it covers the text however the writes are later
        // divided.
        md5_.update(text);
        buffer_ += text;
        if (buffer_.size() >= bufferBytes) {
            flush();
        }
    }

    // The trailer (not part of the digest), and whatever is still buffered;
    // 0, or the errno of the first write that failed.
    int end(std::size_t count)
    {
        // finalize closes the digest, so end is called once, after the last add. Two records give
        // "end 2 " and 32 hex digits.
        buffer_ += "end " + std::to_string(count) + " " + md5_.finalize() + "\n";
        flush();
        return error_;
    }

private:
    static const std::size_t bufferBytes = 64 * 1024;

    void flush()
    {
        std::size_t done = 0;
        // write may take fewer bytes than offered, so the loop goes on from done. Once error_ is
        // set, later calls write nothing and just empty the buffer, which lets add carry on
        // without checking.
        while (error_ == 0 && done < buffer_.size()) {
            const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // A write that takes nothing sets no errno; counting it as EIO keeps the loop from
                // running forever.
                error_ = n < 0 ? errno : EIO;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        buffer_.clear();
    }

    int fd_;
    MyMD5 md5_;
    std::string buffer_;
    int error_ = 0;
};

// mkdir -p with mode 0700 for what it makes.
bool makeDirectories(const std::string &dir)
{
    // Starting at 1 skips the slash of an absolute path. "/a/b" makes "/a", then, with no slash
    // left, the whole "/a/b". On false, errno still holds the reason for save to report.
    for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
        const std::string part = dir.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
        if (slash == std::string::npos) {
            return true;
        }
    }
}

}  // namespace

DigestStore::DigestStore(const std::string &dir, const std::string &root,
                         const std::string &endpoint, const std::string &bucket)
    : dir_(dir)
{
    header_ = std::string(magic) + "\nroot " + encodeField(root) + "\nendpoint " +
              encodeField(endpoint) + "\nbucket " + encodeField(bucket) + "\n";
    // The name is the digest of the header, so each combination of root, endpoint and bucket has
    // its own file, and a new value of magic leads to a new file too.
    path_ = dir + "/" + md5HexOf(header_) + ".digests";
}

bool DigestStore::load(std::string &warning)
{
    records_.clear();
    std::FILE *file = std::fopen(path_.c_str(), "r");
    if (!file) {
        if (errno != ENOENT) {
            warning = "digest store " + path_ + " ignored: " + std::strerror(errno);
        }
        return false;
    }
    std::string text;
    struct stat st;
    // The size is only a hint for reserving memory; the loop below reads to the end of the file
    // whatever fstat said.
    if (::fstat(fileno(file), &st) == 0 && st.st_size > 0) {
        text.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buffer[64 * 1024];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, n);
    }
    const bool readError = std::ferror(file) != 0;
    std::fclose(file);
    const auto ignored = [&](const char *why) {
        records_.clear();
        warning = "digest store " + path_ + " ignored: " + why;
        return false;
    };
    if (readError) {
        return ignored("it cannot be read");
    }
    // A text shorter than the header compares unequal as well, so from here on text is not empty
    // and text.size() - 1 cannot wrap.
    if (text.compare(0, header_.size(), header_) != 0) {
        return ignored("another version, or another site's");
    }
    // The search runs from the back because a field ending in "end" also puts "end " into a record
    // line. The trailer must start a line and lie after the header.
    const std::string::size_type trailer = text.rfind("end ", text.size() - 1);
    if (text.empty() || text.back() != '\n' || trailer == std::string::npos ||
        trailer < header_.size() || (trailer > 0 && text[trailer - 1] != '\n')) {
        return ignored("cut short");
    }
    std::size_t count = 0;
    char digest[33] = {};
    MyMD5 md5(true);
    md5.update(text.data(), trailer);
    // The width 32 leaves room in digest for the terminating zero.
    if (std::sscanf(text.c_str() + trailer, "end %zu %32s", &count, digest) != 2 ||
        md5.finalize() != digest) {
        return ignored("corrupt");
    }
    // Lines in key order, as written: each record goes in at the end.
    for (std::size_t at = header_.size(); at < trailer;) {
        // The byte before the trailer is a newline, so one is always found and the loop stops
        // exactly at the trailer.
        const std::size_t lineEnd = text.find('\n', at);
        std::string key;
        DigestRecord record;
        if (!parseRecord(text.substr(at, lineEnd - at), key, record)) {
            return ignored("corrupt");
        }
        // The end hint makes each insertion cheap while keys ascend. A repeated key is not
        // inserted, so the count check below then refuses the store.
        records_.insert(records_.end(), {std::move(key), std::move(record)});
        at = lineEnd + 1;
    }
    if (records_.size() != count) {
        return ignored("corrupt");
    }
    return true;
}

// The pointer leads into the map: it survives set for other keys, but load empties the map and
// invalidates it.
const DigestRecord *DigestStore::find(const std::string &key) const
{
    const auto found = records_.find(key);
    return found == records_.end() ? nullptr : &found->second;
}

void DigestStore::set(const std::string &key, const DigestRecord &record)
{
    records_[key] = record;
}

bool DigestStore::save(std::string &warning) const
{
    // The lambda holds this iterator by reference, so each call hands out a copy of the next
    // record.
    auto record = records_.begin();
    return save(
        [&](std::string &key, DigestRecord &next) {
            if (record == records_.end()) {
                return false;
            }
            key = record->first;
            next = record->second;
            ++record;
            return true;
        },
        warning);
}

bool DigestStore::save(const RecordSource &next, std::string &warning) const
{
    const auto failed = [&](int error) {
        warning = "digest store " + path_ + " not written: " + std::strerror(error);
        return false;
    };
    if (!makeDirectories(dir_)) {
        return failed(errno);
    }
    // The temporary file lies in the same directory, hence on the same file system, as rename
    // needs in order to replace the store in one step. mkstemp writes the real name over the X's
    // in temp.
    std::string temp = path_ + ".XXXXXX";
    const int fd = ::mkstemp(&temp[0]);  // mode 0600
    if (fd < 0) {
        return failed(errno);
    }
    StoreWriter writer(fd);
    writer.add(header_);
    std::size_t count = 0;
    std::string key;
    DigestRecord record;
    // key and record are reused between calls, so next has to set every field or the previous
    // record's value is written again. It must also not give a key twice, or the next load finds
    // the count wrong.
    while (next(key, record)) {
        writer.add(recordLine(key, record));
        ++count;
    }
    const int error = writer.end(count);
    if (error != 0) {
        ::close(fd);
        ::unlink(temp.c_str());
        return failed(error);
    }
    // close can still report a failed write, so it is checked before the old store is replaced.
    if (::close(fd) != 0 || ::rename(temp.c_str(), path_.c_str()) != 0) {
        // Kept first, because unlink may change errno.
        const int error = errno;
        ::unlink(temp.c_str());
        return failed(error);
    }
    return true;
}
