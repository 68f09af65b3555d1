// Page writer: the per-directory tree pages, the paged sorted list and the
// scan-order list.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "myListTool.h"
#include "settings.h"

namespace listtool {

const std::string targetFileName = "fileLists.html";
const std::string targetFileName2 = "fileVector.html";

namespace {

void printLine(const std::string &line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void noteFailed(PageFailures *failures, const std::string &path)
{
    if (failures) {
        failures->push_back(path);
    }
}

// A page that could not be started: the same line whatever the page.
void reportUnopened(PageFailures *failures, const std::string &path)
{
    printLine("unexpected error open file " + path);
    noteFailed(failures, path);
}

// Puts a written page in place; a page that was not written whole is
// reported and the previous one stays.
bool finishPage(PageFile &page, const std::string &path, PageFailures *failures)
{
    if (page.commit()) {
        return true;
    }
    printLine("cannot write index page " + path + ": " + std::strerror(errno));
    noteFailed(failures, path);
    return false;
}

// The trailer of a page of the sorted list (see closeFile).
void outputTrailer(std::FILE *out, const std::string &prevName, const std::string &nextName,
                   int pageOrdinal, bool isLast)
{
    outputString(out, "</table>");
    if (pageOrdinal > 1) {
        outputString(out, "<a href=\"");
        outputText(out, prevName);
        outputString(out, "\"> prev </a>");
    }
    if (!isLast) {
        outputString(out, "<a href=\"");
        outputText(out, nextName);
        outputString(out, "\"> next </a>");
    }
    outputString(out, "</body></html>");
}

// Where a directory's page is linked from; the name is percent-encoded so that
// "#", "?", "%" and blanks in directory names still lead to the page.
std::string pageAddress(const std::string &pageName)
{
    return g_prefix + "/" + g_GeneratedTree + "/" + urlEncode(pageName);
}

void outputTreePage(std::FILE *out, const DirStruct &node, const std::string &parentAddress)
{
    outputHeadTitle(out);
    outputText(out, node.name);
    outputString(out, "\n");
    outputHeadTable(out);
    uint64_t number = 0;
    for (const FileStruct &file : node.files) {
        outputRow(out, ++number, file.url, file.name, file.relativePath + file.sizeText);
    }
    outputString(out, "</table>\n");
    for (const DirStruct &sub : node.subDirs) {
        outputString(out, "<p><a href=\"\n");
        outputText(out, pageAddress(convertPath2Name(sub.relativePath)));
        outputString(out, "\">\n");
        outputText(out, sub.relativePath);
        outputString(out, "</a></p>\n");
    }
    outputString(out, "<p><a href=\"");
    outputText(out, parentAddress);
    outputString(out, "\">parent</a></p>\n");
    outputString(out, "</body></html>\n");
}

void outputFlatRow(std::FILE *out, uint64_t number, const std::pair<std::string, std::string> &pair)
{
    outputRow(out, number, pair.second, nameFromLabel(pair.first), pair.first);
}

// The sorted list in pages of rowsPerPage rows linked by prev and next. The
// list ends at the first page that cannot be written.
void outputSortedList(const FileList &fileList, const std::string &root, const std::string &base,
                      const std::string &extension, PageFailures *failures)
{
    PageFile page;
    std::string path;     // of the open page
    int32_t number = -1;  // 0-based number of the open page
    uint64_t i = 0;
    for (const auto &pair : fileList) {
        if (i % rowsPerPage == 0) {
            number = static_cast<int32_t>(i / rowsPerPage);
            const std::string name = getNextFileName(base, extension, number);
            if (number >= 1) {
                outputTrailer(page.stream(), getNextFileName(base, extension, number - 2), name,
                              number, false);
                if (!finishPage(page, path, failures)) {
                    return;
                }
            }
            path = root + "/" + name;
            if (!page.open(path)) {
                reportUnopened(failures, path);
                return;
            }
            outputPageHead(page.stream());
        }
        outputFlatRow(page.stream(), ++i, pair);
    }
    if (page.isOpen()) {
        outputTrailer(page.stream(), getNextFileName(base, extension, number - 1), "", number + 1,
                      true);
        finishPage(page, path, failures);
    }
}

void outputScanOrderList(const FileVector &fileVector, const std::string &root,
                         const std::string &name, PageFailures *failures)
{
    const std::string path = root + "/" + name;
    PageFile page;
    if (!page.open(path)) {
        reportUnopened(failures, path);
        return;
    }
    std::FILE *out = page.stream();
    outputPageHead(out);
    uint64_t number = 0;
    for (const auto &pair : fileVector) {
        outputFlatRow(out, ++number, pair);
    }
    outputString(out, bottom);
    outputString(out, "\n");
    finishPage(page, path, failures);
}

}  // namespace

void output2File(const FileList &fileList, const FileVector &fileVector, const std::string &root,
                 const std::string &targetFileName, const std::string &targetFileName2,
                 const DirStruct &top, PageFailures *failures)
{
    // Pages renamed into a linked directory would land outside the tree.
    const std::string treeDir = root + "/" + g_GeneratedTree;
    struct stat st;
    if (::lstat(treeDir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        printLine("tree pages not written, symbolic link:" + treeDir);
        noteFailed(failures, treeDir);
    } else {
        outputDir(top, g_prefix, root, failures);
    }
    const std::string::size_type dot = targetFileName.rfind('.');
    const std::string base = targetFileName.substr(0, dot);
    const std::string extension = dot == std::string::npos ? "" : targetFileName.substr(dot);
    outputSortedList(fileList, root, base, extension, failures);
    outputScanOrderList(fileVector, root, targetFileName2, failures);
}

std::string getNextFileName(const std::string &base, const std::string &extension,
                            int32_t pageNumber)
{
    if (pageNumber < 1) {
        return base + extension;
    }
    return base + std::to_string(pageNumber) + extension;
}

void closeFile(std::FILE *out, const std::string &prevName, const std::string &nextName,
               int pageOrdinal, bool isLast)
{
    if (pageOrdinal == 0 || !out) {
        return;
    }
    outputTrailer(out, prevName, nextName, pageOrdinal, isLast);
    std::fclose(out);
}

void outputDir(const DirStruct &node, const std::string &parentAddress, const std::string &root,
               PageFailures *failures)
{
    const std::string pageName = convertPath2Name(node.relativePath);
    const std::string path = root + "/" + g_GeneratedTree + "/" + pageName;
    PageFile page;
    if (!page.open(path)) {
        // No tree directory means no tree pages wanted; anything else is a
        // page that should have been written. Either way the subtree goes.
        if (errno != ENOENT) {
            reportUnopened(failures, path);
        }
        return;
    }
    outputTreePage(page.stream(), node, parentAddress);
    finishPage(page, path, failures);
    const std::string address = pageAddress(pageName);
    for (const DirStruct &sub : node.subDirs) {
        outputDir(sub, address, root, failures);
    }
}

std::string convertPath2Name(const std::string &path)
{
    std::string name = path;
    for (char &c : name) {
        if (c == '/') {
            c = '_';
        }
    }
    return name + ".html";
}

}  // namespace listtool
