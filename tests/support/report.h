// Reading publish's report in tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// The outcome of each upload in a report: the key of its "upload:" line and
// the first "succeed" or "status:N" line after it (empty when none came).
inline std::vector<std::pair<std::string, std::string>> uploadOutcomes(const std::string &report)
{
    std::vector<std::pair<std::string, std::string>> outcomes;
    size_t start = 0;
    while (start < report.size()) {
        size_t end = report.find('\n', start);
        if (end == std::string::npos) {
            end = report.size();
        }
        const std::string line = report.substr(start, end - start);
        start = end + 1;
        if (line.compare(0, 7, "upload:") == 0) {
            const size_t sep = line.find(" ; ");
            outcomes.emplace_back(sep == std::string::npos ? "" : line.substr(sep + 3), "");
        } else if (!outcomes.empty() && outcomes.back().second.empty() &&
                   (line == "succeed" || line.compare(0, 7, "status:") == 0)) {
            outcomes.back().second = line;
        }
    }
    return outcomes;
}

}  // namespace testsupport
