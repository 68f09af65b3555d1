// The site settings of the default run: their values and defaults, the
// values refused with one line, the _headers file read with them, and a run
// of publish that stops before any request on a setting it cannot use while
// the single-file mode does not read them.
#include "test_publish_util.h"

#include "settings/siteSettings.h"

using namespace pubtest;

namespace {

// The fixture unsets all of these before each load, and the run test marks them unset in the
// environment it passes on, so a value exported in the shell that starts the tests cannot change a
// result.
const char *const kVariables[] = {"PUBLISH_DRY_RUN",      "PUBLISH_DELETE",
                                  "PUBLISH_DELETE_EXCLUDED", "PUBLISH_MAX_DELETE",
                                  "PUBLISH_EXCLUDE",      "PUBLISH_STORAGE_CLASS",
                                  "PUBLISH_SUMMARY"};

// The settings as one line, for comparing whole results.
std::string describe()
{
    // Reads the globals left by the last load. The class is quoted so that an empty one shows as
    // "", and only the number of exclude patterns is given, not their text.
    return std::string("dry ") + (dryRunSetting ? "1" : "0") + ", delete " +
           (deleteSetting ? "1" : "0") + ", excluded " + (deleteExcludedSetting ? "1" : "0") +
           ", max " + std::to_string(maxDeleteSetting) + ", class \"" + storageClassSetting +
           "\", summary " + (summarySetting ? "1" : "0") + ", patterns " +
           std::to_string(excludeSetting.size());
}

// The settings live in globals that outlast a test, so the fixture points them at a directory of
// its own and puts them back afterwards.
class SiteSettings : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Saved before the next line overwrites it; TearDown needs the old value.
        savedRoot_ = siteRoot;
        siteRoot = dir_.path() + "/";
        for (const char *name : kVariables) {
            ::unsetenv(name);
        }
    }
    void TearDown() override
    {
        // The root and the environment go back first, because the load below reads both. Loading
        // last replaces whatever the test's final case left in the globals.
        siteRoot = savedRoot_;
        for (const char *name : kVariables) {
            ::unsetenv(name);
        }
        // The test is over by now, so neither the result nor the message of this load is checked.
        std::string ignored;
        loadSiteSettings(ignored);
    }

    // Loads with exactly these variables set.
    bool load(const HeaderList &variables, std::string &problem)
    {
        // Clearing first keeps a variable of the previous case from carrying over into this one.
        for (const char *name : kVariables) {
            ::unsetenv(name);
        }
        for (const auto &v : variables) {
            ::setenv(v.first.c_str(), v.second.c_str(), 1);
        }
        // Callers reuse one string for several loads; emptied here, any text in it afterwards
        // comes from this load.
        problem.clear();
        return loadSiteSettings(problem);
    }

    // Googletest builds a new fixture object for each test, so a _headers file written by one test
    // is not there for the next.
    TempDir dir_;
    std::string savedRoot_;
};

