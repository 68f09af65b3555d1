// Content type of a local file, from libmagic with the compiled database
// carried inside the executable.
#ifndef PUBLISH_MIME_H
#define PUBLISH_MIME_H

#include <cstddef>
#include <string>

// The compiled magic database linked into the executable (tool/magic_database.S).
extern "C" const unsigned char in_memory_blob[];
extern "C" const size_t in_memory_blob_size;

// MIME type of the file at path (e.g. "image/png"); empty when none could be
// found, including when the file cannot be opened. libmagic decides from the
// bytes; only stylesheets, scripts, JSON, SVG, HTML and WebAssembly, whose
// types browsers enforce, are typed by their extension instead.
std::string getFileContentType(const std::string &path);

// Chooses the compiled database that the next load uses (by default the one
// carried in the executable) and drops the current handle so the next call
// loads afresh. The bytes must outlive their use. Lets tests exercise loading.
void setMagicDatabase(const void *data, size_t size);

// Test seam: hook runs after a file is opened for typing by its bytes and
// before libmagic reads it (null: none), so tests can change the file then.
void setAfterOpeningHook(void (*hook)(const std::string &path));

// How many bytes of the file the last typing by its bytes read (libmagic
// reads only what its tests touch). For tests.
size_t bytesReadForLastTyping();

#endif
