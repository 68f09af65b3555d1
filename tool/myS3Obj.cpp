/*
 * Orders catalogue records, strips quotes and reads the facts of local files. Size and record both
 * go through one stat helper, so a missing path and a directory fail alike before anything is
 * hashed.
 */
#include "myS3Obj.h"

#include <sys/stat.h>

#include "myS3Common.h"

bool S3ObjComp::operator()(const S3Obj &a, const S3Obj &b) const
{
    // std::string compares through char_traits<char>, which orders bytes as
    // unsigned char, so UTF-8 keys sort after ASCII ones as S3 sorts them.
    return a.key.compare(b.key) < 0;
}

static bool isQuote(char c)
{
    return c == '"' || c == '\'';
}

std::string trimQuote(const std::string &text)
{
    if (text.empty() || !isQuote(text.front()) || !isQuote(text.back())) {
        return text;
    }
    // A lone quote is both front and back, and 1 - 2 would wrap as a size; it gives empty text, as
    // an empty pair does.
    if (text.size() <= 2) {
        return std::string();
    }
    return text.substr(1, text.size() - 2);
}

static bool statRegularFile(const std::string &path, struct stat &st)
{
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool getFileSize(const std::string &path, uint64_t &size)
{
    struct stat st;
    if (!statRegularFile(path, st)) {
        return false;
    }
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool populateS3Obj(const std::string &path, const std::string &key, S3Obj &obj)
{
    struct stat st;
    if (!statRegularFile(path, st)) {
        return false;
    }
    obj.key = key;
    obj.size = static_cast<uint64_t>(st.st_size);
    obj.lastModified = static_cast<int64_t>(st.st_mtime);
    std::string md5;
    // On failure obj already has its new key, size and time but still the former md5, so use it
    // only after true.
    if (!calculateMD5Hex(path, md5)) {
        return false;
    }
    obj.md5 = md5;
    return true;
}
