// How the tool signs and addresses its requests, and where its credentials
// come from: PUBLISH_SIGNATURE, PUBLISH_REGION, PUBLISH_URI_STYLE, and the
// AWS_* variables when no key file is named.
#ifndef PUBLISH_REQUESTSETTINGS_H
#define PUBLISH_REQUESTSETTINGS_H

#include <string>

#include "tolvane.h"

extern S3SignatureVersion signatureSetting;  // PUBLISH_SIGNATURE: v2 (default) or v4
extern std::string regionSetting;            // PUBLISH_REGION, default us-east-1
extern S3UriStyle uriStyleSetting;           // PUBLISH_URI_STYLE: path (default) or virtual
// How the endpoint is reached: HTTPS, unless PUBLISH_ENDPOINT begins "http://".
extern S3Protocol protocolSetting;
// AWS_SESSION_TOKEN, sent with the AWS_* credentials (empty: none).
extern std::string sessionTokenSetting;

// Reads the settings above and checks them, the bucket name against the
// rules of virtual-hosted addressing and the AWS_* credentials, before any
// request is made. False, with one line for the user in problem (never a
// secret), when a value cannot be used.
bool loadRequestSettings(std::string &problem);

// PUBLISH_ENDPOINT as the library takes it: "HOST[:PORT]" alone, or an
// address "https://HOST[:PORT][/]" (the same) or "http://HOST[:PORT][/]"
// (plain HTTP). False, with one line in problem, for any other scheme, a
// path, or nothing before the end. name: the setting the lines name.
bool parseEndpoint(const std::string &value, std::string &host, S3Protocol &protocol,
                   std::string &problem, const char *name = "PUBLISH_ENDPOINT");

// The warning line of a run whose endpoint is plain HTTP; empty otherwise.
std::string endpointWarning();

// Sets the bucket context's protocol, signature version, region, URI style
// and security token from the settings.
void applyRequestSettings(S3BucketContext &bucketContext);

// Why bucket cannot be named in the host name of an HTTPS request (lower-case
// letters, digits and hyphens, 3 to 63 of them, a letter or digit at each
// end); empty when it can.
std::string virtualHostBucketProblem(const std::string &bucket);

#endif
