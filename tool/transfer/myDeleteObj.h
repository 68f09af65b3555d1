// Deletion of one object.
#ifndef PUBLISH_MYDELETEOBJ_H
#define PUBLISH_MYDELETEOBJ_H

#include <string>

// Deletes key from bucket. True when the request was made (its outcome has
// then been printed); false when it could not be prepared.
bool deleteObject(const std::string &bucket, const std::string &key);

#endif
