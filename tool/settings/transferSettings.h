// How the default run moves its files: PUBLISH_JOBS, PUBLISH_ORDER,
// PUBLISH_EARLY_CHECKS and PUBLISH_RETRIES;
// and which files go in parts, in parts of what size (both run modes):
// PUBLISH_MULTIPART_THRESHOLD and PUBLISH_PART_SIZE.
#ifndef PUBLISH_TRANSFERSETTINGS_H
#define PUBLISH_TRANSFERSETTINGS_H

#include <cstdint>
#include <string>

// The most requests in flight at once (PUBLISH_JOBS, 1 to 64; 1 uploads one
// file after another), and how many at first: a number set is both; unset,
// 8 at first and up to 16 while the round trip sets the pace (inFlightLimit.h).
extern int jobsSetting;
extern int jobsStartSetting;

// Reads and checks the settings above. False, with one line for the user in
// problem, when a value cannot be used.
bool loadTransferSettings(std::string &problem);

// The order uploads go out in (PUBLISH_ORDER): waves (the default: every
// file that is no HTML page, then the HTML pages, then the index pages,
// each wave once the one before has ended well), or key (one wave in key
// order).
enum class UploadOrder
{
    Waves,
    Key,
};
extern UploadOrder orderSetting;

// How many keys, at most, a run asks the service about one at a time (a
// HEAD each) while the listing has not reached them, when the digest store
// says their files changed since they were last stored, so that their
// uploads start without waiting for the listing (PUBLISH_EARLY_CHECKS, 0 to
// 1000, default 64; 0: none).
extern int earlyChecksSetting;

// More attempts a failed request may make (PUBLISH_RETRIES, 0 to 10,
// default 4; 0: every failure is final).
extern int retriesSetting;

// Reads and checks PUBLISH_RETRIES. False, with one line for the user in
// problem, when the value cannot be used.
bool loadRetrySettings(std::string &problem);

// A file of at least multipartThresholdSetting bytes goes as a multipart
// upload (PUBLISH_MULTIPART_THRESHOLD, default 64 MiB), in parts of
// partSizeSetting bytes (PUBLISH_PART_SIZE, default 16 MiB), grown for a file
// that would otherwise need more than 10,000 of them (local/partDigests.h).
// Both from 5 MiB, the service's least part, to 5 GiB, its largest part and
// single PUT.
extern uint64_t multipartThresholdSetting;
extern uint64_t partSizeSetting;

// Reads and checks the two settings above. False, with one line for the
// user in problem, when a value cannot be used. A size is bytes in decimal
// digits, or a number of KiB, MiB or GiB with K, M or G after it (16M; KiB,
// MiB and GiB are taken too).
bool loadPartSettings(std::string &problem);

// The bytes text gives as such a size; false when it gives none.
bool parseByteSize(const std::string &text, uint64_t &bytes);

// The whole number in text when it is one from low to high; false otherwise.
bool parseBoundedInt(const std::string &text, int low, int high, int &value);

#endif