TEST_F(SiteSettings, ValuesAndDefaults)
{
    struct Case {
        HeaderList variables;
        std::string expected;
    } cases[] = {
        {{}, "dry 0, delete 0, excluded 0, max 256, class \"REDUCED_REDUNDANCY\", summary 0, patterns 0"},
        // Empty counts as unset.
        {{{"PUBLISH_DRY_RUN", ""}, {"PUBLISH_MAX_DELETE", ""}, {"PUBLISH_STORAGE_CLASS", ""},
          {"PUBLISH_EXCLUDE", ""}},
         "dry 0, delete 0, excluded 0, max 256, class \"REDUCED_REDUNDANCY\", summary 0, patterns 0"},
        {{{"PUBLISH_DRY_RUN", "1"}},
         "dry 1, delete 0, excluded 0, max 256, class \"REDUCED_REDUNDANCY\", summary 1, patterns 0"},
        {{{"PUBLISH_DRY_RUN", "1"}, {"PUBLISH_SUMMARY", "0"}},  // a dry run always sums up
         "dry 1, delete 0, excluded 0, max 256, class \"REDUCED_REDUNDANCY\", summary 1, patterns 0"},
        {{{"PUBLISH_DRY_RUN", "0"}, {"PUBLISH_SUMMARY", "1"}},
         "dry 0, delete 0, excluded 0, max 256, class \"REDUCED_REDUNDANCY\", summary 1, patterns 0"},
        {{{"PUBLISH_DELETE", "1"}, {"PUBLISH_DELETE_EXCLUDED", "1"}, {"PUBLISH_MAX_DELETE", "0"}},
         "dry 0, delete 1, excluded 1, max 0, class \"REDUCED_REDUNDANCY\", summary 0, patterns 0"},
        {{{"PUBLISH_DELETE", "1"}, {"PUBLISH_DELETE_EXCLUDED", "0"}, {"PUBLISH_MAX_DELETE", "0100"}},
         "dry 0, delete 1, excluded 0, max 100, class \"REDUCED_REDUNDANCY\", summary 0, patterns 0"},
        {{{"PUBLISH_MAX_DELETE", "999999999999999999"}},
         "dry 0, delete 0, excluded 0, max 999999999999999999, class \"REDUCED_REDUNDANCY\", "
         "summary 0, patterns 0"},
        {{{"PUBLISH_STORAGE_CLASS", "STANDARD"}},
         "dry 0, delete 0, excluded 0, max 256, class \"STANDARD\", summary 0, patterns 0"},
        {{{"PUBLISH_STORAGE_CLASS", "REDUCED_REDUNDANCY"}},
         "dry 0, delete 0, excluded 0, max 256, class \"REDUCED_REDUNDANCY\", summary 0, patterns 0"},
        {{{"PUBLISH_STORAGE_CLASS", "none"}},
         "dry 0, delete 0, excluded 0, max 256, class \"\", summary 0, patterns 0"},
        {{{"PUBLISH_EXCLUDE", "*.psd:drafts/**::.git/**"}},
         "dry 0, delete 0, excluded 0, max 256, class \"REDUCED_REDUNDANCY\", summary 0, patterns 3"},
    };
    for (const Case &c : cases) {
        std::string problem;
        // EXPECT rather than ASSERT, so the remaining cases still run after a failure, and the
        // refusal text is printed with it.
        EXPECT_TRUE(load(c.variables, problem)) << c.expected << ": " << problem;
        EXPECT_EQ(c.expected, describe());
    }
}

