// What a run will do, decided before anything is sent: which files go up,
// how many stay as they are, and what is deleted (or why nothing is). A
// value made from the two sides of a run; a dry run prints it, a real run
// carries it out (sync.h).
#ifndef PUBLISH_PLAN_H
#define PUBLISH_PLAN_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "local/myDir.h"
#include "site/headersFile.h"
#include "s3/myS3Obj.h"
#include "tolvane.h"

// The bucket's side, as listed.
struct BucketSide
{
    S3ObjSet objects;
    bool listingRefused = false;  // AccessDenied: objects says nothing of the bucket
};

// The rules a plan follows, from the settings.
struct PlanRules
{
    bool force = false;              // every file goes up (FORCE_UPLOAD=TRUE)
    bool deleting = false;           // PUBLISH_DELETE
    bool deleteExcluded = false;     // PUBLISH_DELETE_EXCLUDED
    uint64_t maxDelete = 256;        // PUBLISH_MAX_DELETE
    bool maxDeleteExplicit = false;  // it was set
    std::set<std::string> heldBack;  // keys never uploaded (index pages not written whole)
    bool indexPages = true;          // PUBLISH_INDEX; off: the index pages stay as they are
    // The site's _headers: an object found unchanged whose recorded headers
    // differ from what these give it now gets them in place. Null: never.
    const HeadersFile *headers = nullptr;
    // The site root with its "/": where a file whose object was stored in
    // parts by another tool is read again to compare (empty: it is not).
    std::string base;
    // The keys of this run's redirect rules (_redirects): their objects are
    // the site's too, never deleted as vanished files. A redirect object
    // whose rule is gone is a key of neither and goes like a vanished file.
    std::set<std::string> redirectKeys;
};

struct PlannedUpload
{
    S3Obj file;
    bool missing = false;  // the bucket lacks it (else it holds something else, or force)
};

struct Plan
{
    std::vector<PlannedUpload> uploads;  // in key order (added by addPlannedUpload)
    uint64_t uploadBytes = 0;            // the sum of their sizes
    uint64_t unchanged = 0;              // site files the bucket holds as they are
    // Of those, the keys whose objects get the headers of now in place (a
    // copy onto themselves), in key order.
    std::vector<std::string> headerUpdates;
    // Of those, the ones whose present headers are not known: a HEAD decides
    // whether they get them (a dry run names only the others).
    std::set<std::string> headerChecks;
    // With deletion on:
    bool deleting = false;
    std::vector<std::string> keptLinks;  // links whose objects are kept, by key
    std::string refusal;                 // set: nothing is deleted, and this line says why
    bool refusalFails = false;           // the refusal fails the run
    std::vector<std::string> deletions;  // in key order; empty when refused
};

// The plan for local and remote under rules.
Plan makePlan(const LocalSide &local, const BucketSide &remote, const PlanRules &rules);

// What planFile added to the plan for a file.
enum class PlannedStep
{
    None,     // unchanged, or not the run's to send
    Upload,   // an upload, at the end of plan.uploads
    Headers,  // a headers update, at the end of plan.headerUpdates
};

// The plan made one file at a time, as the run learns of them in key order:
// planFile decides file (stored: the digest store's record of its key)
// against the objects of remote with its key; planDeletions, once the whole
// bucket and site are known, decides what is deleted. makePlan is both, at
// once.
PlannedStep planFile(const S3Obj &file, const DigestRecord *stored, const S3ObjSet &remote,
                     const PlanRules &rules, Plan &plan);

// A digest of the headers an object gets (names and values, in a fixed
// order): equal digests, equal headers.
std::string headersDigest(const ObjectHeaders &headers);

// The digest of the headers an object holds, as a run knows it after
// confirming the object unchanged: the record's when it was made for the
// object listed (listedETag), else, when rules give the key no header, that
// of none; empty when not known (a HEAD then tells).
std::string knownHeadersDigest(const std::string &key, const DigestRecord *stored,
                               const std::string &listedETag, const PlanRules &rules);
void planDeletions(const LocalSide &local, const BucketSide &remote, const PlanRules &rules,
                   Plan &plan);

// Adds an upload to the plan, and its size to the plan's sum.
void addPlannedUpload(Plan &plan, const PlannedUpload &upload);

// The sum of the sizes of the plan's uploads.
uint64_t plannedUploadBytes(const Plan &plan);

// The rules of the settings (settings/siteSettings.h) with force, heldBack
// and base.
PlanRules rulesFromSettings(bool force, const std::set<std::string> &heldBack,
                            const std::string &base = "");

// The report lines that come before an upload's outcome: for a missing file
// "DirectionUpload:KEY" and its size and modification time run together,
// then "upload:BASEKEY ; KEY" (base: the site root with its "/").
std::string uploadPreface(const PlannedUpload &upload, const std::string &base);

// Prints what comes before the deletions (the links that keep objects, a
// refusal) and notes the run as failed when the refusal fails it.
void reportDeletionPreface(const Plan &plan, const std::string &base);

// A dry run's account of the plan: each upload's lines and each headers
// update ("headers:KEY"), in key order, then each deletion, each followed by
// "dry run". With bucket, a file that goes in parts has the incomplete
// uploads of its key that a run would continue or abort between its lines
// ("continue:KEY ; ...", "abort:KEY ; ...": partedUpload.h).
void printPlan(const Plan &plan, const std::string &base, const std::string &bucket = "");

enum class SyncDecision
{
    Skip,           // the bucket holds the same content
    Upload,         // the bucket holds something else, or force
    UploadMissing,  // the bucket lacks the file
};

// The comparison of one local file with the bucket's object of the same key
// (null when there is none). Sizes decide first; an empty remote checksum
// counts as a match, any other must equal the local one exactly, or else be
// the ETag the digest store recorded (stored) for the same bytes: an object
// stored in parts, or encrypted, has an ETag that is not its MD5. An ETag of
// parts ("MD5-N") also matches when the file's bytes cut into parts make it:
// with the tool's part size as the catalogue cut them, or (when path, the
// file's, is given) with the part sizes of other tools (partDigests.h).
SyncDecision decideSync(const S3Obj &local, const S3Obj *remote, bool force,
                        const DigestRecord *stored = nullptr, const std::string &path = "");

// Files of the site's "personal" area (every key that begins with
// "personal") are stored private, all others public-read.
S3CannedAcl cannedAclForKey(const std::string &key);

// The keys of remote that a deleting run removes: those without a local
// file (a file that could not be read, in unreadable, still counts as one;
// so do the key of a symbolic link in links and every key below it), and,
// with deleteExcluded, those kept out of the site; keys kept out of the site
// are otherwise left alone whether or not a file has them.
std::vector<std::string> vanishedKeys(const S3ObjSet &remote, const S3ObjSet &local,
                                      const std::set<std::string> &unreadable,
                                      bool deleteExcluded,
                                      const std::set<std::string> &links = {});

// The link of links that key stands under (the link's own key, or a key
// below it as a directory), or null.
const std::string *linkCovering(const std::string &key, const std::set<std::string> &links);

// True when local holds a file of the site: not an index page the run
// writes, not kept out of the site.
bool holdsSiteFile(const S3ObjSet &local);

// The wave a new or changed file goes out in when pages must not go live
// before what they refer to: every other file first, then the HTML pages
// (typed text/html), then the index pages that list them all.
enum class UploadWave
{
    Files,
    Pages,
    IndexPages,
};
// contentType: the file's, as getFileContentType gives it.
UploadWave uploadWave(const std::string &key, const std::string &contentType);

#endif
