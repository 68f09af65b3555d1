// Redirects from the "_redirects" file of the site root, in the format static
// hosts use:
//
//   # comment
//   /old/page.html      /new/page.html
//   /blog/2019.html     https://blog.example.org/2019/   301
//
// One rule a line: a source path, a target, and optionally a status, fields
// separated by blanks. Blank lines and lines whose first non-blank character
// is "#" are skipped. Each rule S3 can express becomes an empty object at the
// source's key (the path without its "/", as the file would be named) whose
// x-amz-website-redirect-location is the target; a website endpoint answers
// it with a 301.
//
// Taken: a source that is a plain path from "/" naming a page (not ending in
// "/"), a target that is a path from "/" or an http(s) address, the status
// 301 or none. Ignored, with one warning line each (S3 cannot express them):
// splats ("*"), placeholders (":name", ":splat"), query conditions
// ("id=:id"), any other status (200, 302, 404...), a forced rule ("301!"),
// conditions after the status ("Country=nl"), a source with a host, a source
// ending in "/", a percent-encoded source, a source that another rule
// redirects already, and (dropSources) a source that is a file of the site.
//
// Refused, stopping the load with one line naming the line: a line with a
// carriage return, a control character or a byte outside ASCII, a line over
// 4096 characters, fewer than two fields or more than a rule has, a source
// not from "/" or with an empty, "." or ".." segment, a target that is
// neither a path from "/" nor an http(s) address (a target from "//" leads
// to another host), either with a character a URI does not carry or a "%"
// without two hexadecimal digits, a target over 1024 characters, a key over
// 1024 bytes, a status that is not three digits, more than 1000 rules.
#ifndef PUBLISH_REDIRECTSFILE_H
#define PUBLISH_REDIRECTSFILE_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

// The file's name in the site root. It is neither uploaded nor listed.
extern const char *const redirectsFileName;  // "_redirects"

struct RedirectRule
{
    std::string key;     // the source without its leading "/": "old/page.html"
    std::string target;  // "/new/page.html" or "https://example.org/new"
    int line = 0;        // in the file, from 1
};

class RedirectsFile
{
public:
    // Reads the file at path in place of any earlier rules. A file that does
    // not exist gives no rules and true. False, with one line in problem,
    // when it cannot be read, is not a regular file, is over 1 MiB or is
    // refused (above); no rules are kept then.
    bool load(const std::string &path, std::string &problem);

    // The same from the file's text; name heads the problem and warning lines.
    bool parse(const std::string &text, const std::string &name, std::string &problem);

    // Ignores, with one warning each, the rules whose key isSiteFile says a
    // file of the site has: S3 keeps one object a key.
    void dropSources(const std::function<bool(const std::string &key)> &isSiteFile);

    // The rules taken, in file order, each key once.
    const std::vector<RedirectRule> &rules() const { return rules_; }

    // Warning lines ("NAME line 3: a splat (*) cannot be expressed in S3; the
    // rule is ignored"), one a rule, in file order.
    std::vector<std::string> warnings() const;

private:
    bool parseLine(const std::string &line, int number, std::string &why);
    void warn(int number, const std::string &text);

    std::string name_;
    std::vector<RedirectRule> rules_;
    std::vector<std::pair<int, std::string>> warnings_;  // by line
};

#endif
