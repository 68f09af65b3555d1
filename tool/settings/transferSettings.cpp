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

const uint64_t mebibyte = 1024 * 1024;
const uint64_t defaultMultipartThreshold = 64 * mebibyte;
const uint64_t defaultPartSize = 16 * mebibyte;
// The service's least part (but the last) and its largest part and PUT.
const uint64_t leastPartSize = 5 * mebibyte;
const uint64_t largestPartSize = 5 * 1024 * mebibyte;

// Reads one size setting over its default; false, with problem, when its
// value is no size from leastPartSize to largestPartSize.
bool loadSize(const char *name, uint64_t byDefault, uint64_t &setting, std::string &problem)
{
    setting = byDefault;
    const char *value = std::getenv(name);
    if (!value || !*value) {
        return true;
    }
    if (!parseByteSize(value, setting) || setting < leastPartSize || setting > largestPartSize) {
        setting = byDefault;
        problem = std::string(name) +
                  " must be a size from 5 MiB to 5 GiB (bytes, or with K, M or G: 16M), not \"" +
                  value + "\"";
        return false;
    }
    return true;
}

}  // namespace

int jobsSetting = defaultJobs;
int jobsStartSetting = defaultStartJobs;
int retriesSetting = 4;
UploadOrder orderSetting = UploadOrder::Waves;
int earlyChecksSetting = 64;
uint64_t multipartThresholdSetting = defaultMultipartThreshold;
uint64_t partSizeSetting = defaultPartSize;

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
    earlyChecksSetting = 64;
    const char *checks = std::getenv("PUBLISH_EARLY_CHECKS");
    if (checks && *checks && !parseBoundedInt(checks, 0, 1000, earlyChecksSetting)) {
        problem = std::string("PUBLISH_EARLY_CHECKS must be a whole number from 0 to 1000, not \"") +
                  checks + "\"";
        return false;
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

bool parseByteSize(const std::string &text, uint64_t &bytes)
{
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    // Twelve digits are more than any size that can be used.
    if (digits == 0 || digits > 12) {
        return false;
    }
    const std::string unit = text.substr(digits);
    uint64_t scale = 0;
    if (unit.empty()) {
        scale = 1;
    } else if (unit == "K" || unit == "KiB") {
        scale = 1024;
    } else if (unit == "M" || unit == "MiB") {
        scale = mebibyte;
    } else if (unit == "G" || unit == "GiB") {
        scale = 1024 * mebibyte;
    } else {
        return false;
    }
    bytes = std::stoull(text.substr(0, digits)) * scale;
    return true;
}

bool loadPartSettings(std::string &problem)
{
    return loadSize("PUBLISH_MULTIPART_THRESHOLD", defaultMultipartThreshold,
                    multipartThresholdSetting, problem) &&
           loadSize("PUBLISH_PART_SIZE", defaultPartSize, partSizeSetting, problem);
}
