/*
 * Checks how an S3 error document, fed in pieces, becomes a status and a set of error details.
 * Most tests pass a document to Parsed, which initializes a parser, feeds it the chunks and
 * deinitializes it at the end of its life, and then read the outcome through converted(),
 * details() and extras(). bothWays() runs one document whole and byte by byte, so that no result
 * may depend on where a chunk ends. The tests that hold a bare ErrorParser keep the same order by
 * hand: initialize, add, read, deinitialize.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "error_parser.h"

namespace {

// An ErrorParser fed a whole document, or in chunks of the given size.
struct Parsed
{
    // The details point into the parser's own arrays, so a copied or moved Parsed would refer to
    // the storage of the old object.
    ErrorParser parser;
    // Each chunk overwrites this, so it is the answer to the last one. A failure in the middle
    // shows here only because the parser goes on reporting it for the chunks that follow.
    S3Status addStatus = S3StatusOK;

    explicit Parsed(const std::vector<std::string> &chunks)
    {
        error_parser_initialize(&parser);
        for (const std::string &chunk : chunks) {
            addStatus = error_parser_add(&parser, chunk.data(), static_cast<int>(chunk.size()));
        }
    }
    ~Parsed() { error_parser_deinitialize(&parser); }

    // start is a copy, so one parser can be asked several times with different starting statuses.
    // It comes back unchanged when the document had no code.
    S3Status converted(S3Status start = S3StatusOK)
    {
        error_parser_convert_status(&parser, &start);
        return start;
    }
    const S3ErrorDetails &details() const { return parser.s3ErrorDetails; }
    // Copies names and values into strings in the order the parser stored them, so they can be
    // compared with an expected list in one step.
    std::vector<std::pair<std::string, std::string>> extras() const
    {
        std::vector<std::pair<std::string, std::string>> out;
        for (int i = 0; i < details().extraDetailsCount; i++) {
            out.emplace_back(details().extraDetails[i].name, details().extraDetails[i].value);
        }
        return out;
    }
};

// The last chunk may be shorter: "abcde" by 2 gives "ab", "cd", "e". An empty document gives no
// chunks at all. chunkSize must not be 0, or the loop would never advance.
std::vector<std::string> split(const std::string &doc, size_t chunkSize)
{
    std::vector<std::string> chunks;
    for (size_t at = 0; at < doc.size(); at += chunkSize) {
        chunks.push_back(doc.substr(at, chunkSize));
    }
    return chunks;
}

// Parsers for the same document fed whole and one byte at a time.
std::vector<std::unique_ptr<Parsed>> bothWays(const std::string &doc)
{
    // Held by pointer so that growth of the vector never moves a parser whose details point into
    // itself.
    std::vector<std::unique_ptr<Parsed>> out;
    out.push_back(std::make_unique<Parsed>(std::vector<std::string>{doc}));
    out.push_back(std::make_unique<Parsed>(split(doc, 1)));
    return out;
}

// children is inserted as it stands, so a test can pass nested or empty elements as well as plain
// ones.
std::string errorDoc(const std::string &children)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>" + children + "</Error>";
}

// The text is not escaped: a test that wants an ampersand in the value has to write &amp; itself.
std::string element(const std::string &name, const std::string &text)
{
    return "<" + name + ">" + text + "</" + name + ">";
}

using Extras = std::vector<std::pair<std::string, std::string>>;

TEST(ErrorParser, EveryCodeMapsToItsStatus)
{
    const std::vector<std::pair<const char *, S3Status>> table = {
        {"AccessDenied", S3StatusErrorAccessDenied},
        {"AccountProblem", S3StatusErrorAccountProblem},
        {"AmbiguousGrantByEmailAddress", S3StatusErrorAmbiguousGrantByEmailAddress},
        {"BadDigest", S3StatusErrorBadDigest},
        {"BucketAlreadyExists", S3StatusErrorBucketAlreadyExists},
        {"BucketAlreadyOwnedByYou", S3StatusErrorBucketAlreadyOwnedByYou},
        {"BucketNotEmpty", S3StatusErrorBucketNotEmpty},
        {"CredentialsNotSupported", S3StatusErrorCredentialsNotSupported},
        {"CrossLocationLoggingProhibited", S3StatusErrorCrossLocationLoggingProhibited},
        {"EntityTooSmall", S3StatusErrorEntityTooSmall},
        {"EntityTooLarge", S3StatusErrorEntityTooLarge},
        {"ExpiredToken", S3StatusErrorExpiredToken},
        {"IncompleteBody", S3StatusErrorIncompleteBody},
        {"IncorrectNumberOfFilesInPostRequest", S3StatusErrorIncorrectNumberOfFilesInPostRequest},
        {"InlineDataTooLarge", S3StatusErrorInlineDataTooLarge},
        {"InternalError", S3StatusErrorInternalError},
        {"InvalidAccessKeyId", S3StatusErrorInvalidAccessKeyId},
        {"InvalidAddressingHeader", S3StatusErrorInvalidAddressingHeader},
        {"InvalidArgument", S3StatusErrorInvalidArgument},
        {"InvalidBucketName", S3StatusErrorInvalidBucketName},
        {"InvalidDigest", S3StatusErrorInvalidDigest},
        {"InvalidLocationConstraint", S3StatusErrorInvalidLocationConstraint},
        {"InvalidPayer", S3StatusErrorInvalidPayer},
        {"InvalidPolicyDocument", S3StatusErrorInvalidPolicyDocument},
        {"InvalidRange", S3StatusErrorInvalidRange},
        {"InvalidSecurity", S3StatusErrorInvalidSecurity},
        {"InvalidSOAPRequest", S3StatusErrorInvalidSOAPRequest},
        {"InvalidStorageClass", S3StatusErrorInvalidStorageClass},
        {"InvalidTargetBucketForLogging", S3StatusErrorInvalidTargetBucketForLogging},
        {"InvalidToken", S3StatusErrorInvalidToken},
        {"InvalidURI", S3StatusErrorInvalidURI},
        {"KeyTooLong", S3StatusErrorKeyTooLong},
        {"MalformedACLError", S3StatusErrorMalformedACLError},
        {"MalformedXML", S3StatusErrorMalformedXML},
        {"MaxMessageLengthExceeded", S3StatusErrorMaxMessageLengthExceeded},
        {"MaxPostPreDataLengthExceededError", S3StatusErrorMaxPostPreDataLengthExceededError},
        {"MetadataTooLarge", S3StatusErrorMetadataTooLarge},
        {"MethodNotAllowed", S3StatusErrorMethodNotAllowed},
        {"MissingAttachment", S3StatusErrorMissingAttachment},
        {"MissingContentLength", S3StatusErrorMissingContentLength},
        {"MissingSecurityElement", S3StatusErrorMissingSecurityElement},
        {"MissingSecurityHeader", S3StatusErrorMissingSecurityHeader},
        {"NoLoggingStatusForKey", S3StatusErrorNoLoggingStatusForKey},
        {"NoSuchBucket", S3StatusErrorNoSuchBucket},
        {"NoSuchKey", S3StatusErrorNoSuchKey},
        {"NotImplemented", S3StatusErrorNotImplemented},
        {"NotSignedUp", S3StatusErrorNotSignedUp},
        {"OperationAborted", S3StatusErrorOperationAborted},
        {"PermanentRedirect", S3StatusErrorPermanentRedirect},
        {"PreconditionFailed", S3StatusErrorPreconditionFailed},
        {"Redirect", S3StatusErrorRedirect},
        {"RequestIsNotMultiPartContent", S3StatusErrorRequestIsNotMultiPartContent},
        {"RequestTimeout", S3StatusErrorRequestTimeout},
        {"RequestTimeTooSkewed", S3StatusErrorRequestTimeTooSkewed},
        {"RequestTorrentOfBucketError", S3StatusErrorRequestTorrentOfBucketError},
        {"SignatureDoesNotMatch", S3StatusErrorSignatureDoesNotMatch},
        {"SlowDown", S3StatusErrorSlowDown},
        {"TemporaryRedirect", S3StatusErrorTemporaryRedirect},
        {"TokenRefreshRequired", S3StatusErrorTokenRefreshRequired},
        {"TooManyBuckets", S3StatusErrorTooManyBuckets},
        {"UnexpectedContent", S3StatusErrorUnexpectedContent},
        {"UnresolvableGrantByEmailAddress", S3StatusErrorUnresolvableGrantByEmailAddress},
        {"UserKeyMustBeSpecified", S3StatusErrorUserKeyMustBeSpecified},
    };
    // Catches a row lost or added by accident; a deliberate change to the table has to change this
    // number too.
    ASSERT_EQ(63u, table.size());
    for (const auto &entry : table) {
        SCOPED_TRACE(entry.first);
        // Each code gets a parser of its own, so a status cannot be carried over from the row
        // before.
        Parsed p({errorDoc(element("Code", entry.first))});
        EXPECT_EQ(S3StatusOK, p.addStatus);
        EXPECT_EQ(entry.second, p.converted());
    }
}

TEST(ErrorParser, CodesOfMultipartUploadsHaveTheirLaterStatuses)
{
    // InvalidPartNumber begins with a known code, InvalidPart, and still gives Unknown: a code has
    // to match in full, not just at its start.
    const std::vector<std::pair<std::string, S3Status>> table = {
        {"NoSuchUpload", S3StatusErrorNoSuchUpload},
        {"InvalidPart", S3StatusErrorInvalidPart},
        {"InvalidPartOrder", S3StatusErrorInvalidPartOrder},
        {"InvalidPartNumber", S3StatusErrorUnknown},
    };
    for (const auto &entry : table) {
        SCOPED_TRACE(entry.first);
        Parsed p({errorDoc(element("Code", entry.first))});
        EXPECT_EQ(entry.second, p.converted());
    }
}

TEST(ErrorParser, CodesOutsideTheTable)
{
    // Codes are compared exactly, with no trimming and no folding of case. The last row has 2012
    // characters and starts with a known code; cut to 1024 it still ends in x's and so matches
    // nothing.
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"unknown", "NoSuchThing"},
        {"wrong case", "accessdenied"},
        {"prefix of a code", "NoSuch"},
        {"leading space", " AccessDenied"},
        {"wrapped in whitespace", "\n  AccessDenied\n"},
        {"cut at the cap", "AccessDenied" + std::string(2000, 'x')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        for (auto &p : bothWays(errorDoc(element("Code", c.second)))) {
            // A code that is present but unknown replaces the status with ErrorUnknown, whereas a
            // document without any code leaves the status alone.
            EXPECT_EQ(S3StatusErrorUnknown, p->converted());
            EXPECT_LE(p->parser.codeLen, 1024);
        }
    }
}

TEST(ErrorParser, CodeSplitAcrossChunks)
{
    // The break falls inside the code's text, so the parser has to gather "NoSu" and "chKey" and
    // look the code up only when it is complete.
    Parsed p({"<Error><Code>NoSu", "chKey</Code></Error>"});
    EXPECT_EQ(S3StatusOK, p.addStatus);
    EXPECT_EQ(S3StatusErrorNoSuchKey, p.converted());
}

TEST(ErrorParser, DocumentWithoutCodeLeavesTheStatus)
{
    for (auto &p : bothWays(errorDoc(element("Message", "m")))) {
        EXPECT_EQ(S3StatusOK, p->addStatus);
        EXPECT_EQ(S3StatusOK, p->converted(S3StatusOK));
        // A status already derived from the HTTP answer survives a document that names no code.
        // The same parser was asked one line earlier, and that first call left nothing behind to
        // change this one.
        EXPECT_EQ(S3StatusHttpErrorNotFound, p->converted(S3StatusHttpErrorNotFound));
        EXPECT_STREQ("m", p->details().message);
    }
}

TEST(ErrorParser, NoSuchKeyDocument)
{
    // The line breaks and spaces between the children must not turn into details, and the entity
    // in Key must be decoded even when its five characters arrive one at a time.
    const std::string doc = errorDoc(
        "\n  " + element("Code", "NoSuchKey") + "\n  " +
        element("Message", "The specified key does not exist.") + "\n  " +
        element("Key", "a/b &amp; c.html") + "\n  " +
        element("RequestId", "4442587FB7D0A2F9") + "\n  " +
        element("HostId", "aHostId/+=") + "\n");
    for (auto &p : bothWays(doc)) {
        EXPECT_EQ(S3StatusOK, p->addStatus);
        EXPECT_EQ(S3StatusErrorNoSuchKey, p->converted());
        EXPECT_STREQ("The specified key does not exist.", p->details().message);
        // A field whose element is absent is a null pointer, not an empty string, so callers have
        // to test it before use.
        EXPECT_EQ(nullptr, p->details().resource);
        EXPECT_EQ(nullptr, p->details().furtherDetails);
        // The public array is the parser's own, so the details are valid only as long as the
        // parser is.
        EXPECT_EQ(p->parser.extraDetails, p->details().extraDetails);
        // Elements without a field of their own are listed here in document order; Code and
        // Message are not repeated among them.
        Extras expected = {{"Key", "a/b & c.html"},
                           {"RequestId", "4442587FB7D0A2F9"},
                           {"HostId", "aHostId/+="}};
        EXPECT_EQ(expected, p->extras());
    }
}

TEST(ErrorParser, ResourceAndFurtherDetails)
{
    const std::string doc = errorDoc(element("Code", "AccessDenied") + element("Resource", "/b/k") +
                                     element("FurtherDetails", "see &lt;there&gt;") +
                                     element("FurtherDetails", "!"));
    for (auto &p : bothWays(doc)) {
        EXPECT_EQ(S3StatusOK, p->addStatus);
        EXPECT_EQ(S3StatusErrorAccessDenied, p->converted());
        EXPECT_EQ(nullptr, p->details().message);
        EXPECT_STREQ("/b/k", p->details().resource);
        // Same element twice: the texts are joined.
        EXPECT_STREQ("see <there>!", p->details().furtherDetails);
        // Resource and FurtherDetails have fields of their own and so use up none of the extra
        // slots.
        EXPECT_EQ(0, p->details().extraDetailsCount);
    }
}

TEST(ErrorParser, MessageCappedAt1024)
{
    // The letters run through the alphabet, so a piece lost, doubled or out of place shows up in
    // the comparison. A single repeated letter would hide that.
    std::string longText;
    for (int i = 0; i < 2000; i++) {
        longText += static_cast<char>('a' + i % 26);
    }
    // Pairs of length sent and length kept. 1024 characters still fit whole, and 1025 lose exactly
    // one.
    const std::vector<std::pair<size_t, size_t>> cases = {
        {1023, 1023}, {1024, 1024}, {1025, 1024}, {2000, 1024}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        std::string message = longText.substr(0, c.first);
        // The code stands after the message, so reading it correctly shows that an overlong text
        // does not disturb what follows.
        for (auto &p : bothWays(errorDoc(element("Message", message) + element("Code", "SlowDown")))) {
            // Cutting the message is not an error: the surplus is dropped and parsing goes on.
            EXPECT_EQ(S3StatusOK, p->addStatus);
            // The comparison reads the message up to its terminating zero, so this also needs the
            // buffer to be terminated when all 1024 characters are in use.
            EXPECT_EQ(message.substr(0, c.second), p->details().message);
            EXPECT_EQ(static_cast<int>(c.second), p->parser.messageLen);
            EXPECT_EQ(S3StatusErrorSlowDown, p->converted());
        }
    }
}

TEST(ErrorParser, ExtraDetailsInOrderUpToEight)
{
    std::string children;
    Extras all;
    // Ten details are sent and the first eight are kept; D9 and D10 are dropped rather than
    // pushing out older ones.
    for (int i = 1; i <= 10; i++) {
        std::string name = "D" + std::to_string(i);
        std::string value = "v" + std::to_string(i);
        children += element(name, value);
        all.emplace_back(name, value);
    }
    Extras eight(all.begin(), all.begin() + 8);
    for (auto &p : bothWays(errorDoc(children))) {
        EXPECT_EQ(8, p->details().extraDetailsCount);
        EXPECT_EQ(eight, p->extras());
    }
}

TEST(ErrorParser, ExtraDetailJoinRules)
{
    struct Case
    {
        const char *name;
        std::string children;
        Extras expected;
    };
    // A text is joined to the last stored detail when the names agree, which is also how a value
    // arriving in pieces is put together. In the second row B lies between the two A's, so they
    // stay separate. In the last row the second D8 extends the eighth slot to "89" and needs no
    // new one, while D9 would need a ninth and is dropped.
    const std::vector<Case> cases = {
        {"consecutive same names joined", element("Detail", "a") + element("Detail", "b"),
         {{"Detail", "ab"}}},
        {"same name apart stays apart",
         element("A", "1") + element("B", "2") + element("A", "3"),
         {{"A", "1"}, {"B", "2"}, {"A", "3"}}},
        {"nested element named by its path", "<A><B>x</B><C>y</C></A>",
         {{"A/B", "x"}, {"A/C", "y"}}},
        {"empty element gives no detail", "<Empty/>" + element("K", "v"), {{"K", "v"}}},
        {"ninth joins the eighth when named alike",
         element("D1", "1") + element("D2", "2") + element("D3", "3") + element("D4", "4") +
             element("D5", "5") + element("D6", "6") + element("D7", "7") + element("D8", "8") +
             element("D8", "9") + element("D9", "x"),
         {{"D1", "1"}, {"D2", "2"}, {"D3", "3"}, {"D4", "4"}, {"D5", "5"}, {"D6", "6"},
          {"D7", "7"}, {"D8", "89"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (auto &p : bothWays(errorDoc(element("Code", "InvalidArgument") + c.children))) {
            EXPECT_EQ(c.expected, p->extras());
            EXPECT_EQ(S3StatusErrorInvalidArgument, p->converted());
        }
    }
}

TEST(ErrorParser, ExtraDetailsStoreOverflow)
{
    // Larger than the whole store of 8192 bytes, so it cannot fit whatever was stored before it.
    const std::string big(9000, 'z');
    struct Case
    {
        const char *name;
        std::string children;
        Extras expected;
    };
    // Names and values share 8192 bytes, each with a terminating zero. The name A takes 2, so a
    // value of 8189 plus its zero fills the remaining 8190 exactly, and one of 8190 needs 8193 in
    // all. Unlike the message, a value that does not fit is dropped whole, along with its name.
    const std::vector<Case> cases = {
        // The big value overflows the store and is dropped; the store is
        // then full, so nothing after it fits either.
        {"value too big", element("A", "a") + element("Big", big) + element("C", "c"),
         {{"A", "a"}}},
        // An earlier detail of the same name is not extended by the
        // continuation rule once a later one was dropped.
        {"earlier detail survives", element("A", "a") + element("Big", big) + element("A", "b"),
         {{"A", "a"}}},
        {"fits exactly", element("A", std::string(8192 - 2 - 1, 'y')),
         {{"A", std::string(8192 - 2 - 1, 'y')}}},
        {"one byte over", element("A", std::string(8192 - 2, 'y')), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Fed byte by byte, an oversized value grows in the store until it no longer fits, so
        // dropping it must also take back the part already stored.
        for (auto &p : bothWays(errorDoc(element("Code", "InvalidArgument") + c.children))) {
            // A full store is not a parse failure, and the code in front of the details is still
            // converted.
            EXPECT_EQ(S3StatusOK, p->addStatus);
            EXPECT_EQ(c.expected, p->extras());
            EXPECT_LE(p->parser.extraDetailsNamesValuesSize, 8192);
        }
    }
}

TEST(ErrorParser, TextOutsideErrorIgnored)
{
    // The document is well formed and has familiar element names, but its root is not Error, so
    // nothing is taken from it and the status stays as it was.
    for (auto &p : bothWays("<Other><Code>NoSuchKey</Code><Message>m</Message><X>y</X></Other>")) {
        EXPECT_EQ(S3StatusOK, p->addStatus);
        EXPECT_EQ(S3StatusOK, p->converted());
        EXPECT_EQ(nullptr, p->details().message);
        EXPECT_EQ(0, p->details().extraDetailsCount);
    }
}

TEST(ErrorParser, HtmlErrorPageIsAParseFailure)
{
    // hr is opened but never closed, so the end tag of body does not match it and the page is not
    // well-formed XML.
    const std::string page =
        "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
        "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>server</center>\r\n"
        "</body>\r\n</html>\r\n";
    for (auto &p : bothWays(page)) {
        EXPECT_EQ(S3StatusXmlParseFailure, p->addStatus);
        // The page held no error code, so the conversion keeps the starting status; only the
        // result of the add tells of the failure.
        EXPECT_EQ(S3StatusOK, p->converted());
    }
    // The tags balance here. The failure comes from &nbsp;, which is not among the five entities
    // XML predefines.
    Parsed nbsp({"<!DOCTYPE html><html><body>Service&nbsp;Unavailable</body></html>"});
    EXPECT_EQ(S3StatusXmlParseFailure, nbsp.addStatus);
}

TEST(ErrorParser, FreshParserReportsNothing)
{
    // Uses a bare ErrorParser, because Parsed would hide the state between initialize and the
    // first add.
    ErrorParser parser;
    error_parser_initialize(&parser);
    EXPECT_EQ(nullptr, parser.s3ErrorDetails.message);
    EXPECT_EQ(nullptr, parser.s3ErrorDetails.resource);
    EXPECT_EQ(nullptr, parser.s3ErrorDetails.furtherDetails);
    EXPECT_EQ(0, parser.s3ErrorDetails.extraDetailsCount);
    EXPECT_EQ(parser.extraDetails, parser.s3ErrorDetails.extraDetails);
    // The XML parser is created only when there is something to parse, so deinitialize below also
    // has to cope with one that was never made.
    EXPECT_EQ(0, parser.errorXmlParserInitialized);
    S3Status status = S3StatusOK;
    error_parser_convert_status(&parser, &status);
    EXPECT_EQ(S3StatusOK, status);
    error_parser_deinitialize(&parser);
}

TEST(ErrorParser, ReusedAfterDeinitialize)
{
    ErrorParser parser;
    // The document with an extra detail comes first, so that a second initialize which failed to
    // clear the old details would leave K behind.
    const std::vector<std::pair<std::string, S3Status>> docs = {
        {errorDoc(element("Code", "NoSuchKey") + element("K", "1")), S3StatusErrorNoSuchKey},
        {errorDoc(element("Code", "SlowDown")), S3StatusErrorSlowDown},
    };
    for (const auto &d : docs) {
        // Initializing again is needed in each round, since the parser was taken down at the end
        // of the previous one.
        error_parser_initialize(&parser);
        EXPECT_EQ(S3StatusOK, error_parser_add(&parser, d.first.data(), (int) d.first.size()));
        S3Status status = S3StatusOK;
        error_parser_convert_status(&parser, &status);
        EXPECT_EQ(d.second, status);
        error_parser_deinitialize(&parser);
    }
    // The second document had no extra details, so the K of the first must not have survived in
    // the count.
    EXPECT_EQ(0, parser.s3ErrorDetails.extraDetailsCount);
}

}  // namespace

namespace {

TEST(ErrorParser, OtherServicesWrapTheirErrorAndLaterCodesHaveStatuses)
{
    // Error may be the root or stand directly inside one ErrorResponse, but no deeper. In the
    // first row Type is the one extra detail, while RequestId stands outside Error and is not
    // counted.
    const struct
    {
        const char *what;
        std::string doc;
        S3Status status;
        const char *message;
        size_t extras;
    } cases[] = {
        {"CloudFront's form",
         "<?xml version=\"1.0\"?>\n<ErrorResponse xmlns=\"http://cloudfront.amazonaws.com/doc/"
         "2020-05-31/\"><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>No</Message>"
         "</Error><RequestId>r1</RequestId></ErrorResponse>",
         S3StatusErrorAccessDenied, "No", 1},
        {"a code added later", "<Error><Code>NoSuchWebsiteConfiguration</Code></Error>",
         S3StatusErrorNoSuchWebsiteConfiguration, nullptr, 0},
        {"wrapped twice is not an error document",
         "<ErrorResponse><ErrorResponse><Error><Code>AccessDenied</Code></Error></ErrorResponse>"
         "</ErrorResponse>",
         S3StatusOK, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (auto &p : bothWays(c.doc)) {
            EXPECT_EQ(S3StatusOK, p->addStatus);
            EXPECT_EQ(c.status, p->converted());
            // Two null pointers count as equal here, so the rows without a message pass only if
            // the field is null.
            EXPECT_STREQ(c.message, p->details().message);
            EXPECT_EQ(c.extras, p->extras().size());
            // True for the doubly wrapped document too: this tells whether the document ended, not
            // whether it was an error document.
            EXPECT_TRUE(error_parser_whole(&p->parser));
        }
    }
}

TEST(ErrorParser, WholeOnlyWhenTheDocumentEnded)
{
    // The third row already contains a complete code, yet the root is still open, so having a
    // status does not mean having the whole document. White space after the root's end tag does no
    // harm.
    const std::pair<std::string, bool> cases[] = {
        {"<Error><Code>SlowDown</Code></Error>", true},
        {"<Error><Code>SlowDown</Code></Error>\n", true},
        {"<Error><Code>SlowDown</Code>", false},
        {"<Error><Code>Slow", false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        Parsed p({c.first});
        if (c.first.empty()) {
            // Nothing fed: no parser was made.
            ErrorParser fresh;
            // The empty row is checked on a parser that was initialized but given no data, and the
            // answer for it must be no as well.
            error_parser_initialize(&fresh);
            EXPECT_FALSE(error_parser_whole(&fresh));
            error_parser_deinitialize(&fresh);
            continue;
        }
        // The function returns an int, so it is turned into a bool before the comparison; any
        // nonzero value counts as yes.
        EXPECT_EQ(c.second, error_parser_whole(&p.parser) != 0);
    }
}

}  // namespace