TEST_F(SiteSettings, UnclearValuesAreRefusedWithOneLine)
{
    // Flags are compared as whole text, so " 1" and "01" are refused, although a count may have
    // leading zeros. 1000000000000000000 has 19 digits, one more than the limit.
    // PUBLISH_DELETE_EXCLUDED=1 is a valid value on its own and is refused only because
    // PUBLISH_DELETE is not on.
    struct Case {
        HeaderList variables;
        std::string problem;
    } cases[] = {
        {{{"PUBLISH_DRY_RUN", "yes"}}, "PUBLISH_DRY_RUN must be 1 (on) or 0 (off), not \"yes\""},
        {{{"PUBLISH_DRY_RUN", "true"}}, "PUBLISH_DRY_RUN must be 1 (on) or 0 (off), not \"true\""},
        {{{"PUBLISH_DRY_RUN", "TRUE"}}, "PUBLISH_DRY_RUN must be 1 (on) or 0 (off), not \"TRUE\""},
        {{{"PUBLISH_DRY_RUN", " 1"}}, "PUBLISH_DRY_RUN must be 1 (on) or 0 (off), not \" 1\""},
        {{{"PUBLISH_DELETE", "on"}}, "PUBLISH_DELETE must be 1 (on) or 0 (off), not \"on\""},
        {{{"PUBLISH_DELETE", "01"}}, "PUBLISH_DELETE must be 1 (on) or 0 (off), not \"01\""},
        {{{"PUBLISH_DELETE", "1"}, {"PUBLISH_DELETE_EXCLUDED", "no"}},
         "PUBLISH_DELETE_EXCLUDED must be 1 (on) or 0 (off), not \"no\""},
        {{{"PUBLISH_SUMMARY", "2"}}, "PUBLISH_SUMMARY must be 1 (on) or 0 (off), not \"2\""},
        {{{"PUBLISH_DELETE_EXCLUDED", "1"}},
         "PUBLISH_DELETE_EXCLUDED=1 deletes nothing without PUBLISH_DELETE=1"},
        {{{"PUBLISH_MAX_DELETE", "-1"}},
         "PUBLISH_MAX_DELETE must be a number of objects (digits only, at most 18), not \"-1\""},
        {{{"PUBLISH_MAX_DELETE", "1e3"}},
         "PUBLISH_MAX_DELETE must be a number of objects (digits only, at most 18), not \"1e3\""},
        {{{"PUBLISH_MAX_DELETE", " 5"}},
         "PUBLISH_MAX_DELETE must be a number of objects (digits only, at most 18), not \" 5\""},
        {{{"PUBLISH_MAX_DELETE", "1000000000000000000"}},
         "PUBLISH_MAX_DELETE must be a number of objects (digits only, at most 18), not "
         "\"1000000000000000000\""},
        {{{"PUBLISH_STORAGE_CLASS", "standard"}},
         "PUBLISH_STORAGE_CLASS must be REDUCED_REDUNDANCY, STANDARD or none, not \"standard\""},
        {{{"PUBLISH_STORAGE_CLASS", "GLACIER"}},
         "PUBLISH_STORAGE_CLASS must be REDUCED_REDUNDANCY, STANDARD or none, not \"GLACIER\""},
        {{{"PUBLISH_EXCLUDE", "*.psd:[drafts"}},
         "PUBLISH_EXCLUDE: pattern \"[drafts\" has a \"[\" without its \"]\""},
    };
    for (const Case &c : cases) {
        std::string problem;
        EXPECT_FALSE(load(c.variables, problem)) << c.problem;
        // The whole message is compared, including the value quoted as it was given, so a leading
        // space stays visible to the user.
        EXPECT_EQ(c.problem, problem);
    }
}

TEST_F(SiteSettings, HeadersFileOfTheSiteRoot)
{
    std::string problem;
    ASSERT_TRUE(load({}, problem)) << problem;
    // The directory has no _headers file yet: that is no error and simply gives no rules.
    EXPECT_TRUE(siteHeaders.empty());

    writeFile(dir_ / "_headers", "/*.css\n  Cache-Control: max-age=9\n  X-Frame-Options: DENY\n");
    ASSERT_TRUE(load({}, problem)) << problem;
    // With value_or a missing header shows up as a mismatch instead of an access to an empty
    // optional.
    EXPECT_EQ("max-age=9", siteHeaders.headersFor("a/b.css").cacheControl.value_or(""));
    EXPECT_EQ(std::vector<std::string>{dir_.path() + "/_headers line 3: X-Frame-Options cannot be "
                                                      "stored in S3 and is ignored"},
              siteHeaders.warnings());

    writeFile(dir_ / "_headers", "/*\n  Expires: soon\n");
    EXPECT_FALSE(load({}, problem));
    EXPECT_EQ(dir_.path() + "/_headers line 2: Expires is not an HTTP date in UTC such as \"Wed, "
                            "21 Oct 2026 07:28:00 GMT\"",
              problem);
}

