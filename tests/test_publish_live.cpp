// The site as it is served, after a run's transfers: the bucket's website
// settings (PUBLISH_WEBSITE), the redirect objects of _redirects and the CDN
// invalidation (PUBLISH_CLOUDFRONT_*), each against the local servers and
// read back with an independent client; and the settings' checks.
#include "test_publish_util.h"

#include <set>

#include "live/invalidation.h"
#include "live/website.h"
#include "settings/liveSettings.h"
#include "tolvane.h"

using namespace pubtest;

namespace {

// ---- The settings ----

TEST(LiveSettings, WebsiteSettingIsAnIndexDocumentAndAnOptionalErrorKey)
{
    // A refused value must leave both outputs empty, which is why the refused rows expect "" for
    // index and error. Only the first ":" separates the two parts, so "index.html:a:b.html" gives
    // the error key "a:b.html".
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
        // The outputs start as "x" and "y" so that a parser which leaves them untouched is caught:
        // for ":404.html" the index must turn from "x" into "", and for "index.html" alone the
        // error must turn from "y" into "".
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

// The two alphabet strings fix the length limit: 26 letters and 6 digits make 32 characters, which
// pass, and a seventh digit makes 33, which do not. There is no minimum beyond one character, as
// "1" shows.
TEST(LiveSettings, DistributionIdsAreCapitalLettersAndDigits)
{
    for (const char *good : {"E2QWRUHAPOMQZL", "EDFDVBD6EXAMPLE", "1", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"}) {
        EXPECT_TRUE(distributionIdUsable(good)) << good;
    }
    // Besides the empty and the overlong id, these hold lower case letters or characters such as
    // "/", "%" and a blank, which would change the meaning of a URL path that the id was put into.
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
    // What the cases share; each adds a single setting to it. The S3 endpoint is a loopback port,
    // so a run that got past its checks by mistake would not send its uploads to an outside host.
    const std::map<std::string, std::string> base = {
        {"PUBLISH_ROOT", dir / "site"},      {"PUBLISH_KEY_FILE", dir / "keys"},
        {"PUBLISH_ENDPOINT", "127.0.0.1:9"}, {"PUBLISH_CACHE_DIR", "none"},
        {"PUBLISH_OUTPUT", "report"}};
    // Here line is just the beginning of the expected output, so a case can leave out the end of a
    // long message. The values 0 and 3001 lie directly outside the accepted range of 1 to 3000,
    // and "12x" shows that a number with something after it is not read as 12.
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
        // A fresh copy for each case, since a value left over from the case before could be the
        // one that stops the run.
        std::map<std::string, std::string> env = base;
        env[c.name] = c.value;
        const Outcome run = runPublish({}, env);
        EXPECT_EQ(1, run.status);
        // Position 0 means that the output begins with the message, and a single line feed means
        // that nothing follows it on another line. The missing fileLists.html shows that the run
        // ended before it wrote its index into the site.
        EXPECT_EQ(0u, run.out.find(c.line)) << run.out;
        EXPECT_EQ(1u, countOf(run.out, "\n")) << run.out;
        EXPECT_FALSE(fs::exists(dir / "site/fileLists.html"));
    }
}

// ---- Website settings: the decision ----

TEST(LiveWebsite, TheDocumentsChangeAndEverythingElseStays)
{
    // A default WebsiteState stands for a bucket without a website configuration. The last
    // argument of decideWebsite is an output, the state to be stored, and an error document nobody
    // asked for stays an empty optional there instead of becoming an empty string.
    WebsiteState none;
    WebsiteState wanted;
    EXPECT_EQ(WebsiteDecision::Set, decideWebsite(none, "index.html", "", wanted));
    EXPECT_EQ("website:index.html", websiteLine(wanted));
    EXPECT_FALSE(wanted.error);

    // A bucket with both documents and a routing rule. The rule matters because storing a website
    // configuration in S3 replaces the whole of it: what decideWebsite does not carry over into
    // wanted would be lost.
    WebsiteState current;
    current.configured = true;
    current.index = "index.html";
    current.error = "404.html";
    current.routingRules = "<RoutingRule><Redirect><HostName>x</HostName></Redirect></RoutingRule>";
    EXPECT_EQ(WebsiteDecision::Equal, decideWebsite(current, "index.html", "404.html", wanted));
    // No error document asked for: the bucket's stays.
    EXPECT_EQ(WebsiteDecision::Equal, decideWebsite(current, "index.html", "", wanted));
    // Only the index differs, yet wanted must also hold the current 404.html and the routing
    // rules, so that the line printed and the configuration stored describe the complete result.
    EXPECT_EQ(WebsiteDecision::Set, decideWebsite(current, "home.html", "", wanted));
    EXPECT_EQ("website:home.html:404.html", websiteLine(wanted));
    EXPECT_EQ(current.routingRules, wanted.routingRules);
    EXPECT_EQ(WebsiteDecision::Set, decideWebsite(current, "index.html", "gone.html", wanted));
    EXPECT_EQ("gone.html", wanted.error.value_or(""));

    // The documents asked for would count as Equal here, as they did above for the same arguments,
    // so this result shows that the redirect of all requests is looked at before the documents are
    // compared.
    current.redirectHost = "elsewhere.example";
    EXPECT_EQ(WebsiteDecision::RedirectsAll, decideWebsite(current, "index.html", "", wanted));
}

// ---- The invalidation's paths and body ----

TEST(LiveInvalidation, PathsArePercentEncodedWithEachFolderOfAnIndexPage)
{
    // The star has to be encoded because CloudFront reads a plain "*" at the end of a path as a
    // wildcard. As %2A it stands for the character in the key.
    EXPECT_EQ("/a%20b%2A.html", invalidationPath("a b*.html"));
    // Encoding works on bytes: the two UTF-8 bytes of the accented letter become %C3%A9. The slash
    // between folders stays as it is, and the next assertion lists the punctuation that is also
    // left alone.
    EXPECT_EQ("/caf%C3%A9/%3F%23%25%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D", invalidationPath("caf\xc3\xa9/?#%\"<>\\^`{|}[]"));
    EXPECT_EQ("/a-b_c.d~e/f!g$h&i'j(k)l+m,n;o=p:q@r", invalidationPath("a-b_c.d~e/f!g$h&i'j(k)l+m,n;o=p:q@r"));
    // The explicit length of 4 keeps the NUL and the x after it; built from the literal alone, the
    // string would end before the NUL.
    EXPECT_EQ("/%0A%0D%00x", invalidationPath(std::string("\n\r\0x", 4)));

    // These keys give 11 paths: two for index.html, three each for docs/index.html and "a
    // b/index.html", one each for docs/a.html, x/index.html.bak and myindex.html, and none for the
    // repeated key. The last two single ones show that the file name must match the index document
    // exactly.
    const std::vector<std::string> keys = {"index.html", "docs/index.html", "docs/a.html",
                                           "x/index.html.bak", "docs/index.html", "myindex.html",
                                           "a b/index.html"};
    EXPECT_EQ((std::vector<std::string>{"/index.html", "/", "/docs/index.html", "/docs/", "/docs",
                                        "/docs/a.html", "/x/index.html.bak", "/myindex.html",
                                        "/a%20b/index.html", "/a%20b/", "/a%20b"}),
              invalidationPaths(keys, "index.html", 500));
    EXPECT_EQ((std::vector<std::string>{"/*"}), invalidationPaths(keys, "index.html", 10));
    EXPECT_EQ(11u, invalidationPaths(keys, "index.html", 11).size());
    // Another index document.
    EXPECT_EQ((std::vector<std::string>{"/docs/home.htm", "/docs/", "/docs", "/docs/index.html"}),
              invalidationPaths({"docs/home.htm", "docs/index.html"}, "home.htm", 500));
}

// Quantity has to equal the number of Path items, here 2. The "&" and the apostrophe are escaped
// as XML; percent encoding is the earlier step of invalidationPath and is not repeated here.
TEST(LiveInvalidation, TheBatchIsEscapedXmlWithItsCountAndReference)
{
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<InvalidationBatch xmlns=\"http://cloudfront.amazonaws.com/doc/2020-05-31/\">"
              "<Paths><Quantity>2</Quantity><Items><Path>/a&amp;b&apos;s.html</Path><Path>/</Path>"
              "</Items></Paths><CallerReference>ref</CallerReference></InvalidationBatch>",
              invalidationBatch({"/a&b's.html", "/"}, "ref"));
    // CloudFront recognises a repeated request by its caller reference, so two batches with the
    // same one would not both be carried out as new. Two calls in direct succession must therefore
    // differ.
    const std::string one = newCallerReference();
    EXPECT_TRUE(matches(one, "publish-[0-9]+-[0-9]+-[0-9a-f]{8}")) << one;
    EXPECT_NE(one, newCallerReference());
}

// ---- Against the local S3 server ----

class LiveSite : public ServerSuite
{
protected:
    // The canonical path has symbolic links resolved, because tests compare root with paths the
    // run prints. fs::canonical needs an existing path, so "/site" is appended afterwards; the
    // directory comes into being with the first file a test writes.
    static std::string siteIn(const TempDir &dir) { return fs::canonical(dir.path()).string() + "/site"; }

