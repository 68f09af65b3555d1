/* Internal: what a caller needs to run requests on a second thread while it
 * keeps that thread's output apart. Not part of the public interface. */
#ifndef TOLVANE_REQUEST_THREADS_H
#define TOLVANE_REQUEST_THREADS_H

#include <stdio.h>

/* Sends the transfer trace of the calling thread's requests to out (null:
 * standard error, the default). A caller that runs requests on a helper
 * thread can thus hold that thread's trace back and write it where its own
 * output would have been; other threads keep their stream. */
void request_set_trace_stream(FILE *out);

/* Nonzero while the library is initialised (S3_initialize has been called
 * more often than S3_deinitialize). Not synchronised: ask only while no
 * other thread starts or stops the library. */
int request_library_started(void);

#endif
