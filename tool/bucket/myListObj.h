// The catalogue of the objects in a bucket.
#ifndef PUBLISH_MYLISTOBJ_H
#define PUBLISH_MYLISTOBJ_H

#include <functional>
#include <string>
#include <vector>

#include "s3/myS3Obj.h"
#include "tolvane.h"

// Adds every object of bucket to catalogue, listing 990 keys per request
// until a page the service marks as complete (or, from a service that does
// not mark them, an empty page). False only when the S3 context cannot be
// set up (no request is then made); a failed request ends the listing early
// and is reported by the response callbacks.
bool listObjects(const std::string &bucket, S3ObjSet &catalogue);

// As above, for the objects whose keys begin with prefix.
bool listObjects(const std::string &bucket, const std::string &prefix, S3ObjSet &catalogue);

// How a listing of the whole bucket ended.
enum class ListingEnd
{
    Complete,      // every page was listed
    AccessDenied,  // a request was refused with AccessDenied (credentials that may
                   // upload but not list): what came before it is listed
    Failed,        // a request failed otherwise (no connection, no such bucket...)
    NotStarted,    // the S3 context could not be set up; no request was made
};

// Lists the whole bucket into catalogue as listObjects does, and tells how
// the listing ended: the pages before a failed request stay in catalogue.
ListingEnd listBucket(const std::string &bucket, S3ObjSet &catalogue);

// The same, handing each page to sink as it arrives (in key order, each
// page's keys after the last page's).
using PageSink = std::function<void(std::vector<S3Obj> &&page)>;
ListingEnd listBucketPages(const std::string &bucket, const PageSink &sink);

// Lists one page of up to 990 keys after marker (empty: from the first key)
// into page. True once the request has been made.
bool listObjectHelper(const S3BucketContext &bucketContext, const std::string &marker,
                      std::vector<S3Obj> &page);

#endif
