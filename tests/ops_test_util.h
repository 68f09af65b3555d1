// Shared pieces of the object, listing and bucket tests: a recorder for the
// response callbacks and byte sources and sinks for the data callbacks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tolvane.h"

namespace opstest {

// What one request reported through its callbacks.
struct Outcome
{
    int propertiesCalls = 0;
    int completeCalls = 0;
    // Starts as a failure, so a request whose completion never ran does not look like a success.
    S3Status status = S3StatusInternalError;
    // Tells a null details pointer from details without a message; both leave errorMessage empty.
    bool errorDetailsNull = false;
    std::string errorMessage;
    std::string contentType;
    uint64_t contentLength = 0;
    std::string eTag;
    int64_t lastModified = -2;
    std::map<std::string, std::string> metaData;
    std::string body;          // bytes received by a get
    std::string upload;        // bytes a put sends
    size_t uploadOffset = 0;
    int uploadCalls = 0;
};

// Keeps what the last call brought: each field is overwritten and the metadata map cleared first.
// Missing texts become empty, and of two metadata entries with the same name the later one stays.
inline S3Status recordProperties(const S3ResponseProperties *p, void *data)
{
    Outcome *o = static_cast<Outcome *>(data);
    o->propertiesCalls++;
    o->contentType = p->contentType ? p->contentType : "";
    o->contentLength = p->contentLength;
    o->eTag = p->eTag ? p->eTag : "";
    o->lastModified = p->lastModified;
    o->metaData.clear();
    for (int i = 0; i < p->metaDataCount; i++) {
        o->metaData[p->metaData[i].name] = p->metaData[i].value;
    }
    return S3StatusOK;
}

inline void recordComplete(S3Status status, const S3ErrorDetails *details, void *data)
{
    Outcome *o = static_cast<Outcome *>(data);
    o->completeCalls++;
    o->status = status;
    o->errorDetailsNull = details == nullptr;
    o->errorMessage = details && details->message ? details->message : "";
}

// Hands out upload from uploadOffset on. Ten bytes with a buffer of four go as 4, 4 and 2, and a
// further call returns 0, the end; uploadCalls counts that one too. A second request with the same
// Outcome needs uploadOffset set back to 0.
inline int supplyUpload(int bufferSize, char *buffer, void *data)
{
    Outcome *o = static_cast<Outcome *>(data);
    o->uploadCalls++;
    size_t n = std::min(static_cast<size_t>(bufferSize), o->upload.size() - o->uploadOffset);
    o->upload.copy(buffer, n, o->uploadOffset);
    o->uploadOffset += n;
    return static_cast<int>(n);
}

inline S3Status receiveBody(int bufferSize, const char *buffer, void *data)
{
    static_cast<Outcome *>(data)->body.append(buffer, static_cast<size_t>(bufferSize));
    return S3StatusOK;
}

// Constants at namespace scope are internal to each source file in C++, so the header can define
// them and still be included by several tests. The data passed with these three must be an
// Outcome.
const S3ResponseHandler responseHandler = {recordProperties, recordComplete};
const S3PutObjectHandler putHandler = {{recordProperties, recordComplete}, supplyUpload};
const S3GetObjectHandler getHandler = {{recordProperties, recordComplete}, receiveBody};

// A JSON string literal of an ASCII text, for the scripted server's steps.
inline std::string jsonString(const std::string &text)
{
    std::string out = "\"";
    // Unsigned, so that a byte of 0x80 or more is not taken for a control character. A line feed,
    // 0x0a, takes the hex branch and gives a backslash and u000a.
    for (unsigned char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        }
        else if (ch < 0x20) {
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
        else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

// Put properties with nothing set: no headers, no expiry.
inline S3PutProperties noProperties()
{
    S3PutProperties p = {};
    p.expires = -1;
    return p;
}

// A listing as the list callback received it, batch by batch.
struct Listing
{
    Outcome outcome;
    // One entry per callback, while keys and the other item lists run on across batches: batches
    // of 2 and 1 give two entries here but three keys.
    std::vector<int> batchSizes;
    std::vector<int> prefixBatchSizes;
    std::vector<std::string> keys;
    std::vector<std::string> eTags;
    std::vector<uint64_t> sizes;
    std::vector<int64_t> times;
    std::vector<std::string> ownerIds;        // "(null)" for a null pointer
    std::vector<std::string> prefixes;
    std::vector<int> truncatedFlags;
    std::vector<std::string> nextMarkers;
    S3Status answer = S3StatusOK;  // what the list callback returns
};

// key and eTag are made into strings directly and must not be null; nextMarker and ownerId may be.
// The returned answer lets a test make the callback fail.
inline S3Status recordListing(int isTruncated, const char *nextMarker, int contentsCount,
                              const S3ListBucketContent *contents, int commonPrefixesCount,
                              const char **commonPrefixes, void *data)
{
    Listing *l = static_cast<Listing *>(data);
    l->batchSizes.push_back(contentsCount);
    l->prefixBatchSizes.push_back(commonPrefixesCount);
    l->truncatedFlags.push_back(isTruncated);
    l->nextMarkers.push_back(nextMarker ? nextMarker : "(null)");
    for (int i = 0; i < contentsCount; i++) {
        l->keys.push_back(contents[i].key);
        l->eTags.push_back(contents[i].eTag);
        l->sizes.push_back(contents[i].size);
        l->times.push_back(contents[i].lastModified);
        l->ownerIds.push_back(contents[i].ownerId ? contents[i].ownerId : "(null)");
    }
    for (int i = 0; i < commonPrefixesCount; i++) {
        l->prefixes.push_back(commonPrefixes[i]);
    }
    return l->answer;
}

// The data is a Listing here, so recordProperties has to be given the Outcome inside it.
inline S3Status listingProperties(const S3ResponseProperties *p, void *data)
{
    return recordProperties(p, &static_cast<Listing *>(data)->outcome);
}

inline void listingComplete(S3Status status, const S3ErrorDetails *details, void *data)
{
    recordComplete(status, details, &static_cast<Listing *>(data)->outcome);
}

const S3ListBucketHandler listHandler = {{listingProperties, listingComplete}, recordListing};

}  // namespace opstest
