// Content types of real sample files, and proof that the compiled database is
// taken from the executable and no database file is ever opened.
#undef _FORTIFY_SOURCE

#include <gtest/gtest.h>
#include <magic.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "local/mime.h"

// ---------------------------------------------------------------------------
// Every path the process asks to open, recorded by interposing the C library's
// open functions (libmagic is linked statically, so its calls land here too).

namespace {

// Put into MAGIC before the tests start and compared again in NoDatabaseFileIsOpened, so that test
// also proves the setting was still in force.
const char missingDatabase[] = "/nonexistent/publish-test/magic.mgc";

// Plain arrays with static storage are zeroed before any constructor runs, so an open made during
// start-up can already be recorded, and recording needs no allocation.
struct OpenLog
{
    // Up to 64 paths of 511 characters each; a longer path is cut by snprintf.
    char paths[64][512];
    // Counts every recorded open, also those past the 64th whose text is not kept, so it must not
    // be used unchecked as an index.
    int count;
};
OpenLog openLog;

void recordOpen(const char *path)
{
    if (openLog.count < 64) {
        snprintf(openLog.paths[openLog.count], sizeof openLog.paths[0], "%s", path ? path : "(null)");
    }
    // Raised even when no text was stored, so a test comparing the count still notices the excess.
    openLog.count++;
}

// RTLD_NEXT skips the definitions in this executable and finds the C library's function. An
// ordinary lookup by name could return the wrapper itself, which would then call itself without
// end.
template <typename F>
F nextSymbol(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Should libmagic ever fall back to its default database, point it at a file
// that does not exist, so the types below could not come out right.
struct PointMagicAtNothing
{
    // Runs while static objects are built, ahead of every test body. The 1 replaces a MAGIC value
    // inherited from the environment.
    PointMagicAtNothing() { setenv("MAGIC", missingDatabase, 1); }
} pointMagicAtNothing;

} // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    // Looked up on the first call only; later calls reuse the pointer.
    static auto real = nextSymbol<int (*)(const char *, int, ...)>("open");
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    // Recorded before the real call, so an attempt that fails, such as one on the missing
    // database, is counted too.
    recordOpen(path);
    return real(path, flags, mode);
}

// A symbol of its own in glibc, called by code built for large files; without this wrapper such
// opens would go unseen.
int open64(const char *path, int flags, ...)
{
    static auto real = nextSymbol<int (*)(const char *, int, ...)>("open64");
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    recordOpen(path);
    return real(path, flags, mode);
}

// The path is logged as the caller gave it, so a relative one appears without the directory that
// dirfd stands for.
int openat(int dirfd, const char *path, int flags, ...)
{
    static auto real = nextSymbol<int (*)(int, const char *, int, ...)>("openat");
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    recordOpen(path);
    return real(dirfd, path, flags, mode);
}

// glibc opens the file inside fopen through an internal call that does not reach the wrapper of
// open, so fopen needs its own, and one fopen gives one entry.
FILE *fopen(const char *path, const char *mode)
{
    static auto real = nextSymbol<FILE *(*)(const char *, const char *)>("fopen");
    recordOpen(path);
    return real(path, mode);
}

FILE *fopen64(const char *path, const char *mode)
{
    static auto real = nextSymbol<FILE *(*)(const char *, const char *)>("fopen64");
    recordOpen(path);
    return real(path, mode);
}

DIR *opendir(const char *path)
{
    static auto real = nextSymbol<DIR *(*)(const char *)>("opendir");
    recordOpen(path);
    return real(path);
}

} // extern "C"

// ---------------------------------------------------------------------------

namespace {

class MimeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/publish-mime-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
    }

    void TearDown() override
    {
        // rmdir succeeds only on an empty directory, so the files go first. unlink does not remove
        // directories, so a test that makes one must remove it itself.
        for (const std::string &path : created) {
            unlink(path.c_str());
        }
        rmdir(dir.c_str());
    }

    // The name may hold a subdirectory, which must exist already. Writing a name twice replaces
    // the content. The path is returned even when writing failed; the expectations then mark the
    // test as failed.
    std::string write(const std::string &name, const std::string &bytes)
    {
        std::string path = dir + "/" + name;
        // This passes through the interposed fopen and so adds to openLog, which is why a test
        // that counts opens resets the count after writing its sample.
        FILE *f = ::fopen(path.c_str(), "wb");
        EXPECT_NE(nullptr, f);
        if (f) {
            EXPECT_EQ(bytes.size(), fwrite(bytes.data(), 1, bytes.size(), f));
            fclose(f);
        }
        created.push_back(path);
        return path;
    }

    std::string dir;
    std::vector<std::string> created;
};

