// response_headers_handler_add fed the input's lines (each up to and with its
// line feed), each in an allocation of exactly its length. The collected
// properties must point into the handler's stores and stay terminated there.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "response_headers_handler.h"

namespace fuzz_response_headers {

bool within(const char *p, const char *store, int size)
{
    return p >= store && p < store + size;
}

// A property is null or the start of its own store, terminated within it.
void checkProperty(const ResponseHeadersHandler &h, const char *p, int property)
{
    if (!p) {
        return;
    }
    FUZZ_CHECK(p == h.responsePropertyStrings[property]);
    FUZZ_CHECK(terminatedWithin(p, RESPONSE_PROPERTY_MAX + 1));
}

void checkHandler(const ResponseHeadersHandler &h)
{
    const S3ResponseProperties &p = h.responseProperties;
    FUZZ_CHECK(h.responseMetaDataStringsSize >= 0 &&
               h.responseMetaDataStringsSize <= RESPONSE_META_DATA_STRINGS_SIZE);
    checkProperty(h, p.requestId, 0);
    checkProperty(h, p.requestId2, 1);
    checkProperty(h, p.contentType, 2);
    checkProperty(h, p.server, 3);
    checkProperty(h, p.eTag, 4);
    FUZZ_CHECK(p.lastModified == -1);
    FUZZ_CHECK(p.metaDataCount >= 0 && p.metaDataCount <= S3_MAX_METADATA_COUNT);
    FUZZ_CHECK(p.metaDataCount == 0 ? p.metaData == nullptr : p.metaData == h.responseMetaData);
    const char *store = h.responseMetaDataStrings;
    for (int i = 0; i < p.metaDataCount; i++) {
        const S3NameValue &nv = p.metaData[i];
        FUZZ_CHECK(within(nv.name, store, h.responseMetaDataStringsSize));
        FUZZ_CHECK(within(nv.value, store, h.responseMetaDataStringsSize));
        FUZZ_CHECK(terminatedWithin(nv.name, store + h.responseMetaDataStringsSize - nv.name));
        FUZZ_CHECK(terminatedWithin(nv.value, store + h.responseMetaDataStringsSize - nv.value));
    }
}

FUZZ_TARGET
{
    std::unique_ptr<ResponseHeadersHandler> handler(new ResponseHeadersHandler);
    response_headers_handler_initialize(handler.get());
    size_t pos = 0;
    while (pos < size) {
        const uint8_t *nl = static_cast<const uint8_t *>(memchr(data + pos, '\n', size - pos));
        size_t len = nl ? static_cast<size_t>(nl - (data + pos)) + 1 : size - pos;
        std::vector<char> line(data + pos, data + pos + len);
        response_headers_handler_add(handler.get(), line.data(), static_cast<int>(len));
        checkHandler(*handler);
        pos += len;
    }
    return 0;
}

}  // namespace fuzz_response_headers
