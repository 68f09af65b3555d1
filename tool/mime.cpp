// Content type detection. One libmagic handle serves the whole process: the
// database is loaded on the first call, straight from memory, and kept.
#include "mime.h"

#include <magic.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <strings.h>

namespace {

// No CSV guessing: it turns pages and scripts with commas into text/csv.
// MAGIC_ERROR: an unopenable file gives no answer instead of an error sentence.
const int magicFlags = MAGIC_MIME_TYPE | MAGIC_NO_CHECK_CSV | MAGIC_ERROR;

// When the name decides the type, libmagic's answer only tells whether the
// file can be read at all: it still opens and reads the file, but skips the
// tests, which cost most of an upload's CPU time.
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

// ---- Typing from a mapping of the file ----
//
// magic_file reads up to libmagic's limit (7 MiB) into a buffer of its own, so
// every large file briefly costs its whole size in memory. Given a read-only
// mapping instead, libmagic reads the same bytes in place and only the pages
// its tests touch become resident. A file that shrinks while it is mapped
// would raise SIGBUS on the pages past its new end; while a mapping is typed,
// such a fault maps zero pages over the rest of it and the file is typed again
// through magic_file.

struct GuardedMapping
{
    char *start = nullptr;
    size_t length = 0;
};

GuardedMapping guarded;
volatile sig_atomic_t mappingShrank = 0;
struct sigaction previousBusAction;
size_t pageSize = 0;

void onBusError(int, siginfo_t *info, void *)
{
    char *address = static_cast<char *>(info->si_addr);
    char *start = guarded.start;
    if (start && address >= start && address < start + guarded.length) {
        char *from = start + (address - start) / pageSize * pageSize;
        if (mmap(from, guarded.length - (from - start), PROT_READ,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
            mappingShrank = 1;
            return;
        }
    }
    // Not a fault of ours: the handling from before applies when the access is
    // made again on return.
    sigaction(SIGBUS, &previousBusAction, nullptr);
}

// Test seam: runs after the file is mapped and before libmagic reads it.
void (*afterMappingHook)(const std::string &) = nullptr;

// The answer of libmagic for the file's bytes read through a mapping. False
// when the file is not a non-empty regular file within the read limit (whose
// answer magic_file must give: it types empty files and special files from
// their metadata) or when it changed while being read.
bool typeFromMapping(const std::string &path, std::string &type)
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
    void *mapping = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (mapping == MAP_FAILED) {
        return false;
    }
    if (afterMappingHook) {
        afterMappingHook(path);
    }
    if (!pageSize) {
        pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    }
    struct sigaction onBus = {};
    onBus.sa_sigaction = onBusError;
    onBus.sa_flags = SA_SIGINFO;
    sigemptyset(&onBus.sa_mask);
    guarded.start = static_cast<char *>(mapping);
    guarded.length = length;
    mappingShrank = 0;
    sigaction(SIGBUS, &onBus, &previousBusAction);

    const char *answer = magic_buffer(magicHandle, mapping, length);
    type = answer ? answer : "";

    sigaction(SIGBUS, &previousBusAction, nullptr);
    guarded = GuardedMapping();
    munmap(mapping, length);
    return !mappingShrank;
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
        magic_setflags(magicHandle, readOnlyFlags);
        const bool readable = magic_file(magicHandle, path.c_str()) != nullptr;
        magic_setflags(magicHandle, magicFlags);
        return readable ? byExtension : std::string();
    }
    std::string type;
    if (typeFromMapping(path, type)) {
        return type;
    }
    const char *answer = magic_file(magicHandle, path.c_str());
    return answer ? answer : std::string();
}

void setAfterMappingHook(void (*hook)(const std::string &path))
{
    afterMappingHook = hook;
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
