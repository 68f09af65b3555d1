// Bucket website configuration: GET, PUT and DELETE of the ?website
// sub-resource. The document read keeps its routing rules as an XML
// fragment, written again from the parser's events, so that a caller can
// change the index and error documents and send the rules back as they were.
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>

#include "request.h"
#include "sigv4.h"
#include "simplexml.h"
#include "tolvane.h"
#include "util.h"
#include "website.h"

namespace tolvane_internal {

namespace {

const char kRoot[] = "WebsiteConfiguration";
const char kRulesPath[] = "WebsiteConfiguration/RoutingRules";
const int kProtocolCapacity = 16;

// Absent and closed are kept apart so that a missing element reaches the caller as null and one
// that came empty as an empty text. rulesState uses the same values.
enum FieldState { fieldAbsent = 0, fieldOpen, fieldClosed };

struct WebsiteField
{
    char text[S3_MAX_WEBSITE_TEXT_SIZE + 1];
    int len;
    int state;
};

}  // namespace

// The reader of an answer and the caller's handler; on the heap, freed by
// its completion.
struct WebsiteReader
{
    SimpleXml simpleXml;
    S3ResponsePropertiesCallback *propertiesCallback;
    S3WebsiteConfigurationCallback *configurationCallback;
    S3ResponseCompleteCallback *completeCallback;
    void *callbackData;
    int rootClosed;
    WebsiteField suffix;
    WebsiteField errorKey;
    WebsiteField hostName;
    WebsiteField protocol;
    // The routing rules written again, and the elements open in them
    // ("RoutingRule/Condition"), relative to RoutingRules.
    int rulesState;
    int rulesLen;
    char rules[S3_MAX_ROUTING_RULES_SIZE + 1];
    // Length of open, zero when no element inside RoutingRules is open. rules_open lengthens the
    // two together and rules_close shortens them, and both rely on the two agreeing.
    int openLen;
    char open[SIMPLEXML_PATH_SIZE];
};

namespace {

void clear_field(WebsiteField *field)
{
    field->text[0] = 0;
    field->len = 0;
    field->state = fieldAbsent;
}

// Takes one parser event for a field: text is added to what is there, and null data marks the
// element's end. An element without text goes from absent straight to closed and keeps an empty
// text.
S3Status field_event(WebsiteField *field, int capacity, const char *data, int dataLen)
{
    // A second element of the same name would run into the first.
    if (field->state == fieldClosed) {
        return S3StatusXmlParseFailure;
    }
    if (!data) {
        field->state = fieldClosed;
        return S3StatusOK;
    }
    // Compared by subtraction, so a large dataLen cannot overflow a sum. With capacity 16 and 10
    // bytes held, 6 more are taken and 7 are refused. Because the check comes first, appendText's
    // result is not looked at.
    if (dataLen > capacity - field->len) {
        return S3StatusXmlDocumentTooLarge;
    }
    appendText(field->text, &field->len, capacity, data, dataLen);
    field->state = fieldOpen;
    return S3StatusOK;
}

S3Status rules_append(WebsiteReader *r, const char *text, int len)
{
    if (!appendText(r->rules, &r->rulesLen, S3_MAX_ROUTING_RULES_SIZE, text, len)) {
        return S3StatusXmlDocumentTooLarge;
    }
    return S3StatusOK;
}

// Text of the rules as XML again: the parser gave it decoded.
S3Status rules_text(WebsiteReader *r, const char *data, int dataLen)
{
    S3Status status = S3StatusOK;
    for (int i = 0; i < dataLen && status == S3StatusOK; i++) {
        switch (data[i]) {
        case '&': status = rules_append(r, "&amp;", 5); break;
        case '<': status = rules_append(r, "&lt;", 4); break;
        case '>': status = rules_append(r, "&gt;", 4); break;
        // A carriage return is written as a character reference because an XML parser turns a bare
        // one into a line feed. Quotes can stay as they are: they matter only inside tags.
        case '\r': status = rules_append(r, "&#13;", 5); break;
        default: status = rules_append(r, data + i, 1); break;
        }
    }
    return status;
}

// Writes the start tags of the elements of path (relative to RoutingRules)
// that are not open yet. The parser reports no start tags, but an element's
// start always comes after the event before it and before the first inside
// it, so they can be written when that first event arrives.
S3Status rules_open(WebsiteReader *r, const char *path)
{
    int pathLen = static_cast<int>(strlen(path));
    // What is open must be path itself or an ancestor of it. The test for the slash compares whole
    // names: with RoutingRule open, RoutingRule/Condition passes but RoutingRules does not.
    if (r->openLen > pathLen || strncmp(path, r->open, r->openLen) ||
        (r->openLen && pathLen > r->openLen && path[r->openLen] != '/')) {
        return S3StatusXmlParseFailure;  // cannot happen with a parser's events
    }
    // Starts after the part already open. With RoutingRule open and RoutingRule/Condition
    // arriving, at is 11, the slash is skipped, and only the start tag of Condition is written,
    // from offset 12. When path is already open the loop does not run.
    int at = r->openLen;
    while (at < pathLen) {
        if (path[at] == '/') {
            at++;
        }
        int end = at;
        while (end < pathLen && path[end] != '/') {
            end++;
        }
        S3Status status = rules_append(r, "<", 1);
        if (status == S3StatusOK) {
            status = rules_append(r, path + at, end - at);
        }
        if (status == S3StatusOK) {
            status = rules_append(r, ">", 1);
        }
        if (status != S3StatusOK) {
            return status;
        }
        at = end;
    }
    memcpy(r->open, path, static_cast<size_t>(pathLen) + 1);
    r->openLen = pathLen;
    return S3StatusOK;
}

// Ends the innermost open element and makes its parent the open one. rules_open must have run for
// the same path first, so that an element without text still gets its start tag.
S3Status rules_close(WebsiteReader *r)
{
    // Finds the last name in open. For RoutingRule/Condition start is 12, the end tag of Condition
    // is written, and openLen becomes 11, which drops the slash as well. For a single name start
    // is 0 and nothing stays open.
    int start = r->openLen;
    while (start > 0 && r->open[start - 1] != '/') {
        start--;
    }
    S3Status status = rules_append(r, "</", 2);
    if (status == S3StatusOK) {
        status = rules_append(r, r->open + start, r->openLen - start);
    }
    if (status == S3StatusOK) {
        status = rules_append(r, ">", 1);
    }
    r->openLen = start > 0 ? start - 1 : 0;
    r->open[r->openLen] = 0;
    return status;
}

// Handles one event of RoutingRules, with path relative to it and empty for RoutingRules itself.
// The RoutingRules tags are left out of the fragment, since website_compose puts them around the
// rules it is given.
S3Status rules_event(WebsiteReader *r, const char *path, const char *data, int dataLen)
{
    if (r->rulesState == fieldClosed) {
        return S3StatusXmlParseFailure;
    }
    if (!*path && !data) {
        r->rulesState = fieldClosed;
        return S3StatusOK;
    }
    r->rulesState = fieldOpen;
    S3Status status = rules_open(r, path);
    if (status != S3StatusOK) {
        return status;
    }
    return data ? rules_text(r, data, dataLen) : rules_close(r);
}

// The parser's callback for an answer, sorting events by element path: the root, the routing
// rules, then the four plain fields. Elements below the root that match none of these are passed
// over, so a document with additions still reads.
S3Status website_xml(const char *elementPath, const char *data, int dataLen, void *callbackData)
{
    WebsiteReader *r = static_cast<WebsiteReader *>(callbackData);
    const int rootLen = sizeof(kRoot) - 1;
    if (strncmp(elementPath, kRoot, rootLen) ||
        (elementPath[rootLen] && elementPath[rootLen] != '/')) {
        return S3StatusXmlParseFailure;  // not a website configuration
    }
    if (!elementPath[rootLen]) {
        if (!data) {
            r->rootClosed = 1;
        }
        return S3StatusOK;
    }
    const int rulesLen = sizeof(kRulesPath) - 1;
    if (!strncmp(elementPath, kRulesPath, rulesLen) &&
        (!elementPath[rulesLen] || elementPath[rulesLen] == '/')) {
        const char *inside = elementPath + rulesLen;
        return rules_event(r, *inside ? inside + 1 : inside, data, dataLen);
    }
    const char *path = elementPath + rootLen + 1;
    const struct
    {
        const char *path;
        WebsiteField *field;
        int capacity;
    } fields[] = {
        {"IndexDocument/Suffix", &r->suffix, S3_MAX_WEBSITE_TEXT_SIZE},
        {"ErrorDocument/Key", &r->errorKey, S3_MAX_WEBSITE_TEXT_SIZE},
        {"RedirectAllRequestsTo/HostName", &r->hostName, S3_MAX_WEBSITE_TEXT_SIZE},
        {"RedirectAllRequestsTo/Protocol", &r->protocol, kProtocolCapacity},
    };
    for (const auto &f : fields) {
        if (!strcmp(path, f.path)) {
            return field_event(f.field, f.capacity, data, dataLen);
        }
    }
    return S3StatusOK;
}

const char *field_value(const WebsiteField *field)
{
    return field->state == fieldAbsent ? nullptr : field->text;
}

// The whole answer is in: the caller gets the configuration only when it
// came as one whole document.
S3Status website_deliver(WebsiteReader *r)
{
    S3Status status = simplexml_finish(&r->simpleXml);
    // The parser's verdict comes first; rootClosed then refuses an answer in which the root
    // element did not end, so the caller is not shown a half-filled configuration.
    if (status == S3StatusOK && !r->rootClosed) {
        status = S3StatusXmlParseFailure;
    }
    if (status != S3StatusOK) {
        return status;
    }
    S3WebsiteConfiguration configuration;
    configuration.indexDocumentSuffix = field_value(&r->suffix);
    configuration.errorDocumentKey = field_value(&r->errorKey);
    configuration.redirectHostName = field_value(&r->hostName);
    configuration.redirectProtocol = field_value(&r->protocol);
    configuration.routingRules = r->rulesState == fieldAbsent ? nullptr : r->rules;
    // The handler's status becomes the status of the whole request. The texts lie inside the
    // reader, which is freed soon after, so a handler that needs them later must copy them.
    return r->configurationCallback(&configuration, r->callbackData);
}

S3Status website_reader_properties(const S3ResponseProperties *properties, void *callbackData)
{
    WebsiteReader *r = static_cast<WebsiteReader *>(callbackData);
    return r->propertiesCallback ? r->propertiesCallback(properties, r->callbackData)
                                 : S3StatusOK;
}

S3Status website_reader_data(int bufferSize, const char *buffer, void *callbackData)
{
    WebsiteReader *r = static_cast<WebsiteReader *>(callbackData);
    return simplexml_add(&r->simpleXml, buffer, bufferSize);
}

// Ends the reader's life, whatever the status. The configuration is delivered only if the request
// itself succeeded, and a failure found then replaces the status. The callback and its data are
// copied out because the reader is freed before the callback runs.
void website_reader_complete(S3Status status, const S3ErrorDetails *details, void *callbackData)
{
    WebsiteReader *r = static_cast<WebsiteReader *>(callbackData);
    if (status == S3StatusOK) {
        status = website_deliver(r);
    }
    S3ResponseCompleteCallback *complete = r->completeCallback;
    void *data = r->callbackData;
    simplexml_deinitialize(&r->simpleXml);
    free(r);
    complete(status, details, data);
}

// ---- the document written ------------------------------------------------

// Bytes of text escaped for XML, or -1 for a character XML cannot carry.
long escaped_length(const char *text)
{
    long n = 0;
    // Read as unsigned, or bytes of 0x80 and up would be negative where char is signed and be
    // refused as control characters. The sizes must match what put_escaped writes: a&b counts 1 +
    // 5 + 1 = 7.
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; c++) {
        switch (*c) {
        case '&': n += 5; break;
        case '<': case '>': n += 4; break;
        case '"': case '\'': n += 6; break;
        case '\r': n += 5; break;
        case '\t': case '\n': n += 1; break;
        default:
            // Control characters other than tab, line feed and carriage return are not allowed in
            // XML 1.0, not even as references.
            if (*c < 0x20) {
                return -1;
            }
            n += 1;
            break;
        }
    }
    return n;
}

void put_text(char *doc, long *len, const char *text, long n)
{
    memcpy(doc + *len, text, static_cast<size_t>(n));
    *len += n;
}

// The replacements must keep the lengths counted in escaped_length; a change to one needs the
// other, or the document outgrows its buffer.
void put_escaped(char *doc, long *len, const char *text)
{
    for (; *text; text++) {
        switch (*text) {
        case '&': put_text(doc, len, "&amp;", 5); break;
        case '<': put_text(doc, len, "&lt;", 4); break;
        case '>': put_text(doc, len, "&gt;", 4); break;
        case '"': put_text(doc, len, "&quot;", 6); break;
        case '\'': put_text(doc, len, "&apos;", 6); break;
        case '\r': put_text(doc, len, "&#13;", 5); break;
        default: put_text(doc, len, text, 1); break;
        }
    }
}

// Null and empty mean the same when writing: the element is left out. An element read as empty is
// therefore not sent back.
bool present(const char *text)
{
    return text && *text;
}

S3Status accept_nothing(const char *, const char *, int, void *)
{
    return S3StatusOK;
}

}  // namespace