    Outcome publish(const std::string &root,
                    const std::map<std::string, std::string> &changes = {}) const
    {
        std::map<std::string, std::string> settings = env(root);
        // These settings are unset first so that a value in the environment of whoever starts the
        // tests cannot alter a run. The changes are applied after this loop and so win over it;
        // done the other way round, a test's own PUBLISH_DELETE would be removed again.
        for (const char *name : {"PUBLISH_WEBSITE", "PUBLISH_CLOUDFRONT_DISTRIBUTION",
                                 "PUBLISH_CLOUDFRONT_ENDPOINT", "PUBLISH_INVALIDATION_MAX",
                                 "PUBLISH_DELETE", "PUBLISH_DRY_RUN", "PUBLISH_MAX_DELETE",
                                 "PUBLISH_ORDER"}) {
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
        // A client error is printed as its code with exit status 0, so a bucket without a website
        // gives "NoSuchWebsiteConfiguration" and passes the exit check below. Parts that are
        // absent print as "-", which tells a missing error document from an empty one.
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

    // Takes the configuration as JSON in the shape boto3 expects and replaces what the bucket had.
    // Its PUT lands in the server's log too, so a test that counts website requests clears the log
    // after calling it. A failed ASSERT here leaves this helper, not the calling test.
    void setWebsite(const std::string &configuration) const
    {
        const testsupport::ProcessResult run = python(
            *server_, "import json\nc.put_bucket_website(Bucket=args[0], WebsiteConfiguration=json.loads(args[1]))\n",
            {bucket_, configuration});
        ASSERT_EQ(0, run.exitCode) << run.err;
    }

    // The keys of the server log's requests with this method, in key order.
    static std::vector<std::string> keysOf(const std::string &method)
    {
        std::vector<std::string> keys;
        for (const S3LogEntry &entry : requestsOf(method)) {
            keys.push_back(keyOfTarget(entry.target));
        }
        // Uploads in flight together can reach the server in any order, so the keys are sorted to
        // compare with a fixed list. Repeated requests for a key stay in the list and would show
        // up as duplicates.
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    // The website requests of the server's log: "GET", "PUT"...
    static std::vector<std::string> websiteRequests()
    {
        // Kept in log order, unlike keysOf, because the order is part of what is tested: the
        // configuration must be read before it is written.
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
    // The starting configuration differs in both documents and has a routing rule that
    // PUBLISH_WEBSITE cannot express. The rule must still be there after the run, which shows that
    // the run merges its documents into what it read.
    setWebsite("{\"IndexDocument\": {\"Suffix\": \"old.html\"}, \"ErrorDocument\": {\"Key\": \"old-404.html\"},"
               " \"RoutingRules\": [{\"Condition\": {\"KeyPrefixEquals\": \"docs/\"},"
               " \"Redirect\": {\"ReplaceKeyPrefixWith\": \"documents/\"}}]}");
    server_->clearLog();

    Outcome run = publish(root, {{"PUBLISH_WEBSITE", "index.html:404.html"}});
    EXPECT_EQ(0, run.status) << run.out;
    // After the uploads, before the end.
    EXPECT_TRUE(matches(run.out, "(.|\n)*succeed\nwebsite:index.html:404.html\nsucceed\n")) << run.out;
    // One GET to learn the current state and one PUT for the result. The PUT of setWebsite is not
    // among them, since the log was cleared after it.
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
    // The setting names just home.html, but the line also shows 404.html, because the error
    // document is taken over from the bucket. Even a dry run needs the GET for that, and it stops
    // short of the PUT.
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
    // Checks the starting point: were a configuration left in the bucket, the run could find it
    // equal or take over its error document, and the test would not exercise the case of none.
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
    // The intended setting is printed before the refusal, and the run ends with 1 since the site
    // is not served as asked. The lone GET below shows that the redirect was left in place.
    EXPECT_EQ(1u, countOf(run.out, "website:index.html\nwebsite not set: the bucket sends every "
                                   "request to elsewhere.example (RedirectAllRequestsTo)"))
        << run.out;
    EXPECT_EQ((std::vector<std::string>{"GET"}), websiteRequests());
}

// ---- Redirect objects ----

// The redirect target botocore reads for each key, "-" for an object without
// one, with the object's size: "old.html 0 /new.html".
std::string redirectsOf(const S3Server &server, const std::string &bucket,
                        const std::vector<std::string> &keys)
{
    // Uses HEAD because a redirect target is kept as metadata of the object. A key that does not
    // exist raises an exception, which gives a nonzero exit code and fails the check below rather
    // than printing a line.
    static const std::string code =
        "for k in args[1:]:\n"
        "    h = c.head_object(Bucket=args[0], Key=k)\n"
        "    emit(k, h['ContentLength'], h.get('WebsiteRedirectLocation', '-'))\n";
    // The bucket goes first, since the script takes args[0] as the bucket and the rest as keys.
    // Output lines follow the order in which the keys were given.
    std::vector<std::string> args = {bucket};
    args.insert(args.end(), keys.begin(), keys.end());
    const testsupport::ProcessResult run = python(server, code, args);
    EXPECT_EQ(0, run.exitCode) << run.err;
    return run.out;
}

TEST_F(LiveSite, RedirectObjectsAreStoredWhenTheirTargetChangesAndGoWithTheirRule)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    writeFile(root + "/index.html", "<p>home</p>\n");
    writeFile(root + "/new.html", "<p>new</p>\n");
    writeFile(root + "/personal/notes.html", "<p>notes</p>\n");
    writeFile(root + "/_redirects", "# moved\n"
                                    "/old.html /new.html\n"
                                    "/docs/old.html https://example.org/docs/\n"
                                    "/blog/* /news/\n"
                                    "/index.html /home.html\n"
                                    "/personal/old.html /personal/notes.html\n");
    // Deletion is on from the first run, to show that a redirect object is not removed for having
    // no local file behind it. Without the index the bucket holds exactly the three pages and the
    // three redirects.
    const std::map<std::string, std::string> deleting = {{"PUBLISH_DELETE", "1"},
                                                         {"PUBLISH_INDEX", "0"},
                                                         {"PUBLISH_MAX_DELETE", "5"}};
    Outcome run = publish(root, deleting);
    EXPECT_EQ(0, run.status) << run.out;
    // The warnings first, in line order; the redirects after the uploads, in rule order.
    EXPECT_EQ(0u, run.out.find(root + "/_redirects line 4: a splat (*) cannot be expressed in S3; "
                                      "the rule is ignored\n" +
                               root + "/_redirects line 5: /index.html is a file of the site, "
                                      "which S3 keeps under the same key; the rule is ignored\n"))
        << run.out;
    EXPECT_TRUE(matches(run.out, "(.|\n)*upload:[^\n]*personal/notes.html\nsucceed\n"
                                 "redirect:old.html -> /new.html\nsucceed\n"
                                 "redirect:docs/old.html -> https://example.org/docs/\nsucceed\n"
                                 "redirect:personal/old.html -> /personal/notes.html\nsucceed\n"))
        << run.out;
    EXPECT_EQ((std::vector<std::string>{"docs/old.html", "index.html", "new.html", "old.html",
                                        "personal/notes.html", "personal/old.html"}),
              readBucket(*server_, bucket_).keys());
    // The redirects are empty objects that carry just a target. The page is 12 bytes,
    // "<p>home</p>" and its line feed, and has no target.
    EXPECT_EQ("old.html\t0\t/new.html\ndocs/old.html\t0\thttps://example.org/docs/\n"
              "index.html\t12\t-\n",
              redirectsOf(*server_, bucket_, {"old.html", "docs/old.html", "index.html"}));
    std::map<std::string, S3LogEntry> puts;
    for (const S3LogEntry &entry : requestsOf("PUT")) {
        puts[keyOfTarget(entry.target)] = entry;
    }
    EXPECT_EQ("public-read", puts["old.html"].header("x-amz-acl"));
    EXPECT_EQ("", puts["personal/old.html"].header("x-amz-acl"));  // private, as the area is
    EXPECT_EQ("REDUCED_REDUNDANCY", puts["old.html"].header("x-amz-storage-class"));
    EXPECT_EQ(0, puts["old.html"].bodyLength);

    // Unchanged: a HEAD each, nothing stored, nothing deleted, nothing said.
    server_->clearLog();
    run = publish(root, deleting);
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(0u, countOf(run.out, "redirect:")) << run.out;
    // One HEAD for each of the three usable rules: a bucket listing does not tell an object's
    // redirect target, so each has to be asked for before the run can decide that nothing changed.
    EXPECT_EQ(3u, requestsOf("HEAD").size());
    EXPECT_TRUE(requestsOf("PUT").empty());
    EXPECT_TRUE(requestsOf("DELETE").empty());

    // A new target is stored again; a dry run only says so.
    writeFile(root + "/_redirects", "/old.html /newer.html\n/docs/old.html https://example.org/docs/\n"
                                    "/personal/old.html /personal/notes.html\n");
    server_->clearLog();
    run = publish(root, {{"PUBLISH_INDEX", "0"}, {"PUBLISH_DRY_RUN", "1"}});
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(1u, countOf(run.out, "redirect:old.html -> /newer.html\ndry run\n")) << run.out;
    EXPECT_EQ(1u, countOf(run.out, "redirect:"));
    EXPECT_TRUE(requestsOf("PUT").empty());
    run = publish(root, deleting);
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(1u, countOf(run.out, "redirect:old.html -> /newer.html\nsucceed\n")) << run.out;
    // The rules for docs/old.html and personal/old.html kept their targets, so just one object is
    // stored. The log was cleared before the dry run, so this also covers that run's silence.
    EXPECT_EQ((std::vector<std::string>{"old.html"}), keysOf("PUT"));
    EXPECT_EQ("old.html\t0\t/newer.html\n", redirectsOf(*server_, bucket_, {"old.html"}));

    // A rule gone: its object goes like a vanished file, within the same cap.
    writeFile(root + "/_redirects", "/personal/old.html /personal/notes.html\n");
    server_->clearLog();
    // Two rules are gone, old.html and docs/old.html, against a cap of 1. The cap is all or
    // nothing: the run does not delete one and stop, it deletes neither and exits with 1.
    run = publish(root, {{"PUBLISH_DELETE", "1"}, {"PUBLISH_INDEX", "0"}, {"PUBLISH_MAX_DELETE", "1"}});
    EXPECT_EQ(1, run.status) << run.out;
    EXPECT_EQ(1u, countOf(run.out, "not deleting 2 objects: more than PUBLISH_MAX_DELETE (1)\n"))
        << run.out;
    EXPECT_TRUE(requestsOf("DELETE").empty());
    // With the cap back at 5 the same two objects go. personal/old.html stays because its rule is
    // still in the file.
    run = publish(root, deleting);
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ((std::vector<std::string>{"docs/old.html", "old.html"}), linesAfter(run.out, "delete:"))
        << run.out;
    EXPECT_EQ((std::vector<std::string>{"index.html", "new.html", "personal/notes.html",
                                        "personal/old.html"}),
              readBucket(*server_, bucket_).keys());
}

// Without deletion nothing goes; a key whose page comes back is a page again.
TEST_F(LiveSite, RedirectObjectsStayWithoutDeletionAndGiveWayToAPage)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    writeFile(root + "/index.html", "<p>home</p>\n");
    writeFile(root + "/_redirects", "/old.html /index.html\n");
    // The index is left on here, unlike in the test before, because fileLists.html is read below
    // to see that _redirects is not listed in it.
    Outcome run = publish(root);
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(1u, countOf(run.out, "redirect:old.html -> /index.html\nsucceed\n")) << run.out;
    // _redirects is no page of the site: not uploaded, not in the index.
    EXPECT_EQ(0u, countOf(readFile(root + "/fileLists.html"), "_redirects"));

    // An emptied file means that the rule is gone, but PUBLISH_DELETE is unset in publish, so the
    // stored object keeps its old target.
    writeFile(root + "/_redirects", "");
    run = publish(root);
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(0u, countOf(run.out, "redirect:"));
    EXPECT_EQ("old.html\t0\t/index.html\n", redirectsOf(*server_, bucket_, {"old.html"}));

    // Now the key has both a page and a rule, and the page wins: the rule draws a warning and the
    // file is uploaded. Its 17 bytes without a target show that the upload replaced the redirect
    // object completely.
    writeFile(root + "/old.html", "<p>old, back</p>\n");
    writeFile(root + "/_redirects", "/old.html /index.html\n");
    run = publish(root);
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(0u, run.out.find(root + "/_redirects line 1: /old.html is a file of the site"));
    EXPECT_EQ(1u, countOf(run.out, "upload:" + root + "/old.html ; old.html\nsucceed\n")) << run.out;
    EXPECT_EQ(0u, countOf(run.out, "redirect:"));
    EXPECT_EQ("old.html\t17\t-\n", redirectsOf(*server_, bucket_, {"old.html"}));
    const std::vector<std::string> keys = readBucket(*server_, bucket_).keys();
    EXPECT_EQ(keys.end(), std::find(keys.begin(), keys.end(), "_redirects"));
}

// After a failed upload, in waves, a redirect that would lead to a page held
// back is held back too; in key order it is stored as before.
TEST_F(LiveSite, AFailedWaveHoldsBackTheRedirectsToo)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    writeFile(root + "/new.html", "<p>new</p>\n");
    writeFile(root + "/_redirects", "/old.html /new.html\n");
    std::string deep = root;
    for (int i = 0; i < 5; ++i) {
        // Five folder names of 220 characters each stay under the usual limit of 255 for one name
        // on disk, while the key becomes 5 * 220 + 4 + 13 = 1117 characters long, above the 1024
        // bytes S3 allows. The file can be created, but its upload fails.
        deep += "/" + std::string(220, static_cast<char>('k' + i));
    }
    writeFile(deep + "/too-long.txt", "refused\n");  // a key the service refuses
    // PUBLISH_ORDER is unset, so this run goes in waves, the default order. The failed text file
    // comes before the pages, so new.html is held back, and old.html with it, since it would send
    // visitors to a page that is not there yet.
    Outcome run = publish(root, {{"PUBLISH_INDEX", "0"}, {"PUBLISH_ORDER", unsetVariable}});
    EXPECT_EQ(1, run.status) << run.out;
    EXPECT_EQ((std::vector<std::string>{"new.html", "old.html"}), linesAfter(run.out, "held back:"))
        << run.out;
    EXPECT_EQ(0u, countOf(run.out, "redirect:"));
    const std::vector<std::string> sent = keysOf("PUT");
    EXPECT_EQ(0, std::count(sent.begin(), sent.end(), "old.html"));
    EXPECT_EQ(0, std::count(sent.begin(), sent.end(), "new.html"));

    // In key order a failure holds nothing back, so the redirect is stored, but the exit status is
    // still 1 for the refused key.
    run = publish(root, {{"PUBLISH_INDEX", "0"}, {"PUBLISH_ORDER", "key"}});
    EXPECT_EQ(1, run.status) << run.out;
    EXPECT_EQ(1u, countOf(run.out, "redirect:old.html -> /new.html\nsucceed\n")) << run.out;
}

// A malformed file stops the run before anything is written or sent.
TEST_F(LiveSite, AMalformedRedirectsFileStopsTheRun)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    writeFile(root + "/index.html", "<p>home</p>\n");
    // A target that begins with "//" is a URL without a scheme, which a browser resolves to
    // another host although it looks like a path. The message must be the whole output, and the
    // unwritten index and empty log show how early the run stops.
    writeFile(root + "/_redirects", "/old.html //evil.example/\n");
    const Outcome run = publish(root);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(root + "/_redirects line 1: a target from \"//\" leads to another host: write "
                     "https://HOST/...\n",
              run.out);
    EXPECT_FALSE(fs::exists(root + "/fileLists.html"));
    EXPECT_TRUE(server_->requests().empty());
}

// ---- The CDN: CloudFront as moto serves it ----

class LiveCdn : public LiveSite
{
protected:
    static void SetUpTestSuite()
    {
        // This function hides the one of the base class, so it has to call it. It must come first:
        // the CloudFront service below is started with the access key and secret of the S3 server.
        LiveSite::SetUpTestSuite();
        cdn_ = new testsupport::ServerProcess();
        ASSERT_TRUE(cdn_->start(TOLVANE_SOURCE_DIR "/tests/s3server/awsservice.py",
                                {"--cert", cdn_->certFile(), "--key", cdn_->keyFile(), "--log",
                                 cdn_->logPath(), "--credential",
                                 server_->accessKeyId() + ":" + server_->secretAccessKey()}))
            << cdn_->error();
        // One bundle for both servers' authorities.
        cas_ = new TempDir();
        // A run talks to both servers but reads a single CURL_CA_BUNDLE. PEM certificates can
        // simply be put one after the other, so the joined file lets it verify either server.
        writeFile(*cas_ / "ca.pem", readFile(server_->caBundle()) + readFile(cdn_->caBundle()));
        // The service makes up the distribution's id, so it is created once for the suite and the
        // printed id is kept for the tests. The creation is itself a POST in the service's log,
        // which invalidationRequests has to drop before a test counts.
        distribution_ = cloudFront("d = c.create_distribution(DistributionConfig={'CallerReference': 'tests',"
                                   " 'Origins': {'Quantity': 1, 'Items': [{'Id': 'site', 'DomainName':"
                                   " 'www.example.org.s3.amazonaws.com', 'S3OriginConfig':"
                                   " {'OriginAccessIdentity': ''}}]}, 'DefaultCacheBehavior':"
                                   " {'TargetOriginId': 'site', 'ViewerProtocolPolicy': 'allow-all',"
                                   " 'MinTTL': 0, 'ForwardedValues': {'QueryString': False, 'Cookies':"
                                   " {'Forward': 'none'}}, 'TrustedSigners': {'Enabled': False,"
                                   " 'Quantity': 0}}, 'Comment': '', 'Enabled': True})\n"
                                   "print(d['Distribution']['Id'])\n");
        // Removes the line feed print adds, which would otherwise end up in the setting and in the
        // python code built from the id. The cast is needed because std::isspace is undefined for
        // negative char values.
        while (!distribution_.empty() && std::isspace(static_cast<unsigned char>(distribution_.back()))) {
            distribution_.pop_back();
        }
        ASSERT_FALSE(distribution_.empty());
    }

