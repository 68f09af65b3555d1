// The error document parser fed in chunks; after the feed its record must
// hold terminated, bounded texts and details that point into its own store.
#include <cstring>

#include "error_parser.h"
#include "fuzz_input.h"

namespace fuzz_error_parser {

bool inStore(const ErrorParser &ep, const char *p)
{
    return p >= ep.extraDetailsNamesValues &&
           p < ep.extraDetailsNamesValues + EXTRA_DETAILS_STORE_SIZE;
}

void checkText(const char *text, int len, const char *reported)
{
    FUZZ_CHECK(len >= 0 && len <= ERROR_TEXT_MAX);
    FUZZ_CHECK(terminatedWithin(text, ERROR_TEXT_MAX + 1));
    FUZZ_CHECK(strlen(text) <= static_cast<size_t>(len));
    FUZZ_CHECK(!reported || reported == text);
}

void checkRecord(const ErrorParser &ep)
{
    const S3ErrorDetails &d = ep.s3ErrorDetails;
    checkText(ep.code, ep.codeLen, nullptr);
    checkText(ep.message, ep.messageLen, d.message);
    checkText(ep.resource, ep.resourceLen, d.resource);
    checkText(ep.furtherDetails, ep.furtherDetailsLen, d.furtherDetails);
    FUZZ_CHECK(ep.extraDetailsNamesValuesSize >= 0 &&
               ep.extraDetailsNamesValuesSize <= EXTRA_DETAILS_STORE_SIZE);
    FUZZ_CHECK(d.extraDetails == ep.extraDetails);
    FUZZ_CHECK(d.extraDetailsCount >= 0 && d.extraDetailsCount <= EXTRA_DETAILS_SIZE);
    for (int i = 0; i < d.extraDetailsCount; i++) {
        const S3NameValue &nv = d.extraDetails[i];
        FUZZ_CHECK(inStore(ep, nv.name) && inStore(ep, nv.value));
        size_t nameRoom = ep.extraDetailsNamesValues + EXTRA_DETAILS_STORE_SIZE - nv.name;
        size_t valueRoom = ep.extraDetailsNamesValues + EXTRA_DETAILS_STORE_SIZE - nv.value;
        FUZZ_CHECK(terminatedWithin(nv.name, nameRoom));
        FUZZ_CHECK(terminatedWithin(nv.value, valueRoom));
        FUZZ_CHECK(nv.name[0] != 0);
    }
}

FUZZ_TARGET
{
    ChunkedInput in(data, size);
    // Large, and on the heap, as inside a request record.
    ErrorParser *ep = new ErrorParser;
    error_parser_initialize(ep);
    in.feed([&](const char *chunk, int len) {
        return error_parser_add(ep, chunk, len) == S3StatusOK;
    });
    checkRecord(*ep);

    S3Status status = S3StatusOK;
    error_parser_convert_status(ep, &status);
    if (ep->codeLen == 0) {
        FUZZ_CHECK(status == S3StatusOK);
    } else {
        // An error status: of the first table, or one of the codes added later.
        const bool later = status == S3StatusErrorNoSuchWebsiteConfiguration ||
                           status == S3StatusErrorNoSuchUpload ||
                           status == S3StatusErrorInvalidPart ||
                           status == S3StatusErrorInvalidPartOrder;
        FUZZ_CHECK((status >= S3StatusErrorAccessDenied && status <= S3StatusErrorUnknown) ||
                   later);
    }
    error_parser_deinitialize(ep);
    delete ep;
    return 0;
}

}  // namespace fuzz_error_parser