// Parses the fragment inside a RoutingRules element of its own, because a document needs one root
// and the fragment may hold several rules. It tests that the XML is well formed, not that the
// rules make sense. The argument must not be null.
S3Status website_check_rules(const char *rules)
{
    static const char open[] = "<RoutingRules>";
    static const char close[] = "</RoutingRules>";
    SimpleXml xml;
    simplexml_initialize(&xml, accept_nothing, nullptr);
    S3Status status = simplexml_add(&xml, open, sizeof(open) - 1);
    size_t len = strlen(rules);
    // Fed in pieces: the parser takes an int.
    for (size_t at = 0; status == S3StatusOK && at < len; at += 1 << 20) {
        // At most 1,048,576 bytes a turn: 2,500,000 bytes go as two full pieces and one of
        // 402,848.
        size_t n = len - at < (1u << 20) ? len - at : (1u << 20);
        status = simplexml_add(&xml, rules + at, static_cast<int>(n));
    }
    if (status == S3StatusOK) {
        status = simplexml_add(&xml, close, sizeof(close) - 1);
    }
    if (status == S3StatusOK) {
        // Content that closed RoutingRules early leaves something after the
        // root, which a whole document does not have.
        status = simplexml_finish(&xml);
    }
    simplexml_deinitialize(&xml);
    return status;
}