    static void TearDownTestSuite()
    {
        // The service and the joined bundle go before the S3 server of the base class, the reverse
        // of the set-up. The pointers are reset so that a repeated set-up starts from null, and
        // deleting null is harmless if the set-up stopped early.
        delete cdn_;
        cdn_ = nullptr;
        delete cas_;
        cas_ = nullptr;
        LiveSite::TearDownTestSuite();
    }

    // Runs python code with `c`, a boto3 CloudFront client of the local
    // service; returns what it prints.
    static std::string cloudFront(const std::string &code)
    {
        // The client trusts just the CDN service's own authority and signs with the S3 server's
        // keys, the ones the service was started with. Both servers must therefore be running
        // whenever this is called.
        const std::string prelude =
            "import boto3\n"
            "c = boto3.client('cloudfront', endpoint_url='https://" + cdn_->hostPort() +
            "', verify='" + cdn_->caBundle() + "', aws_access_key_id='" + server_->accessKeyId() +
            "', aws_secret_access_key='" + server_->secretAccessKey() + "', region_name='us-east-1')\n";
        const testsupport::ProcessResult run = testsupport::runProcess({"python3", "-c", prelude + code});
        EXPECT_EQ(0, run.exitCode) << run.err;
        return run.out;
    }

    // The paths of every invalidation of the distribution, in the order
    // they were made, one line each, separated by blanks.
    static std::vector<std::string> invalidations()
    {
        // The list holds ids without paths, so each invalidation is fetched on its own. Blanks can
        // separate the paths because a blank in a key is sent as %20.
        return splitLines(cloudFront(
            "for s in c.list_invalidations(DistributionId='" + distribution_ + "')['InvalidationList'].get('Items', []):\n"
            "    i = c.get_invalidation(DistributionId='" + distribution_ + "', Id=s['Id'])['Invalidation']\n"
            "    print(' '.join(i['InvalidationBatch']['Paths']['Items']))\n"));
    }

