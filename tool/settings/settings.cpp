/*
 * Holds the compiled-in defaults for the site, lets the environment override them, and keeps the
 * table of documented settings. loadSettings also brings the root and the site address into the
 * form that other code joins paths to. The table doubles as the list of valid names:
 * unknownSettingProblem walks the environment, looks up each PUBLISH_ name in it, and offers the
 * closest entry by edit distance for the first name it does not find.
 */
#include "settings/settings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

// The process environment as POSIX gives it: "NAME=value" strings, ended by a null pointer.
extern char **environ;

std::string siteBucket = "www.example.org";
std::string siteRoot = "/srv/www/site/";
std::string keyFilePath = "/etc/publish/s3.key";
std::string g_prefix = "http://www.example.org";
std::string s3Endpoint;
std::string g_toolRepositoryUrl = "https://git.example.org/publish.git";
std::string g_libraryRepositoryUrl = "https://git.example.org/tolvane.git";

static void overrideFrom(const char *name, std::string &setting)
{
    const char *value = std::getenv(name);
    // The second test keeps the default when the variable is set to nothing; an empty PUBLISH_ROOT
    // leaves "/srv/www/site/".
    if (value && *value) {
        setting = value;
    }
}

void loadSettings()
{
    overrideFrom("PUBLISH_BUCKET", siteBucket);
    overrideFrom("PUBLISH_ROOT", siteRoot);
    overrideFrom("PUBLISH_KEY_FILE", keyFilePath);
    overrideFrom("PUBLISH_SITE_URL", g_prefix);
    overrideFrom("PUBLISH_ENDPOINT", s3Endpoint);
    // File names are appended to siteRoot directly, so "/srv/www" must become "/srv/www/". The
    // emptiness test comes first because back on an empty string is undefined.
    if (siteRoot.empty() || siteRoot.back() != '/') {
        siteRoot += '/';
    }
    // Page addresses are built as g_prefix + "/" + path.
    while (!g_prefix.empty() && g_prefix.back() == '/') {
        g_prefix.pop_back();
    }
}

bool forceUploadRequested()
{
    const char *value = std::getenv("FORCE_UPLOAD");
    return value && std::strcmp(value, "TRUE") == 0;
}

std::string forceUploadWarning()
{
    const char *value = std::getenv("FORCE_UPLOAD");
    // The same exact comparison as in forceUploadRequested, so a non-empty value either forces the
    // upload or is warned about; "true" gets the warning.
    if (!value || !*value || std::strcmp(value, "TRUE") == 0) {
        return "";
    }
    return std::string("FORCE_UPLOAD=") + value + " is ignored: only TRUE uploads every file";
}

