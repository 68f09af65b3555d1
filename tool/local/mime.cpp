// Content type detection. One libmagic handle serves the whole process: the
// database is loaded on the first call, straight from memory, and kept.
#include "local/mime.h"

#include <magic.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <strings.h>

namespace {

// No CSV guessing: it turns pages and scripts with commas into text/csv.
// MAGIC_ERROR: an unopenable file gives no answer instead of an error sentence.
const int magicFlags = MAGIC_MIME_TYPE | MAGIC_NO_CHECK_CSV | MAGIC_ERROR;

// When the name decides the type of a file that is not a regular one,
// libmagic's answer only tells whether it can be read at all: these flags skip
// the tests, which cost most of an upload's CPU time.
const int readOnlyFlags = magicFlags | MAGIC_NO_CHECK_COMPRESS | MAGIC_NO_CHECK_TAR |
                          MAGIC_NO_CHECK_SOFT | MAGIC_NO_CHECK_APPTYPE | MAGIC_NO_CHECK_ELF |
                          MAGIC_NO_CHECK_TEXT | MAGIC_NO_CHECK_CDF | MAGIC_NO_CHECK_TOKENS |
                          MAGIC_NO_CHECK_ENCODING | MAGIC_NO_CHECK_JSON;

magic_t magicHandle = nullptr;
const void *databaseData = in_memory_blob;
size_t databaseSize = in_memory_blob_size;

// Types that browsers enforce and that libmagic cannot tell from the bytes
// (stylesheets, most scripts, SVG after a comment) or may misread.
struct ExtensionType
{
    const char *extension;
    const char *type;
};

const ExtensionType extensionTypes[] = {
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"svg", "image/svg+xml"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"wasm", "application/wasm"},
};

// The extension of the path's last component without its dot; null when it
// has none (a leading dot only marks a hidden file).
const char *extensionOf(const std::string &path)
{
    size_t nameStart = path.rfind('/');
    nameStart = nameStart == std::string::npos ? 0 : nameStart + 1;
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot <= nameStart) {
        return nullptr;
    }
    return path.c_str() + dot + 1;
}

const char *typeForExtension(const std::string &path)
{
    const char *extension = extensionOf(path);
    if (!extension) {
        return nullptr;
    }
    for (const ExtensionType &entry : extensionTypes) {
        if (strcasecmp(extension, entry.extension) == 0) {
            return entry.type;
        }
    }
    return nullptr;
}

// Opens and loads the handle; on failure reports it and leaves no handle.
void setUpHandle()
{
    magicHandle = magic_open(magicFlags);
    if (!magicHandle) {
        return;
    }
    void *buffers[1] = {const_cast<void *>(databaseData)};
    size_t sizes[1] = {databaseSize};
    if (magic_load_buffers(magicHandle, buffers, sizes, 1) != 0) {
        printf("cannot load magic database - %s\n", magic_error(magicHandle));
        fflush(stdout);
        magic_close(magicHandle);
        magicHandle = nullptr;
    }
}

// ---- Typing from the bytes libmagic reads ----
//
// magic_file reads up to libmagic's limit (7 MiB) into a buffer of its own, so
// every large file briefly costs its whole size in memory. A mapping of the
// file is no better where the page cache holds it in large folios: the first
// byte read maps the whole folio, up to 2 MiB. So libmagic is given an
// inaccessible anonymous region the size of the file instead; its first access
// to each chunk faults, and the fault handler reads that chunk from the file
// into place. Only the chunks its tests touch are read and become resident. A
// file that shrinks while it is typed reads short: the rest of the chunk stays
// zero and the file is typed again through magic_file.
//
// Typing runs on one thread at a time (the tool types on its main thread): the
// region and the handler below are process-wide. Under a debugger these faults
// stop the program unless it is told to pass them (gdb: handle SIGSEGV nostop
// noprint pass).

struct LazyRegion
{
    char *start = nullptr;
    size_t length = 0; // bytes of the file
    size_t mapped = 0; // bytes of the region: the length in whole pages
    size_t chunk = 0;  // bytes read per fault: whole pages
    int fd = -1;
};

LazyRegion lazy;
volatile sig_atomic_t fileReadShort = 0;
volatile sig_atomic_t bytesFilled = 0;
struct sigaction previousSegvAction;