    // The invalidation requests the service received since the last look.
    static size_t invalidationRequests()
    {
        // Reading also clears the log, so a second call in a row returns 0, and tests call this
        // once without using the result to discard earlier requests. The reads made by
        // invalidations() are GETs and do not count.
        const size_t n = countOf(cdn_->logText(), "\"method\": \"POST\"");
        cdn_->clearLog();
        return n;
    }

    Outcome publishWithCdn(const std::string &root, std::map<std::string, std::string> changes = {}) const
    {
        // emplace does not overwrite, so these are defaults and a value given by the test stays,
        // such as an unknown distribution id. The endpoint ends in "/" on purpose: that much is
        // accepted, while a longer path is refused. The index is off so that its pages do not add
        // paths.
        changes.emplace("PUBLISH_CLOUDFRONT_DISTRIBUTION", distribution_);
        changes.emplace("PUBLISH_CLOUDFRONT_ENDPOINT", "https://" + cdn_->hostPort() + "/");
        changes.emplace("CURL_CA_BUNDLE", *cas_ / "ca.pem");
        changes.emplace("PUBLISH_INDEX", "0");
        return publish(root, changes);
    }

    static testsupport::ServerProcess *cdn_;
    static TempDir *cas_;
    static std::string distribution_;
};

testsupport::ServerProcess *LiveCdn::cdn_ = nullptr;
TempDir *LiveCdn::cas_ = nullptr;
std::string LiveCdn::distribution_;

TEST_F(LiveCdn, OneInvalidationNamesEveryChangedPathAndNoneFollowsAQuietRun)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    writeFile(root + "/index.html", "<p>home</p>\n");
    writeFile(root + "/docs/index.html", "<p>docs</p>\n");
    writeFile(root + "/docs/a b.html", "<p>a b</p>\n");
    writeFile(root + "/old.html", "<p>old</p>\n");
    // Discards the POST that created the distribution and those of earlier tests. The distribution
    // is shared by the whole suite, so the number of its invalidations is also compared with a
    // count taken before the run.
    invalidationRequests();
    const size_t before = invalidations().size();

