// How the default run moves its files: PUBLISH_JOBS.
#ifndef PUBLISH_TRANSFERSETTINGS_H
#define PUBLISH_TRANSFERSETTINGS_H

#include <string>

// Requests in flight at once (PUBLISH_JOBS, 1 to 64, default 16; 1 uploads
// one file after another).
extern int jobsSetting;

// Reads and checks the settings above. False, with one line for the user in
// problem, when a value cannot be used.
bool loadTransferSettings(std::string &problem);

// The whole number in text when it is one from low to high; false otherwise.
bool parseBoundedInt(const std::string &text, int low, int high, int &value);

#endif
