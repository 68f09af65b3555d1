// Publishing a local site tree to a bucket.
#ifndef PUBLISH_SYNC_H
#define PUBLISH_SYNC_H

#include <set>
#include <string>

#include "bucketListing.h"
#include "myS3Obj.h"
#include "tolvane.h"

// Uploads every file below root (given without a trailing "/") that the
// bucket lacks or holds with another size or checksum; with force, every
// file. Never deletes or changes other objects. Reports on standard output.
// A listing that fails, unless the service refused it with AccessDenied,
// stops the run before any upload (" listObjects failed ").
// The bucket is listed while the tree is catalogued when the caller keeps
// the library started; the report is the same as when one follows the other.
void sync(const std::string &bucket, const std::string &root, bool force);

// The same with a listing the caller started earlier. Files whose keys are
// in heldBack (index pages that could not be written) are not uploaded.
void sync(const std::string &bucket, const std::string &root, bool force, BucketListing &listing,
          const std::set<std::string> &heldBack = {});

// Uploads every file below root (with or without a trailing "/") without
// looking at the bucket.
void upload(const std::string &bucket, const std::string &root);

enum class SyncDecision
{
    Skip,           // the bucket holds the same content
    Upload,         // the bucket holds something else, or force
    UploadMissing,  // the bucket lacks the file
};

// The comparison of one local file with the bucket's object of the same key
// (null when there is none). Sizes decide first; an empty remote checksum
// counts as a match, any other must equal the local one exactly.
SyncDecision decideSync(const S3Obj &local, const S3Obj *remote, bool force);

// Files of the site's "personal" area (every key that begins with
// "personal") are stored private, all others public-read.
S3CannedAcl cannedAclForKey(const std::string &key);

#endif
