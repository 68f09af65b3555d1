// Site file index: scans the site tree into a model and writes HTML index
// pages from it into the tree (a paged sorted list, a scan-order list and one
// page per directory).
#ifndef PUBLISH_MYLISTTOOL_H
#define PUBLISH_MYLISTTOOL_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <sys/types.h>
#include <string>
#include <utility>
#include <vector>

// Entry point of the default run: resolves root, scans it and writes every
// index page. Always returns; when root cannot be resolved it prints one line
// and writes nothing. The full paths of pages that could not be written whole
// (each reported by a line; the page on disk is left as it was) are added to
// failedPages when it is given.
void myListTool(const std::string &root, std::vector<std::string> *failedPages = nullptr);

// The generator's parts live in their own namespace: the library and other
// tool modules have functions of the same names (urlEncode, getFileSize).
namespace listtool {

extern const std::string g_GeneratedTree;  // "generatedTrees"
extern const std::string targetFileName;   // "fileLists.html"
extern const std::string targetFileName2;  // "fileVector.html"
constexpr int rowsPerPage = 10000;

// The name of a directory's page in g_GeneratedTree: "_" + its path with
// "/" as "_" + ".html" (convertPath2Name).
bool isTreePageName(const std::string &name);

// True for the name of a page being written (see PageFile): one that a
// killed run left behind is no site file.
bool isTemporaryPageName(const std::string &name);

// True for the key of a page the generator writes: the sorted list's pages,
// the scan-order list, and the tree pages.
bool isIndexPageKey(const std::string &key);

struct FileStruct {
    std::string name;
    std::string url;
    std::string sizeText;
    std::string relativePath;
};

struct DirStruct {
    std::string name;
    std::string url;
    std::string relativePath;
    std::vector<FileStruct> files;
    std::vector<DirStruct> subDirs;  // each node owns its subtree
};

// (label, address) pairs. The sorted list compares labels byte-wise as
// unsigned values and keeps equal labels in insertion order.
using FileList = std::multimap<std::string, std::string>;
using FileVector = std::vector<std::pair<std::string, std::string>>;

// --- scan (myListToolScan.cpp) ---

void doDir(const std::string &root, const std::string &dirUrl, const std::string &dirRelativePath,
           FileList &fileList, FileVector &fileVector, DirStruct &node);
void doFile(FileList &fileList, FileVector &fileVector, const std::string &url,
            const std::string &relativePath, const std::string &sizeText);
std::string urlEncode(const std::string &text);
uint64_t getFileSize(const std::string &path);
std::string getFileSizeStr(uint64_t size);

enum class EntryKind { Regular, Directory, SymbolicLink, Other };
// The kind of a directory entry from the type readdir reported; where the file
// system reports no type, from lstat of fullPath (links are not followed).
EntryKind entryKind(unsigned char direntType, const std::string &fullPath);

// --- writing a page (myListToolFile.cpp) ---

// One page, written to a new temporary file in the page's directory and
// renamed over the page only once it is written whole: a page that cannot be
// written leaves the previous one as it was, and a symbolic link in the
// page's place is replaced, never written through.
class PageFile
{
public:
    PageFile() = default;
    ~PageFile();  // discards a page that was not committed
    PageFile(const PageFile &) = delete;
    PageFile &operator=(const PageFile &) = delete;

    // Starts the page at path; false (errno tells why) when no temporary file
    // can be made there or path is a directory.
    bool open(const std::string &path);
    std::FILE *stream() const { return out_; }
    bool isOpen() const { return out_ != nullptr; }
    // Puts the page in place. False (errno tells why, the first write error
    // if there was one) when it was not written whole or cannot be renamed;
    // the temporary file is then removed.
    bool commit();
    // Drops the temporary file.
    void discard();

private:
    static ssize_t writeTo(void *cookie, const char *data, size_t size);

    std::string path_;
    std::string tempPath_;
    std::FILE *out_ = nullptr;
    int fd_ = -1;
    int error_ = 0;
};

// --- pages (myListToolPages.cpp) ---

// Pages that could not be written whole, by full path.
using PageFailures = std::vector<std::string>;

void output2File(const FileList &fileList, const FileVector &fileVector, const std::string &root,
                 const std::string &targetFileName, const std::string &targetFileName2,
                 const DirStruct &top, PageFailures *failures = nullptr);
std::string getNextFileName(const std::string &base, const std::string &extension,
                            int32_t pageNumber);
void closeFile(std::FILE *out, const std::string &prevName, const std::string &nextName,
               int pageOrdinal, bool isLast);
void outputString(std::FILE *out, const std::string &text);
void outputDir(const DirStruct &node, const std::string &parentAddress, const std::string &root,
               PageFailures *failures = nullptr);
// Removes from dir the temporary pages a run that was killed left there.
void removeLeftoverTemporaries(const std::string &dir);
// Removes the tree pages in g_GeneratedTree below root that no directory of
// the model top has any more (a directory renamed or removed since).
void removeStaleTreePages(const DirStruct &top, const std::string &root);
std::string convertPath2Name(const std::string &path);

// --- page text (myListToolHtml.cpp) ---

// Text from the tree or the settings made safe for HTML text and attributes.
std::string htmlEscape(const std::string &text);
// Writes text HTML-escaped.
void outputText(std::FILE *out, const std::string &text);
// The head of every page: title line, then table head and descriptive line;
// tree pages put the directory's name between the two.
void outputHeadTitle(std::FILE *out);
void outputHeadTable(std::FILE *out);
void outputPageHead(std::FILE *out);
// One table row: number, linked name, label.
void outputRow(std::FILE *out, uint64_t number, const std::string &url, const std::string &name,
               const std::string &label);
// The name column of a flat-list row, taken from its label.
std::string nameFromLabel(const std::string &label);
extern const char *const bottom;

}  // namespace listtool

#endif
