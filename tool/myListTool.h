// Site file index: scans the site tree into a model and writes HTML index
// pages from it into the tree (a paged sorted list, a scan-order list and one
// page per directory).
#ifndef PUBLISH_MYLISTTOOL_H
#define PUBLISH_MYLISTTOOL_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Entry point of the default run: resolves root, scans it and writes every
// index page. Always returns; when root cannot be resolved it prints one line
// and writes nothing.
void myListTool(const std::string &root);

// The generator's parts live in their own namespace: the library and other
// tool modules have functions of the same names (urlEncode, getFileSize).
namespace listtool {

extern const std::string g_GeneratedTree;  // "generatedTrees"
extern const std::string targetFileName;   // "fileLists.html"
extern const std::string targetFileName2;  // "fileVector.html"
constexpr int rowsPerPage = 10000;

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

// --- pages (myListToolPages.cpp) ---

void output2File(const FileList &fileList, const FileVector &fileVector, const std::string &root,
                 const std::string &targetFileName, const std::string &targetFileName2,
                 const DirStruct &top);
std::string getNextFileName(const std::string &base, const std::string &extension,
                            int32_t pageNumber);
void closeFile(std::FILE *out, const std::string &prevName, const std::string &nextName,
               int pageOrdinal, bool isLast);
void outputString(std::FILE *out, const std::string &text);
void outputDir(const DirStruct &node, const std::string &parentAddress, const std::string &root);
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