// Reads the chunk holding address from the file; false when it cannot.
bool fillChunkAt(char *address)
{
    const size_t offset = static_cast<size_t>(address - lazy.start) / lazy.chunk * lazy.chunk;
    const size_t span = lazy.mapped - offset < lazy.chunk ? lazy.mapped - offset : lazy.chunk;
    if (mprotect(lazy.start + offset, span, PROT_READ | PROT_WRITE) != 0) {
        return false;
    }
    // The region's last page runs past the end of the file: that part stays zero.
    const size_t count = offset >= lazy.length ? 0
                         : lazy.length - offset < span ? lazy.length - offset : span;
    size_t done = 0;
    while (done < count) {
        ssize_t got = pread(lazy.fd, lazy.start + offset + done, count - done,
                            static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            fileReadShort = 1;
            break;
        }
        done += static_cast<size_t>(got);
    }
    bytesFilled = bytesFilled + static_cast<sig_atomic_t>(done);
    return true;
}

void onSegmentationFault(int, siginfo_t *info, void *)
{
    const int savedErrno = errno;
    char *address = static_cast<char *>(info->si_addr);
    char *start = lazy.start;
    if (start && address >= start && address < start + lazy.mapped && fillChunkAt(address)) {
        errno = savedErrno;
        return;
    }
    // Not a fault of ours: the handling from before applies when the access is
    // made again on return.
    sigaction(SIGSEGV, &previousSegvAction, nullptr);
    errno = savedErrno;
}

// Test seam: runs after the file is opened and before libmagic reads it.
void (*afterOpeningHook)(const std::string &) = nullptr;

// The answer of libmagic for the file's bytes, read as it touches them. False
// when the file is not a non-empty regular file within the read limit (whose
// answer magic_file must give: it types empty files and special files from
// their metadata) or when it could not be read whole.
bool typeFromLazyRegion(const std::string &path, std::string &type)
{
    size_t limit = 0;
    if (magic_getparam(magicHandle, MAGIC_PARAM_BYTES_MAX, &limit) != 0) {
        return false;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<unsigned long long>(st.st_size) > limit) {
        close(fd);
        return false;
    }
    const size_t length = static_cast<size_t>(st.st_size);
    const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t mapped = (length + pageSize - 1) / pageSize * pageSize;
    void *region = mmap(nullptr, mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) {
        close(fd);
        return false;
    }
    if (afterOpeningHook) {
        afterOpeningHook(path);
    }
    struct sigaction onFault = {};
    onFault.sa_sigaction = onSegmentationFault;
    onFault.sa_flags = SA_SIGINFO;
    sigemptyset(&onFault.sa_mask);
    lazy.start = static_cast<char *>(region);
    lazy.length = length;
    lazy.mapped = mapped;
    lazy.chunk = pageSize > 16 * 1024 ? pageSize : 16 * 1024;
    lazy.fd = fd;
    fileReadShort = 0;
    bytesFilled = 0;
    sigaction(SIGSEGV, &onFault, &previousSegvAction);

    const char *answer = magic_buffer(magicHandle, region, length);
    type = answer ? answer : "";

    sigaction(SIGSEGV, &previousSegvAction, nullptr);
    lazy = LazyRegion();
    munmap(region, mapped);
    close(fd);
    return !fileReadShort;
}

// Whether libmagic could read the file, asked without libmagic where that is
// cheap: for a regular file it would allocate a buffer of its read limit and
// read the whole file into it. Other kinds of file are left to libmagic, which
// answers for them from their metadata.
bool canBeRead(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char byte;
        const bool readable = read(fd, &byte, 1) >= 0;
        close(fd);
        return readable;
    }
    close(fd);
    magic_setflags(magicHandle, readOnlyFlags);
    const bool readable = magic_file(magicHandle, path.c_str()) != nullptr;
    magic_setflags(magicHandle, magicFlags);
    return readable;
}

} // namespace

std::string getFileContentType(const std::string &path)
{
    if (!magicHandle) {
        setUpHandle();
        if (!magicHandle) {
            return std::string();
        }
    }
    const char *byExtension = typeForExtension(path);
    if (byExtension) {
        return canBeRead(path) ? byExtension : std::string();
    }
    std::string type;
    if (typeFromLazyRegion(path, type)) {
        return type;
    }
    const char *answer = magic_file(magicHandle, path.c_str());
    return answer ? answer : std::string();
}

void setAfterOpeningHook(void (*hook)(const std::string &path))
{
    afterOpeningHook = hook;
}

size_t bytesReadForLastTyping()
{
    return static_cast<size_t>(bytesFilled);
}

void setMagicDatabase(const void *data, size_t size)
{
    if (magicHandle) {
        magic_close(magicHandle);
        magicHandle = nullptr;
    }
    databaseData = data;
    databaseSize = size;
}
