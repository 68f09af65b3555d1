// The bucket's website settings (PUBLISH_WEBSITE=INDEX[:ERROR]): the run
// reads the bucket's website configuration and sets the index and error
// documents when they differ from what it has, keeping its routing rules as
// they are. Equal: nothing is sent and nothing said.
#ifndef PUBLISH_LIVE_WEBSITE_H
#define PUBLISH_LIVE_WEBSITE_H

#include <optional>
#include <string>

// A bucket's website configuration as read; unset: the element is absent.
struct WebsiteState
{
    bool configured = false;  // the bucket has a website configuration at all
    std::optional<std::string> index;
    std::optional<std::string> error;
    std::optional<std::string> redirectHost;
    std::optional<std::string> redirectProtocol;
    std::optional<std::string> routingRules;
};

enum class WebsiteDecision
{
    Equal,         // the bucket has these documents already: nothing is sent
    Set,           // wanted is to be written
    RedirectsAll,  // the bucket sends every request elsewhere: no document applies
};

// What the bucket (current) should have for the index document index and
// the error document error (empty: the bucket's own, if any): wanted is
// current with those documents, everything else as it was.
WebsiteDecision decideWebsite(const WebsiteState &current, const std::string &index,
                              const std::string &error, WebsiteState &wanted);

// The report line naming the documents of wanted: "website:index.html:404.html",
// or "website:index.html" without an error document.
std::string websiteLine(const WebsiteState &wanted);

// Reads the bucket's website configuration and sets PUBLISH_WEBSITE's
// documents when they differ ("website:INDEX[:ERROR]", then the response's
// lines, or "dry run"). A failure is reported and fails the run. Nothing to
// do when PUBLISH_WEBSITE is unset.
void publishWebsite(const std::string &bucket, bool dryRun);

#endif
