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

// The line that says FORCE_UPLOAD is set to something other than "TRUE" and
// so does nothing; empty when it is unset or "TRUE".
std::string forceUploadWarning();

// Every PUBLISH_* variable the tool reads, in the README's order, with its
// default and a few words on what it does (publish --help); the last entry's
// name is null.
struct SettingDoc
{
    const char *name;
    const char *byDefault;
    const char *meaning;
};
extern const SettingDoc settingDocs[];

// A PUBLISH_* variable of the environment that is no setting (a misspelt
// one would otherwise be ignored in silence): one line naming it and the
// nearest known name; empty when there is none.
std::string unknownSettingProblem();

// The known setting whose name is the fewest single-character edits away
// from name.
std::string nearestSettingName(const std::string &name);

#endif