    Outcome run = publishWithCdn(root);
    EXPECT_EQ(0, run.status) << run.out;
    // Seven paths from four files: one for "docs/a b.html", three for docs/index.html, two for
    // index.html and one for old.html. A single request carries them all, after the last upload.
    EXPECT_TRUE(matches(run.out, "(.|\n)*upload:[^\n]*old.html\nsucceed\ninvalidate:7 paths\nsucceed\n"))
        << run.out;
    EXPECT_EQ(1u, invalidationRequests());
    EXPECT_EQ(before + 1, invalidations().size());
    EXPECT_EQ("/docs/a%20b.html /docs/index.html /docs/ /docs /index.html / /old.html",
              invalidations().back());

    // Nothing changed: nothing to invalidate.
    run = publishWithCdn(root);
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(0u, countOf(run.out, "invalidate"));
    EXPECT_EQ(0u, invalidationRequests());

    // A change and a deletion; a dry run names the paths and sends nothing.
    writeFile(root + "/docs/index.html", "<p>docs, again</p>\n");
    fs::remove(root + "/old.html");
    // One deleted page gives one path and the changed docs/index.html gives three, which makes 4.
    // The dry run lists them one by one, while a real run prints just the number.
    run = publishWithCdn(root, {{"PUBLISH_DELETE", "1"}, {"PUBLISH_MAX_DELETE", "5"},
                                {"PUBLISH_DRY_RUN", "1"}});
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(1u, countOf(run.out, "invalidate:4 paths\ninvalidate path:/old.html\n"
                                   "invalidate path:/docs/index.html\ninvalidate path:/docs/\n"
                                   "invalidate path:/docs\ndry run\n"))
        << run.out;
    EXPECT_EQ(0u, invalidationRequests());
    run = publishWithCdn(root, {{"PUBLISH_DELETE", "1"}, {"PUBLISH_MAX_DELETE", "5"}});
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_TRUE(matches(run.out, "(.|\n)*delete:old.html\n(.|\n)*succeed\ninvalidate:4 paths\nsucceed\n"))
        << run.out;
    // Deletion and upload share one invalidation, sent after both, so the CDN fetches the new
    // state when it asks again.
    EXPECT_EQ(1u, invalidationRequests());
    EXPECT_EQ("/old.html /docs/index.html /docs/ /docs", invalidations().back());
}

