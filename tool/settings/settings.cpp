#include "settings/settings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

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
    if (!value || !*value || std::strcmp(value, "TRUE") == 0) {
        return "";
    }
    return std::string("FORCE_UPLOAD=") + value + " is ignored: only TRUE uploads every file";
}

const char *const knownSettingNames[] = {
    "PUBLISH_BUCKET",      "PUBLISH_ROOT",          "PUBLISH_KEY_FILE",
    "PUBLISH_SITE_URL",    "PUBLISH_ENDPOINT",      "PUBLISH_SIGNATURE",
    "PUBLISH_REGION",      "PUBLISH_URI_STYLE",     "PUBLISH_JOBS",
    "PUBLISH_RETRIES",     "PUBLISH_DRY_RUN",       "PUBLISH_DELETE",
    "PUBLISH_DELETE_EXCLUDED", "PUBLISH_MAX_DELETE", "PUBLISH_EXCLUDE",
    "PUBLISH_INCLUDE_VCS", "PUBLISH_STORAGE_CLASS", "PUBLISH_SUMMARY",
    "PUBLISH_INDEX",       "PUBLISH_OUTPUT",        "PUBLISH_TRACE",
    nullptr,
};

namespace {

// Levenshtein distance, one row at a time.
std::size_t editDistance(const std::string &a, const std::string &b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

bool isKnownSetting(const std::string &name)
{
    for (const char *const *known = knownSettingNames; *known; ++known) {
        if (name == *known) {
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
    for (const char *const *known = knownSettingNames; *known; ++known) {
        const std::size_t distance = editDistance(name, *known);
        if (nearest.empty() || distance < best) {
            nearest = *known;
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
        const std::string name = text.substr(0, text.find('='));
        if (name.compare(0, prefix.size(), prefix) == 0 && !isKnownSetting(name)) {
            return "unknown setting " + name + ": did you mean " + nearestSettingName(name) + "?";
        }
    }
    return "";
}
