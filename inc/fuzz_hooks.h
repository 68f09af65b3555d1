/* Seams for the fuzz targets and their regression tests: the response-body
 * readers of the listing, copy, location and multipart operations, driven
 * without any request. Not part of the public interface.
 *
 * *_reader_begin sets a reader up exactly as its operation does (the record
 * is allocated; null when that fails), *_reader_add feeds one chunk of the
 * response body, and *_reader_end runs the operation's completer with the
 * given request status and no error details; the completer frees the reader. */
#ifndef TOLVANE_FUZZ_HOOKS_H
#define TOLVANE_FUZZ_HOOKS_H

#include "tolvane.h"

namespace tolvane_internal {

void *list_bucket_reader_begin(const S3ListBucketHandler *handler, void *callbackData);
S3Status list_bucket_reader_add(void *reader, const char *data, int dataLen);
void list_bucket_reader_end(void *reader, S3Status status);

void *copy_object_reader_begin(const S3ResponseHandler *handler,
                               int64_t *lastModifiedReturn, int eTagReturnSize,
                               char *eTagReturn, void *callbackData);
S3Status copy_object_reader_add(void *reader, const char *data, int dataLen);
void copy_object_reader_end(void *reader, S3Status status);

void *test_bucket_reader_begin(const S3ResponseHandler *handler,
                               int locationConstraintReturnSize,
                               char *locationConstraintReturn, void *callbackData);
S3Status test_bucket_reader_add(void *reader, const char *data, int dataLen);
void test_bucket_reader_end(void *reader, S3Status status);

/* The multipart readers: kind 0 that of S3_initiate_multipart_upload, 1 of
 * S3_complete_multipart_upload, 2 of S3_list_parts, 3 of
 * S3_list_multipart_uploads, each with its callbacks taken from callbacks. */
struct MultipartReaderCallbacks
{
    S3ResponseCompleteCallback *complete;
    S3InitiateMultipartUploadCallback *uploadId;
    S3CompleteMultipartUploadCallback *result;
    S3ListPartsCallback *parts;
    S3ListMultipartUploadsCallback *uploads;
};

void *multipart_reader_begin(int kind, const MultipartReaderCallbacks *callbacks,
                             void *callbackData);
S3Status multipart_reader_add(void *reader, const char *data, int dataLen);
void multipart_reader_end(void *reader, S3Status status);

}  // namespace tolvane_internal
using namespace tolvane_internal;

#endif
