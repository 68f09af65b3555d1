/*
 * Checks the streaming XML parser behind simplexml_add by what it hands to its callback. Documents
 * go in whole or one byte at a time, recordCallback turns each call into an Event, and the tests
 * compare the recorded events and the status with what the document should give. Many tests go
 * through parse(), which runs the initialize, add, deinitialize sequence; tests that need the
 * status between chunks, or the struct itself, make those calls directly. The last test also
 * watches files on disk, to show that a document cannot make the parser open them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "simplexml.h"

namespace {

// One callback: a piece of text, or an end tag when isEnd.
struct Event
{
    std::string path;
    bool isEnd;
    std::string text;
    bool operator==(const Event &o) const
    {
        return path == o.path && isEnd == o.isEnd && text == o.text;
    }
};

// gtest finds this by argument-dependent lookup, so a failed comparison prints paths and texts
// instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const Event &e)
{
    return os << "(" << e.path << ", " << (e.isEnd ? "end" : "\"" + e.text + "\"") << ")";
}

Event textOf(const std::string &path, const std::string &t) { return {path, false, t}; }
Event endOf(const std::string &path) { return {path, true, ""}; }

struct Recorder
{
    std::vector<Event> events;
    std::string abortAtText;  // returning AbortedByCallback when this text arrives
};

S3Status recordCallback(const char *elementPath, const char *data, int dataLen,
                        void *callbackData)
{
    Recorder *r = static_cast<Recorder *>(callbackData);
    // A null data pointer is what tells an end tag from text; its length must then be 0.
    if (!data) {
        EXPECT_EQ(0, dataLen);
        r->events.push_back(endOf(elementPath));
        return S3StatusOK;
    }
    // Built from the length, so the piece need not be null-terminated.
    std::string t(data, dataLen);
    r->events.push_back(textOf(elementPath, t));
    // The event is stored before this check, so the text that triggers the abort is still in the
    // list. An empty abortAtText turns the abort off.
    if (!r->abortAtText.empty() && t == r->abortAtText) {
        return S3StatusAbortedByCallback;
    }
    return S3StatusOK;
}

struct Result
{
    S3Status status;
    std::vector<Event> events;
};

// Feeds doc in chunks of chunkSize bytes (0: whole); returns the last status.
Result parse(const std::string &doc, size_t chunkSize = 0)
{
    Recorder r;
    SimpleXml xml;
    simplexml_initialize(&xml, &recordCallback, &r);
    S3Status status = S3StatusOK;
    size_t step = chunkSize ? chunkSize : doc.size();
    // Goes on after a failed chunk, so the status returned is that of the last call. The 19 bytes
    // of "<R><T>x</T><E/></R>" with chunkSize 1 make 19 calls. An empty doc makes none and gives
    // S3StatusOK.
    for (size_t at = 0; at < doc.size(); at += step) {
        std::string chunk = doc.substr(at, step);  // own copy so overreads show up
        status = simplexml_add(&xml, chunk.data(), static_cast<int>(chunk.size()));
    }
    simplexml_deinitialize(&xml);
    return {status, r.events};
}

// Joins consecutive text pieces of the same element.
std::vector<Event> joined(const std::vector<Event> &events)
{
    std::vector<Event> out;
    for (const Event &e : events) {
        // Only neighbours merge. In "\n ", T's text and end, "\n", the two texts of R stay
        // separate because the last event stored before the second is the end of R/T.
        if (!e.isEnd && !out.empty() && !out.back().isEnd && out.back().path == e.path) {
            out.back().text += e.text;
        } else {
            out.push_back(e);
        }
    }
    return out;
}

// There is no event for a start tag, and an empty element such as E gives its end alone. The path
// at an end tag still includes the element being closed.
TEST(SimpleXml, SmallDocumentInOneChunk)
{
    Result r = parse("<R><T>x</T><E/></R>");
    EXPECT_EQ(S3StatusOK, r.status);
    std::vector<Event> expected = {textOf("R/T", "x"), endOf("R/T"), endOf("R/E"), endOf("R")};
    EXPECT_EQ(expected, r.events);
}

struct DocumentCase
{
    const char *name;
    std::string doc;
    std::vector<Event> expected;  // text pieces joined
};

// Chunk borders may cut a text into more pieces, so both runs are joined before they are compared
// with the same list. In the second case the newline after the declaration lies outside the root
// and gives no event, while the whitespace inside R does.
TEST(SimpleXml, ByteChunksGiveTheSameCalls)
{
    const std::vector<DocumentCase> cases = {
        {"small", "<R><T>x</T><E/></R>",
         {textOf("R/T", "x"), endOf("R/T"), endOf("R/E"), endOf("R")}},
        {"declaration and whitespace", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<R>\n <T>x</T>\n</R>",
         {textOf("R", "\n "), textOf("R/T", "x"), endOf("R/T"), textOf("R", "\n"), endOf("R")}},
        {"entities", "<R>a&amp;b&lt;&gt;&quot;&apos;&#65;&#x42;</R>",
         {textOf("R", "a&b<>\"'AB"), endOf("R")}},
        {"cdata", "<R><![CDATA[a<b>&amp;]]></R>", {textOf("R", "a<b>&amp;"), endOf("R")}},
        {"attributes ignored", "<R a=\"1\"><T k='v' z=\"&amp;\">x</T></R>",
         {textOf("R/T", "x"), endOf("R/T"), endOf("R")}},
        {"prefix kept", "<s:R xmlns:s=\"urn:x\"><s:T>x</s:T></s:R>",
         {textOf("s:R/s:T", "x"), endOf("s:R/s:T"), endOf("s:R")}},
        {"comments and instructions skipped", "<R><!-- c --><?pi d?><T>x</T></R>",
         {textOf("R/T", "x"), endOf("R/T"), endOf("R")}},
        {"deep", "<A><B><C><D>v</D></C></B></A>",
         {textOf("A/B/C/D", "v"), endOf("A/B/C/D"), endOf("A/B/C"), endOf("A/B"), endOf("A")}},
    };
    for (const DocumentCase &c : cases) {
        SCOPED_TRACE(c.name);
        Result whole = parse(c.doc);
        Result bytes = parse(c.doc, 1);
        EXPECT_EQ(S3StatusOK, whole.status);
        EXPECT_EQ(S3StatusOK, bytes.status);
        EXPECT_EQ(c.expected, joined(whole.events));
        EXPECT_EQ(c.expected, joined(bytes.events));
    }
}

// Compared without joined(), so this pins the borders of the pieces: the entity arrives in a call
// of its own, and a callback has to append to get "a&b".
TEST(SimpleXml, EntityReferencesSplitText)
{
    Result r = parse("<R>a&amp;b</R>");
    std::vector<Event> expected = {textOf("R", "a"), textOf("R", "&"), textOf("R", "b"), endOf("R")};
    EXPECT_EQ(expected, r.events);
}

TEST(SimpleXml, PathLengthLimit)
{
    struct Case
    {
        std::string outer;  // empty: the long element is the root
        size_t nameLen;
        bool accepted;
    };
    // The separator is counted for the root as well, so a root of 510 is the
    // longest, while a child may fill the path up to 511 characters.
    const std::vector<Case> cases = {
        {"", 510, true}, {"", 511, false}, {"R", 509, true}, {"R", 510, false},
    };
    // With outer "R", a name of 509 makes a path of 1 + 1 + 509 = 511 and passes; 510 makes 512
    // and fails.
    for (const Case &c : cases) {
        std::string name(c.nameLen, 'n');
        SCOPED_TRACE(c.outer + "/" + std::to_string(c.nameLen));
        std::string doc = "<" + name + "/>";
        if (!c.outer.empty()) {
            doc = "<" + c.outer + ">" + doc + "</" + c.outer + ">";
        }
        for (size_t chunk : {size_t(0), size_t(1)}) {
            Result r = parse(doc, chunk);
            if (c.accepted) {
                std::string path = c.outer.empty() ? name : c.outer + "/" + name;
                std::vector<Event> expected = {endOf(path)};
                if (!c.outer.empty()) {
                    expected.push_back(endOf(c.outer));
                }
                EXPECT_EQ(S3StatusOK, r.status);
                EXPECT_EQ(expected, r.events);
            } else {
                EXPECT_EQ(S3StatusXmlParseFailure, r.status);
                // The failure comes before any callback, and the end of the outer element is not
                // reported either.
                EXPECT_TRUE(r.events.empty());
            }
        }
    }
}

// The abort happens inside the first chunk, so even the end of B, already handed over, goes
// unreported. Later chunks return the same status and cause no calls.
TEST(SimpleXml, CallbackAbortStopsEverything)
{
    Recorder r;
    r.abortAtText = "2";
    SimpleXml xml;
    simplexml_initialize(&xml, &recordCallback, &r);
    const std::string first = "<R><A>1</A><B>2</B>";
    const std::string second = "<C>3</C>";
    const std::string third = "</R>";
    EXPECT_EQ(S3StatusAbortedByCallback, simplexml_add(&xml, first.data(), (int) first.size()));
    EXPECT_EQ(S3StatusAbortedByCallback, simplexml_add(&xml, second.data(), (int) second.size()));
    EXPECT_EQ(S3StatusAbortedByCallback, simplexml_add(&xml, third.data(), (int) third.size()));
    simplexml_deinitialize(&xml);
    std::vector<Event> expected = {textOf("R/A", "1"), endOf("R/A"), textOf("R/B", "2")};
    EXPECT_EQ(expected, r.events);
}

TEST(SimpleXml, MismatchedEndTagFails)
{
    for (size_t chunk : {size_t(0), size_t(1)}) {
        Result r = parse("<R><A>x</B></R>", chunk);
        EXPECT_EQ(S3StatusXmlParseFailure, r.status);
        for (const Event &e : r.events) {
            // The wrong end tag must not surface as a path, and R must not appear closed after the
            // error.
            EXPECT_NE("R/B", e.path);
            EXPECT_FALSE(e.isEnd && e.path == "R");
        }
    }
}

TEST(SimpleXml, FailureStaysForLaterChunks)
{
    Recorder r;
    SimpleXml xml;
    simplexml_initialize(&xml, &recordCallback, &r);
    const std::string bad = "<R><A>x</B>";
    const std::string more = "<C>y</C></R>";
    EXPECT_EQ(S3StatusXmlParseFailure, simplexml_add(&xml, bad.data(), (int) bad.size()));
    size_t seen = r.events.size();
    EXPECT_EQ(S3StatusXmlParseFailure, simplexml_add(&xml, more.data(), (int) more.size()));
    // An unchanged count shows that the second chunk reached no callback.
    EXPECT_EQ(seen, r.events.size());
    simplexml_deinitialize(&xml);
}

TEST(SimpleXml, NotXmlFails)
{
    EXPECT_EQ(S3StatusXmlParseFailure, parse("this is not xml").status);
    EXPECT_EQ(S3StatusXmlParseFailure, parse("<R>&undefined;</R>").status);
}

// A missing end tag leaves the status at OK, so a caller that needs the whole document must look
// for the end event of the root.
TEST(SimpleXml, UnfinishedDocumentIsNotReported)
{
    Result r = parse("<R><T>x</T>");
    EXPECT_EQ(S3StatusOK, r.status);
    std::vector<Event> expected = {textOf("R/T", "x"), endOf("R/T")};
    EXPECT_EQ(expected, r.events);
}

// Initializing leaves xmlParser null, so deinitializing has to cope with a parser that was never
// created.
TEST(SimpleXml, DeinitializeWithoutAnyChunk)
{
    Recorder r;
    SimpleXml xml;
    simplexml_initialize(&xml, &recordCallback, &r);
    EXPECT_EQ(nullptr, xml.xmlParser);
    EXPECT_EQ(0, xml.elementPathLen);
    EXPECT_STREQ("", xml.elementPath);
    EXPECT_EQ(S3StatusOK, xml.status);
    simplexml_deinitialize(&xml);
    EXPECT_EQ(nullptr, xml.xmlParser);
    EXPECT_TRUE(r.events.empty());
}

TEST(SimpleXml, ReusableAfterDeinitialize)
{
    Recorder r;
    SimpleXml xml;
    // The Recorder is shared by both rounds, so its list grows to the same two events twice over.
    for (int round = 0; round < 2; round++) {
        simplexml_initialize(&xml, &recordCallback, &r);
        const std::string doc = "<R>x</R>";
        EXPECT_EQ(S3StatusOK, simplexml_add(&xml, doc.data(), (int) doc.size()));
        simplexml_deinitialize(&xml);
    }
    std::vector<Event> once = {textOf("R", "x"), endOf("R")};
    std::vector<Event> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(twice, r.events);
}

// A file outside the document, watched so that any open or read shows.
class OutsideFile
{
public:
    // The content is written and the descriptor closed before the watch is added; otherwise the
    // file's own setup could count as a touch. The checks are EXPECT because ASSERT cannot be used
    // in a constructor.
    explicit OutsideFile(const std::string &content)
    {
        char tmpl[] = "/tmp/simplexml-outside-XXXXXX";
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        path_ = tmpl;
        EXPECT_EQ((ssize_t) content.size(), write(fd, content.data(), content.size()));
        close(fd);
        // Non-blocking, so that touched() returns at once when nothing has happened instead of
        // waiting for an event.
        inotify_ = inotify_init1(IN_NONBLOCK);
        EXPECT_GE(inotify_, 0);
        EXPECT_GE(inotify_add_watch(inotify_, path_.c_str(), IN_OPEN | IN_ACCESS), 0);
    }
    ~OutsideFile()
    {
        close(inotify_);
        unlink(path_.c_str());
    }
    const std::string &path() const { return path_; }
    // Reading takes the events off the queue, so a second call reports only what happened since
    // the first.
    bool touched() const
    {
        char buf[4096];
        return read(inotify_, buf, sizeof(buf)) > 0;
    }

private:
    std::string path_;
    int inotify_ = -1;
};

TEST(SimpleXml, NothingOutsideTheDocumentIsLoaded)
{
    const std::string secret = "outside-secret";
    OutsideFile textFile(secret);
    // Declares x with the secret as its value, so loading this DTD would make &x; expand to it.
    OutsideFile dtdFile("<!ENTITY x \"" + secret + "\">");
    const std::vector<std::string> docs = {
        "<!DOCTYPE R [<!ENTITY x SYSTEM \"file://" + textFile.path() + "\">]><R>&x;</R>",
        "<!DOCTYPE R [<!ENTITY x SYSTEM \"" + textFile.path() + "\">]><R>a&x;b</R>",
        "<!DOCTYPE R SYSTEM \"" + dtdFile.path() + "\"><R>&x;</R>",
        "<!DOCTYPE R [<!ENTITY % p SYSTEM \"" + dtdFile.path() + "\"> %p;]><R>&x;</R>",
    };
    for (const std::string &doc : docs) {
        SCOPED_TRACE(doc);
        for (size_t chunk : {size_t(0), size_t(1)}) {
            Result r = parse(doc, chunk);
            EXPECT_NE(S3StatusOK, r.status);
            for (const Event &e : r.events) {
                EXPECT_EQ(std::string::npos, e.text.find(secret));
            }
        }
    }
    // Checked once after all eight parses. A file that was opened without its content reaching a
    // callback would still show here.
    EXPECT_FALSE(textFile.touched());
    EXPECT_FALSE(dtdFile.touched());
}

}  // namespace
