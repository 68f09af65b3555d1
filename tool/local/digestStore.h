// The digest store: what a run learnt of each file, kept for the next run of
// the same site root, endpoint and bucket, so that a file that cannot have
// changed is not read again. A cache, never the truth: a file whose identity
// differs in any way from its record is read and hashed as if there were no
// store, and a store that cannot be read whole is ignored.
#ifndef PUBLISH_DIGESTSTORE_H
#define PUBLISH_DIGESTSTORE_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "local/myS3Common.h"

// What the store keeps for one key.
struct DigestRecord
{
    FileIdentity identity;
    std::string md5;   // lower-case hex MD5 of the file's bytes
    std::string eTag;  // the ETag the service gave (or listed) for those bytes, unquoted
    // The digest of the headers the object carries, as the run that recorded
    // it gave or found them (headersDigest in plan.h); empty: not known.
    std::string headers;
};

class DigestStore
{
public:
    // The store file of one site root, endpoint and bucket in directory dir
    // (created, mode 0700, when the store is written).
    DigestStore(const std::string &dir, const std::string &root, const std::string &endpoint,
                const std::string &bucket);

    // Reads the store. A missing file is an empty store; a store that cannot
    // be read whole (truncated, corrupt, another version, another site's,
    // unreadable) is an empty store too, and warning says why. True when the
    // records were read.
    bool load(std::string &warning);

    // The record of key, or null.
    const DigestRecord *find(const std::string &key) const;

    // The record of key from now on.
    void set(const std::string &key, const DigestRecord &record);

    // Writes every record to a temporary file beside the store and renames it
    // into place (mode 0600): a reader sees the old store or the new one,
    // never a mix. False, with warning, when it cannot be written.
    bool save(std::string &warning) const;

    // Gives one record after another, in key order; false when there are no
    // more.
    using RecordSource = std::function<bool(std::string &key, DigestRecord &record)>;
    // The same with the records next gives in place of the store's own,
    // written as they come: a run's records are never all in memory twice.
    // The store in memory keeps what it held.
    bool save(const RecordSource &next, std::string &warning) const;

    const std::string &path() const { return path_; }
    std::size_t size() const { return records_.size(); }

private:
    std::string dir_;
    std::string path_;
    std::string header_;  // names the site root, endpoint and bucket
    std::map<std::string, DigestRecord> records_;
};

#endif
