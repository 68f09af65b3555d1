// How the default run moves its files: PUBLISH_JOBS and PUBLISH_RETRIES.
#ifndef PUBLISH_TRANSFERSETTINGS_H
#define PUBLISH_TRANSFERSETTINGS_H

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

// More attempts a failed request may make (PUBLISH_RETRIES, 0 to 10,
// default 4; 0: every failure is final).
extern int retriesSetting;

// Reads and checks PUBLISH_RETRIES. False, with one line for the user in
// problem, when the value cannot be used.
bool loadRetrySettings(std::string &problem);

// The whole number in text when it is one from low to high; false otherwise.
bool parseBoundedInt(const std::string &text, int low, int high, int &value);

#endif
