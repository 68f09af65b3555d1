// The tool's context with the S3 library for one operation, the credentials
// it supplies, the report of every response, and the run's failure flag.
#ifndef PUBLISH_MYS3CONTEXT_H
#define PUBLISH_MYS3CONTEXT_H

#include <cstddef>
#include <cstdio>
#include <string>

#include "settings/keyFile.h"
#include "tolvane.h"

// Credentials from the key file, read once per process. Every bucket context
// points into these buffers.
extern char secretKey[accessKeyIdSize];             // access key id
extern char privateSecretKey[secretAccessKeySize];  // secret access key

// Keeps the library initialised for as long as one tool operation runs.
class MyS3Context
{
public:
    MyS3Context() = default;
    ~MyS3Context();
    MyS3Context(const MyS3Context &) = delete;
    MyS3Context &operator=(const MyS3Context &) = delete;

    // Reads the credentials on first use (readCredentials: the key file or
    // the AWS_* variables), fills bucketContext for bucketName
    // (kept by pointer: it must outlive the requests) and initialises the
    // library. False, with nothing printed, when the credentials cannot be
    // read or the library does not start.
    bool initialize(const char *bucketName, S3BucketContext &bucketContext);

    // True once the key file has been read; never reset.
    static bool bKeyInitialized;

private:
    bool initialized = false;
};

// Reads the key file at keyFilePath for the rest of the process, as the
// first initialize would, but only after checking it (readCheckedKeyFile).
// False, with the buffers untouched, when the file cannot be read or breaks
// a rule; reason then says why (never with the keys).
bool loadKeyFileChecked(std::string &reason);

// Reads the credentials from their source (credentialSource) into the two
// buffers. False when the key file cannot be opened or a variable does not
// fit its buffer; the buffers are then untouched.
bool readCredentials(char *accessKeyId, std::size_t idSize, char *secretAccessKey,
                     std::size_t secretSize);

// Prints the response's properties, one labelled line each.
S3Status MyS3ResponsePropertiesCallback(const S3ResponseProperties *properties,
                                        void *callbackData);

// Prints "succeed", or the status number and the error details, then, for
// the failures whose cause is usually the same (a refused signature, a
// clock, a region, an endpoint), one "hint: " line naming it. A status other
// than OK also marks the run as failed.
void MyS3ResponseCompleteCallback(S3Status status, const S3ErrorDetails *errorDetails,
                                  void *callbackData);

// The hint line after a failure's details, for the failures that have one;
// empty for the others.
std::string hintFor(S3Status status, const S3ErrorDetails *errorDetails);

// Prints "hint: " and text as one report line.
void reportHint(const std::string &text);

// What the tool adds to the library's user agent, for every start of the
// library (each operation's context and the default run's own).
extern const char publishUserAgentInfo[];

// Where the calling thread's response reports go (null: standard output,
// the default). Lets a listing run on a helper thread with its lines held
// back, to be written later where they belong in the report.
void setReportStream(std::FILE *stream);
std::FILE *reportStream();

// The calling thread's response reports go to out while it lives (callbacks
// of requests run together in one context, each with a report of its own).
class ReportTo
{
public:
    explicit ReportTo(std::FILE *out) { setReportStream(out); }
    ~ReportTo() { setReportStream(nullptr); }
    ReportTo(const ReportTo &) = delete;
    ReportTo &operator=(const ReportTo &) = delete;
};

// The run's failure flag: set when a request ends with a status other than
// OK, an operation cannot be prepared, or a catalogue fails. The process
// exits 1 when it is set. Safe to set from any thread.
void publishNoteFailure();
bool publishHadFailure();
void publishClearFailure();

#endif