TEST_F(LiveCdn, MorePathsThanTheMostBecomeEverything)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    for (const char *name : {"a.html", "b.html", "c/index.html"}) {
        writeFile(root + "/" + name, std::string("<p>") + name + "</p>\n");
    }
    const Outcome run = publishWithCdn(root, {{"PUBLISH_INVALIDATION_MAX", "4"}});
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(1u, countOf(run.out, "\ninvalidate:1 paths (/* for 5, more than "
                                   "PUBLISH_INVALIDATION_MAX 4)\nsucceed\n"))
        << run.out;
    EXPECT_EQ("/*", invalidations().back());
}

TEST_F(LiveCdn, ARefusedInvalidationFailsTheRunAndTheUploadsStand)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    writeFile(root + "/index.html", "<p>home</p>\n");
    // The id has a valid form, so the check of the settings lets it through and the refusal comes
    // from the service, after the upload. It replaces the suite's distribution because
    // publishWithCdn keeps values already given.
    const Outcome run = publishWithCdn(root, {{"PUBLISH_CLOUDFRONT_DISTRIBUTION", "E000NOSUCHDIST"}});
    EXPECT_EQ(1, run.status) << run.out;
    EXPECT_TRUE(matches(run.out, "(.|\n)*upload:[^\n]*index.html\nsucceed\ninvalidate:2 paths\n"
                                 "status:" + std::to_string(S3StatusErrorUnknown) + "\nresource:\n"
                                 "message:The specified distribution does not exist.\n"
                                 "furtherDetails:\n(.|\n)*hint: CloudFront has no distribution "
                                 "E000NOSUCHDIST for these credentials(.|\n)*"))
        << run.out;
    // The failed invalidation undoes nothing: the page uploaded before it is still in the bucket,
    // and the exit status alone tells that the CDN may go on serving older copies.
    EXPECT_EQ((std::vector<std::string>{"index.html"}), readBucket(*server_, bucket_).keys());
}

TEST_F(LiveCdn, StoredRedirectsAreInvalidatedToo)
{
    TempDir dir;
    const std::string root = siteIn(dir);
    writeFile(root + "/index.html", "<p>home</p>\n");
    // The redirect's own key is an index page, so it adds /old/index.html, /old/ and /old to the
    // two paths of the uploaded page, 5 in all. It is the redirecting key that is invalidated;
    // /index.html is in the list because it was uploaded.
    writeFile(root + "/_redirects", "/old/index.html /index.html\n");
    Outcome run = publishWithCdn(root);
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_TRUE(matches(run.out, "(.|\n)*redirect:old/index.html -> /index.html\nsucceed\n"
                                 "invalidate:5 paths\nsucceed\n"))
        << run.out;
    EXPECT_EQ("/index.html / /old/index.html /old/ /old", invalidations().back());
    // Drops the first run's request, so that the 0 below belongs to the second run, in which
    // neither the page nor the redirect changed.
    invalidationRequests();
    run = publishWithCdn(root);
    EXPECT_EQ(0u, countOf(run.out, "invalidate")) << run.out;
    EXPECT_EQ(0u, invalidationRequests());
}

}  // namespace
