// What a run shows and where libcurl's trace goes: PUBLISH_OUTPUT and
// PUBLISH_TRACE. Read from the environment (an empty variable counts as
// unset) and checked before any request.
#ifndef PUBLISH_OUTPUTSETTINGS_H
#define PUBLISH_OUTPUTSETTINGS_H

#include <string>

// PUBLISH_OUTPUT: "report", the lines for scripts, or "human", the view for a
// person at a terminal. Unset: human when standard output is a terminal.
enum class OutputView { Report, Human };
extern OutputView outputSetting;

// PUBLISH_TRACE: empty when unset (the report traces to standard error, the
// human view not at all), "off" for no trace, else the path of a file.
extern std::string traceSetting;

// Reads the settings above. False, with one line for the user in problem,
// when a value cannot be used.
bool loadOutputSettings(std::string &problem);

#endif
