/*
 * Holds the tool's settings as globals with compiled-in defaults, which loadSettings replaces from
 * the environment and then brings into the form that path and address building rely on.
 */
#include "settings.h"

#include <cstdlib>
#include <cstring>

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
    // Paths are appended directly, so "/srv/site" becomes "/srv/site/"; an empty root becomes "/".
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
    // The comparison is exact: "true" or "1" does not force an upload, nor does an unset variable.
    return value && std::strcmp(value, "TRUE") == 0;
}
