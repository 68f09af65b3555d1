// The tool's built-in settings. Each has a compiled-in default and can be
// overridden from the environment (loadSettings), so the tool can publish any
// site to any bucket on any S3-compatible server without rebuilding.
#ifndef PUBLISH_SETTINGS_H
#define PUBLISH_SETTINGS_H

#include <string>

extern std::string siteBucket;              // PUBLISH_BUCKET
extern std::string siteRoot;                // PUBLISH_ROOT, always ends with "/"
extern std::string keyFilePath;             // PUBLISH_KEY_FILE
extern std::string g_prefix;                // PUBLISH_SITE_URL, no trailing "/"
extern std::string s3Endpoint;              // PUBLISH_ENDPOINT, empty: library default host
extern std::string g_toolRepositoryUrl;
extern std::string g_libraryRepositoryUrl;

// Reads the PUBLISH_* variables over the compiled-in defaults; an empty
// variable counts as unset.
void loadSettings();

// True only when FORCE_UPLOAD is exactly "TRUE".
bool forceUploadRequested();

#endif