TEST_F(SiteSettings, KeptOutOfSite)
{
    std::string problem;
    ASSERT_TRUE(load({{"PUBLISH_EXCLUDE", "*.psd:drafts/**"}}, problem)) << problem;
    struct Case {
        const char *key;
        bool keptOut;
    } cases[] = {
        {"_headers", true},         {"sub/_headers", false}, {"_headers.html", false},
        {"art/a.psd", true},        {"drafts/x.html", true}, {"index.html", false},
        {"blog/drafts/x", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.keptOut, keptOutOfSite(c.key)) << c.key;
    }
    // A new load replaces the patterns instead of adding to them, so art/a.psd is back in the
    // site; _headers stays out without any pattern.
    ASSERT_TRUE(load({}, problem)) << problem;
    EXPECT_FALSE(keptOutOfSite("art/a.psd"));
    EXPECT_TRUE(keptOutOfSite("_headers"));
}

// Needs none of the global handling of SiteSettings, because the run gets its settings through the
// environment map handed to runPublish.
class SiteSettingsRun : public ServerSuite
{
};

// A setting that cannot be used stops the default run before the index is
// written or a request made; the single-file mode reads only the dry run.
TEST_F(SiteSettingsRun, RefusedBeforeAnyRequestInTheDefaultRunOnly)
{
    TempDir dir;
    // Symbolic links are resolved because the expected _headers message below contains this path
    // and is compared exactly.
    const std::string root = fs::canonical(dir.path()).string();
    writeFile(root + "/a.html", "<p>a</p>\n");
    struct Case {
        std::map<std::string, std::string> variables;
        std::string line;
        bool headersFile;  // a _headers file that is refused
        // True only for the bad dry run value, the one setting here that the single-file mode
        // reads too.
        bool singleRefused;
    } cases[] = {
        {{{"PUBLISH_DRY_RUN", "yes"}}, "PUBLISH_DRY_RUN must be 1 (on) or 0 (off), not \"yes\"",
         false, true},
        {{{"PUBLISH_EXCLUDE", "a//b"}}, "PUBLISH_EXCLUDE: pattern \"a//b\" has an empty path segment",
         false, false},
        {{{"PUBLISH_STORAGE_CLASS", "GLACIER"}},
         "PUBLISH_STORAGE_CLASS must be REDUCED_REDUNDANCY, STANDARD or none, not \"GLACIER\"",
         false, false},
        {{}, root + "/_headers line 1: a header line comes before any path line", true, false},
        {{{"PUBLISH_INCLUDE_VCS", "true"}},
         "PUBLISH_INCLUDE_VCS must be 1 (on) or 0 (off), not \"true\"", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Removes the file of an earlier case; it is no error if there is none.
        fs::remove(root + "/_headers");
        if (c.headersFile) {
            // The line is indented, so it counts as a header, and no path line stands before it.
            writeFile(root + "/_headers", "  Cache-Control: x\n");
        }
        std::map<std::string, std::string> environment = env(root);
        // Marked unset first, then overwritten with the case's own values; the other order would
        // wipe them out.
        for (const char *name : kVariables) {
            environment[name] = unsetVariable;
        }
        for (const auto &v : c.variables) {
            environment[v.first] = v.second;
        }
        // No arguments means the default run. These checks come before the single-file run, whose
        // request would otherwise be in the server's log.
        const Outcome run = runPublish({}, environment);
        EXPECT_EQ(1, run.status);
        EXPECT_EQ(c.line + "\n", run.out);
        EXPECT_TRUE(server_->requests().empty());
        // The index is written into the root, so its absence shows that the run stopped before
        // that step.
        EXPECT_FALSE(fs::exists(root + "/fileVector.html"));

        // Same environment and same _headers file, so only the mode differs.
        const Outcome single = runPublish({root + "/a.html"}, environment);
        if (c.singleRefused) {
            EXPECT_EQ(1, single.status) << single.out;
            EXPECT_EQ(c.line + "\n", single.out);
            EXPECT_TRUE(server_->requests().empty());
        } else {
            EXPECT_EQ(0, single.status) << single.out;
            EXPECT_EQ(1u, server_->requests().size());
        }
        // The log is emptied so that the next case's check for no requests does not see this one's
        // upload.
        server_->clearLog();
    }
}

}  // namespace
