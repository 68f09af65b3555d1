// Helpers shared by the index generator's tests: temporary trees, file
// contents and the generator's settings.
#ifndef TEST_INDEX_UTIL_H
#define TEST_INDEX_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "index/myListTool.h"
#include "settings/settings.h"

namespace indextest {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir()
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/index-test-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data())) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        char resolved[PATH_MAX];
        path_ = realpath(buffer.data(), resolved) ? resolved : buffer.data();
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &relative) const { return path_ + "/" + relative; }

private:
    static int removeEntry(const char *path, const struct stat *, int, struct FTW *)
    {
        chmod(path, 0700);  // so that a locked directory can be emptied when not root
        remove(path);
        return 0;
    }
    std::string path_;
};

inline void makeDir(const std::string &path)
{
    ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << path;
}

using testsupport::writeFile;

// Empty files name0 .. name(count-1), made with the bare system calls because
// the paging tests need tens of thousands of them.
inline void makeEmptyFiles(const std::string &dir, const std::string &prefix, int count)
{
    for (int i = 0; i < count; ++i) {
        std::string path = dir + "/" + prefix + std::to_string(i);
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << path;
        close(fd);
    }
}

using testsupport::readFile;

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline std::string goldenDir()
{
    return std::string(TOLVANE_SOURCE_DIR) + "/tests/golden/index";
}

inline std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

inline std::vector<std::string> sortedLines(const std::string &text)
{
    std::vector<std::string> lines = splitLines(text);
    std::sort(lines.begin(), lines.end());
    return lines;
}

inline int countOf(const std::string &text, const std::string &piece)
{
    int count = 0;
    for (std::string::size_type at = text.find(piece); at != std::string::npos;
         at = text.find(piece, at + piece.size())) {
        ++count;
    }
    return count;
}

// Runs fn in a child process without root's right to read any directory, so
// that permission bits take effect; true when fn returned true.
template <typename Fn> bool runUnprivileged(Fn fn)
{
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(2);
        }
        bool ok = fn();
        std::fflush(stdout);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Fixed generator settings for the test's lifetime, restored afterwards.
class SettingsGuard {
public:
    SettingsGuard(const std::string &prefix = "http://www.example.org",
                  const std::string &toolUrl = "https://git.example.org/publish.git",
                  const std::string &libraryUrl = "https://git.example.org/tolvane.git")
        : prefix_(g_prefix), toolUrl_(g_toolRepositoryUrl), libraryUrl_(g_libraryRepositoryUrl)
    {
        g_prefix = prefix;
        g_toolRepositoryUrl = toolUrl;
        g_libraryRepositoryUrl = libraryUrl;
    }
    ~SettingsGuard()
    {
        g_prefix = prefix_;
        g_toolRepositoryUrl = toolUrl_;
        g_libraryRepositoryUrl = libraryUrl_;
    }

private:
    std::string prefix_, toolUrl_, libraryUrl_;
};

}  // namespace indextest

#endif