// Builds the document in two passes, one that checks and counts and one that writes into a buffer
// of that size. On success the caller owns the malloc'ed text; on failure no document is left
// allocated and the two results are untouched.
S3Status website_compose(const S3WebsiteConfiguration *configuration, char **docReturn,
                         long *docLenReturn)
{
    struct Element
    {
        const char *open;
        const char *text;
        const char *close;
    };
    const S3WebsiteConfiguration &c = *configuration;
    // The writing loop goes by position here: entries 2 and 3 are the ones wrapped in
    // RedirectAllRequestsTo, so a new entry or another order needs its indices changed too.
    const Element texts[] = {
        {"<IndexDocument><Suffix>", c.indexDocumentSuffix, "</Suffix></IndexDocument>"},
        {"<ErrorDocument><Key>", c.errorDocumentKey, "</Key></ErrorDocument>"},
        {"<HostName>", c.redirectHostName, "</HostName>"},
        {"<Protocol>", c.redirectProtocol, "</Protocol>"},
    };
    static const char head[] =
        "<WebsiteConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    static const char tail[] = "</WebsiteConfiguration>";
    static const char redirectOpen[] = "<RedirectAllRequestsTo>";
    static const char redirectClose[] = "</RedirectAllRequestsTo>";
    static const char rulesOpen[] = "<RoutingRules>";
    static const char rulesClose[] = "</RoutingRules>";

    // Counts all wrappers, written or not, with the terminating null of each, so the result is an
    // upper bound that has room for the final null.
    long size = sizeof(head) + sizeof(tail) + sizeof(redirectOpen) + sizeof(redirectClose) +
                sizeof(rulesOpen) + sizeof(rulesClose);
    for (const Element &e : texts) {
        if (!present(e.text)) {
            continue;
        }
        if (strnlen(e.text, S3_MAX_WEBSITE_TEXT_SIZE + 1) > S3_MAX_WEBSITE_TEXT_SIZE) {
            return S3StatusXmlDocumentTooLarge;
        }
        long n = escaped_length(e.text);
        if (n < 0) {
            return S3StatusErrorInvalidArgument;
        }
        size += static_cast<long>(strlen(e.open) + strlen(e.close)) + n;
    }
    if (present(c.routingRules)) {
        size_t n = strnlen(c.routingRules, S3_MAX_ROUTING_RULES_SIZE + 1);
        if (n > S3_MAX_ROUTING_RULES_SIZE) {
            return S3StatusXmlDocumentTooLarge;
        }
        // The rules go into the document unescaped, so they have to be well formed by themselves;
        // otherwise they could end RoutingRules early and add elements after it.
        S3Status status = website_check_rules(c.routingRules);
        if (status != S3StatusOK) {
            return status;
        }
        size += static_cast<long>(n);
    }

    char *doc = static_cast<char *>(malloc(static_cast<size_t>(size)));
    if (!doc) {
        return S3StatusOutOfMemory;
    }
    long len = 0;
    put_text(doc, &len, head, sizeof(head) - 1);
    const bool redirect = present(c.redirectHostName) || present(c.redirectProtocol);
    for (int i = 0; i < 4; i++) {
        const Element &e = texts[i];
        if (i == 2 && redirect) {
            put_text(doc, &len, redirectOpen, sizeof(redirectOpen) - 1);
        }
        if (present(e.text)) {
            put_text(doc, &len, e.open, static_cast<long>(strlen(e.open)));
            put_escaped(doc, &len, e.text);
            put_text(doc, &len, e.close, static_cast<long>(strlen(e.close)));
        }
        if (i == 3 && redirect) {
            put_text(doc, &len, redirectClose, sizeof(redirectClose) - 1);
        }
    }
    if (present(c.routingRules)) {
        put_text(doc, &len, rulesOpen, sizeof(rulesOpen) - 1);
        put_text(doc, &len, c.routingRules, static_cast<long>(strlen(c.routingRules)));
        put_text(doc, &len, rulesClose, sizeof(rulesClose) - 1);
    }
    put_text(doc, &len, tail, sizeof(tail) - 1);
    doc[len] = 0;
    *docReturn = doc;
    *docLenReturn = len;
    return S3StatusOK;
}

