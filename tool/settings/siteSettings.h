// What a default run does beyond uploading: dry run, deletion and its cap,
// exclusions, the storage class of uploads, the closing summary, and the
// per-path headers of the site's _headers file. Read from the environment
// (an empty variable counts as unset) and checked before any request.
#ifndef PUBLISH_SITESETTINGS_H
#define PUBLISH_SITESETTINGS_H

#include <cstdint>
#include <string>

#include "site/excludePatterns.h"
#include "site/headersFile.h"
#include "site/redirectsFile.h"

// The on/off settings take 1 (on) or 0 (off); unset is off. Any other value,
// "yes" and "true" included, stops the run.
extern bool dryRunSetting;            // PUBLISH_DRY_RUN
extern bool deleteSetting;            // PUBLISH_DELETE
extern bool deleteExcludedSetting;    // PUBLISH_DELETE_EXCLUDED (needs PUBLISH_DELETE=1)
extern uint64_t maxDeleteSetting;     // PUBLISH_MAX_DELETE: decimal digits, default 256
extern bool maxDeleteExplicit;        // PUBLISH_MAX_DELETE was set
extern ExcludePatterns excludeSetting;   // PUBLISH_EXCLUDE: patterns separated by ":"
// PUBLISH_STORAGE_CLASS: REDUCED_REDUNDANCY (the default) or STANDARD, sent
// as x-amz-storage-class; "none" leaves the value empty: no header is sent.
extern std::string storageClassSetting;
extern bool summarySetting;           // PUBLISH_SUMMARY; always on in a dry run
// PUBLISH_INCLUDE_VCS: publish the folders of version control (.git, .hg,
// .svn) too; off by default, since they may hold credentials.
extern bool includeVcsSetting;
// PUBLISH_INDEX: write the index pages and publish them; on unless set to 0.
// Off, the tree is left as it is and the generator's page keys are neither
// uploaded nor deleted.
extern bool indexSetting;
extern HeadersFile siteHeaders;       // the site root's _headers; no rules without one
extern RedirectsFile siteRedirects;   // the site root's _redirects; no rules without one
// Where the digest store lives (PUBLISH_CACHE_DIR, else $XDG_CACHE_HOME/publish,
// else ~/.cache/publish); empty: no store, as with "none" and before the
// settings are read.
extern std::string cacheDirSetting;

// Reads the settings above over their defaults, and the _headers and
// _redirects files of siteRoot (loadSettings comes first). False, with one
// line for the user in problem, when a value cannot be used or either file is
// refused. Their warnings (siteHeaders.warnings(), siteRedirects.warnings())
// are left for the caller to print.
bool loadSiteSettings(std::string &problem);

// The directory of the digest stores: PUBLISH_CACHE_DIR's value, else
// $XDG_CACHE_HOME/publish, else $HOME/.cache/publish; empty for "none" or
// when there is no home.
std::string digestStoreDirectory(const char *cacheDir, const char *xdgCacheHome, const char *home);

// Reads PUBLISH_DRY_RUN alone, for the single-file run. False, with one line
// in problem, when its value cannot be used.
bool loadDryRunSetting(std::string &problem);

// True for a key that is not part of the published site: the root's _headers
// and _redirects files, every key below a folder of version control (unless
// PUBLISH_INCLUDE_VCS=1), and every key PUBLISH_EXCLUDE matches. Neither
// uploaded nor listed.
bool keptOutOfSite(const std::string &key);

// True for a key below a directory named .git, .hg or .svn, at any depth.
bool isVersionControlKey(const std::string &key);

#endif
