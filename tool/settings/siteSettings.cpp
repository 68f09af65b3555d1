/*
 * Loads what governs a run beyond plain uploading, and answers which keys stay out of the site.
 * loadSiteSettings reads the switches, the deletion cap and the storage class, then works out the
 * cache directory, compiles the exclusions, and finally loads the two rule files from siteRoot,
 * which loadSettings must have set. It returns at the first refusal, leaving later settings
 * unread. keptOutOfSite depends on the loaded version control switch and exclusions, so it is
 * meaningful only afterwards.
 */
#include "settings/siteSettings.h"

#include <cstdlib>
#include <cstring>

#include "settings/settings.h"

bool dryRunSetting = false;
bool deleteSetting = false;
bool deleteExcludedSetting = false;
uint64_t maxDeleteSetting = 256;
bool maxDeleteExplicit = false;
ExcludePatterns excludeSetting;
std::string storageClassSetting = "REDUCED_REDUNDANCY";
bool summarySetting = false;
bool includeVcsSetting = false;
bool indexSetting = true;
HeadersFile siteHeaders;
RedirectsFile siteRedirects;
std::string cacheDirSetting;

namespace {

// The variable's value, or empty when it is unset.
std::string variable(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

// An unset variable switches the setting off, whatever it held before; a refused value leaves it
// untouched.
bool readSwitch(const char *name, bool &setting, std::string &problem)
{
    const std::string value = variable(name);
    if (value.empty() || value == "0") {
        setting = false;
    } else if (value == "1") {
        setting = true;
    } else {
        problem = std::string(name) + " must be 1 (on) or 0 (off), not \"" + value + "\"";
        return false;
    }
    return true;
}

// Unlike readSwitch, this leaves the setting alone when the variable is unset, so the caller has
// to store the default first.
bool readCount(const char *name, uint64_t &setting, std::string &problem)
{
    const std::string value = variable(name);
    if (value.empty()) {
        return true;
    }
    // Up to 18 digits: no overflow, and far beyond any bucket.
    bool digits = value.size() <= 18;
    for (char c : value) {
        digits = digits && c >= '0' && c <= '9';
    }
    if (!digits) {
        problem = std::string(name) + " must be a number of objects (digits only, at most 18), " +
                  "not \"" + value + "\"";
        return false;
    }
    // The digit check has to come first: strtoull also takes leading blanks and a sign, and would
    // turn "-1" into the largest value.
    setting = std::strtoull(value.c_str(), nullptr, 10);
    return true;
}

bool readStorageClass(std::string &problem)
{
    const std::string value = variable("PUBLISH_STORAGE_CLASS");
    if (value.empty() || value == "REDUCED_REDUNDANCY" || value == "STANDARD") {
        storageClassSetting = value.empty() ? "REDUCED_REDUNDANCY" : value;
    } else if (value == "none") {
        storageClassSetting.clear();
    } else {
        problem = "PUBLISH_STORAGE_CLASS must be REDUCED_REDUNDANCY, STANDARD or none, not \"" +
                  value + "\"";
        return false;
    }
    return true;
}

// Unlike the other switches, the index is on when the variable is unset.
bool readIndexSwitch(std::string &problem)
{
    indexSetting = true;
    // The emptiness test keeps an unset variable away from readSwitch, which would turn the index
    // off.
    return variable("PUBLISH_INDEX").empty() || readSwitch("PUBLISH_INDEX", indexSetting, problem);
}

}  // namespace

// The first argument that is neither null nor empty wins. PUBLISH_CACHE_DIR's value is used as it
// stands, while the other two get a folder of the tool's own: a home of "/home/user" gives
// "/home/user/.cache/publish".
std::string digestStoreDirectory(const char *cacheDir, const char *xdgCacheHome, const char *home)
{
    if (cacheDir && *cacheDir) {
        return std::strcmp(cacheDir, "none") == 0 ? std::string() : std::string(cacheDir);
    }
    if (xdgCacheHome && *xdgCacheHome) {
        return std::string(xdgCacheHome) + "/publish";
    }
    if (home && *home) {
        return std::string(home) + "/.cache/publish";
    }
    return std::string();
}

bool loadDryRunSetting(std::string &problem)
{
    return readSwitch("PUBLISH_DRY_RUN", dryRunSetting, problem);
}

bool loadSiteSettings(std::string &problem)
{
    maxDeleteSetting = 256;
    // Taken from the variable's presence, not its value, so an explicit 256 can be told from the
    // default 256.
    maxDeleteExplicit = !variable("PUBLISH_MAX_DELETE").empty();
    if (!readSwitch("PUBLISH_DRY_RUN", dryRunSetting, problem) ||
        !readSwitch("PUBLISH_INCLUDE_VCS", includeVcsSetting, problem) ||
        !readSwitch("PUBLISH_DELETE", deleteSetting, problem) ||
        !readSwitch("PUBLISH_DELETE_EXCLUDED", deleteExcludedSetting, problem) ||
        !readSwitch("PUBLISH_SUMMARY", summarySetting, problem) ||
        !readCount("PUBLISH_MAX_DELETE", maxDeleteSetting, problem) ||
        !readStorageClass(problem) || !readIndexSwitch(problem)) {
        return false;
    }
    // Needs both switches read. Refusing the pair tells the user that the request would have no
    // effect.
    if (deleteExcludedSetting && !deleteSetting) {
        problem = "PUBLISH_DELETE_EXCLUDED=1 deletes nothing without PUBLISH_DELETE=1";
        return false;
    }
    // A dry run turns the summary on even with PUBLISH_SUMMARY=0.
    summarySetting = summarySetting || dryRunSetting;
    cacheDirSetting = digestStoreDirectory(std::getenv("PUBLISH_CACHE_DIR"),
                                           std::getenv("XDG_CACHE_HOME"), std::getenv("HOME"));
    std::string why;
    if (!excludeSetting.compile(variable("PUBLISH_EXCLUDE"), why)) {
        problem = "PUBLISH_EXCLUDE: " + why;
        return false;
    }
    // Plain concatenation works because loadSettings makes siteRoot end with "/". The redirects
    // are loaded only if the headers file was accepted.
    return siteHeaders.load(siteRoot + headersFileName, problem) &&
           siteRedirects.load(siteRoot + redirectsFileName, problem);
}

bool isVersionControlKey(const std::string &key)
{
    // Every segment but the last is a directory.
    std::string::size_type start = 0;
    // Each round takes the text between two slashes. "docs/.git/config" yields "docs", then
    // ".git", and matches. A key that is just ".git" has no slash and does not match, nor does
    // "docs/.gitignore", whose last segment is never looked at.
    for (std::string::size_type slash; (slash = key.find('/', start)) != std::string::npos;
         start = slash + 1) {
        const std::string segment = key.substr(start, slash - start);
        if (segment == ".git" || segment == ".hg" || segment == ".svn") {
            return true;
        }
    }
    return false;
}

bool keptOutOfSite(const std::string &key)
{
    // The two rule files are compared with the whole key, so only those at the root match here.
    // PUBLISH_INCLUDE_VCS=1 lifts only the version control rule; an exclusion pattern can still
    // keep such a key out.
    return key == headersFileName || key == redirectsFileName || (!includeVcsSetting && isVersionControlKey(key)) ||
           excludeSetting.matches(key);
}
