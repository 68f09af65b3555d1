// A run with the index off (PUBLISH_INDEX=0): nothing written into the tree,
// no index page uploaded, and with deletion on, none of the bucket's deleted.
#include "test_publish_util.h"

using namespace pubtest;

namespace {

class IndexOff : public ServerSuite
{
protected:
    Outcome publish(const std::string &root, const std::map<std::string, std::string> &changes) const
    {
        std::map<std::string, std::string> settings = env(root);
        for (const char *name : {"PUBLISH_INDEX", "PUBLISH_DELETE", "PUBLISH_MAX_DELETE", "PUBLISH_SUMMARY",
                                 "PUBLISH_DRY_RUN"}) {
            settings[name] = unsetVariable;
        }
        for (const auto &[name, value] : changes) {
            settings[name] = value;
        }
        return runPublish({}, settings);
    }

    static std::vector<std::string> keysOf(const std::string &method)
    {
        std::vector<std::string> keys;
        for (const S3LogEntry &entry : requestsOf(method)) {
            keys.push_back(keyOfTarget(entry.target));
        }
        std::sort(keys.begin(), keys.end());
        return keys;
    }
};

// Every entry below root: its path, and the bytes and modification time of
// each file.
std::map<std::string, std::string> treeOf(const std::string &root)
{
    std::map<std::string, std::string> tree;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        const std::string path = entry.path().string();
        tree[path] = entry.is_regular_file() ? readFile(path) + "@" + std::to_string(mtimeOf(path))
                                             : "(dir)";
    }
    return tree;
}

TEST_F(IndexOff, WithTheIndexOffTheTreeStaysAsItIsAndNoPageGoesUpOrAway)
{
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    writeFile(root + "/a.html", "<p>a</p>\n");
    // What a run with the index on would rewrite, remove or publish.
    writeFile(root + "/fileLists.html", "<p>an old index</p>\n");
    writeFile(root + "/generatedTrees/_gone.html", "<p>a directory since removed</p>\n");
    writeFile(root + "/generatedTrees/.publish-page-Ab12Cd", "<p>half a page</p>\n");
    writeFile(dir / "stored", "stored\n");
    storeObjects(*server_, bucket_,
                 {{"fileVector.html", dir / "stored", Store::Single},
                  {"generatedTrees/_old.html", dir / "stored", Store::Single},
                  {"old.html", dir / "stored", Store::Single},
                  {"b.html", dir / "stored", Store::Single},
                  {"c.html", dir / "stored", Store::Single}});
    server_->clearLog();
    const auto before = treeOf(root);

    const Outcome run =
        publish(root, {{"PUBLISH_INDEX", "0"}, {"PUBLISH_DELETE", "1"}, {"PUBLISH_MAX_DELETE", "10"}});
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(before, treeOf(root));
    EXPECT_EQ((std::vector<std::string>{"a.html"}), keysOf("PUT"));
    // The site's own objects without a file go; the index pages stay.
    EXPECT_EQ((std::vector<std::string>{"b.html", "c.html", "old.html"}), keysOf("DELETE"));
    EXPECT_EQ((std::vector<std::string>{"a.html", "fileVector.html", "generatedTrees/_old.html"}),
              readBucket(*server_, bucket_).keys());
}

TEST_F(IndexOff, AValueThatCannotBeUsedStopsTheRun)
{
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/site";
    writeFile(root + "/index.html", "<p>home</p>\n");
    const struct
    {
        std::map<std::string, std::string> settings;
        std::string line;
    } cases[] = {
        {{{"PUBLISH_INDEX", "no"}}, "PUBLISH_INDEX must be 1 (on) or 0 (off), not \"no\""},
        {{{"PUBLISH_INDX", "0"}}, "unknown setting PUBLISH_INDX: did you mean PUBLISH_INDEX?"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const Outcome run = publish(root, c.settings);
        EXPECT_EQ(1, run.status);
        EXPECT_EQ(c.line + "\n", run.out);
    }
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_FALSE(fs::exists(root + "/fileLists.html"));
}

}  // namespace
