// The python programs of the tests (servers, independent client) started as forks of one
// warm interpreter, tests/s3server/launcher.py, shared by every test process of a run: it
// has imported moto and botocore once, so a fresh server or client costs milliseconds
// instead of seconds.  The first test process that needs it starts it; it ends by itself
// a minute after the last use.  TOLVANE_LAUNCHER=off starts every program directly.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {
namespace launcher {

// The python interpreter the fixtures run: $TOLVANE_PYTHON when set, else the one the
// build found (the virtual environment that scripts/install-deps made, or python3).
std::string python();

// True for an argv[0] that means that interpreter ("python3" or python()).
bool isPython(const std::string& program);

// Starts "python ARGS..." as a fork of the launcher, with the given complete environment
// ("NAME=VALUE" entries), standard output and error to the given files, standard input
// from /dev/null.  The exit status is written to statusFile (when not empty) once the
// program ends; with a non-null connection, that socket is returned and waitExit() reads
// the status from it.  Returns the process id, or -1 when the launcher cannot run these
// arguments or cannot be reached: the caller then starts the interpreter itself.
pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& outPath, const std::string& errPath, const std::string& statusFile,
            int* connection);

// Waits for the end of a program started with a connection and closes the connection;
// returns its exit status (128 + signal when killed), -1 when the launcher went away.
int waitExit(int connection);

}  // namespace launcher
}  // namespace testsupport
