/*
 * Reads a text of path lines, each followed by indented "Name: value" lines, and turns it into the
 * headers an object is stored with. Parsing fills a list of rules in file order; a lookup then
 * merges the rules whose path matches a key into one set of headers. That set is either laid over
 * the properties of an upload or compared with what the service reports for the stored object.
 * Rules have to be loaded before a lookup, and the set has to outlive the upload properties, which
 * point into its strings.
 */
#include "site/headersFile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>

#include "site/siteFile.h"

const char *const headersFileName = "_headers";

namespace {

// A request header line holds at most 127 characters, "Name: " included;
// metadata stays within the 2 KB S3 allows for all of an object's.
const std::size_t kHeaderLineMax = 127;
const std::size_t kMetaDataMax = 2048;
// Kept in lower case because parseLine compares it with the lowered header name.
const char kMetaPrefix[] = "x-amz-meta-";

// A carriage return is no blank here, so trimmed leaves it in place and badCharacter can report
// it.
bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lowerCase(std::string text)
{
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string trimmed(const std::string &text)
{
    std::string::size_type start = 0;
    std::string::size_type end = text.size();
    while (start < end && isBlank(text[start])) {
        ++start;
    }
    while (end > start && isBlank(text[end - 1])) {
        --end;
    }
    return text.substr(start, end - start);
}

// An HTTP header name: letters, digits and !#$%&'*+-.^_`|~.
bool isToken(const std::string &text)
{
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || std::strchr("!#$%&'*+-.^_`|~", c);
        // strchr also finds the zero that ends its list, so a zero byte passes the test above and
        // has to be refused here.
        if (!ok || c == 0) {
            return false;
        }
    }
    return true;
}

// Why text cannot go into a header, or empty when it can.
std::string badCharacter(const std::string &text)
{
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters without this cast.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u == '\r') {
            return "has a carriage return (write the file with Unix line ends)";
        }
        if (u < 0x20 || u == 0x7f) {
            return "has a control character";
        }
        if (u >= 0x80) {
            return "has a character outside ASCII, which S3 does not store in headers";
        }
    }
    return "";
}