// Makes a reader that website_reader_end, or a request's completion, later frees. It returns null
// when out of memory, without calling the handler. The memory is not zeroed, so a new member must
// be given a value here.
void *website_reader_begin(const S3WebsiteConfigurationHandler *handler, void *callbackData)
{
    WebsiteReader *r = static_cast<WebsiteReader *>(malloc(sizeof(WebsiteReader)));
    if (!r) {
        return nullptr;
    }
    simplexml_initialize(&r->simpleXml, website_xml, r);
    r->propertiesCallback = handler->responseHandler.propertiesCallback;
    r->configurationCallback = handler->websiteConfigurationCallback;
    r->completeCallback = handler->responseHandler.completeCallback;
    r->callbackData = callbackData;
    r->rootClosed = 0;
    clear_field(&r->suffix);
    clear_field(&r->errorKey);
    clear_field(&r->hostName);
    clear_field(&r->protocol);
    r->rulesState = fieldAbsent;
    r->rulesLen = 0;
    r->rules[0] = 0;
    r->openLen = 0;
    r->open[0] = 0;
    return r;
}

// Lets a caller feed an answer without a request: begin, the adds, then one end, which frees the
// reader. The configuration is delivered only if website_reader_end is given S3StatusOK.
S3Status website_reader_add(void *reader, const char *data, int dataLen)
{
    return website_reader_data(dataLen, data, reader);
}

