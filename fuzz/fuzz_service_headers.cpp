// The response headers of a service request: the input's lines (each up to
// and with its line feed, each in an allocation of exactly its length) fed
// to the answer, which is asked for the names the option picks. Every value
// handed over is terminated and within its limit, and a failure is only ever
// a header too long.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "service.h"

namespace fuzz_service_headers {

FUZZ_TARGET
{
    static const char *const names[] = {"Location", "ETag", "x-amzn-RequestId", "X-A",
                                        "content-type"};
    unsigned option = size ? data[0] : 0;
    std::vector<const char *> wanted;
    for (unsigned i = 0; i < 5; i++) {
        if (option & (1u << i)) {
            wanted.push_back(names[i]);
        }
    }
    std::unique_ptr<ServiceAnswer> answer(new ServiceAnswer);
    FUZZ_CHECK(service_answer_initialize(answer.get(), static_cast<int>(wanted.size()),
                                         wanted.data()) == S3StatusOK);
    size_t pos = size ? 1 : 0;
    while (pos < size) {
        const uint8_t *nl = static_cast<const uint8_t *>(memchr(data + pos, '\n', size - pos));
        size_t len = nl ? static_cast<size_t>(nl - (data + pos)) + 1 : size - pos;
        std::vector<char> line(data + pos, data + pos + len);
        S3Status status = service_answer_add(answer.get(), line.data(), static_cast<int>(len));
        FUZZ_CHECK(status == S3StatusOK || status == S3StatusHeadersTooLong);
        if (status != S3StatusOK) {
            break;
        }
        pos += len;
    }
    FUZZ_CHECK(answer->httpStatus >= 0 && answer->httpStatus <= 999);
    S3NameValue pairs[S3_MAX_SERVICE_RESPONSE_HEADERS];
    service_answer_pairs(answer.get(), pairs);
    for (size_t i = 0; i < wanted.size(); i++) {
        FUZZ_CHECK(!strcmp(pairs[i].name, wanted[i]));
        if (pairs[i].value) {
            FUZZ_CHECK(terminatedWithin(pairs[i].value, S3_MAX_SERVICE_HEADER_VALUE_SIZE + 1));
        }
    }
    return 0;
}

}  // namespace fuzz_service_headers
