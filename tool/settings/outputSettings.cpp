/*
 * Turns two environment variables into the run's output view and trace target, checking only the
 * view's name.
 */
#include "settings/outputSettings.h"

#include <unistd.h>

#include <cstdlib>

OutputView outputSetting = OutputView::Report;
std::string traceSetting;

bool loadOutputSettings(std::string &problem)
{
    const char *output = std::getenv("PUBLISH_OUTPUT");
    const std::string view = output ? output : "";
    if (view.empty()) {
        // Pipes, files and scripts keep the report they have always read.
        outputSetting = isatty(STDOUT_FILENO) ? OutputView::Human : OutputView::Report;
    } else if (view == "report" || view == "human") {
        outputSetting = view == "human" ? OutputView::Human : OutputView::Report;
    } else {
        // Returning here leaves both settings as they were, because neither has been assigned yet.
        problem = "PUBLISH_OUTPUT must be report or human, not \"" + view + "\"";
        return false;
    }
    const char *trace = std::getenv("PUBLISH_TRACE");
    // Any text is taken as it stands, without a check.
    traceSetting = trace ? trace : "";
    return true;
}
