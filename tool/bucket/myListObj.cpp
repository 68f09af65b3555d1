#include "bucket/myListObj.h"

#include <cstdio>
#include <cstdlib>

#include "s3/myS3Context.h"
#include "settings/transferSettings.h"
#include "transfer/retryPolicy.h"

namespace {

const int keysPerPage = 990;

S3Status listBucketCallback(int, const char *, int contentsCount,
                            const S3ListBucketContent *contents, int, const char **,
                            void *callbackData)
{
    auto *page = static_cast<std::vector<S3Obj> *>(callbackData);
    for (int i = 0; i < contentsCount; ++i) {
        S3Obj obj;
        // Keys are taken as listed: a quote is as much a part of a key as any
        // other character; only the ETag comes quoted.
        obj.key = contents[i].key ? contents[i].key : "";
        obj.size = contents[i].size;
        obj.md5 = trimQuote(contents[i].eTag ? contents[i].eTag : "");
        obj.lastModified = contents[i].lastModified;
        page->push_back(std::move(obj));
    }
    return S3StatusOK;
}

// What one page's callbacks share: the records and how the request ended
// (with what of the error details decides a retry).
struct PageRequest
{
    std::vector<S3Obj> *page;
    int attempt;                  // from 1
    S3Status status;
    RetryDecision retry;          // another attempt, after a wait, or none
    bool truncated;               // the service says (or does not deny) that more follow
};

S3Status pageContentsCallback(int isTruncated, const char *nextMarker, int contentsCount,
                              const S3ListBucketContent *contents, int commonPrefixesCount,
                              const char **commonPrefixes, void *callbackData)
{
    PageRequest *request = static_cast<PageRequest *>(callbackData);
    // The last batch knows best: the answer may say it late.
    request->truncated = isTruncated != 0;
    return listBucketCallback(isTruncated, nextMarker, contentsCount, contents,
                              commonPrefixesCount, commonPrefixes, request->page);
}

void pageCompleteCallback(S3Status status, const S3ErrorDetails *errorDetails, void *callbackData)
{
    PageRequest *request = static_cast<PageRequest *>(callbackData);
    request->status = status;
    request->retry = decideRetry(status, errorDetails, request->attempt, retriesSetting);
    // An attempt that will be made again is neither reported nor a failure.
    if (!request->retry.again) {
        MyS3ResponseCompleteCallback(status, errorDetails, nullptr);
        if (status == S3StatusErrorAccessDenied) {
            reportHint("these credentials may not list the bucket (they need the s3:ListBucket "
                       "permission on it), or the bucket is another account's");
        }
    }
}

// One attempt's report lines, held in memory until it is known whether they
// stand (the last attempt) or give way to a retry line.
class HeldReport
{
public:
    HeldReport() : real_(reportStream()), held_(open_memstream(&text_, &size_))
    {
        if (held_) {
            setReportStream(held_);
        }
    }
    ~HeldReport()
    {
        release();
        std::free(text_);
    }
    // Writes the held lines where they were going; false drops them.
    void release(bool keep = false)
    {
        if (!held_) {
            return;
        }
        std::fclose(held_);
        held_ = nullptr;
        setReportStream(real_ == stdout ? nullptr : real_);
        if (keep && size_ > 0) {
            std::fwrite(text_, 1, size_, real_);
            std::fflush(real_);
        }
    }

private:
    std::FILE *real_;
    char *text_ = nullptr;
    std::size_t size_ = 0;
    std::FILE *held_;
};

void reportLine(const std::string &line)
{
    std::FILE *out = reportStream();
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
}

// Lists one page into page, trying again while the failure may mend; the
// last attempt's status.
S3Status listPage(const S3BucketContext &bucketContext, const char *prefix,
                  const std::string &marker, std::vector<S3Obj> &page, bool &truncated)
{
    for (int attempt = 1;; ++attempt) {
        page.clear();
        PageRequest request = {&page, attempt, S3StatusInternalError, {}, false};
        S3ListBucketHandler handler = {
            {&MyS3ResponsePropertiesCallback, &pageCompleteCallback}, &pageContentsCallback};
        HeldReport held;
        S3_list_bucket(&bucketContext, prefix, marker.empty() ? nullptr : marker.c_str(), nullptr,
                       keysPerPage, nullptr, &handler, &request);
        if (!request.retry.again) {
            held.release(true);
            truncated = request.truncated;
            return request.status;
        }
        held.release(false);
        reportLine(retryLine(marker.empty() ? "(listing)" : "(listing after " + marker + ")",
                             request.status, attempt));
        retrySleep(request.retry.waitMs);
    }
}

// Pages through the listing: the first page starts at the first key, each
// further one after the last key of the page before, until a page the
// service marks as complete (or, from one that does not mark them, an empty
// page), a request that fails, or a page that does not move past its marker.
ListingEnd listAll(const std::string &bucket, const char *prefix, const PageSink &sink)
{
    MyS3Context context;
    S3BucketContext bucketContext;
    if (!context.initialize(bucket.c_str(), bucketContext)) {
        return ListingEnd::NotStarted;
    }
    std::string marker;
    for (;;) {
        std::vector<S3Obj> page;
        bool truncated = false;
        const S3Status status = listPage(bucketContext, prefix, marker, page, truncated);
        if (status == S3StatusErrorAccessDenied) {
            return ListingEnd::AccessDenied;
        }
        if (status != S3StatusOK) {
            return ListingEnd::Failed;
        }
        if (page.empty()) {
            return ListingEnd::Complete;
        }
        // A listing must move past its marker; one that does not would repeat
        // forever, and what it gave so far cannot be taken as the whole bucket.
        if (!marker.empty() && page.back().key.compare(marker) <= 0) {
            return ListingEnd::Failed;
        }
        marker = page.back().key;
        sink(std::move(page));
        if (!truncated) {
            return ListingEnd::Complete;
        }
    }
}

}  // namespace

bool listObjectHelper(const S3BucketContext &bucketContext, const std::string &marker,
                      std::vector<S3Obj> &page)
{
    bool truncated = false;
    listPage(bucketContext, nullptr, marker, page, truncated);
    return true;
}

namespace {

PageSink into(S3ObjSet &catalogue)
{
    return [&catalogue](std::vector<S3Obj> &&page) {
        for (S3Obj &obj : page) {
            catalogue.insert(std::move(obj));
        }
    };
}

}  // namespace

ListingEnd listBucket(const std::string &bucket, S3ObjSet &catalogue)
{
    return listAll(bucket, nullptr, into(catalogue));
}

ListingEnd listBucketPages(const std::string &bucket, const PageSink &sink)
{
    return listAll(bucket, nullptr, sink);
}

bool listObjects(const std::string &bucket, S3ObjSet &catalogue)
{
    return listAll(bucket, nullptr, into(catalogue)) != ListingEnd::NotStarted;
}

bool listObjects(const std::string &bucket, const std::string &prefix, S3ObjSet &catalogue)
{
    return listAll(bucket, prefix.c_str(), into(catalogue)) != ListingEnd::NotStarted;
}
