// Page writer: the per-directory tree pages, the paged sorted list and the
// scan-order list.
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

// The sorted list in pages of rowsPerPage rows linked by prev and next.
void outputSortedList(const FileList &fileList, const std::string &root, const std::string &base,
                      const std::string &extension)
{
    std::FILE *out = nullptr;
    int32_t page = -1;  // 0-based number of the open page
    uint64_t i = 0;
    for (const auto &pair : fileList) {
        if (i % rowsPerPage == 0) {
            page = static_cast<int32_t>(i / rowsPerPage);
            const std::string name = getNextFileName(base, extension, page);
            if (page >= 1) {
                closeFile(out, getNextFileName(base, extension, page - 2), name, page, false);
                out = nullptr;
            }
            const std::string path = root + "/" + name;
            out = std::fopen(path.c_str(), "wb");
            if (!out) {
                printLine("unexpected error open file " + path);
                return;
            }
            outputPageHead(out);
        }
        outputFlatRow(out, ++i, pair);
    }
    if (out) {
        closeFile(out, getNextFileName(base, extension, page - 1), "", page + 1, true);
    }
}

void outputScanOrderList(const FileVector &fileVector, const std::string &root,
                         const std::string &name)
{
    const std::string path = root + "/" + name;
    std::FILE *out = std::fopen(path.c_str(), "wb");
    if (!out) {
        return;
    }
    outputPageHead(out);
    uint64_t number = 0;
    for (const auto &pair : fileVector) {
        outputFlatRow(out, ++number, pair);
    }
    outputString(out, bottom);
    outputString(out, "\n");
    std::fclose(out);
}

}  // namespace

void output2File(const FileList &fileList, const FileVector &fileVector, const std::string &root,
                 const std::string &targetFileName, const std::string &targetFileName2,
                 const DirStruct &top)
{
    outputDir(top, g_prefix, root);
    const std::string::size_type dot = targetFileName.rfind('.');
    const std::string base = targetFileName.substr(0, dot);
    const std::string extension = dot == std::string::npos ? "" : targetFileName.substr(dot);
    outputSortedList(fileList, root, base, extension);
    outputScanOrderList(fileVector, root, targetFileName2);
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
    std::fclose(out);
}

void outputDir(const DirStruct &node, const std::string &parentAddress, const std::string &root)
{
    const std::string pageName = convertPath2Name(node.relativePath);
    const std::string path = root + "/" + g_GeneratedTree + "/" + pageName;
    std::FILE *out = std::fopen(path.c_str(), "wb");
    if (!out) {
        return;
    }
    outputTreePage(out, node, parentAddress);
    std::fclose(out);
    const std::string address = pageAddress(pageName);
    for (const DirStruct &sub : node.subDirs) {
        outputDir(sub, address, root);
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
