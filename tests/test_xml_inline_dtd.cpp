// Documents with a document type declaration: refused, and nothing libxml2
// builds for them outlives the parser. libxml2's allocations are counted
// through its own allocator hooks, installed before anything else runs.
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/xmlmemory.h>

#include <algorithm>
#include <atomic>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "error_parser.h"
#include "s3server.h"
#include "simplexml.h"
#include "tolvane.h"

using testsupport::ScriptedServer;

namespace {

// Blocks libxml2 holds now. Only the count is tracked, so blocks allocated
// before the hooks were installed are freed safely too.
std::atomic<long> liveBlocksG{0};

// A failed allocation adds nothing, so the count matches the blocks handed out since the hooks
// went in.
void *countingMalloc(size_t size)
{
    void *p = malloc(size);
    if (p) {
        liveBlocksG++;
    }
    return p;
}

// Only a call with a null old pointer adds a block, since realloc then acts as malloc. Resizing
// swaps one block for another, and a failed resize leaves the old one alive, so neither changes
// the count.
void *countingRealloc(void *old, size_t size)
{
    void *p = realloc(old, size);
    if (p && !old) {
        liveBlocksG++;
    }
    return p;
}

void countingFree(void *p)
{
    // Freeing null is allowed and releases nothing. Counting it would push the number below the
    // true one and could hide a leak.
    if (p) {
        liveBlocksG--;
    }
    free(p);
}

// The copy comes from malloc and is later released through countingFree, so it has to be counted
// here or the balance would drift downwards.
char *countingStrdup(const char *text)
{
    char *p = strdup(text);
    if (p) {
        liveBlocksG++;
    }
    return p;
}

// Being a namespace-scope constant with a run-time initialiser, this calls xmlMemSetup before main
// starts the tests. It returns 0 on success, and SetUp checks the stored result.
const bool hooksInstalledG =
    xmlMemSetup(countingFree, countingMalloc, countingRealloc, countingStrdup) == 0;

const char kOwner[] = "<Owner><ID>owner-id</ID><DisplayName>owner</DisplayName></Owner>";
const char kGrant[] =
    "<AccessControlList><Grant><Grantee><ID>owner-id</ID><DisplayName>owner</DisplayName>"
    "</Grantee><Permission>FULL_CONTROL</Permission></Grant></AccessControlList>";

// Holds exactly one grant, which is why the tests expect a count of 1.
std::string plainAcl()
{
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AccessControlPolicy "
                       "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">") +
           kOwner + kGrant + "</AccessControlPolicy>";
}

// An ACL document that declares a 100 kB entity in an inline DTD.
std::string aclWithInlineDtd(bool useEntity)
{
    // The value of big is 100 * 1024 = 102400 characters. With useEntity the document also refers
    // to both entities between owner and grants; without it they are declared but never
    // referenced.
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE AccessControlPolicy [\n<!ENTITY big \"" +
           std::string(100 * 1024, 'x') + "\">\n<!ENTITY small \"s\">\n]>\n"
           "<AccessControlPolicy>" + kOwner + (useEntity ? "<Note>&big;&small;</Note>" : "") +
           kGrant + "</AccessControlPolicy>";
}

// The owner and grants land in local buffers and are dropped; the caller gets the status and the
// grant count.
S3Status convert(const std::string &document, int *grants)
{
    char ownerId[128];
    char ownerDisplayName[128];
    S3AclGrant aclGrants[S3_MAX_ACL_GRANT_COUNT];
    return S3_convert_acl(document.c_str(), ownerId, ownerDisplayName, grants, aclGrants);
}

// Accepts every callback, so a failure seen by the chunk test comes from the parser and not from
// here.
S3Status ignoreAll(const char *, const char *, int, void *)
{
    return S3StatusOK;
}

class InlineDtd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without the hooks the count would stay at 0 and every before/after comparison would pass
        // without testing anything.
        ASSERT_TRUE(hooksInstalledG);
        // libxml2 sets up its globals on first use: do that before counting.
        int grants = 0;
        ASSERT_EQ(S3StatusOK, convert(plainAcl(), &grants));
        ASSERT_EQ(1, grants);
        // libxml2 keeps a copy of its last error; have one there already.
        ASSERT_EQ(S3StatusXmlParseFailure, convert("<a></b>", &grants));
    }
};

TEST_F(InlineDtd, DocumentsS3SendsStillConvertWithoutLeaving)
{
    // Read after SetUp has warmed libxml2 up, so one-time allocations are already part of the
    // baseline.
    const long before = liveBlocksG;
    for (int i = 0; i < 20; i++) {
        int grants = 0;
        EXPECT_EQ(S3StatusOK, convert(plainAcl(), &grants));
        EXPECT_EQ(1, grants);
    }
    EXPECT_EQ(before, liveBlocksG.load());
}

