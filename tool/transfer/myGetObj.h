// Download of one object into a local file.
#ifndef PUBLISH_MYGETOBJ_H
#define PUBLISH_MYGETOBJ_H

#include <string>

#include "tolvane.h"

// Downloads key into the file at path. The bytes go to a temporary file in
// the same directory, which replaces path only when the request ended with
// OK; otherwise path is left as it was. True when the request was made (its
// outcome has then been printed); false when it could not be prepared.
bool getObject(const std::string &bucket, const std::string &key, const std::string &path);

// Response body sink: writes the bytes to the open file (callbackData);
// aborts the download when the file takes fewer.
S3Status myGetObjectDataCallback(int bufferSize, const char *buffer, void *callbackData);

#endif
