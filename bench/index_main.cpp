// Index generator benchmark driver.
//   index_bench generate DIR   makes a site of 100,000 files in 5,000 directories
//   index_bench run DIR        times one myListTool run over DIR
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "index/myListTool.h"

namespace {

// Builds a large, repeatable site tree and, in a separate invocation, times the index generator
// over it. While generating, one serial number runs on through all directories, so file sizes do
// not restart with each of them. The timed run calls the generator inside this process, so the
// process's own resource usage covers it, and the work of making the tree is not part of that
// peak.
const int topDirs = 50;
const int subDirsPerTop = 99;  // 50 + 50 * 99 = 5,000 directories
const int filesPerDir = 20;    // 5,000 * 20 = 100,000 files

// An existing directory counts as a failure, so generate needs a DIR that does not exist yet,
// under a parent that does.
bool makeDir(const std::string &path)
{
    if (mkdir(path.c_str(), 0755) != 0) {
        std::perror(path.c_str());
        return false;
    }
    return true;
}

bool makeFiles(const std::string &dir, int &serial)
{
    // The size is serial % 7 shifted by 0, 10 or 20 bits: serial 4 gives 4 << 10 = 4096 bytes,
    // serial 5 gives 5 MiB, and serial 7 an empty file.
    for (int i = 0; i < filesPerDir; ++i, ++serial) {
        std::string path = dir + "/page" + std::to_string(i) + ".html";
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0) {
            std::perror(path.c_str());
            return false;
        }
        // Sizes spread over the units without writing data (sparse files).
        if (ftruncate(fd, static_cast<off_t>(serial % 7) << (10 * (serial % 3))) != 0) {
            std::perror(path.c_str());
        }
        close(fd);
    }
    return true;
}

int generate(const std::string &root)
{
    if (!makeDir(root) || !makeDir(root + "/generatedTrees")) {
        return 1;
    }
    int serial = 0, dirs = 0;
    for (int t = 0; t < topDirs; ++t) {
        std::string top = root + "/section" + std::to_string(t);
        if (!makeDir(top) || !makeFiles(top, serial)) {
            return 1;
        }
        ++dirs;
        for (int s = 0; s < subDirsPerTop; ++s) {
            std::string sub = top + "/topic " + std::to_string(s);
            if (!makeDir(sub) || !makeFiles(sub, serial)) {
                return 1;
            }
            ++dirs;
        }
    }
    std::printf("generated %d files in %d directories under %s\n", serial, dirs, root.c_str());
    return 0;
}

// This peak never falls while the process lives, so equal values before and after mean that the
// run stayed within the earlier peak.
long peakRssKiB()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int runOnce(const std::string &root)
{
    long before = peakRssKiB();
    auto start = std::chrono::steady_clock::now();
    myListTool(root + "/");
    auto end = std::chrono::steady_clock::now();
    double seconds = std::chrono::duration<double>(end - start).count();
    std::printf("myListTool: %.3f s wall, peak RSS %ld KiB (%ld KiB before the run)\n", seconds,
                peakRssKiB(), before);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "generate") == 0) {
        return generate(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "run") == 0) {
        return runOnce(argv[2]);
    }
    std::fprintf(stderr, "usage: %s generate|run DIR\n", argv[0]);
    return 2;
}
