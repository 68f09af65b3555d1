// The reader of a website configuration answer fed a document in chunks; the
// option, when odd, also gives the document to the writer as routing rules.
// A configuration is delivered only for a whole document, once, with every
// text terminated and within its limit, and its routing rules must pass the
// writer's own check: what was read can be written back.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "website.h"

namespace fuzz_website {

struct Test
{
    int configurations = 0;
    int completions = 0;
    S3Status status = S3StatusOK;
};

void checkText(const char *text, size_t limit)
{
    if (text) {
        FUZZ_CHECK(strnlen(text, limit + 1) <= limit);
    }
}

S3Status onConfiguration(const S3WebsiteConfiguration *c, void *callbackData)
{
    Test *test = static_cast<Test *>(callbackData);
    test->configurations++;
    checkText(c->indexDocumentSuffix, S3_MAX_WEBSITE_TEXT_SIZE);
    checkText(c->errorDocumentKey, S3_MAX_WEBSITE_TEXT_SIZE);
    checkText(c->redirectHostName, S3_MAX_WEBSITE_TEXT_SIZE);
    checkText(c->redirectProtocol, 16);
    checkText(c->routingRules, S3_MAX_ROUTING_RULES_SIZE);
    if (c->routingRules) {
        FUZZ_CHECK(website_check_rules(c->routingRules) == S3StatusOK);
    }
    return S3StatusOK;
}

void onComplete(S3Status status, const S3ErrorDetails *details, void *callbackData)
{
    FUZZ_CHECK(details == nullptr);
    Test *test = static_cast<Test *>(callbackData);
    test->completions++;
    test->status = status;
}

FUZZ_TARGET
{
    ChunkedInput in(data, size);
    Test test;
    const S3WebsiteConfigurationHandler handler = {{nullptr, onComplete}, onConfiguration};
    void *reader = website_reader_begin(&handler, &test);
    FUZZ_CHECK(reader);
    S3Status status = S3StatusOK;
    in.feed([&](const char *chunk, int len) {
        status = website_reader_add(reader, chunk, len);
        return status == S3StatusOK;
    });
    website_reader_end(reader, status);
    FUZZ_CHECK(test.completions == 1);
    FUZZ_CHECK(test.configurations == (test.status == S3StatusOK ? 1 : 0));

    if (in.option & 1) {
        const std::string rules(in.doc ? in.doc : "", static_cast<size_t>(in.docLen));
        S3WebsiteConfiguration c = {};
        c.indexDocumentSuffix = "index.html";
        c.routingRules = rules.c_str();
        char *doc = nullptr;
        long docLen = 0;
        S3Status composed = website_compose(&c, &doc, &docLen);
        if (composed == S3StatusOK) {
            FUZZ_CHECK(doc && docLen == static_cast<long>(strlen(doc)));
            free(doc);
        }
    }
    return 0;
}

}  // namespace fuzz_website
