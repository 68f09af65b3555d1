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
    const char *type = magic_file(magicHandle, path.c_str());
    if (!type) {
        return std::string();
    }
    const char *byExtension = typeForExtension(path);
    return byExtension ? byExtension : type;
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
