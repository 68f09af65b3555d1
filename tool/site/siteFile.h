// The small rule files a site keeps in its root (_headers, _redirects), read
// whole with the same limits and the same account of what went wrong.
#ifndef PUBLISH_SITEFILE_H
#define PUBLISH_SITEFILE_H

#include <string>

// Reads the file at path into text. True when it was read (present) or does
// not exist (not present: no rules). False, with one line in problem, when it
// cannot be read, is not a regular file or is over 1 MiB.
bool readSiteFile(const std::string &path, std::string &text, bool &present,
                  std::string &problem);

#endif
