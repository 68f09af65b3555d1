// Upload of one local file as one object.
#ifndef PUBLISH_MYPUTOBJ_H
#define PUBLISH_MYPUTOBJ_H

#include <string>

#include "tolvane.h"

// Uploads the regular file at path under key with the given canned ACL, its
// content type, Content-MD5 and the reduced-redundancy storage class. True
// when the request was made (its outcome has then been printed); false,
// with nothing printed, when it could not be prepared.
bool putObject(const std::string &bucket, const std::string &key, const std::string &path,
               S3CannedAcl cannedAcl);

// Request body source: reads the next bytes from the open file (callbackData).
int myS3PutObjectDataCallback(int bufferSize, char *buffer, void *callbackData);

#endif
