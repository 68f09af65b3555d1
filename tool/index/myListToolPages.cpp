// Page writer: the per-directory tree pages, the paged sorted list and the
// scan-order list.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "index/myListTool.h"
#include "settings/settings.h"

namespace listtool {

// Writes the scanned model out as HTML pages and clears away old ones. output2File runs the whole
// sequence: leftover temporaries go first, then the tree pages are written recursively and stale
// ones removed, and the two flat lists come last. Each page passes through a PageFile, from open
// through its stream to finishPage, and a failure is printed and noted without stopping the other
// kinds of page. isIndexPageKey recognises the names that getNextFileName and convertPath2Name
// produce, so these naming rules must change together.
const std::string targetFileName = "fileLists.html";
const std::string targetFileName2 = "fileVector.html";

namespace {

void printLine(const std::string &line)
{
    // Written by length, not as a format, so a percent sign in a path is harmless; the flush shows
    // the line at once even when stdout is a pipe.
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
    // commit leaves the reason in errno, so no call that may change errno belongs between the two.
    printLine("cannot write index page " + path + ": " + std::strerror(errno));
    noteFailed(failures, path);
    return false;
}

// The trailer of a page of the sorted list (see closeFile).
void outputTrailer(std::FILE *out, const std::string &prevName, const std::string &nextName,
                   int pageOrdinal, bool isLast)
{
    outputString(out, "</table>");
    // Ordinals count from 1, so the first page gets no prev link whatever prevName holds.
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
        // Must lead to the file outputDir creates for sub: both start from convertPath2Name, but
        // the link is percent-encoded and the name on disk is not.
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

bool endsWith(const std::string &text, const std::string &end)
{
    // The size test comes first because the unsigned subtraction would wrap for a text shorter
    // than end.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Every page name of the model's tree below node.
void collectTreePageNames(const DirStruct &node, std::set<std::string> &names)
{
    names.insert(convertPath2Name(node.relativePath));
    for (const DirStruct &sub : node.subDirs) {
        collectTreePageNames(sub, names);
    }
}

// The regular files directly in dir whose names keep, by name.
template <typename Keep>
std::vector<std::string> regularFilesIn(const std::string &dir, Keep keep)
{
    // Names are gathered before the callers delete anything, so the directory does not change
    // while it is being read. A directory that cannot be opened counts as empty.
    std::vector<std::string> names;
    DIR *handle = ::opendir(dir.c_str());
    if (!handle) {
        return names;
    }
    while (const dirent *entry = ::readdir(handle)) {
        const std::string name = entry->d_name;
        struct stat st;
        // keep runs first to spare an lstat for names of no interest; lstat does not follow links,
        // so a symbolic link is never returned.
        if (keep(name) && ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            names.push_back(name);
        }
    }
    ::closedir(handle);
    return names;
}

bool isRealDirectory(const std::string &path)
{
    // With lstat, a symbolic link to a directory does not count as one.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void outputFlatRow(std::FILE *out, uint64_t number, const std::pair<std::string, std::string> &pair)
{
    // The flat lists hold only label and address, so the name has to be recovered from the label.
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
        // i counts the rows already written, so row 10001 (i = 10000) closes fileLists.html and
        // opens fileLists1.html. The closing page has ordinal number and its predecessor is number
        // - 2: at i = 20000, fileLists1.html closes with ordinal 2 and links back to
        // fileLists.html.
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
    // A page is opened only when a row needs it, so exactly 10000 rows leave no empty second page.
    // An empty list opens none, and an earlier fileLists.html stays as it is.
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
    // Unlike the sorted list, an empty scan still yields a page, with head and ending but no rows.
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

// The two name parameters hide the constants of the same names, while isIndexPageKey compares with
// the constants; pages written under other names would not be recognised there.
void output2File(const FileList &fileList, const FileVector &fileVector, const std::string &root,
                 const std::string &targetFileName, const std::string &targetFileName2,
                 const DirStruct &top, PageFailures *failures)
{
    // Pages renamed into a linked directory would land outside the tree.
    const std::string treeDir = root + "/" + g_GeneratedTree;
    const bool treeWritable = isRealDirectory(treeDir);
    // Has to run before any page is opened: the match is by prefix alone and would also take this
    // run's own temporaries.
    removeLeftoverTemporaries(root);
    if (treeWritable) {
        removeLeftoverTemporaries(treeDir);
    }
    struct stat st;
    if (::lstat(treeDir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        printLine("tree pages not written, symbolic link:" + treeDir);
        noteFailed(failures, treeDir);
    } else {
        outputDir(top, g_prefix, root, failures);
        if (treeWritable) {
            // Staleness is judged by the model, not by what was written, so the old page of a
            // directory whose new page failed is kept.
            removeStaleTreePages(top, root);
        }
    }
    const std::string::size_type dot = targetFileName.rfind('.');
    // Without a dot, substr(0, npos) keeps the whole name as base.
    const std::string base = targetFileName.substr(0, dot);
    const std::string extension = dot == std::string::npos ? "" : targetFileName.substr(dot);
    outputSortedList(fileList, root, base, extension, failures);
    outputScanOrderList(fileVector, root, targetFileName2, failures);
}

std::string getNextFileName(const std::string &base, const std::string &extension,
                            int32_t pageNumber)
{
    // Numbers below 1 give the unnumbered first page, which lets outputSortedList pass number - 2
    // when that is -1.
    if (pageNumber < 1) {
        return base + extension;
    }
    return base + std::to_string(pageNumber) + extension;
}

// Closes out itself, so it must not be given the stream of a PageFile, which does its own closing.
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
    // The page is finished before the recursion, so no file stays open while the subtree is
    // written. A failure here does not stop the subdirectories.
    finishPage(page, path, failures);
    const std::string address = pageAddress(pageName);
    for (const DirStruct &sub : node.subDirs) {
        outputDir(sub, address, root, failures);
    }
}

void removeLeftoverTemporaries(const std::string &dir)
{
    for (const std::string &name : regularFilesIn(dir, isTemporaryPageName)) {
        ::unlink((dir + "/" + name).c_str());
    }
}

void removeStaleTreePages(const DirStruct &top, const std::string &root)
{
    std::set<std::string> current;
    collectTreePageNames(top, current);
    const std::string treeDir = root + "/" + g_GeneratedTree;
    // The name test spares other files kept in the directory: notes.html has no leading underscore
    // and stays.
    const auto stale = [&current](const std::string &name) {
        return isTreePageName(name) && current.count(name) == 0;
    };
    for (const std::string &name : regularFilesIn(treeDir, stale)) {
        ::unlink((treeDir + "/" + name).c_str());
    }
}

bool isTreePageName(const std::string &name)
{
    // The underscore and .html make 6 characters, so at least one more must stand between them.
    return name.size() > 6 && name[0] == '_' && endsWith(name, ".html");
}

bool isIndexPageKey(const std::string &key)
{
    if (key == targetFileName2 || key == targetFileName) {
        return true;
    }
    const std::string treePrefix = g_GeneratedTree + "/";
    if (key.compare(0, treePrefix.size(), treePrefix) == 0) {
        const std::string name = key.substr(treePrefix.size());
        return name.find('/') == std::string::npos && isTreePageName(name);
    }
    // fileLists1.html, fileLists2.html, ...: the sorted list's later pages.
    const std::string::size_type dot = targetFileName.rfind('.');
    const std::string base = targetFileName.substr(0, dot);
    const std::string extension = targetFileName.substr(dot);
    // The strict size check leaves at least one character between base and extension, so number[0]
    // below exists.
    if (key.size() <= base.size() + extension.size() || key.compare(0, base.size(), base) != 0 ||
        !endsWith(key, extension)) {
        return false;
    }
    const std::string number = key.substr(base.size(), key.size() - base.size() - extension.size());
    // fileLists12.html matches, but fileLists0.html and fileLists01.html do not, as
    // getNextFileName never produces a leading zero.
    return number.find_first_not_of("0123456789") == std::string::npos && number[0] != '0';
}

// /docs/api becomes _docs_api.html; the leading slash supplies the underscore isTreePageName looks
// for.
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
