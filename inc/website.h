/* Internal: the website configuration document, written and read. Not part
 * of the public interface. */
#ifndef TOLVANE_WEBSITE_H
#define TOLVANE_WEBSITE_H

#include "tolvane.h"

namespace tolvane_internal {

/* OK when rules is well-formed XML content that can stand inside a
 * RoutingRules element; S3StatusXmlParseFailure otherwise. */
S3Status website_check_rules(const char *rules);

/* The WebsiteConfiguration document of S3_set_website_configuration, in a
 * terminated buffer from malloc that the caller frees, or the status that
 * refuses it (as that call documents). */
S3Status website_compose(const S3WebsiteConfiguration *configuration, char **docReturn,
                         long *docLenReturn);

/* The reader of S3_get_website_configuration's answer, driven without a
 * request (fuzzing, tests): begin sets it up as the call does (null when out
 * of memory), add feeds one chunk of the body, end completes it with the
 * given request status and no error details, and frees it. */
void *website_reader_begin(const S3WebsiteConfigurationHandler *handler, void *callbackData);
S3Status website_reader_add(void *reader, const char *data, int dataLen);
void website_reader_end(void *reader, S3Status status);

}  // namespace tolvane_internal
using namespace tolvane_internal;

#endif /* TOLVANE_WEBSITE_H */
