// Content type detection. One libmagic handle serves the whole process: the
// database is loaded on the first call, straight from memory, and kept.
#include "mime.h"

#include <magic.h>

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
    const char *type = magic_file(magicHandle, path.c_str());
    return type ? type : std::string();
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
