#include "settings/transferSettings.h"

#include <cstdlib>

namespace {

// Each upload costs a round trip on its connection, so the files a run can
// send per second grow with the connections it keeps busy: 16 keep a service
// 40 ms away busier than the usual peers' 4 to 10. A service close by is
// kept busy by 8, and more would only cost memory and time: a run starts
// with 8 and takes more only when they help.
const int defaultJobs = 16;
const int defaultStartJobs = 8;

}  // namespace

int jobsSetting = defaultJobs;
int jobsStartSetting = defaultStartJobs;
int retriesSetting = 4;
UploadOrder orderSetting = UploadOrder::Waves;

bool parseBoundedInt(const std::string &text, int low, int high, int &value)
{
    if (text.empty() || text.size() > 9) {
        return false;
    }
    long number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + (c - '0');
    }
    if (number < low || number > high) {
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

bool loadTransferSettings(std::string &problem)
{
    jobsSetting = defaultJobs;
    jobsStartSetting = defaultStartJobs;
    const char *jobs = std::getenv("PUBLISH_JOBS");
    if (jobs && *jobs) {
        if (!parseBoundedInt(jobs, 1, 64, jobsSetting)) {
            problem = std::string("PUBLISH_JOBS must be a whole number from 1 to 64, not \"") +
                      jobs + "\"";
            return false;
        }
        jobsStartSetting = jobsSetting;
    }
    orderSetting = UploadOrder::Waves;
    const char *order = std::getenv("PUBLISH_ORDER");
    if (order && *order) {
        const std::string text = order;
        if (text == "key") {
            orderSetting = UploadOrder::Key;
        } else if (text != "waves") {
            problem = "PUBLISH_ORDER must be waves or key, not \"" + text + "\"";
            return false;
        }
    }
    return true;
}

bool loadRetrySettings(std::string &problem)
{
    retriesSetting = 4;
    const char *retries = std::getenv("PUBLISH_RETRIES");
    if (retries && *retries && !parseBoundedInt(retries, 0, 10, retriesSetting)) {
        problem = std::string("PUBLISH_RETRIES must be a whole number from 0 to 10, not \"") +
                  retries + "\"";
        return false;
    }
    return true;
}
