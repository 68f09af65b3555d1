// Per-path headers from the "_headers" file of the site root, in the format
// static hosts use:
//
//   # comment
//   /assets/*
//     Cache-Control: public, max-age=31536000, immutable
//   /downloads/*.pdf
//     Content-Disposition: attachment
//     x-amz-meta-owner: web team
//
// A path line begins with "/" at the start of the line; "*" in it is any run
// of characters, "/" included. It is matched against the key (the file's
// path below the root, as on disk, no percent-decoding): "/blog/*" applies to
// blog/a.html. A path ending in "/" also applies to that directory's
// index.html ("/" to the home page). The indented lines below it are
// "Name: value" pairs. Blank lines and lines whose first non-blank character
// is "#" are skipped.
//
// Names, without regard to case: Cache-Control, Content-Disposition,
// Content-Language, Content-Encoding (sent as given; nothing is compressed),
// Content-Type (instead of the sniffed type), Expires (an HTTP date,
// "Wed, 21 Oct 2026 07:28:00 GMT") and x-amz-meta-NAME. Any other name gives
// a warning, once per name, and is ignored: S3 stores no other header.
// Every block whose path matches applies, in file order; a later value of
// the same name wins.
//
// Refused, stopping the load with one line naming the line: a header line
// before any path, a line that is neither, a name that is no HTTP token, a
// value with a control character (CR included: Unix line ends only) or a
// byte outside ASCII, an empty value (but for metadata), a value longer than
// a request header line can carry, an Expires that is no HTTP date.
#ifndef PUBLISH_HEADERSFILE_H
#define PUBLISH_HEADERSFILE_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tolvane.h"

// The file's name in the site root. It is neither uploaded nor listed.
extern const char *const headersFileName;  // "_headers"

// The headers of one key. Unset fields are not sent.
struct ObjectHeaders {
    std::optional<std::string> cacheControl;
    std::optional<std::string> contentDisposition;
    std::optional<std::string> contentLanguage;
    std::optional<std::string> contentEncoding;
    std::optional<std::string> contentType;
    std::optional<int64_t> expires;  // seconds since the epoch
    // ("x-amz-meta-name" lower-cased, value), ordered by name.
    std::vector<std::pair<std::string, std::string>> metadata;
};

class HeadersFile
{
public:
    // Reads the file at path in place of any earlier rules. A file that does
    // not exist gives no rules and true. False, with one line in problem,
    // when it cannot be read, is not a regular file, is over 1 MiB or is
    // refused (above); no rules are kept then.
    bool load(const std::string &path, std::string &problem);

    // The same from the file's text; name heads the problem and warning lines.
    bool parse(const std::string &text, const std::string &name, std::string &problem);

    // Warning lines of the last load ("NAME line 4: X-Frame-Options cannot be
    // stored in S3 and is ignored"), in file order.
    const std::vector<std::string> &warnings() const { return warnings_; }

    bool empty() const { return rules_.empty(); }

    // The headers every matching block gives key (no leading "/").
    ObjectHeaders headersFor(const std::string &key) const;

private:
    enum class Field { CacheControl, Disposition, Language, Encoding, ContentType, Expires, Meta };
    struct Entry {
        Field field;
        std::string name;  // lower-cased, for metadata
        std::string value;
        int64_t expires;
    };
    struct Rule {
        std::string pattern;  // without its leading "/"
        std::vector<Entry> entries;
    };

    bool parseLine(const std::string &line, int number, const std::string &name,
                   std::vector<std::string> &seenUnsupported, std::string &why);

    std::vector<Rule> rules_;
    std::vector<std::string> warnings_;
};

// Seconds since the epoch of an HTTP date in the form
// "Sun, 06 Nov 1994 08:49:37 GMT" ("UTC" also taken), in UTC whatever the
// local time zone. False for any other text, a weekday that does not fit the
// date, a field out of range or a year before 1970.
bool parseHttpDate(const std::string &text, int64_t &seconds);

// Points the properties' header fields at h's values (Content-Type only when
// h sets one; otherwise properties keep theirs) and appends h's metadata to
// metaData, which the caller then hands over as properties.metaData. h and
// metaData must outlive the request.
void applyObjectHeaders(const ObjectHeaders &h, S3PutProperties &properties,
                        std::vector<S3NameValue> &metaData);

// True when an object served with held carries what an upload with wanted
// and contentType (empty: none sent) would give it: the same Cache-Control,
// Content-Disposition, Content-Language, Content-Encoding, content type,
// Expires (the epoch, when wanted sets none) and x-amz-meta- pairs. A value
// held cut short never matches.
bool headersHeld(const ObjectHeaders &wanted, const std::string &contentType,
                 const S3ResponseProperties &held);

#endif
