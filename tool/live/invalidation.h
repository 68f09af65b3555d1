// The CDN invalidation after a run that changed anything
// (PUBLISH_CLOUDFRONT_DISTRIBUTION): one CloudFront CreateInvalidation
// request, signed with version 4 for the service "cloudfront" in us-east-1,
// naming every path that changed, or "/*" when there are more than
// PUBLISH_INVALIDATION_MAX.
#ifndef PUBLISH_LIVE_INVALIDATION_H
#define PUBLISH_LIVE_INVALIDATION_H

#include <cstdint>
#include <string>
#include <vector>

// A key as the path a viewer asks for: "/" and the key, percent-encoded but
// for letters, digits and -._~/!$&'()+,;=:@ (as browsers send them; "*",
// which CloudFront takes for a wildcard, is encoded too).
std::string invalidationPath(const std::string &key);

// The paths that name keys: each key's path, and for a key DIR/INDEX
// (INDEX: the index document, "index.html") also "/DIR/" and "/DIR", for
// the root's INDEX "/"; in order, each once. More than max: "/*" alone.
std::vector<std::string> invalidationPaths(const std::vector<std::string> &keys,
                                           const std::string &indexDocument, uint64_t max);

// The body of CreateInvalidation: an InvalidationBatch of paths (escaped)
// with callerReference.
std::string invalidationBatch(const std::vector<std::string> &paths,
                              const std::string &callerReference);

// A CallerReference of its own for each run: the time, the process and a
// random number ("publish-1797556822-4242-9f3a01bc").
std::string newCallerReference();

// Invalidates the paths of keys in the distribution of the settings:
// "invalidate:N paths", then the response's lines (a dry run: each path as
// "invalidate path:PATH", then "dry run"). A failure is reported and fails
// the run; nothing else is undone. Nothing when no distribution is set or
// keys is empty.
void invalidateChanges(const std::vector<std::string> &keys, const std::string &bucket,
                       bool dryRun);

#endif