// Sample contents. Those of the web types are what libmagic gets wrong.
const std::string css = "body { color: #333; margin: 0; }\n";
const std::string script = "const total = 1;\nconsole.log(total);\n";
const std::string moduleScript = "import { x } from \"./m.js\";\nexport const y = x + 1;\n";
const std::string svgAfterComment =
    "<!-- logo -->\n"
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">"
    "<rect width=\"10\" height=\"10\"/></svg>\n";
// Each of the three lines holds exactly one comma, so the page can also be read as a table of two
// columns, which is how the CSV check comes to claim it.
const std::string htmlWithCommas =
    "<html><head><title>Prices, 2024</title></head>\n"
    "<body><p>Apples, pears</p>\n"
    "<p>Plums, cherries</p></body></html>\n";
const std::string json = "{\"name\": \"site\", \"pages\": [1, 2, 3]}\n";
// The length is given because a string built from the literal alone would stop at the first NUL
// and here be empty. The other binary samples give theirs for the same reason.
const std::string wasm("\0asm\1\0\0\0", 8);
const std::string text = "Hello, world.\nJust text.\n";
const std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
const std::string jpeg("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20);
const std::string pdf = "%PDF-1.4\n%%EOF\n";
const std::string woff2("wOF2\0\x01\0\0\0\0\0\x48\0\x01\0\0", 16);
// The literal is split after \x18 because a hex escape takes in every hex digit that follows:
// joined up, the f of ftyp would become part of the escape.
const std::string mp4("\0\0\0\x18" "ftypisom\0\0\x02\0isomiso2", 24);

// A null bytes stands for an empty file in WebTypesFollowTheExtension. A null type is used where
// the expected answer is computed while the test runs.
struct Case
{
    const char *name;
    const std::string *bytes;
    const char *type;
};

// libmagic's own answer with the given flags, from the carried database.
std::string rawMagicType(int flags, const std::string &path)
{
    // A new handle for each call, so the answer owes nothing to state left from earlier typings.
    // An empty string means that opening the handle, loading the database or reading the file
    // failed.
    magic_t handle = magic_open(flags);
    void *buffers[1] = {const_cast<unsigned char *>(in_memory_blob)};
    size_t sizes[1] = {in_memory_blob_size};
    std::string type;
    if (handle && magic_load_buffers(handle, buffers, sizes, 1) == 0) {
        const char *answer = magic_file(handle, path.c_str());
        // The answer's text belongs to the handle, so it is copied before magic_close.
        type = answer ? answer : "";
    }
    magic_close(handle);
    return type;
}

// The same module script goes under .js and .mjs, one name is in capitals and one file is empty:
// the type has to come from the extension, whatever its case and even without content.
TEST_F(MimeTest, WebTypesFollowTheExtension)
{
    const Case cases[] = {
        {"site.css", &css, "text/css"},
        {"app.js", &script, "text/javascript"},
        {"app.mjs", &moduleScript, "text/javascript"},
        {"module.js", &moduleScript, "text/javascript"},
        {"logo.svg", &svgAfterComment, "image/svg+xml"},
        {"prices.html", &htmlWithCommas, "text/html"},
        {"prices.htm", &htmlWithCommas, "text/html"},
        {"data.json", &json, "application/json"},
        {"code.wasm", &wasm, "application/wasm"},
        {"SITE.CSS", &css, "text/css"},
        {"empty.js", nullptr, "text/javascript"},
    };
    const std::string empty;
    for (const Case &c : cases) {
        std::string path = write(c.name, c.bytes ? *c.bytes : empty);
        EXPECT_EQ(c.type, getFileContentType(path)) << c.name;
    }
}

// This pins down libmagic's own answers. Should a newer libmagic get a sample right, the test
// fails and tells that the sample no longer shows the need for the rule.
TEST_F(MimeTest, SamplesShowTheFaultsBeingMended)
{
    // Without the extension rule and the CSV switch these samples come out
    // wrong, which is why they are the samples.
    EXPECT_EQ("text/plain", rawMagicType(MAGIC_MIME_TYPE, write("a.css", css)));
    EXPECT_EQ("text/plain", rawMagicType(MAGIC_MIME_TYPE, write("a.js", script)));
    EXPECT_EQ("text/plain", rawMagicType(MAGIC_MIME_TYPE, write("a.svg", svgAfterComment)));
    std::string html = write("a.html", htmlWithCommas);
    EXPECT_EQ("text/csv", rawMagicType(MAGIC_MIME_TYPE, html));
    // The same file with one flag more, so the CSV check alone accounts for the other answer.
    EXPECT_EQ("text/html", rawMagicType(MAGIC_MIME_TYPE | MAGIC_NO_CHECK_CSV, html));
}

TEST_F(MimeTest, OtherFilesKeepTheTypeOfTheirContent)
{
    // In the last two cases the name is only a leading dot with css, or css without a dot; neither
    // counts as an extension.
    const Case cases[] = {
        {"picture.png", &png, "image/png"},
        {"photo.jpg", &jpeg, "image/jpeg"},
        {"paper.pdf", &pdf, "application/pdf"},
        {"font.woff2", &woff2, "font/woff2"},
        {"clip.mp4", &mp4, "video/mp4"},
        {"notes.txt", &text, "text/plain"},
        // The name does not decide: wrong or missing extensions change nothing.
        {"picture.txt", &png, "image/png"},
        {"picture", &png, "image/png"},
        {"style.txt", &css, "text/plain"},
        {"prices", &htmlWithCommas, "text/html"},
        {".css", &text, "text/plain"},
        {"css", &text, "text/plain"},
    };
    for (const Case &c : cases) {
        std::string path = write(c.name, *c.bytes);
        EXPECT_EQ(c.type, getFileContentType(path)) << c.name;
        // Compares with libmagic directly as well, so the answer must equal the library's and not
        // just the table's. MAGIC_ERROR turns a failure to read into an error instead of a text
        // that could pass for a type.
        EXPECT_EQ(rawMagicType(MAGIC_MIME_TYPE | MAGIC_NO_CHECK_CSV | MAGIC_ERROR, path),
                  getFileContentType(path))
            << c.name;
    }
}

// Contents that start like a known type and go on for megabytes: what the
// tests read then lies far apart in the file.
std::string largeSample(const std::string &head, size_t size)
{
    std::string bytes = head;
    // A fixed start gives the same bytes in every run, so a failure can be repeated.
    unsigned state = 12345;
    while (bytes.size() < size) {
        state = state * 1103515245u + 12345u;
        // Takes bits 16 to 23, since the lowest bits of such a generator repeat after very few
        // steps.
        bytes.push_back(static_cast<char>(state >> 16));
    }
    return bytes;
}

TEST_F(MimeTest, EverySizeGetsLibmagicsOwnAnswer)
{
    // Asked of libmagic instead of written down, so the samples at the limit and 4096 bytes above
    // it follow the library's own setting.
    size_t limit = 0;
    magic_t probe = magic_open(MAGIC_NONE);
    ASSERT_EQ(0, magic_getparam(probe, MAGIC_PARAM_BYTES_MAX, &limit));
    magic_close(probe);
    const std::string empty;
    const std::string oneByte = "x";
    const std::string bigPng = largeSample(png, 3 * 1024 * 1024 + 17);
    const std::string bigPdf = largeSample(pdf, 2 * 1024 * 1024);
    const std::string atLimit = largeSample(jpeg, limit);
    const std::string overLimit = largeSample(jpeg, limit + 4096);
    const std::string bigText(5 * 1024 * 1024, 'a');
    const Case cases[] = {
        {"empty", &empty, nullptr},   {"one", &oneByte, nullptr},
        {"big.png", &bigPng, nullptr}, {"big.pdf", &bigPdf, nullptr},
        {"limit.jpg", &atLimit, nullptr}, {"over.jpg", &overLimit, nullptr},
        {"big.txt", &bigText, nullptr},
    };
    for (const Case &c : cases) {
        std::string path = write(c.name, *c.bytes);
        std::string expected = rawMagicType(MAGIC_MIME_TYPE | MAGIC_NO_CHECK_CSV | MAGIC_ERROR, path);
        // Two empty strings would compare equal, so a failure of both sides has to be ruled out
        // first.
        EXPECT_FALSE(expected.empty()) << c.name;
        EXPECT_EQ(expected, getFileContentType(path)) << c.name;
    }
}

// Cuts the file short between its opening and libmagic's reading.
void truncateToTenBytes(const std::string &path)
{
    // The assertion leaves only this function; the test checks the size of ten bytes again for
    // itself.
    ASSERT_EQ(0, truncate(path.c_str(), 10));
}

TEST_F(MimeTest, FileShrinkingWhileTypedIsTypedAgain)
{
    struct sigaction before = {};
    ASSERT_EQ(0, sigaction(SIGSEGV, nullptr, &before));
    std::string path = write("shrinking.png", largeSample(png, 1024 * 1024));

    setAfterOpeningHook(truncateToTenBytes);
    const std::string type = getFileContentType(path);
    // Taken away before the next typing, or next.png would be cut short as well.
    setAfterOpeningHook(nullptr);

    // No crash, and the answer is the one for what the file now holds.
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    ASSERT_EQ(10, st.st_size);
    EXPECT_EQ(rawMagicType(MAGIC_MIME_TYPE | MAGIC_NO_CHECK_CSV | MAGIC_ERROR, path), type);
    struct sigaction after = {};
    ASSERT_EQ(0, sigaction(SIGSEGV, nullptr, &after));
    // The handler for SIGSEGV must be the one found at the start, whatever happened during the
    // typing.
    EXPECT_EQ(before.sa_handler, after.sa_handler);
    // An untouched file afterwards shows that the shrunken one left nothing behind that spoils
    // later answers.
    EXPECT_EQ("image/png", getFileContentType(write("next.png", png)));
}

// A large file is read only where libmagic's tests look, however the page
// cache holds it (one write of the whole file may give it huge folios).
TEST_F(MimeTest, LargeFileIsReadOnlyWhereTheTestsLook)
{
    const size_t size = 5 * 1024 * 1024;
    // One sample with a head libmagic knows and one of generated bytes only, where no early match
    // can end the search.
    const std::string cases[] = {largeSample(png, size), largeSample("", size)};
    for (const std::string &bytes : cases) {
        std::string path = write("large.bin", bytes);
        EXPECT_EQ(rawMagicType(MAGIC_MIME_TYPE | MAGIC_NO_CHECK_CSV | MAGIC_ERROR, path),
                  getFileContentType(path));
        // Above zero shows that reads were really counted; without it a counter that never moved
        // would pass the next check.
        EXPECT_GT(bytesReadForLastTyping(), 0u);
        // An eighth of 5 MiB is 655360 bytes.
        EXPECT_LT(bytesReadForLastTyping(), size / 8);
    }
}

TEST_F(MimeTest, ExtensionOfTheDirectoryDoesNotCount)
{
    // A search for the last dot in the whole path would find the one in the directory's name and
    // take the file for a style sheet.
    std::string sub = dir + "/assets.css";
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    std::string path = write("assets.css/readme", text);
    EXPECT_EQ("text/plain", getFileContentType(path));
    unlink(path.c_str());
    rmdir(sub.c_str());
    // The file and its directory are gone already, and the directory had to go here because
    // TearDown could not remove dir around it.
    created.clear();
}

// A file typed by its name gets the type when libmagic could read it: the
// same answer for every kind of file, whether libmagic is asked or not.
TEST_F(MimeTest, NamedTypeNeedsWhatLibmagicCouldRead)
{
    const std::string directory = dir + "/folder.css";
    ASSERT_EQ(0, mkdir(directory.c_str(), 0700));
    const std::string fifo = dir + "/pipe.js";
    // Nothing ever writes to this pipe, so a plain open for reading would wait for a writer and
    // hang the test.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    created.push_back(fifo);
    const std::string paths[] = {write("page.html", htmlWithCommas), write("empty.css", ""),
                                 dir + "/missing.js", directory, fifo};
    // MAGIC_NO_CHECK_SOFT leaves out the database's tests: what counts here is whether there is an
    // answer, not which.
    const int readOnly = MAGIC_MIME_TYPE | MAGIC_NO_CHECK_CSV | MAGIC_ERROR | MAGIC_NO_CHECK_SOFT;
    for (const std::string &path : paths) {
        const bool libmagicReads = !rawMagicType(readOnly, path).empty();
        EXPECT_EQ(libmagicReads, !getFileContentType(path).empty()) << path;
    }
    EXPECT_EQ("text/css", getFileContentType(directory));
    EXPECT_EQ("text/javascript", getFileContentType(fifo));
    EXPECT_EQ("", getFileContentType(dir + "/missing.js"));
    rmdir(directory.c_str());
}

TEST_F(MimeTest, UnopenableFileHasNoType)
{
    // Files that cannot be opened give no type and print nothing, unlike a broken database, which
    // reports itself on standard output.
    testing::internal::CaptureStdout();
    EXPECT_EQ("", getFileContentType(dir + "/missing.png"));
    EXPECT_EQ("", getFileContentType(dir + "/missing.css"));
    EXPECT_EQ("", getFileContentType(""));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST_F(MimeTest, NoDatabaseFileIsOpened)
{
    ASSERT_STREQ(missingDatabase, getenv("MAGIC"));
    std::string path = write("picture.png", png);
    setMagicDatabase(in_memory_blob, in_memory_blob_size); // next call loads afresh
    // Reset only now, since writing the sample was recorded too.
    openLog.count = 0;

    // The first call has to load the database and the second finds it loaded; both may open
    // nothing but the sample.
    EXPECT_EQ("image/png", getFileContentType(path));
    EXPECT_EQ("image/png", getFileContentType(path));

    // The sample file twice, nothing else: the database came from memory.
    ASSERT_EQ(2, openLog.count);
    EXPECT_EQ(path, openLog.paths[0]);
    EXPECT_EQ(path, openLog.paths[1]);
}

TEST_F(MimeTest, DatabaseIsLoadedOnce)
{
    std::string path = write("picture.png", png);
    // A copy, because the test overwrites the database's first bytes after it was loaded.
    std::vector<unsigned char> copy(in_memory_blob, in_memory_blob + in_memory_blob_size);
    setMagicDatabase(copy.data(), copy.size());
    EXPECT_EQ("image/png", getFileContentType(path));

    // A second load would now fail on the spoiled header; there is none.
    memset(copy.data(), 0, 8);
    testing::internal::CaptureStdout();
    EXPECT_EQ("image/png", getFileContentType(path));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());

    // The copy ends with this test, so the carried database is put back for the tests that follow.
    setMagicDatabase(in_memory_blob, in_memory_blob_size);
}

TEST_F(MimeTest, BrokenDatabaseReportsOnEveryCall)
{
    std::string path = write("picture.png", png);
    static const unsigned char garbage[64] = {1, 2, 3, 4};

    // libmagic's own complaint about these bytes.
    magic_t probe = magic_open(MAGIC_MIME_TYPE);
    ASSERT_NE(nullptr, probe);
    void *buffers[1] = {const_cast<unsigned char *>(garbage)};
    size_t sizes[1] = {sizeof garbage};
    ASSERT_NE(0, magic_load_buffers(probe, buffers, sizes, 1));
    // The message belongs to the handle and must be taken before magic_close.
    std::string line = std::string("cannot load magic database - ") + magic_error(probe) + "\n";
    magic_close(probe);

    setMagicDatabase(garbage, sizeof garbage);
    testing::internal::CaptureStdout();
    EXPECT_EQ("", getFileContentType(path));
    EXPECT_EQ("", getFileContentType(path));
    // Twice the same line: a failed load is not remembered as done, and each call tries and
    // reports again.
    EXPECT_EQ(line + line, testing::internal::GetCapturedStdout());

    setMagicDatabase(in_memory_blob, in_memory_blob_size);
    // A good database set after a failure works at once.
    EXPECT_EQ("image/png", getFileContentType(path));
}

} // namespace
