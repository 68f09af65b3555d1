/*
 * Brings the index and error document of the bucket's website configuration in line with the
 * settings, writing only when something differs. publishWebsite reads the current state through
 * readWebsite, lets decideWebsite work out the wanted state and the action, and then writes that
 * state. WebsiteState carries the configuration between these steps, with an unset optional
 * standing for a null pointer in the library's structures.
 */
#include "live/website.h"

#include "live/liveRequest.h"
#include "s3/myS3Context.h"
#include "settings/liveSettings.h"

namespace {

std::optional<std::string> optionalText(const char *text)
{
    return text ? std::optional<std::string>(text) : std::nullopt;
}

// The pointer belongs to the optional and is valid only while that lives unchanged.
const char *textOf(const std::optional<std::string> &text)
{
    return text ? text->c_str() : nullptr;
}

// As read from a bucket without a website configuration.
void forget(WebsiteState &state)
{
    state.configured = false;
    // A text field added to WebsiteState has to be added here too, as well as in readConfiguration
    // and where publishWebsite fills written; otherwise it would survive a reset or be lost on
    // writing.
    for (std::optional<std::string> *text : {&state.index, &state.error, &state.redirectHost,
                                             &state.redirectProtocol, &state.routingRules}) {
        text->reset();
    }
}

S3Status readConfiguration(const S3WebsiteConfiguration *c, void *data)
{
    // The callback data is the LiveAttempt, because liveRequestComplete receives the same pointer;
    // the state to fill travels in its extra.
    WebsiteState &state = *static_cast<WebsiteState *>(static_cast<LiveAttempt *>(data)->extra);
    state.configured = true;
    state.index = optionalText(c->indexDocumentSuffix);
    state.error = optionalText(c->errorDocumentKey);
    state.redirectHost = optionalText(c->redirectHostName);
    state.redirectProtocol = optionalText(c->redirectProtocol);
    state.routingRules = optionalText(c->routingRules);
    return S3StatusOK;
}

// Reads the bucket's configuration into current; false, reported under
// preface, when it cannot be read.
bool readWebsite(S3BucketContext &context, const std::string &preface, WebsiteState &current)
{
    LiveAttempt attempt;
    attempt.what = "(website)";
    attempt.extra = &current;
    attempt.outcome = [&](S3Status status, const S3ErrorDetails *details) {
        // A bucket without a website configuration is a normal starting point, so that status is
        // neither reported nor counted as a failure.
        if (status != S3StatusOK && status != S3StatusErrorNoSuchWebsiteConfiguration) {
            liveLine(preface);
            MyS3ResponseCompleteCallback(status, details, nullptr);
        }
    };
    const S3WebsiteConfigurationHandler handler = {{nullptr, &liveRequestComplete},
                                                   &readConfiguration};
    const S3Status status = makeLiveRequest(attempt, [&](LiveAttempt &a) {
        // Done for each attempt, so that nothing read by a failed one mixes with the answer of the
        // next.
        forget(current);
        S3_get_website_configuration(&context, nullptr, &handler, &a);
    });
    if (status == S3StatusErrorNoSuchWebsiteConfiguration) {
        forget(current);
        return true;
    }
    return status == S3StatusOK;
}

}  // namespace

WebsiteDecision decideWebsite(const WebsiteState &current, const std::string &index,
                              const std::string &error, WebsiteState &wanted)
{
    // Starting from the current state carries the routing rules and the redirect protocol over
    // into the write, which replaces the whole configuration.
    wanted = current;
    wanted.configured = true;
    wanted.index = index;
    // An empty setting keeps the bucket's own error document. With "index.html" and "" as
    // settings, a bucket holding "home.html" and "404.html" gets "index.html" and "404.html"; one
    // already holding "index.html" and "404.html" is Equal.
    if (!error.empty()) {
        wanted.error = error;
    }
    // Tested before equality, because S3 does not accept an index document beside a redirect of
    // all requests. wanted is already filled by now, since the caller prints it in this case too.
    if (current.redirectHost && !current.redirectHost->empty()) {
        return WebsiteDecision::RedirectsAll;
    }
    if (current.configured && current.index == wanted.index && current.error == wanted.error) {
        return WebsiteDecision::Equal;
    }
    return WebsiteDecision::Set;
}

// Gives "website:index.html:404.html", or "website:index.html" when there is no error document.
std::string websiteLine(const WebsiteState &wanted)
{
    std::string line = "website:" + wanted.index.value_or("");
    if (wanted.error && !wanted.error->empty()) {
        line += ":" + *wanted.error;
    }
    return line;
}

void publishWebsite(const std::string &bucket, bool dryRun)
{
    if (websiteIndexSetting.empty()) {
        return;
    }
    MyS3Context library;
    S3BucketContext context = {};
    WebsiteState asked;
    // Decided against an empty state only to have a line for failures that occur before the
    // bucket's configuration is known; the decision itself is not used.
    decideWebsite(WebsiteState(), websiteIndexSetting, websiteErrorSetting, asked);
    if (!library.initialize(bucket.c_str(), context)) {
        publishNoteFailure();
        liveLine(websiteLine(asked));
        liveLine("website error: bucket: " + bucket);
        return;
    }
    WebsiteState current;
    if (!readWebsite(context, websiteLine(asked), current)) {
        return;
    }
    WebsiteState wanted;
    switch (decideWebsite(current, websiteIndexSetting, websiteErrorSetting, wanted)) {
    case WebsiteDecision::Equal:
        return;
    case WebsiteDecision::RedirectsAll:
        publishNoteFailure();
        liveLine(websiteLine(wanted));
        liveLine("website not set: the bucket sends every request to " + *current.redirectHost +
                 " (RedirectAllRequestsTo), which no index document can join");
        return;
    case WebsiteDecision::Set:
        break;
    }
    liveLine(websiteLine(wanted));
    if (dryRun) {
        liveLine("dry run");
        return;
    }
    // Fields the bucket lacks stay null. The others point into wanted, which must outlive the
    // request and all its attempts.
    S3WebsiteConfiguration written = {};
    written.indexDocumentSuffix = textOf(wanted.index);
    written.errorDocumentKey = textOf(wanted.error);
    written.redirectHostName = textOf(wanted.redirectHost);
    written.redirectProtocol = textOf(wanted.redirectProtocol);
    written.routingRules = textOf(wanted.routingRules);
    LiveAttempt attempt;
    attempt.what = "(website)";
    const S3ResponseHandler handler = {nullptr, &liveRequestComplete};
    makeLiveRequest(attempt, [&](LiveAttempt &a) {
        S3_set_website_configuration(&context, &written, nullptr, &handler, &a);
    });
}
