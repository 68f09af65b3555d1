// Where libcurl's transfer trace goes: standard error (the report's way), a
// file, or nowhere.
#ifndef PUBLISH_VIEW_TRACETARGET_H
#define PUBLISH_VIEW_TRACETARGET_H

#include <string>

// Points standard error, where the library writes every request's trace,
// at what setting names (PUBLISH_TRACE): "off" for nowhere, else a file
// created 0600, which must not be inside root (it would be published). An
// empty setting keeps standard error for the report and goes nowhere for the
// human view. False, with one line in problem, when the file is refused or
// cannot be opened; nothing has changed then.
bool routeTrace(const std::string &setting, bool human, const std::string &root,
                std::string &problem);

// path as it resolves: through every link, the last one included when it is
// there; a file yet to be made resolves through its directory. False when
// it cannot be resolved (errno tells why).
bool resolvedPath(const std::string &path, std::string &resolved);

// True when resolved path lies in resolved directory root, or is it.
bool isInside(const std::string &path, const std::string &root);

#endif
