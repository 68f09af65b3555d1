// Element-path reader over libxml2's push parser. The SAX1 table keeps
// element names as written and drops attributes; only the predefined entities
// resolve, so nothing outside the document is ever read. A document type
// declaration is refused outright: S3 never sends one, and its declarations
// would only cost memory.
#include "simplexml.h"

#include <libxml/parser.h>
#include <libxml/entities.h>
#include <string.h>

namespace tolvane_internal {

static xmlEntityPtr saxGetEntity(void *user_data, const xmlChar *name)
{
    (void) user_data;
    return xmlGetPredefinedEntity(name);
}

static void saxInternalSubset(void *user_data, const xmlChar *name,
                              const xmlChar *externalId, const xmlChar *systemId)
{
    (void) name;
    (void) externalId;
    (void) systemId;
    SimpleXml *simpleXml = (SimpleXml *) user_data;
    if (simpleXml->status == S3StatusOK) {
        simpleXml->status = S3StatusXmlParseFailure;
    }
    // Stops before any declaration of the subset is read.
    xmlStopParser((xmlParserCtxtPtr) simpleXml->xmlParser);
}

static void saxStartElement(void *user_data, const xmlChar *nameUtf8,
                            const xmlChar **attr)
{
    (void) attr;
    SimpleXml *simpleXml = (SimpleXml *) user_data;
    if (simpleXml->status != S3StatusOK) {
        return;
    }
    const char *name = (const char *) nameUtf8;
    int len = (int) strlen(name);
    // The separator is counted even for the root, which has none.
    if (len + simpleXml->elementPathLen + 1 > SIMPLEXML_PATH_SIZE - 1) {
        simpleXml->status = S3StatusXmlParseFailure;
        return;
    }
    char *end = simpleXml->elementPath + simpleXml->elementPathLen;
    if (simpleXml->elementPathLen) {
        *end++ = '/';
        simpleXml->elementPathLen++;
    }
    memcpy(end, name, len + 1);
    simpleXml->elementPathLen += len;
}

static void popElement(SimpleXml *simpleXml)
{
    int len = simpleXml->elementPathLen;
    while (len > 0 && simpleXml->elementPath[len - 1] != '/') {
        len--;
    }
    if (len > 0) {
        len--;  // drop the separator too
    }
    simpleXml->elementPath[len] = 0;
    simpleXml->elementPathLen = len;
}

static void saxEndElement(void *user_data, const xmlChar *name)
{
    (void) name;
    SimpleXml *simpleXml = (SimpleXml *) user_data;
    if (simpleXml->status != S3StatusOK) {
        return;
    }
    simpleXml->status = (*simpleXml->callback)(simpleXml->elementPath, 0, 0,
                                               simpleXml->callbackData);
    popElement(simpleXml);
}

static void saxCharacters(void *user_data, const xmlChar *ch, int len)
{
    SimpleXml *simpleXml = (SimpleXml *) user_data;
    if (simpleXml->status != S3StatusOK) {
        return;
    }
    simpleXml->status = (*simpleXml->callback)(simpleXml->elementPath,
                                               (const char *) ch, len,
                                               simpleXml->callbackData);
}

static void saxError(void *user_data, const char *msg, ...)
{
    (void) msg;
    SimpleXml *simpleXml = (SimpleXml *) user_data;
    if (simpleXml->status == S3StatusOK) {
        simpleXml->status = S3StatusXmlParseFailure;
    }
}

static xmlSAXHandler makeSaxHandler()
{
    xmlSAXHandler handler;
    memset(&handler, 0, sizeof(handler));
    handler.internalSubset = &saxInternalSubset;
    handler.getEntity = &saxGetEntity;
    handler.startElement = &saxStartElement;
    handler.endElement = &saxEndElement;
    handler.characters = &saxCharacters;
    handler.cdataBlock = &saxCharacters;
    handler.error = &saxError;
    handler.fatalError = &saxError;
    // initialized stays 0: libxml2 then uses the SAX1 element callbacks.
    return handler;
}

static const xmlSAXHandler saxHandlerG = makeSaxHandler();

void simplexml_initialize(SimpleXml *simpleXml, SimpleXmlCallback *callback,
                          void *callbackData)
{
    simpleXml->callback = callback;
    simpleXml->callbackData = callbackData;
    simpleXml->elementPath[0] = 0;
    simpleXml->elementPathLen = 0;
    simpleXml->status = S3StatusOK;
    simpleXml->xmlParser = 0;
}

S3Status simplexml_add(SimpleXml *simpleXml, const char *data, int dataLen)
{
    if (!simpleXml->xmlParser) {
        // libxml2 copies the handler table into its context.
        simpleXml->xmlParser = xmlCreatePushParserCtxt(
            (xmlSAXHandlerPtr) &saxHandlerG, simpleXml, 0, 0, 0);
        if (!simpleXml->xmlParser) {
            return S3StatusInternalError;
        }
    }
    if (xmlParseChunk((xmlParserCtxtPtr) simpleXml->xmlParser, data, dataLen, 0)) {
        return S3StatusXmlParseFailure;
    }
    return simpleXml->status;
}

static int isXmlSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

S3Status simplexml_add_document(SimpleXml *simpleXml, int *started, const char *data,
                                int dataLen)
{
    while (!*started && dataLen > 0 && isXmlSpace(*data)) {
        data++;
        dataLen--;
    }
    if (dataLen <= 0) {
        return S3StatusOK;
    }
    *started = 1;
    return simplexml_add(simpleXml, data, dataLen);
}

void simplexml_deinitialize(SimpleXml *simpleXml)
{
    if (simpleXml->xmlParser) {
        xmlParserCtxtPtr ctxt = (xmlParserCtxtPtr) simpleXml->xmlParser;
        // libxml2 keeps entity declarations in a document of its own even for
        // a SAX parser, and freeing the context does not free it.
        if (ctxt->myDoc) {
            xmlFreeDoc(ctxt->myDoc);
            ctxt->myDoc = 0;
        }
        xmlFreeParserCtxt(ctxt);
        simpleXml->xmlParser = 0;
    }
}

S3Status simplexml_finish(SimpleXml *simpleXml)
{
    if (!simpleXml->xmlParser) {
        return S3StatusXmlParseFailure;  // nothing came: no document
    }
    if (simpleXml->status == S3StatusOK &&
        xmlParseChunk((xmlParserCtxtPtr) simpleXml->xmlParser, 0, 0, 1)) {
        return S3StatusXmlParseFailure;
    }
    return simpleXml->status;
}

}  // namespace tolvane_internal
