// The element-path parser fed in chunks cut where the input says. Every
// callback is checked against the parser's own path; with no abort option
// the events of the chunked feed must agree with those of a one-chunk feed.
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "simplexml.h"

namespace fuzz_simplexml {

struct Recorder
{
    SimpleXml xml;
    std::string events;    // texts of one path merged, see record()
    std::string lastTextPath;
    unsigned calls = 0;
    unsigned abortAt = 0;  // 0: never
    bool aborted = false;
};

void checkPath(const Recorder &r, const char *path)
{
    size_t len = strnlen(path, SIMPLEXML_PATH_SIZE);
    FUZZ_CHECK(len < SIMPLEXML_PATH_SIZE);
    FUZZ_CHECK(static_cast<int>(len) == r.xml.elementPathLen);
    FUZZ_CHECK(len > 0);
    FUZZ_CHECK(path[0] != '/' && path[len - 1] != '/');
    FUZZ_CHECK(!strstr(path, "//"));
}

// Consecutive texts of one path are merged, so that how libxml2 split them
// does not matter; each event starts with a byte no document text holds.
S3Status record(const char *path, const char *data, int dataLen, void *callbackData)
{
    Recorder &r = *static_cast<Recorder *>(callbackData);
    FUZZ_CHECK(!r.aborted);
    checkPath(r, path);
    if (data) {
        FUZZ_CHECK(dataLen >= 0);
        if (r.lastTextPath != path || r.events.empty()) {
            r.events += '\x01';
            r.events += path;
            r.events += '\x02';
            r.lastTextPath = path;
        }
        r.events.append(data, dataLen);
    } else {
        FUZZ_CHECK(dataLen == 0);
        r.events += '\x03';
        r.events += path;
        r.lastTextPath.clear();
    }
    if (r.abortAt && ++r.calls == r.abortAt) {
        r.aborted = true;
        return S3StatusAbortedByCallback;
    }
    return S3StatusOK;
}

S3Status parse(Recorder &r, const ChunkedInput &in, bool whole)
{
    simplexml_initialize(&r.xml, record, &r);
    S3Status status = S3StatusOK;
    auto feed = [&](const char *chunk, int len) {
        S3Status s = simplexml_add(&r.xml, chunk, len);
        if (status != S3StatusOK) {
            // A failure sticks.
            FUZZ_CHECK(s != S3StatusOK);
        }
        if (r.aborted && s != S3StatusXmlParseFailure) {
            FUZZ_CHECK(s == S3StatusAbortedByCallback);
        }
        status = s;
        return true;
    };
    if (whole) {
        if (in.docLen > 0) {
            std::vector<char> doc(in.doc, in.doc + in.docLen);
            feed(doc.data(), in.docLen);
        }
    } else {
        in.feed(feed);
    }
    simplexml_deinitialize(&r.xml);
    return status;
}

FUZZ_TARGET
{
    ChunkedInput in(data, size);
    Recorder chunked;
    chunked.abortAt = in.option;
    S3Status chunkedStatus = parse(chunked, in, false);
    if (in.option) {
        return 0;
    }
    Recorder whole;
    S3Status wholeStatus = parse(whole, in, true);
    if (chunkedStatus == S3StatusOK && wholeStatus == S3StatusOK) {
        // libxml2 may hold back the unfinished tail of either feed.
        const std::string &a = chunked.events, &b = whole.events;
        const std::string &shorter = a.size() < b.size() ? a : b;
        const std::string &longer = a.size() < b.size() ? b : a;
        FUZZ_CHECK(longer.compare(0, shorter.size(), shorter) == 0);
    }
    return 0;
}

}  // namespace fuzz_simplexml
