#include "s3/myS3Obj.h"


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
    if (text.size() <= 2) {
        return std::string();
    }
    return text.substr(1, text.size() - 2);
}
