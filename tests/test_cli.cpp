// The command line of the built publish executable, and the settings it reads.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "tolvane.h"

// Tests the publish program from two sides. The Cli tests start the built executable through
// runPublish, which spawns it in a temporary directory with chosen arguments and environment,
// reads its standard output to the end and then collects its exit code. The Settings tests call
// loadSettings and forceUploadRequested in the test process itself. They change global settings
// and environment variables, so their fixture saves both before a test and restores them after it.
extern char **environ;

namespace fs = std::filesystem;

namespace {

struct Outcome
{
    std::string out;
    // Exit code, or 128 plus the signal number if a signal ended the run (137 for signal 9), or -1
    // if it never started.
    int status;
};

// Runs publish with the given argument vector (argv[0] included) in dir, with
// the environment changed by env (nullopt removes a variable). Collects
// standard output; standard error is left to the test log.
Outcome runPublish(const std::vector<std::string> &args, const fs::path &dir,
               const std::map<std::string, std::optional<std::string>> &env = {})
{
    std::vector<std::string> envStrings;
    for (char **e = environ; *e; e++) {
        const std::string entry = *e;
        // Drops each inherited variable that env names, whether it is to be replaced or removed;
        // the loop after this adds back those with a value.
        if (env.count(entry.substr(0, entry.find('='))) == 0) {
            envStrings.push_back(entry);
        }
    }
    for (const auto &[name, value] : env) {
        if (value) {
            envStrings.push_back(name + "=" + *value);
        }
    }
    // Pointers are taken once envStrings is complete, because growing the vector could move its
    // strings and leave them dangling.
    std::vector<char *> envp;
    for (std::string &s : envStrings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = args;
    std::vector<char *> argv;
    for (std::string &s : argStrings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return {"", -1};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Order matters in the child: standard output must point at the pipe before the original
    // descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    // Relative arguments are resolved against dir: start there.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid = 0;
    // Which program runs is fixed; args[0] is merely the name it sees, so UsageLine can pass names
    // under which no program needs to exist.
    const int spawned =
        posix_spawn(&pid, PUBLISH_EXECUTABLE, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go before reading, or read would wait for an end of file that
    // never comes.
    close(fds[1]);

    Outcome run{"", -1};
    if (spawned != 0) {
        close(fds[0]);
        ADD_FAILURE() << "cannot start " << PUBLISH_EXECUTABLE << ": " << std::strerror(spawned);
        return run;
    }
    char buffer[4096];
    ssize_t n;
    // Read to the end before waiting: a child that fills the pipe would block on its write while
    // the parent blocked in waitpid.
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
        run.out.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return run;
}

class Cli : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so it needs a writable string, which then
        // holds the real path.
        std::string pattern = (fs::temp_directory_path() / "cli-XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        dir = pattern;
        std::ofstream(dir / "page.html") << "<p>page</p>";
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
};

} // namespace

TEST_F(Cli, UsageLine)
{
    const struct
    {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"./publish", "a", "b"}, "usage:./publish[filetoupload]\n"},
        {{"publish", "a", "b", "c"}, "usage:publish[filetoupload]\n"},
        // Two arguments give the usage line even when the first names a file.
        {{"/opt/bin/publish", "page.html", "x"}, "usage:/opt/bin/publish[filetoupload]\n"},
        {{"my publish", "page.html", "page.html"}, "usage:my publish[filetoupload]\n"},
    };
    for (const auto &c : cases) {
        const Outcome run = runPublish(c.args, dir);
        EXPECT_EQ(c.line, run.out);
        EXPECT_EQ(2, run.status) << c.line;
    }
}

// --version names the tool's and the library's versions; --help every
// setting the README's table has, and no other.
TEST_F(Cli, VersionAndHelp)
{
    const std::string version = std::to_string(TOLVANE_VERSION_MAJOR) + "." +
                                std::to_string(TOLVANE_VERSION_MINOR) + "." +
                                std::to_string(TOLVANE_VERSION_PATCH);
    Outcome run = runPublish({PUBLISH_EXECUTABLE, "--version"}, dir, {{"PUBLISH_DRYRUN", "1"}});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("publish " + version + "\ntolvane " + version + " (built with " + version + ")\n",
              run.out);

    run = runPublish({PUBLISH_EXECUTABLE, "--help"}, dir);
    EXPECT_EQ(0, run.status);
    std::ifstream readme(std::string(TOLVANE_SOURCE_DIR) + "/README.md");
    std::set<std::string> inTable, inHelp;
    const std::regex name("PUBLISH_[A-Z_]+[A-Z]");
    for (std::string line; std::getline(readme, line);) {
        std::smatch m;
        // Takes the first name of a table row alone, so other settings mentioned later in the row
        // are ignored. The help text is scanned for every occurrence instead.
        if (line.rfind("| `PUBLISH_", 0) == 0 && std::regex_search(line, m, name)) {
            inTable.insert(m.str());
        }
    }
    for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), name);
         it != std::sregex_iterator(); ++it) {
        inHelp.insert(it->str());
    }
    // Guards against a comparison of two empty or nearly empty sets, which would pass without
    // having checked anything.
    EXPECT_LT(15u, inTable.size());
    EXPECT_EQ(inTable, inHelp);
    // The arguments are the whole command: a file of that name is not uploaded.
    EXPECT_EQ(std::string::npos, run.out.find("upload:"));
}