void website_reader_end(void *reader, S3Status status)
{
    website_reader_complete(status, nullptr, reader);
}

}  // namespace tolvane_internal

// ---------------------------------------------------------------------------
// The calls

namespace {

// A document to send and the caller's handler; freed by its completion.
struct WebsiteWriter
{
    S3ResponsePropertiesCallback *propertiesCallback;
    S3ResponseCompleteCallback *completeCallback;
    void *callbackData;
    char *doc;
    long docLen;
    long docSent;
    // Base64 of 16 bytes takes 24 characters, and the terminator one more.
    char md5[32];
};

S3Status writer_properties(const S3ResponseProperties *properties, void *callbackData)
{
    WebsiteWriter *w = static_cast<WebsiteWriter *>(callbackData);
    return w->propertiesCallback ? w->propertiesCallback(properties, w->callbackData)
                                 : S3StatusOK;
}

// Gives the next part of the document, and 0 when all is sent. A document of 100,000 bytes with a
// buffer of 65,536 goes out as 65,536, then 34,464, then 0.
int writer_data(int bufferSize, char *buffer, void *callbackData)
{
    WebsiteWriter *w = static_cast<WebsiteWriter *>(callbackData);
    long left = w->docLen - w->docSent;
    int n = bufferSize < left ? bufferSize : static_cast<int>(left);
    if (n <= 0) {
        return 0;
    }
    memcpy(buffer, w->doc + w->docSent, static_cast<size_t>(n));
    w->docSent += n;
    return n;
}

// Also called directly by S3_set_website_configuration when the digest fails, so it must not
// assume that a request was started. As in the reader, the callback comes after the frees.
void writer_complete(S3Status status, const S3ErrorDetails *details, void *callbackData)
{
    WebsiteWriter *w = static_cast<WebsiteWriter *>(callbackData);
    S3ResponseCompleteCallback *complete = w->completeCallback;
    void *data = w->callbackData;
    free(w->doc);
    free(w);
    complete(status, details, data);
}

RequestParams website_request(HttpRequestType type, const S3BucketContext *bucketContext)
{
    RequestParams params;
    memset(&params, 0, sizeof(params));
    params.httpRequestType = type;
    params.bucketContext = *bucketContext;
    params.subResource = "website";
    return params;
}

}  // namespace

