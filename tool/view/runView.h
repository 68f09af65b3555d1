// A run's view: the report as scripts read it, or the human view for a
// person at a terminal (PUBLISH_OUTPUT), with the trace where PUBLISH_TRACE
// sends it.
//
// The human view leaves the tool's report as it is: standard output becomes
// a pipe, and a thread of the view reads the report from it line by line
// (HumanReport), writes the person's lines to the real standard output and
// keeps the progress line (ProgressLine) on standard error when that is a
// terminal.
#ifndef PUBLISH_VIEW_RUNVIEW_H
#define PUBLISH_VIEW_RUNVIEW_H

#include <string>
#include <thread>

class RunView
{
public:
    RunView() = default;
    // Closes the view.
    ~RunView();
    RunView(const RunView &) = delete;
    RunView &operator=(const RunView &) = delete;

    // Reads PUBLISH_OUTPUT and PUBLISH_TRACE (the other settings first),
    // points the trace where it goes and starts the human view when it is
    // wanted. singleFile: the argument of "publish FILE", or null. False,
    // with one line for the user in problem, before anything is sent.
    bool open(const char *singleFile, std::string &problem);

    // Says what the view still holds, takes the progress line off the screen
    // and gives standard output back. Nothing when no human view runs.
    void close();

private:
    void render();

    std::thread renderer_;
    int readFd_ = -1;      // the report, from the pipe
    int outFd_ = -1;       // the real standard output
    int progressFd_ = -1;  // the terminal of standard error; -1: no progress line
    bool colour_ = false;
    bool erase_ = true;
    std::string singleKey_;
    std::string singlePath_;
};

// True while the human view runs.
bool humanViewOn();

#endif