// A variable without a row here is reported as unknown, so a new setting needs its row. The
// defaults are text for the reader, not taken from the variables, and must be changed together
// with them. The null row ends the loops below.
const SettingDoc settingDocs[] = {
    {"PUBLISH_BUCKET", "www.example.org", "the bucket that holds the site"},
    {"PUBLISH_ROOT", "/srv/www/site/", "the site's local directory"},
    {"PUBLISH_KEY_FILE", "/etc/publish/s3.key", "the key file (access key id, then secret)"},
    {"PUBLISH_SITE_URL", "http://www.example.org", "the site's public address, for the index"},
    {"PUBLISH_ENDPOINT", "s3.amazonaws.com", "HOST[:PORT] or https://HOST[:PORT] of the service"},
    {"PUBLISH_SIGNATURE", "v2", "v2 or v4"},
    {"PUBLISH_REGION", "us-east-1", "the bucket's region (version 4 signs for it)"},
    {"PUBLISH_URI_STYLE", "path", "path or virtual"},
    {"PUBLISH_JOBS", "8, up to 16", "uploads in flight at once, 1 to 64"},
    {"PUBLISH_RETRIES", "4", "more attempts after a failure that may mend, 0 to 10"},
    {"PUBLISH_ORDER", "waves", "waves: files, then HTML pages, then index pages; or key"},
    {"PUBLISH_EARLY_CHECKS", "64", "changed files asked about while listing, 0 to 1000"},
    {"PUBLISH_MULTIPART_THRESHOLD", "64M", "files of this size or more go in parts"},
    {"PUBLISH_PART_SIZE", "16M", "the size of those parts, from 5M (grown for huge files)"},
    {"PUBLISH_DRY_RUN", "0", "1: send no write request, say what would be done"},
    {"PUBLISH_DELETE", "0", "1: delete the objects the site no longer has"},
    {"PUBLISH_DELETE_EXCLUDED", "0", "1: with PUBLISH_DELETE, delete excluded keys too"},
    {"PUBLISH_MAX_DELETE", "256", "the most objects a run may delete"},
    {"PUBLISH_EXCLUDE", "(none)", "patterns separated by \":\" kept out of the site"},
    {"PUBLISH_INCLUDE_VCS", "0", "1: publish .git, .hg and .svn folders too"},
    {"PUBLISH_STORAGE_CLASS", "REDUCED_REDUNDANCY", "REDUCED_REDUNDANCY, STANDARD or none"},
    {"PUBLISH_SUMMARY", "0", "1: end with a summary line"},
    {"PUBLISH_CACHE_DIR", "~/.cache/publish", "where the digest store lives; none: no store"},
    {"PUBLISH_INDEX", "1", "0: write and upload no index pages"},
    {"PUBLISH_WEBSITE", "(none)", "INDEX[:ERROR]: the bucket's index and error documents"},
    {"PUBLISH_CLOUDFRONT_DISTRIBUTION", "(none)", "a distribution id: invalidate what changed"},
    {"PUBLISH_CLOUDFRONT_ENDPOINT", "cloudfront.amazonaws.com",
     "HOST[:PORT] or https://HOST[:PORT] of CloudFront"},
    {"PUBLISH_INVALIDATION_MAX", "500", "more paths than this are invalidated as /*"},
    {"PUBLISH_OUTPUT", "(by terminal)", "human at a terminal, else report (for scripts)"},
    {"PUBLISH_TRACE", "(by view)", "a file for libcurl's trace, or off"},
    {nullptr, nullptr, nullptr},
};


namespace {

// Levenshtein distance, one row at a time.
std::size_t editDistance(const std::string &a, const std::string &b)
{
    // After round i, row[j] is the number of edits from the first i characters of a to the first j
    // of b. At the start i is 0, so it takes j insertions.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Keeps the previous round's value one column to the left, which the next line overwrites.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            // The candidates are a deletion, an insertion, and a substitution that costs nothing
            // when the characters match. From "AB" to "B" the row goes from 0 1 to 1 1 to 2 1, so
            // the distance is 1.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

bool isKnownSetting(const std::string &name)
{
    for (const SettingDoc *known = settingDocs; known->name; ++known) {
        if (name == known->name) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string nearestSettingName(const std::string &name)
{
    std::string nearest;
    std::size_t best = 0;
    for (const SettingDoc *known = settingDocs; known->name; ++known) {
        const std::size_t distance = editDistance(name, known->name);
        // The emptiness test lets the first entry in, as no distance is below the initial 0. The
        // strict comparison keeps the earlier entry on a tie. "PUBLISH_JOB" ends at
        // "PUBLISH_JOBS", one edit away.
        if (nearest.empty() || distance < best) {
            nearest = known->name;
            best = distance;
        }
    }
    return nearest;
}

std::string unknownSettingProblem()
{
    static const std::string prefix = "PUBLISH_";
    for (char **entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        // An entry without "=" counts as a name in full, because substr then runs to the end.
        const std::string name = text.substr(0, text.find('='));
        if (name.compare(0, prefix.size(), prefix) == 0 && !isKnownSetting(name)) {
            return "unknown setting " + name + ": did you mean " + nearestSettingName(name) + "?";
        }
    }
    return "";
}