// Runs 30 rounds of both variants, 60 refused documents, so a single block left by each would show
// as a difference of 60.
TEST_F(InlineDtd, RefusedAndNothingLeftBehind)
{
    const long before = liveBlocksG;
    for (int i = 0; i < 30; i++) {
        for (bool useEntity : {false, true}) {
            SCOPED_TRACE(useEntity ? "entity used" : "entity only declared");
            // Starts at -1 so that the 0 expected below shows the count was written even though
            // the document was refused.
            int grants = -1;
            EXPECT_EQ(S3StatusXmlParseFailure, convert(aclWithInlineDtd(useEntity), &grants));
            EXPECT_EQ(0, grants);
        }
    }
    EXPECT_EQ(before, liveBlocksG.load()) << "blocks left by libxml2";
}

TEST_F(InlineDtd, RefusedWhenFedInSmallChunks)
{
    const long before = liveBlocksG;
    const std::string document = aclWithInlineDtd(false);
    // One-byte and seven-byte pieces split the DOCTYPE keyword across calls, while 4096 takes the
    // whole head of the DTD in the first call.
    for (size_t chunk : {size_t(1), size_t(7), size_t(4096)}) {
        SCOPED_TRACE(chunk);
        SimpleXml xml;
        simplexml_initialize(&xml, ignoreAll, nullptr);
        S3Status status = S3StatusOK;
        // Feeding stops at the first failure, wherever in the document it comes; if none comes,
        // status stays S3StatusOK and the check below fails.
        for (size_t at = 0; at < document.size() && status == S3StatusOK; at += chunk) {
            // The last piece may be shorter than chunk; the minimum keeps the read inside the
            // document.
            size_t n = std::min(chunk, document.size() - at);
            status = simplexml_add(&xml, document.data() + at, static_cast<int>(n));
        }
        EXPECT_EQ(S3StatusXmlParseFailure, status);
        // Also reached after a refusal, so the final count is taken with all three parsers closed.
        simplexml_deinitialize(&xml);
    }
    EXPECT_EQ(before, liveBlocksG.load()) << "blocks left by libxml2";
}

// Every reader of a response body goes through the same parser: an error
// document with a DTD ends the request as malformed and leaves nothing.
TEST_F(InlineDtd, ErrorDocumentWithDtdThroughTheEngine)
{
    const std::string errorDocument =
        "<?xml version=\"1.0\"?><!DOCTYPE Error [<!ENTITY big \"" + std::string(100 * 1024, 'x') +
        "\">]><Error><Code>AccessDenied</Code><Message>no</Message></Error>";
    std::string body;
    for (char c : errorDocument) {
        // The body goes inside a JSON string, so each quote needs a backslash: version="1.0"
        // becomes version=\"1.0\". The document has no backslashes or line breaks, so nothing else
        // needs escaping.
        body += c == '"' ? "\\\"" : std::string(1, c);
    }
    ScriptedServer server("[{\"status\": 403, \"headers\": [[\"Content-Type\", \"application/xml\"]],"
                          " \"body\": \"" + body + "\", \"repeat\": -1}]");
    ASSERT_TRUE(server.running()) << server.error();
    server.useCaBundle();
    const std::string host = server.hostPort();
    ASSERT_EQ(S3StatusOK, S3_initialize("tests", 0, host.c_str()));
    // Taken after S3_initialize, so its own allocations do not count against the requests.
    const long before = liveBlocksG;
    for (int i = 0; i < 5; i++) {
        S3Status status = S3StatusOK;
        S3ResponseHandler handler = {
            nullptr, [](S3Status s, const S3ErrorDetails *, void *data) {
                *static_cast<S3Status *>(data) = s;
            }};
        S3BucketContext context = {host.c_str(), "bucket", S3ProtocolHTTPS, S3UriStylePath,
                                   "AKID", "secret", S3SignatureDefault, nullptr, nullptr};
        S3GetObjectHandler getHandler = {
            handler, [](int, const char *, void *) { return S3StatusOK; }};
        // No request context is passed, so the call returns only when the request has completed
        // and status can be read at once.
        S3_get_object(&context, "key", nullptr, 0, 0, nullptr, &getHandler, &status);
        // The answer is a 403 whose body says AccessDenied, yet the parse failure is what must be
        // reported.
        EXPECT_EQ(S3StatusXmlParseFailure, status) << S3_get_status_name(status);
    }
    S3_deinitialize();
    EXPECT_EQ(before, liveBlocksG.load()) << "blocks left by libxml2";
}

}  // namespace