// "*" is any run of characters, "/" included; the greedy match with one
// backtrack point stays within pattern length times key length.
bool wildcardMatch(const std::string &pattern, const std::string &key)
{
    std::size_t p = 0;
    std::size_t k = 0;
    std::size_t starP = std::string::npos;
    std::size_t starK = 0;
    while (k < key.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starK = k;
        } else if (p < pattern.size() && pattern[p] == key[k]) {
            ++p;
            ++k;
        } else if (starP != std::string::npos) {
            p = starP + 1;
            k = ++starK;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

// Patterns come without their leading "/", as keys do. The path "/" is therefore the empty
// pattern, which matches "index.html" through the second test, and "docs/" matches
// "docs/index.html" but not "docs/a.html".
bool pathMatches(const std::string &pattern, const std::string &key)
{
    if (wildcardMatch(pattern, key)) {
        return true;
    }
    // A directory's path is served by its index page.
    return (pattern.empty() || pattern.back() == '/') && wildcardMatch(pattern + "index.html", key);
}

struct Known {
    const char *name;  // lower case
    int field;         // HeadersFile's Field, as int
};

// Needs two characters from at on. Anything but two digits gives -1, which the range checks in
// parseHttpDate refuse.
int twoDigits(const std::string &text, std::size_t at)
{
    if (text[at] < '0' || text[at] > '9' || text[at + 1] < '0' || text[at + 1] > '9') {
        return -1;
    }
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t year, int month, int day)
{
    // Years are counted from March, which puts a leap day at the end of its year: January and
    // February belong to the year before.
    year -= month <= 2;
    // Division rounds toward zero, so a negative year is first moved down by 399 to land in the
    // right block of 400 years.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // With March as month 0, (153 * m + 2) / 5 gives the days before month m: 0 for March, 31 for
    // April, 61 for May.
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01 the year is 1969, era 4, day 135080 of the era: 584388 + 135080 - 719468 = 0.
    return era * 146097 + dayOfEra - 719468;
}

}  // namespace

bool parseHttpDate(const std::string &text, int64_t &seconds)
{
    // Starts with Thursday because day 0, 1970-01-01, was one; the day number modulo 7 is the
    // index.
    static const char *const days[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // "Sun, 06 Nov 1994 08:49:37 GMT": every field at a fixed place.
    if (text.size() != 29 || text.compare(3, 2, ", ") != 0 || text[7] != ' ' ||
        text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':' ||
        text[25] != ' ' || (text.compare(26, 3, "GMT") != 0 && text.compare(26, 3, "UTC") != 0)) {
        return false;
    }
    // Ends at 12 when no name fits; that is refused before month indexes monthDays. The names have
    // to match in case too.
    int month = 0;
    while (month < 12 && text.compare(8, 3, months[month]) != 0) {
        ++month;
    }
    const int day = twoDigits(text, 5);
    const int century = twoDigits(text, 12);
    const int yearInCentury = twoDigits(text, 14);
    const int hour = twoDigits(text, 17);
    const int minute = twoDigits(text, 20);
    const int second = twoDigits(text, 23);
    if (month == 12 || day < 1 || century < 0 || yearInCentury < 0 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 59) {
        return false;
    }
    const int year = century * 100 + yearInCentury;
    static const int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The table gives February 29 days, so a common year needs its own test. Refusing years before
    // 1970 also keeps dayNumber from being negative, which the index modulo 7 relies on.
    if (year < 1970 || day > monthDays[month] || (month == 1 && day == 29 && !leap)) {
        return false;
    }
    const int64_t dayNumber = daysFromCivil(year, month + 1, day);
    // The weekday has to agree with the date. 6 Nov 1994 is day 9075, and 9075 % 7 is 3, "Sun";
    // with 08:49:37 the result is 784111777 seconds.
    if (text.compare(0, 3, days[dayNumber % 7]) != 0) {
        return false;
    }
    seconds = dayNumber * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

// Takes one line into rules_: a path line opens a rule, an indented line adds an entry to the
// latest one. True also covers lines that add nothing, such as comments and unsupported headers;
// false sets why, and parse puts the file name and line number before it.
bool HeadersFile::parseLine(const std::string &line, int number, const std::string &name,
                            std::vector<std::string> &seenUnsupported, std::string &why)
{
    const std::string content = trimmed(line);
    // Comments leave before the character check, so they may hold text outside ASCII.
    if (content.empty() || content[0] == '#') {
        return true;
    }
    const std::string bad = badCharacter(line.find('\r') != std::string::npos ? line : content);
    if (!bad.empty()) {
        why = "the line " + bad;
        return false;
    }
    if (!isBlank(line[0])) {
        if (content[0] != '/') {
            why = "a path line begins with \"/\" (header lines are indented)";
            return false;
        }
        rules_.push_back(Rule{content.substr(1), {}});
        return true;
    }
    // Without this check, rules_.back() below could be called on an empty list.
    if (rules_.empty()) {
        why = "a header line comes before any path line";
        return false;
    }
    // The first colon splits the line, so a value may hold more of them, as the time in Expires
    // does. Without a colon the name is empty, and isToken refuses it.
    const std::string::size_type colon = content.find(':');
    const std::string headerName = colon == std::string::npos ? "" : trimmed(content.substr(0, colon));
    if (!isToken(headerName)) {
        why = "not a \"Name: value\" line";
        return false;
    }
    const std::string value = trimmed(content.substr(colon + 1));
    const std::string lower = lowerCase(headerName);

    static const Known known[] = {
        {"cache-control", static_cast<int>(Field::CacheControl)},
        {"content-disposition", static_cast<int>(Field::Disposition)},
        {"content-language", static_cast<int>(Field::Language)},
        {"content-encoding", static_cast<int>(Field::Encoding)},
        {"content-type", static_cast<int>(Field::ContentType)},
        {"expires", static_cast<int>(Field::Expires)},
    };
    Entry entry{Field::Meta, "", value, 0};
    bool found = false;
    for (const Known &k : known) {
        if (lower == k.name) {
            entry.field = static_cast<Field>(k.field);
            found = true;
        }
    }
    // sizeof counts the closing zero, hence the - 1. The name has to be longer than the prefix: a
    // bare "x-amz-meta-" is treated as unsupported.
    const bool meta = !found && lower.size() > sizeof kMetaPrefix - 1 &&
                      lower.compare(0, sizeof kMetaPrefix - 1, kMetaPrefix) == 0;
    if (!found && !meta) {
        bool seen = false;
        for (const std::string &s : seenUnsupported) {
            seen = seen || s == lower;
        }
        // One warning per name, whatever its case, with the line where it first appears; the
        // upload goes by the other headers.
        if (!seen) {
            seenUnsupported.push_back(lower);
            warnings_.push_back(name + " line " + std::to_string(number) + ": " + headerName +
                                " cannot be stored in S3 and is ignored");
        }
        return true;
    }
    // A metadata value may be empty, unlike those of the known headers. The name is stored in
    // lower case, so spellings that differ only in case set the same entry in headersFor.
    if (meta) {
        entry.name = lower;
        if (lower.size() + value.size() > kMetaDataMax) {
            why = headerName + " is longer than the " + std::to_string(kMetaDataMax) +
                  " characters S3 stores for metadata";
            return false;
        }
    } else {
        if (value.empty()) {
            why = headerName + " has no value";
            return false;
        }
        // The 2 is for ": ". Cache-Control has 13 characters, so its value may have up to 127 - 2
        // - 13 = 112.
        if (headerName.size() + 2 + value.size() > kHeaderLineMax) {
            why = headerName + " value is longer than " +
                  std::to_string(kHeaderLineMax - 2 - headerName.size()) +
                  " characters, the most its request header line can carry";
            return false;
        }
    }
    if (entry.field == Field::Expires && !parseHttpDate(value, entry.expires)) {
        why = "Expires is not an HTTP date in UTC such as \"Wed, 21 Oct 2026 07:28:00 GMT\"";
        return false;
    }
    rules_.back().entries.push_back(entry);
    return true;
}

// All or nothing: the first bad line drops the rules and warnings gathered so far, so a lookup
// never sees half a file. Lines count from 1, blank lines and comments included.
bool HeadersFile::parse(const std::string &text, const std::string &name, std::string &problem)
{
    rules_.clear();
    warnings_.clear();
    std::vector<std::string> seenUnsupported;
    int number = 0;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        // The last line may lack its newline. When it has one, start reaches text.size() and no
        // extra empty line is parsed.
        if (end == std::string::npos) {
            end = text.size();
        }
        ++number;
        std::string why;
        if (!parseLine(text.substr(start, end - start), number, name, seenUnsupported, why)) {
            problem = name + " line " + std::to_string(number) + ": " + why;
            rules_.clear();
            warnings_.clear();
            return false;
        }
        start = end + 1;
    }
    return true;
}

bool HeadersFile::load(const std::string &path, std::string &problem)
{
    // Cleared before reading, so that neither a failed read nor an absent file leaves the rules of
    // an earlier load in force. An absent file is a success without rules.
    rules_.clear();
    warnings_.clear();
    std::string text;
    bool present = false;
    if (!readSiteFile(path, text, present, problem)) {
        return false;
    }
    return !present || parse(text, path, problem);
}

ObjectHeaders HeadersFile::headersFor(const std::string &key) const
{
    ObjectHeaders h;
    std::map<std::string, std::string> metadata;
    for (const Rule &rule : rules_) {
        if (!pathMatches(rule.pattern, key)) {
            continue;
        }
        for (const Entry &e : rule.entries) {
            switch (e.field) {
            case Field::CacheControl: h.cacheControl = e.value; break;
            case Field::Disposition: h.contentDisposition = e.value; break;
            case Field::Language: h.contentLanguage = e.value; break;
            case Field::Encoding: h.contentEncoding = e.value; break;
            case Field::ContentType: h.contentType = e.value; break;
            case Field::Expires: h.expires = e.expires; break;
            case Field::Meta: metadata[e.name] = e.value; break;
            }
        }
    }
    // The map leaves each name once and in sorted order, which the comparison in headersHeld
    // relies on.
    h.metadata.assign(metadata.begin(), metadata.end());
    return h;
}

// Headers that h does not set keep what properties already holds. The pointers stored here lead
// into h, so h must stay alive and unchanged while properties and metaData are in use.
void applyObjectHeaders(const ObjectHeaders &h, S3PutProperties &properties,
                        std::vector<S3NameValue> &metaData)
{
    // Takes the value by reference: a copy would be gone on return and leave the pointer dangling.
    auto text = [](const std::optional<std::string> &value, const char *current) {
        return value ? value->c_str() : current;
    };
    properties.cacheControl = text(h.cacheControl, properties.cacheControl);
    if (h.contentDisposition) {
        // The raw value replaces the composed attachment form.
        properties.contentDisposition = h.contentDisposition->c_str();
        properties.contentDispositionFilename = nullptr;
    }
    properties.contentLanguage = text(h.contentLanguage, properties.contentLanguage);
    properties.contentEncoding = text(h.contentEncoding, properties.contentEncoding);
    properties.contentType = text(h.contentType, properties.contentType);
    if (h.expires) {
        properties.expires = *h.expires;
    }
    for (const auto &entry : h.metadata) {
        metaData.push_back(S3NameValue{entry.first.c_str(), entry.second.c_str()});
    }
}

// Works in both directions: a header the object has but wanted does not set is a difference, just
// as a missing one is.
bool headersHeld(const ObjectHeaders &wanted, const std::string &contentType,
                 const S3ResponseProperties &held)
{
    if (held.contentHeadersCut) {
        return false;
    }
    const auto same = [](const std::optional<std::string> &want, const char *have) {
        return want ? (have && *want == have) : !have;
    };
    // A type set by a rule goes before the one passed in. When both are missing or empty, the held
    // type is not compared.
    const std::string type = wanted.contentType ? *wanted.contentType : contentType;
    if (!same(wanted.cacheControl, held.cacheControl) ||
        !same(wanted.contentDisposition, held.contentDisposition) ||
        !same(wanted.contentLanguage, held.contentLanguage) ||
        !same(wanted.contentEncoding, held.contentEncoding) ||
        (!type.empty() && (!held.contentType || type != held.contentType)) ||
        held.expires != (wanted.expires ? *wanted.expires : 0)) {
        return false;
    }
    std::vector<std::pair<std::string, std::string>> metadata;
    const std::string prefix = "x-amz-meta-";
    for (int i = 0; i < held.metaDataCount; ++i) {
        // Held names come without the prefix while wanted ones carry it, in lower case, so both
        // are brought to that form first.
        std::string name = prefix + held.metaData[i].name;
        for (char &c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        metadata.emplace_back(name, held.metaData[i].value);
    }
    // The vectors compare element by element, so the held entries need the same order as the
    // sorted wanted ones.
    std::sort(metadata.begin(), metadata.end());
    return metadata == wanted.metadata;
}
