// Index generator run: resolve the root, scan it, write the pages.
#include "index/myListTool.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "settings/settings.h"

using namespace listtool;

namespace {

// Resolves root to an absolute path free of symbolic links, lets one doDir call fill both flat
// lists and the directory tree, then passes all three to output2File with the resolved root as the
// base of the page paths.
bool resolvePath(const std::string &path, std::string &resolved)
{
    // realpath needs room for PATH_MAX bytes in a caller's buffer.
    char buffer[PATH_MAX];
    if (!realpath(path.c_str(), buffer)) {
        return false;
    }
    resolved = buffer;
    return true;
}

}  // namespace

void myListTool(const std::string &root, std::vector<std::string> *failedPages)
{
    std::string resolvedRoot;
    if (!resolvePath(root, resolvedRoot)) {
        std::printf("index not written, site root cannot be resolved:%s\n", root.c_str());
        std::fflush(stdout);
        return;
    }
    FileList fileList;
    FileVector fileVector;
    DirStruct top{g_GeneratedTree, g_prefix + "/" + g_GeneratedTree, "/" + g_GeneratedTree, {}, {}};
    doDir(resolvedRoot, g_prefix, "", fileList, fileVector, top);
    output2File(fileList, fileVector, resolvedRoot, targetFileName, targetFileName2, top,
                failedPages);
}