void S3_get_website_configuration(const S3BucketContext *bucketContext,
                                  S3RequestContext *requestContext,
                                  const S3WebsiteConfigurationHandler *handler,
                                  void *callbackData)
{
    void *reader = website_reader_begin(handler, callbackData);
    if (!reader) {
        handler->responseHandler.completeCallback(S3StatusOutOfMemory, nullptr, callbackData);
        return;
    }
    RequestParams params = website_request(HttpRequestTypeGET, bucketContext);
    params.propertiesCallback = website_reader_properties;
    params.fromS3Callback = website_reader_data;
    params.completeCallback = website_reader_complete;
    // From here the reader belongs to website_reader_complete, which frees it, so nothing after
    // the call may touch it.
    params.callbackData = reader;
    request_perform(&params, requestContext);
}

void S3_set_website_configuration(const S3BucketContext *bucketContext,
                                  const S3WebsiteConfiguration *configuration,
                                  S3RequestContext *requestContext,
                                  const S3ResponseHandler *handler, void *callbackData)
{
    WebsiteWriter *w = static_cast<WebsiteWriter *>(calloc(1, sizeof(WebsiteWriter)));
    if (!w) {
        handler->completeCallback(S3StatusOutOfMemory, nullptr, callbackData);
        return;
    }
    S3Status status = website_compose(configuration, &w->doc, &w->docLen);
    if (status != S3StatusOK) {
        free(w);
        handler->completeCallback(status, nullptr, callbackData);
        return;
    }
    // Set before the digest is made, since a failure there reports through writer_complete, which
    // calls these.
    w->propertiesCallback = handler->propertiesCallback;
    w->completeCallback = handler->completeCallback;
    w->callbackData = callbackData;

    // The service wants the document's Content-MD5 for this sub-resource.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    if (!EVP_Digest(w->doc, static_cast<size_t>(w->docLen), digest, &digestLen, EVP_md5(),
                    nullptr) || digestLen != 16) {
        writer_complete(S3StatusInternalError, nullptr, w);
        return;
    }
    w->md5[base64Encode(digest, 16, w->md5)] = 0;

    S3PutProperties properties;
    memset(&properties, 0, sizeof(properties));
    properties.md5 = w->md5;
    // Minus one stands for no expiry, so the zero from memset has to be replaced.
    properties.expires = -1;
    RequestParams params = website_request(HttpRequestTypePUT, bucketContext);
    params.putProperties = &properties;
    params.toS3Callback = writer_data;
    params.toS3CallbackTotalSize = w->docLen;
    params.propertiesCallback = writer_properties;
    params.completeCallback = writer_complete;
    params.callbackData = w;
    sigv4_request_perform(&params, requestContext);
}

void S3_delete_website_configuration(const S3BucketContext *bucketContext,
                                     S3RequestContext *requestContext,
                                     const S3ResponseHandler *handler, void *callbackData)
{
    // Nothing is allocated, so the caller's callbacks and data go into the request directly,
    // without a completion in between to free anything.
    RequestParams params = website_request(HttpRequestTypeDELETE, bucketContext);
    params.propertiesCallback = handler->propertiesCallback;
    params.completeCallback = handler->completeCallback;
    params.callbackData = callbackData;
    request_perform(&params, requestContext);
}
