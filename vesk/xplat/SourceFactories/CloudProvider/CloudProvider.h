#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vesk/xplat/SourceFactories/CloudProvider/AwsV4Signer.h"
#include "vesk/xplat/api/vesk_callbacks.h"
#include "vesk/xplat/api/vesk_http.h"
#include "vesk/xplat/core/Mutex.h"
#include "vesk/xplat/seams/UploadCacheData.h"

namespace vesk {

class EngineResumeCache;

// The part phase of a service upload, for the cloud store the service's initialise response
// names: "aws" (an S3 multipart upload, parts signed with AWS Signature Version 4) or "azure"
// (the blocks of an Azure block blob, authorised by a SAS in the URL). The provider reads the
// store's credentials from that response, gives each part request its URL and headers, records
// the receipt the store answers for each part (the S3 ETag, the Azure block id), keeps the
// receipts in the resume cache so that an interrupted upload does not send those parts again,
// checks before the finalise request that every part is there once, and writes the JSON body of
// the finalise request.
//
// Use, in this order (the service's source factory owns the provider and makes every call):
//   1. CreateCloud(name) with the name found in the initialise response;
//   2. the hand-over setters (setMultipartLink ... setMD5), then processResponse(record);
//   3. per part, on any worker: getUrl, getCloudHeaders, and addResponseHeader for each header of
//      the part's response, with the response's status;
//   4. once the parts are done: processChunksForFinalise, then generateJSONBody.
// Part numbers count from 1; a part's chunk number c (counted from 0) is part c + 1 everywhere.
//
// Receipts: only a 2xx answer records one, and only once per part; a second receipt for a part
// already recorded changes nothing. With a resume cache and resumability on, each receipt is also
// written to the cache; a write that fails is logged, ends the writing of receipts for this
// upload (isResumable() turns false) and does not fail the upload. At the finalise check the
// cache's receipts (those of parts sent by an earlier run) and those of this run are merged by
// part number, this run's receipt winning.
//
// Threads: the setters and processResponse run before the part phase, on one thread. During the
// part phase getUrl, getCloudHeaders and addResponseHeader run on several workers at once;
// getCloudHeaders and generateJSONBody only read what was set before the part phase.
// Locks: mutex_ (recursive) guards the parts, the resumability outcome and, for Azure, the pending
// blocks. It is held while a receipt is written to the resume cache, whose own mutex is therefore
// taken inside it (never the other way round).
// Callbacks: none; the provider logs and asserts only, and never logs a credential, a token, a
// signature or a URL's query.
// Lifetime: owned by its source factory; the resume cache is shared with the engine.
class CloudProvider {
public:
    using Part = std::pair<int, std::string>;

    static const std::string AMAZON_TYPE;  // "aws"
    static const std::string AZURE_TYPE;   // "azure"

    virtual ~CloudProvider() = default;
    CloudProvider(const CloudProvider&) = delete;
    CloudProvider& operator=(const CloudProvider&) = delete;

    // The URL of part chunkNumber + 1, built from the multipart link; `url` and `isLast` are not
    // used.
    virtual std::string getUrl(const std::string& url, int chunkNumber, bool isLast) = 0;
    // Appends the headers a request of this chunk type to `url` must carry for the store.
    virtual void getCloudHeaders(vesk_chunk_type chunkType, const std::string& url, unsigned int chunkNumber,
                                 const std::string& contentType, HeaderPairs& headers) = 0;
    // Reads the store's credentials and identifiers from the initialise response, in the layout of
    // the server type. False (logged at ERROR) when a member is missing or not a string, or for a
    // server type other than storage (3) and sync (2).
    virtual bool processResponse(const UploadCacheData& record) = 0;
    // The finalise body: the parts in their current order (sorted once processChunksForFinalise
    // has run), the store's identifiers, the MD5, the type (`contentType`, or
    // "application/octet-stream" when empty) and the length. Valid JSON whatever the values hold.
    virtual std::string generateJSONBody(const std::string& contentType, unsigned long long contentLength) = 0;
    // One header of the response to part chunkNumber + 1, answered with `status`.
    virtual void addResponseHeader(int chunkNumber, vesk_http_status status,
                                   const std::pair<std::string, std::string>& header) = 0;

    // "aws" gives the S3 provider, "azure" the Azure one; any other name (compared exactly) logs a
    // warning and gives the S3 provider.
    static std::unique_ptr<CloudProvider> CreateCloud(const std::string& name);

    // --- Hand-over from the source factory, before the part phase ---
    void setMultipartLink(std::string link) { multipartLink_ = std::move(link); }
    void setServerType(vesk_server_type serverType) { serverType_ = serverType; }
    // The upload's key in the resume cache: its file and its destination.
    void setFilePath(UploadRowKey key) { uploadKey_ = std::move(key); }
    void setResumeCache(std::shared_ptr<EngineResumeCache> resumeCache) { resumeCache_ = std::move(resumeCache); }
    // Non-zero: receipts are written to and read from the resume cache. The upload's own
    // resumability, not just the configuration's wish.
    void setResumable(int resumable) { resumable_ = resumable; }
    void setMD5(std::string md5) { md5_ = std::move(md5); }

    // Whether receipts are still being written to the resume cache: resumable, with a cache, and
    // no write has failed.
    bool isResumable() const;
    // The parts recorded so far, in their current order.
    std::vector<Part> getParts() const;

    // Merges the receipts the resume cache holds for `key` into the parts (when resumable and a
    // cache exists) and sorts the parts by number.
    void getEtagsFromDB(const UploadRowKey& key);
    // True when parts 1 to expectedParts are each there exactly once; otherwise false with the
    // reason in `errorText` (untouched on success).
    bool processChunksForFinalise(std::string& errorText, unsigned long long expectedParts);
    // "Chunks: 2 found duplicated.\n", "Chunks: 3 found missing\n" and "Missing chunks" for what
    // applies, logged at ERROR.
    std::string generateErrorMsg(const std::vector<int>& duplicated, const std::vector<int>& missing,
                                 unsigned long long found, unsigned long long expected);

protected:
    CloudProvider() = default;

    // Records the receipt of `partNumber` unless the part is recorded already, and writes it to
    // the resume cache while receipts are being written. Called with mutex_ held.
    void recordPartLocked(int partNumber, const std::string& receipt);
    // The finalise body's start, shared by both stores: "{ \"segments\":[", one `segment` per
    // part in the parts' current order with "," between them, and "],".
    std::string finaliseBodyHead(const std::function<std::string(const Part&)>& segment) const;
    // The finalise body's end, shared by both stores: "md5", "type" and "contentLength".
    std::string finaliseBodyTail(const std::string& contentType, unsigned long long contentLength) const;
    // `base` followed by `query`, joined with "?" or, when `base` has a query already, "&".
    static std::string withQuery(const std::string& base, const std::string& query);

    // Written before the part phase (hand-over and processResponse), read-only afterwards.
    int resumable_ = 0;
    std::shared_ptr<EngineResumeCache> resumeCache_;
    UploadRowKey uploadKey_{std::string()};
    std::string md5_;
    std::string multipartLink_;
    vesk_server_type serverType_ = VESK_SERVER_TYPE_DEFAULT;

    mutable Mutex mutex_;
    // Guarded by mutex_.
    std::vector<Part> parts_;
    bool receiptWriteFailed_ = false;
};

}  // namespace vesk
