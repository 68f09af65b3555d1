// The site as it is served, after a run's transfers: the bucket's website
// settings (PUBLISH_WEBSITE), the redirect objects of _redirects and the CDN
// invalidation (PUBLISH_CLOUDFRONT_*), each against the local servers and
// read back with an independent client; and the settings' checks.
#include "test_publish_util.h"

#include <set>

#include "live/website.h"
#include "settings/liveSettings.h"
#include "tolvane.h"

using namespace pubtest;

namespace {

// ---- The settings ----

TEST(LiveSettings, WebsiteSettingIsAnIndexDocumentAndAnOptionalErrorKey)
{
    struct Case
    {
        const char *value;
        bool ok;
        const char *index;
        const char *error;
    } cases[] = {
        {"index.html", true, "index.html", ""},
        {"index.html:404.html", true, "index.html", "404.html"},
        {"home.htm:errors/missing.html", true, "home.htm", "errors/missing.html"},
        {"index.html:a:b.html", true, "index.html", "a:b.html"},
        {"docs/index.html", false, "", ""},   // a suffix has no "/"
        {":404.html", false, "", ""},
        {"index.html:", false, "", ""},
        {"index.html:/404.html", false, "", ""},
        {"index .html", false, "", ""},
        {"index.html:404 page.html", false, "", ""},
        {"index.html\n", false, "", ""},
        {"ind\xc3\xa9x.html", false, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        std::string index = "x", error = "y", problem;
        EXPECT_EQ(c.ok, parseWebsiteSetting(c.value, index, error, problem)) << problem;
        EXPECT_EQ(c.index, index);
        EXPECT_EQ(c.error, error);
        if (!c.ok) {
            EXPECT_EQ(0u, problem.find("PUBLISH_WEBSITE \"")) << problem;
            EXPECT_EQ(std::string::npos, problem.find('\n', problem.find("\" ")));
        }
    }
}

TEST(LiveSettings, DistributionIdsAreCapitalLettersAndDigits)
{
    for (const char *good : {"E2QWRUHAPOMQZL", "EDFDVBD6EXAMPLE", "1", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"}) {
        EXPECT_TRUE(distributionIdUsable(good)) << good;
    }
    for (const char *bad : {"", "e2qwruhapomqzl", "E2QW/../X", "E2QW%2F", "E2QW RUH", "E2-QW",
                            "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456"}) {
        EXPECT_FALSE(distributionIdUsable(bad)) << bad;
    }
}

// Each refused value stops the run with one line naming the setting, before
// anything is written or sent.
TEST(LiveSettings, RefusedValuesStopTheRunWithOneLine)
{
    TempDir dir;
    writeFile(dir / "keys", "AKID\nSECRET\n");
    writeFile(dir / "site/index.html", "<p>home</p>\n");
    const std::map<std::string, std::string> base = {
        {"PUBLISH_ROOT", dir / "site"},      {"PUBLISH_KEY_FILE", dir / "keys"},
        {"PUBLISH_ENDPOINT", "127.0.0.1:9"}, {"PUBLISH_CACHE_DIR", "none"},
        {"PUBLISH_OUTPUT", "report"}};
    struct Case
    {
        const char *name;
        const char *value;
        const char *line;
    } cases[] = {
        {"PUBLISH_WEBSITE", "a/b.html", "PUBLISH_WEBSITE \"a/b.html\": the index document"},
        {"PUBLISH_CLOUDFRONT_DISTRIBUTION", "E1/../../x",
         "PUBLISH_CLOUDFRONT_DISTRIBUTION \"E1/../../x\" is not a distribution id"},
        {"PUBLISH_CLOUDFRONT_ENDPOINT", "http://127.0.0.1:9",
         "PUBLISH_CLOUDFRONT_ENDPOINT \"http://127.0.0.1:9\" is plain http"},
        {"PUBLISH_CLOUDFRONT_ENDPOINT", "https://cf.example/path",
         "PUBLISH_CLOUDFRONT_ENDPOINT \"https://cf.example/path\" is not a host"},
        {"PUBLISH_CLOUDFRONT_ENDPOINT", "ftp://cf.example",
         "PUBLISH_CLOUDFRONT_ENDPOINT \"ftp://cf.example\" names a scheme"},
        {"PUBLISH_CLOUDFRONT_ENDPOINT", "cf example", "PUBLISH_CLOUDFRONT_ENDPOINT \"cf example\""},
        {"PUBLISH_INVALIDATION_MAX", "0", "PUBLISH_INVALIDATION_MAX must be a whole number from 1 to 3000"},
        {"PUBLISH_INVALIDATION_MAX", "3001", "PUBLISH_INVALIDATION_MAX must be"},
        {"PUBLISH_INVALIDATION_MAX", "12x", "PUBLISH_INVALIDATION_MAX must be"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        std::map<std::string, std::string> env = base;
        env[c.name] = c.value;
        const Outcome run = runPublish({}, env);
        EXPECT_EQ(1, run.status);
        EXPECT_EQ(0u, run.out.find(c.line)) << run.out;
        EXPECT_EQ(1u, countOf(run.out, "\n")) << run.out;
        EXPECT_FALSE(fs::exists(dir / "site/fileLists.html"));
    }
}

// ---- Website settings: the decision ----

TEST(LiveWebsite, TheDocumentsChangeAndEverythingElseStays)
{
    WebsiteState none;
    WebsiteState wanted;
    EXPECT_EQ(WebsiteDecision::Set, decideWebsite(none, "index.html", "", wanted));
    EXPECT_EQ("website:index.html", websiteLine(wanted));
    EXPECT_FALSE(wanted.error);

    WebsiteState current;
    current.configured = true;
    current.index = "index.html";
    current.error = "404.html";
    current.routingRules = "<RoutingRule><Redirect><HostName>x</HostName></Redirect></RoutingRule>";
    EXPECT_EQ(WebsiteDecision::Equal, decideWebsite(current, "index.html", "404.html", wanted));
    // No error document asked for: the bucket's stays.
    EXPECT_EQ(WebsiteDecision::Equal, decideWebsite(current, "index.html", "", wanted));
    EXPECT_EQ(WebsiteDecision::Set, decideWebsite(current, "home.html", "", wanted));
    EXPECT_EQ("website:home.html:404.html", websiteLine(wanted));
    EXPECT_EQ(current.routingRules, wanted.routingRules);
    EXPECT_EQ(WebsiteDecision::Set, decideWebsite(current, "index.html", "gone.html", wanted));
    EXPECT_EQ("gone.html", wanted.error.value_or(""));

    current.redirectHost = "elsewhere.example";
    EXPECT_EQ(WebsiteDecision::RedirectsAll, decideWebsite(current, "index.html", "", wanted));
}

// ---- Against the local S3 server ----

class LiveSite : public ServerSuite
{
protected:
    static std::string siteIn(const TempDir &dir) { return fs::canonical(dir.path()).string() + "/site"; }

    Outcome publish(const std::string &root,
                    const std::map<std::string, std::string> &changes = {}) const
    {
        std::map<std::string, std::string> settings = env(root);
        for (const char *name : {"PUBLISH_WEBSITE", "PUBLISH_CLOUDFRONT_DISTRIBUTION",
                                 "PUBLISH_CLOUDFRONT_ENDPOINT", "PUBLISH_INVALIDATION_MAX",
                                 "PUBLISH_DELETE", "PUBLISH_DRY_RUN", "PUBLISH_MAX_DELETE"}) {
            settings[name] = unsetVariable;
        }
        for (const auto &[name, value] : changes) {
            settings[name] = value;
        }
        return runPublish({}, settings);
    }

    // The bucket's website configuration as botocore reads it: one line per
    // part, "none" when there is none.
    std::string websiteOf() const
    {
        static const std::string code =
            "try:\n"
            "    w = c.get_bucket_website(Bucket=args[0])\n"
            "except c.exceptions.ClientError as e:\n"
            "    emit(e.response['Error']['Code'])\n"
            "    sys.exit(0)\n"
            "emit('index', w.get('IndexDocument', {}).get('Suffix', '-'))\n"
            "emit('error', w.get('ErrorDocument', {}).get('Key', '-'))\n"
            "for r in w.get('RoutingRules', []):\n"
            "    emit('rule', r.get('Condition', {}).get('KeyPrefixEquals', '-'),\n"
            "         r['Redirect'].get('ReplaceKeyPrefixWith', '-'))\n";
        const testsupport::ProcessResult run = python(*server_, code, {bucket_});
        EXPECT_EQ(0, run.exitCode) << run.err;
        return run.out;
    }

    void setWebsite(const std::string &configuration) const
    {
        const testsupport::ProcessResult run = python(
            *server_, "import json\nc.put_bucket_website(Bucket=args[0], WebsiteConfiguration=json.loads(args[1]))\n",
            {bucket_, configuration});
        ASSERT_EQ(0, run.exitCode) << run.err;
    }

    // The website requests of the server's log: "GET", "PUT"...
    static std::vector<std::string> websiteRequests()
    {
        std::vector<std::string> found;
        for (const S3LogEntry &entry : server_->requests()) {
            if (entry.target.find("?website") != std::string::npos) {
                found.push_back(entry.method);
            }
        }
        return found;
    }
};

TEST_F(LiveSite, WebsiteDocumentsAreSetReadBackAndLeftAloneWhenEqual)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    writeFile(root + "/index.html", "<p>home</p>\n");
    writeFile(root + "/404.html", "<p>not here</p>\n");
    setWebsite("{\"IndexDocument\": {\"Suffix\": \"old.html\"}, \"ErrorDocument\": {\"Key\": \"old-404.html\"},"
               " \"RoutingRules\": [{\"Condition\": {\"KeyPrefixEquals\": \"docs/\"},"
               " \"Redirect\": {\"ReplaceKeyPrefixWith\": \"documents/\"}}]}");
    server_->clearLog();

    Outcome run = publish(root, {{"PUBLISH_WEBSITE", "index.html:404.html"}});
    EXPECT_EQ(0, run.status) << run.out;
    // After the uploads, before the end.
    EXPECT_TRUE(matches(run.out, "(.|\n)*succeed\nwebsite:index.html:404.html\nsucceed\n")) << run.out;
    EXPECT_EQ((std::vector<std::string>{"GET", "PUT"}), websiteRequests());
    EXPECT_EQ("index\tindex.html\nerror\t404.html\nrule\tdocs/\tdocuments/\n", websiteOf());

    // Equal: read, not written, not said.
    server_->clearLog();
    run = publish(root, {{"PUBLISH_WEBSITE", "index.html:404.html"}});
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(0u, countOf(run.out, "website")) << run.out;
    EXPECT_EQ((std::vector<std::string>{"GET"}), websiteRequests());

    // Without an error document the bucket's stays; a dry run says what it would set.
    server_->clearLog();
    run = publish(root, {{"PUBLISH_WEBSITE", "home.html"}, {"PUBLISH_DRY_RUN", "1"}});
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(1u, countOf(run.out, "website:home.html:404.html\ndry run\n")) << run.out;
    EXPECT_EQ((std::vector<std::string>{"GET"}), websiteRequests());
    run = publish(root, {{"PUBLISH_WEBSITE", "home.html"}});
    EXPECT_EQ(1u, countOf(run.out, "website:home.html:404.html\nsucceed\n")) << run.out;
    EXPECT_EQ("index\thome.html\nerror\t404.html\nrule\tdocs/\tdocuments/\n", websiteOf());
}

TEST_F(LiveSite, WebsiteOfABucketWithoutOneIsMade)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    writeFile(root + "/index.html", "<p>home</p>\n");
    EXPECT_EQ("NoSuchWebsiteConfiguration\n", websiteOf());
    const Outcome run = publish(root, {{"PUBLISH_WEBSITE", "index.html"}});
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(1u, countOf(run.out, "website:index.html\nsucceed\n")) << run.out;
    EXPECT_EQ("index\tindex.html\nerror\t-\n", websiteOf());
}

TEST_F(LiveSite, WebsiteThatRedirectsEveryRequestIsNotChanged)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    writeFile(root + "/index.html", "<p>home</p>\n");
    setWebsite("{\"RedirectAllRequestsTo\": {\"HostName\": \"elsewhere.example\"}}");
    server_->clearLog();
    const Outcome run = publish(root, {{"PUBLISH_WEBSITE", "index.html"}});
    EXPECT_EQ(1, run.status) << run.out;
    EXPECT_EQ(1u, countOf(run.out, "website:index.html\nwebsite not set: the bucket sends every "
                                   "request to elsewhere.example (RedirectAllRequestsTo)"))
        << run.out;
    EXPECT_EQ((std::vector<std::string>{"GET"}), websiteRequests());
}

}  // namespace
