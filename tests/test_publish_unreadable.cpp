// A file of the site that cannot be read, or that vanishes between the
// directory listing and its reading, is named with the reason; the rest of
// the site is still catalogued and published, and the run exits 1.
#include "test_publish_util.h"

#include <dirent.h>
#include <dlfcn.h>

#include "tolvane.h"

using namespace pubtest;

// ---------------------------------------------------------------------------
// A vanishing file: readdir, once armed with a directory entry's name, removes
// that file just before it hands the entry over, as another program deleting
// it at that moment would. Armed only in child processes.

namespace {

char vanishName[256];
char vanishPath[4096];

}  // namespace

extern "C" struct dirent *readdir(DIR *dir)
{
    static auto real = reinterpret_cast<struct dirent *(*)(DIR *)>(dlsym(RTLD_NEXT, "readdir"));
    struct dirent *entry = real(dir);
    if (entry && vanishName[0] != '\0' && std::strcmp(entry->d_name, vanishName) == 0) {
        ::unlink(vanishPath);
        vanishName[0] = '\0';
    }
    return entry;
}

namespace {

class Unreadable : public ServerSuite
{
protected:
    // a.txt, b.txt, c/d.txt
    static std::string writeSite(const TempDir &dir)
    {
        const std::string root = fs::canonical(dir.path()).string() + "/site";
        for (const std::string key : {"a.txt", "b.txt", "c/d.txt"}) {
            writeFile(root + "/" + key, "file " + key + "\n");
        }
        return root;
    }
};

// The default run of the built tool as an ordinary user (the tests run as
// root, who reads every file), with b.txt at mode 000.
TEST_F(Unreadable, FileWithoutReadPermissionIsNamedAndTheRestPublished)
{
    TempDir dir;
    const std::string root = writeSite(dir);
    for (const std::string sub : {"", "/c"}) {
        ASSERT_EQ(0, ::chmod((root + sub).c_str(), 0777));  // the index is written there
    }
    ASSERT_EQ(0, ::chmod((root + "/b.txt").c_str(), 0));
    writeFile(dir / "keys", readFile(keyFile_));
    writeFile(dir / "ca.pem", readFile(server_->caBundle()));
    std::map<std::string, std::string> settings = env(root, dir / "keys");
    settings["CURL_CA_BUNDLE"] = dir / "ca.pem";
    std::vector<std::string> envStrings = environmentWith(settings);

    const Outcome run = inChild([&] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            return 126;
        }
        std::vector<char *> envp;
        for (std::string &s : envStrings) {
            envp.push_back(s.data());
        }
        envp.push_back(nullptr);
        std::string executable = PUBLISH_EXECUTABLE;
        char *argv[] = {executable.data(), nullptr};
        ::execve(argv[0], argv, envp.data());
        return 127;
    });
    EXPECT_EQ(1, run.status) << run.out;
    const std::string line = "cannot read " + root + "/b.txt: Permission denied\n";
    EXPECT_EQ(line, run.out.substr(0, line.size())) << run.out;
    EXPECT_EQ(1u, countOf(run.out, "cannot read"));
    EXPECT_EQ(0u, countOf(run.out, "getAllFiles failed"));
    EXPECT_EQ((std::vector<std::string>{"a.txt", "c/d.txt", "fileLists.html", "fileVector.html"}),
              uploadedKeys());
    // The index still lists the file; only its upload is missing.
    EXPECT_NE(std::string::npos, readFile(root + "/fileLists.html").find("/b.txt"));
}

// A file that goes between the listing of its directory and its reading:
// sync as the default run makes it (library started, listing beside the
// catalogue), in a child process whose readdir removes b.txt as it hands
// the entry over.
TEST_F(Unreadable, FileThatVanishesWhileCataloguedIsNamedAndTheRestPublished)
{
    TempDir dir;
    const std::string root = writeSite(dir);
    const Outcome run = inChild([&] {
        std::snprintf(vanishName, sizeof vanishName, "b.txt");
        std::snprintf(vanishPath, sizeof vanishPath, "%s/b.txt", root.c_str());
        useServer();
        return syncLibraryUp(bucket_, root);
    });
    EXPECT_EQ(1, run.status) << run.out;
    const std::string line = "cannot read " + root + "/b.txt: No such file or directory\n";
    EXPECT_EQ(line, run.out.substr(0, line.size())) << run.out;
    std::string rest;
    ASSERT_TRUE(splitListings(run.out.substr(line.size()), 1, rest)) << run.out;
    EXPECT_EQ(0u, countOf(rest, "upload error:"));
    EXPECT_EQ((std::vector<std::string>{"a.txt", "c/d.txt"}), linesAfter(rest, "DirectionUpload:"));
    EXPECT_EQ((std::vector<std::string>{"a.txt", "c/d.txt"}), uploadedKeys());
    EXPECT_FALSE(fs::exists(root + "/b.txt"));
}

}  // namespace
