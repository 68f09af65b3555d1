// Files read and hashed together, one to a lane of the MD5 lanes
// (md5Lanes.h): a thread that hashes a site's files takes as many at once as
// the processor has lanes. Each digest is made exactly as a file read alone
// makes it: the file's stamp is taken before its first byte is read, and a
// read error ends its bytes there (such a digest is never settled).
#ifndef PUBLISH_LANEDIGESTS_H
#define PUBLISH_LANEDIGESTS_H

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "local/md5Lanes.h"
#include "local/myS3Common.h"

class LaneDigests
{
public:
    // A file's digest, with what its reading tells of it.
    struct Digest
    {
        std::size_t tag = 0;    // the caller's name for the file
        std::string raw;        // the 16 bytes of its MD5
        FileIdentity identity = {};  // as it was before its first byte was read
        bool settled = false;   // the digest may be kept (see digestSettled)
    };

    // lanes: a count md5LaneCount() gave, or fewer of 16, 8 and 1.
    explicit LaneDigests(unsigned lanes);
    ~LaneDigests();  // closes the files still open
    LaneDigests(const LaneDigests &) = delete;
    LaneDigests &operator=(const LaneDigests &) = delete;

    // False when the lanes' buffers could not be had: every file is then
    // left to a reading alone.
    bool usable() const { return !lanes_.empty(); }
    bool full() const { return busy_ == lanes_.size(); }
    bool idle() const { return busy_ == 0; }

    // Opens the file at path and gives it a free lane. False, with nothing
    // kept, when it is left to a reading alone: it cannot be opened or
    // stat'ed, it is not a regular file, or it goes in parts (its parts'
    // digests are made in the same reading).
    bool add(std::size_t tag, const std::string &path);

    // Reads and hashes until at least one file is done; appends those to
    // done. Does nothing when no file is in a lane.
    void step(std::vector<Digest> &done);

private:
    struct Lane
    {
        unsigned char *buffer = nullptr;  // capacity + room for the padding
        std::size_t begin = 0;            // the first byte not hashed yet
        std::size_t end = 0;              // past the last byte read
        uint64_t length = 0;              // bytes read in all
        std::FILE *file = nullptr;        // null: a free lane
        bool ended = false;               // the padding is in the buffer
        bool whole = true;                // no read error
        struct stat st = {};
        timespec now = {};
        std::size_t tag = 0;
    };

    void fill(Lane &lane);
    void finish(unsigned index, std::vector<Digest> &done);

    std::vector<Lane> lanes_;
    std::size_t busy_ = 0;
    unsigned char *buffers_ = nullptr;  // one mapping for every lane's buffer
    std::size_t mapped_ = 0;
    Md5LaneState state_;
};

#endif
