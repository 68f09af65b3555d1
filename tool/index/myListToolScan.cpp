// Site tree scan: walks the site once, depth first, into the index model.
#include <cinttypes>
#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>

#include "index/myListTool.h"
#include "settings/siteSettings.h"

namespace listtool {

// Reads the directory tree below a root and records each published regular file in three places:
// the DirStruct node of its directory, fileList and fileVector. doDir drives the walk: entryKind
// classifies an entry, addFile and doFile store a file, and an accepted directory gets its node
// before doDir descends into it. Symbolic links and other special entries are only reported on
// stdout. URL and relative path grow together by one name per level, the URL percent-encoded and
// the path as it is on disk.
const std::string g_GeneratedTree = "generatedTrees";

namespace {

void printLine(const std::string &line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// root//docs/name: the relative path is empty in the root and starts with "/" below it.
std::string reportPath(const std::string &root, const std::string &dirRelativePath,
                       const std::string &name)
{
    return root + "/" + dirRelativePath + "/" + name;
}

bool isSkippedDirectory(const std::string &name)
{
    // The leading dot test also stops "." and "..", which readdir returns as directories and which
    // would keep the recursion from ending.
    return name == "personal" || name == "repo.git" || name == g_GeneratedTree ||
           (!name.empty() && name[0] == '.');
}

// The key of an entry: its relative path without the leading "/".
std::string keyOf(const std::string &relativePath)
{
    // Needs at least one character, since substr(1) throws on an empty string; doDir passes
    // "/docs/a.html" and gets "docs/a.html".
    return relativePath.substr(1);
}

void addFile(const std::string &name, const std::string &fullPath, const std::string &url,
             const std::string &relativePath, FileList &fileList, FileVector &fileVector,
             DirStruct &node)
{
    // Formatted once, so the tree and both lists show the same size even if the file changes
    // meanwhile.
    std::string sizeText = getFileSizeStr(getFileSize(fullPath));
    node.files.push_back(FileStruct{name, url, sizeText, relativePath});
    doFile(fileList, fileVector, url, relativePath, sizeText);
}

}  // namespace

// The type from readdir normally settles the kind without a system call; only DT_UNKNOWN leaves
// the switch and reaches lstat. An entry that lstat cannot examine counts as Other, so it is
// reported and not entered.
EntryKind entryKind(unsigned char direntType, const std::string &fullPath)
{
    switch (direntType) {
    case DT_REG:
        return EntryKind::Regular;
    case DT_DIR:
        return EntryKind::Directory;
    case DT_LNK:
        return EntryKind::SymbolicLink;
    case DT_UNKNOWN:
        break;
    default:
        return EntryKind::Other;
    }
    // Some file systems report no types; ask for the entry itself, not its target.
    struct stat st;
    if (lstat(fullPath.c_str(), &st) != 0) {
        return EntryKind::Other;
    }
    if (S_ISREG(st.st_mode)) {
        return EntryKind::Regular;
    }
    if (S_ISDIR(st.st_mode)) {
        return EntryKind::Directory;
    }
    if (S_ISLNK(st.st_mode)) {
        return EntryKind::SymbolicLink;
    }
    return EntryKind::Other;
}

void doDir(const std::string &root, const std::string &dirUrl, const std::string &dirRelativePath,
           FileList &fileList, FileVector &fileVector, DirStruct &node)
{
    const std::string dirPath = root + "/" + dirRelativePath;
    DIR *dir = opendir(dirPath.c_str());
    // The parent has already added node, so a directory that cannot be opened remains in the tree
    // without entries.
    if (!dir) {
        return;
    }
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        const std::string fullPath = dirPath + "/" + name;
        // Only the new name is encoded, because dirUrl was encoded on the way down; encoding it
        // again would turn "%20" into "%2520".
        const std::string url = dirUrl + "/" + urlEncode(name);
        const std::string relativePath = dirRelativePath + "/" + name;
        switch (entryKind(entry->d_type, fullPath)) {
        case EntryKind::Regular:
            // Files the site does not publish are not listed either.
            if (name[0] != '.' && !keptOutOfSite(keyOf(relativePath))) {
                addFile(name, fullPath, url, relativePath, fileList, fileVector, node);
            }
            break;
        case EntryKind::SymbolicLink:
            printLine(std::string(26, '*') + "file is symbolic link:" +
                      reportPath(root, dirRelativePath, name) + std::string(35, '*'));
            break;
        case EntryKind::Directory:
            // Nor directories whose every file is excluded: their names stay private.
            if (!isSkippedDirectory(name) &&
                !excludeSetting.excludesDirectory(keyOf(relativePath))) {
                node.subDirs.push_back(DirStruct{name, url, relativePath, {}, {}});
                // Only this new node's own lists grow below, so the reference stays valid.
                doDir(root, url, relativePath, fileList, fileVector, node.subDirs.back());
            }
            break;
        case EntryKind::Other:
            printLine("file is not regular:" + reportPath(root, dirRelativePath, name));
            break;
        }
    }
    // Reached after all subdirectories are done, so the walk holds one open directory stream per
    // level of depth.
    closedir(dir);
}

void doFile(FileList &fileList, FileVector &fileVector, const std::string &url,
            const std::string &relativePath, const std::string &sizeText)
{
    // The size is part of the label, as in "/docs/a.pdf[12K]". The list takes a copy first,
    // because the vector then moves the label away.
    std::string label = relativePath + sizeText;
    fileList.emplace(label, url);  // equal keys go after their peers
    fileVector.emplace_back(std::move(label), url);
}

std::string urlEncode(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    static const std::string unreserved = "!\"'()*-./_~";
    std::string out;
    out.reserve(text.size());
    // Bytes are taken as unsigned so that c >> 4 stays within 0 to 15; the two UTF-8 bytes of "é"
    // become "%C3%A9".
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     (c != 0 && unreserved.find(static_cast<char>(c)) != std::string::npos);
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

uint64_t getFileSize(const std::string &path)
{
    struct stat st;
    // On failure st is not filled in, so it must not be read; the result 0 then looks the same as
    // an empty file.
    if (stat(path.c_str(), &st) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(st.st_size);
}

std::string getFileSizeStr(uint64_t size)
{
    static const char units[] = "BKMG";
    int unit = 0;
    // Each shift divides by 1024 and drops the remainder: 1536 gives "[1K]" and 1048576 gives
    // "[1M]". G is the last unit, so 5 TiB is shown as "[5120G]".
    while (unit < 3 && size > 1023) {
        size >>= 10;
        ++unit;
    }
    char text[32];  // "[" + at most 20 digits + unit + "]" + NUL
    std::snprintf(text, sizeof text, "[%" PRIu64 "%c]", size, units[unit]);
    return text;
}

}  // namespace listtool