TEST_F(Cli, InvalidPathIsReportedAsTyped)
{
    // page.html exists in dir, yet missing/../page.html must fail: a path is not shortened as text
    // before the lookup. page.html/below goes through a regular file, and the empty argument is
    // still an argument, not a default run.
    for (const std::string arg : {"no-such.html", "missing/../page.html", "./missing/page.html",
                                  "page.html/below", "", "/no/such/dir/file"}) {
        const Outcome run = runPublish({"publish", arg}, dir);
        EXPECT_EQ("invalid path:" + arg + "\n", run.out);
        EXPECT_EQ(1, run.status) << arg;
    }
}

TEST_F(Cli, ExistingFileIsNotAnInvalidPath)
{
    fs::create_directory(dir / "sub");
    for (const std::string &arg :
         std::vector<std::string>{"page.html", "sub/../page.html", (dir / "page.html").string()}) {
        // The exit status is left unchecked, since the test asks just whether the path was
        // accepted.
        const Outcome run = runPublish({"publish", arg}, dir, {{"FORCE_UPLOAD", "TRUE"}});
        EXPECT_EQ(std::string::npos, run.out.find("invalid path:")) << arg;
        EXPECT_EQ(std::string::npos, run.out.find("usage:")) << arg;
    }
}

TEST_F(Cli, DefaultRunStopsWhenSiteRootIsMissing)
{
    const std::string root = (dir / "no-site").string();
    // Keys that pass the check made before anything else.
    std::ofstream(dir / "keys") << "AKID\nSECRET\n";
    const Outcome run = runPublish({"publish"}, dir,
                                   {{"PUBLISH_ROOT", root}, {"PUBLISH_KEY_FILE", (dir / "keys").string()}});
    EXPECT_EQ(1, run.status);
    ASSERT_FALSE(run.out.empty());
    ASSERT_EQ('\n', run.out.back());
    // Searching from size - 2 skips the final newline. For a, newline, b, newline the size is 4,
    // the search from 2 finds the newline at 1, and the text from 2 on is the last line. With one
    // line alone, npos + 1 wraps to 0 and takes it whole.
    const std::string lastLine =
        run.out.substr(run.out.rfind('\n', run.out.size() - 2) + 1);
    EXPECT_EQ("cannot open site root " + root + "/: No such file or directory\n", lastLine);
}

// ---- Settings read from the environment (in this process) ----

