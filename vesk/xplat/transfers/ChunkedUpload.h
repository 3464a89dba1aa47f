#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include "vesk/xplat/seams/UploadCacheData.h"
#include "vesk/xplat/transfers/ChunkedTransfer.h"
#include "vesk/xplat/transfers/UploadRowClaim.h"

namespace vesk {

// Uploads a local file, or a body the client's request-body callbacks supply, to a URL with a
// given verb. The upload framing of the client's server type (MimeSourceFactory) decides between
// one whole-body request and a multipart upload: an initialise request, the parts in parallel, and
// a finalise request. A resumable upload keeps the initialise answer, the file's MD5 and the parts
// the store acknowledged in the resume cache, so that a new process sends only the missing parts.
//
// Threads and locks: as ChunkedTransfer. The state hooks run under the state mutex; getChunkType,
//   getRequestHeaders, filterHttpStatus, isCancellable, suppressResponseHeaders and
//   processResponseHeader are called by running requests without it and read the state of the
//   moment. The file's size and time, the MD5 and the uploaded parts are written in INIT (before
//   any part runs) and read afterwards under the state mutex.
// Lifetime: as Transfer. The destructor removes the upload's resume rows unless the client cancelled
//   a resumable upload before its finalise request was made. Only the upload that holds the rows
//   of its file and destination in this process (UploadRowClaim) reads, writes or removes them;
//   a second upload of the same file to the same destination at once goes on without rows.
class ChunkedUpload : public ChunkedTransfer {
public:
    // `filePath` is empty for an upload from memory.
    ChunkedUpload(VeskEngine& engine, EngineSharedConnection& connection, vesk_http_verb verb, std::string url,
                  std::string filePath, vesk_transfer_type type, vesk_priority priority,
                  std::shared_ptr<ClientCallbackHandler> handler, RequestMaker requestMaker,
                  RangeRequestMaker rangeRequestMaker);
    ~ChunkedUpload() override;

    // Type 2 or chunked uploads configured, resumable transfers configured, and a resume cache.
    bool isResumabilityAllowed();

    // AbstractTransfer
    PairList getRequestHeaders() override;
    bool isChunkingAllowed() override;
    vesk_chunk_type getChunkType() override;
    vesk_http_status filterHttpStatus(vesk_http_status status) override;
    bool isCancellable() override;
    bool suppressResponseHeaders(bool isErrorResponse) override;
    void processResponseHeader(Request* request, const std::pair<std::string, std::string>& header) override;

    // ChunkedTransfer
    uint64_t calculateChunkSize() override;
    void setIntermediateStatus(vesk_http_status status) override;
    Work* getNextWorkForState() override;
    vesk_http_status getCompletionStatus() override;
    TRANSFER_STATE transferInitFinished(Work* work) override;
    TRANSFER_STATE firstChunkFinished() override;
    TRANSFER_STATE chunkFinished(Work* work) override;
    TRANSFER_STATE lastChunkFinished() override;
    bool lastChunkSerial() override;

protected:
    // The upload's own resumability: receipts are kept only where the initialise answer is kept
    // (a chunked upload of a file with resumable transfers configured), never under an empty key.
    int framingResumability() override;

private:
    // INIT: the server type, the file's size and time, the framing, and the first request.
    Work* start();
    Work* createInitialWork();
    UploadCacheData getInitResponseFromCache();
    TRANSFER_STATE processInitResponse(const UploadCacheData& record, vesk_http_status status);
    // The next part request, skipping parts an earlier run uploaded; null when none is left.
    Work* createWorkForChunk();
    Work* createWholeBodyWork();
    // FINALISING: the file check, the part check, then the finalise request.
    Work* createFinaliseWork();
    Request::OperationType uploadOperation() const;
    void recordError(vesk_error code, const std::string& message);
    void removeCacheRows();

    const vesk_http_verb verb_;
    const std::string filePath_;
    // The rows of this upload in the resume cache: the file and the URL the client named.
    const UploadRowKey rowKey_;

    // Guarded by the state mutex (written in INIT or by the initialise exchange).
    std::string md5Sum_;
    std::set<int> uploadedParts_;
    // The part size of a resumable upload, kept with its rows; 0 until INIT computes it.
    uint64_t partSize_ = 0;
    // This upload's hold on its rows in this process, taken in INIT and kept to the end.
    std::unique_ptr<UploadRowClaim> rowClaim_;
    uint64_t fileSize_ = 0;
    long fileModificationTime_ = 0;
    bool haveCompletionStatus_ = false;
    vesk_http_status completionStatus_ = 0;

    // Read by the destructor and by requests without the state mutex.
    std::atomic<bool> isFinalizationRequestConstructed_{false};
    // Whether the rows of this upload's key are its own to read, write and remove: it holds them
    // and could keep its initialise answer. Without them it touches no row.
    std::atomic<bool> ownsRows_{false};
};

}  // namespace vesk