namespace {

class Settings : public ::testing::Test
{
protected:
    static constexpr const char *names[] = {"PUBLISH_BUCKET", "PUBLISH_ROOT", "PUBLISH_KEY_FILE",
                                            "PUBLISH_SITE_URL", "PUBLISH_ENDPOINT", "FORCE_UPLOAD"};

    void SetUp() override
    {
        // The order is repeated by the indexes in TearDown; change both together.
        saved = {siteBucket, siteRoot, keyFilePath, g_prefix, s3Endpoint};
        for (const char *name : names) {
            const char *value = std::getenv(name);
            // nullopt marks a variable that was not set, which TearDown must remove rather than
            // set to an empty string.
            savedEnv.emplace_back(value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
    }
    void TearDown() override
    {
        siteBucket = saved[0];
        siteRoot = saved[1];
        keyFilePath = saved[2];
        g_prefix = saved[3];
        s3Endpoint = saved[4];
        for (size_t i = 0; i < savedEnv.size(); i++) {
            if (savedEnv[i]) {
                setenv(names[i], savedEnv[i]->c_str(), 1);
            }
            else {
                unsetenv(names[i]);
            }
        }
    }

    std::vector<std::string> saved;
    std::vector<std::optional<std::string>> savedEnv;
};

} // namespace

TEST_F(Settings, EnvironmentOverridesDefaults)
{
    setenv("PUBLISH_BUCKET", "site-bucket", 1);
    setenv("PUBLISH_ROOT", "/tmp/site", 1);
    setenv("PUBLISH_KEY_FILE", "/tmp/keys", 1);
    setenv("PUBLISH_SITE_URL", "https://www.example.com/", 1);
    setenv("PUBLISH_ENDPOINT", "127.0.0.1:9000", 1);
    loadSettings();
    EXPECT_EQ("site-bucket", siteBucket);
    // The root gains a closing slash, while the site URL loses the one it came with.
    EXPECT_EQ("/tmp/site/", siteRoot);
    EXPECT_EQ("/tmp/keys", keyFilePath);
    EXPECT_EQ("https://www.example.com", g_prefix);
    EXPECT_EQ("127.0.0.1:9000", s3Endpoint);
}

TEST_F(Settings, UnsetOrEmptyKeepsDefaults)
{
    // Taken from the globals before loading, so the test holds whatever the defaults are.
    const std::vector<std::string> defaults = {siteBucket, siteRoot, keyFilePath, g_prefix, s3Endpoint};
    loadSettings();
    EXPECT_EQ(defaults, (std::vector<std::string>{siteBucket, siteRoot, keyFilePath, g_prefix, s3Endpoint}));
    for (const char *name : names) {
        setenv(name, "", 1);
    }
    loadSettings();
    EXPECT_EQ(defaults, (std::vector<std::string>{siteBucket, siteRoot, keyFilePath, g_prefix, s3Endpoint}));
    EXPECT_EQ('/', siteRoot.back());
    EXPECT_TRUE(s3Endpoint.empty());
}

TEST_F(Settings, RootWithSlashKeepsOne)
{
    setenv("PUBLISH_ROOT", "/tmp/site/", 1);
    loadSettings();
    EXPECT_EQ("/tmp/site/", siteRoot);
}

TEST_F(Settings, ForceUploadOnlyForExactTrue)
{
    // SetUp has removed the variable, so this is the case where it does not exist.
    EXPECT_FALSE(forceUploadRequested()) << "unset";
    const struct
    {
        const char *value;
        bool force;
    } cases[] = {
        {"TRUE", true}, {"true", false}, {"True", false}, {"TRUE ", false}, {" TRUE", false},
        {"1", false},   {"", false},     {"TRUEX", false}, {"yes", false},
    };
    for (const auto &c : cases) {
        setenv("FORCE_UPLOAD", c.value, 1);
        EXPECT_EQ(c.force, forceUploadRequested()) << '"' << c.value << '"';
    }
}
