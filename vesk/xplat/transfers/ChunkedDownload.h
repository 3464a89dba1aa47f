#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "vesk/mac/Request.h"
#include "vesk/xplat/core/Mutex.h"
#include "vesk/xplat/transfers/ChunkedTransfer.h"

namespace vesk {

class EngineResumeCache;

// A GET of one resource, or of a byte range of it, into a file or through the client's
// response-body callback. When chunking is allowed the body travels as numbered byte ranges, several
// at once, each written at its own offset; a file download records every finished chunk in the
// engine's resume cache and a later download of the same path (in this process or the next) sends
// only the chunks that are missing. Without chunking, or when the server gives no length, one
// request fetches the rest.
//
// Only a chunk answered 206 with all of its bytes counts as done: a 200 or 416 to a later range, a
// Content-Range total or an ETag that differs from the first answer's, or a body that ends short
// ends the download with an error (and deletes its file). The probe of a download that starts with
// one (a resumed download, or a known size above one chunk with type 2) reads two bytes whose body
// the client never sees; a server that answers the probe with the whole resource makes the
// download start again as one whole request into its destination.
//
// Resume records are kept per output path under the resource's ETag and the chunk size they were
// made with, so a record made with another chunk size or for another version of the resource never
// counts; a file that is emptied or made anew drops its records. A path ending in ".kvxtmp" never
// resumes and writes no records, nor does a memory download or a resource without an ETag.
//
// Threads: as ChunkedTransfer; `processResponseHeader` and `unitEnded` run on the worker of the
//   request, several at once, without the state mutex (and `unitEnded` without the scheduler's).
// Locks: `resumeMutex_` guards the downloaded chunk starts and the resume flags; it comes after the
//   state mutex and before the resume cache's own (the cache's is innermost). Nothing is called
//   out under it but the cache and the output file.
// Callbacks: none of its own; the base class gives the notifications.
// Lifetime: as ChunkedTransfer. The destructor removes the file's resume records unless the client
//   cancelled a resumable download, whose records stay for a later run.
class ChunkedDownload : public ChunkedTransfer {
public:
    // Memory form: the body goes to the response-body callback, at its offset in the resource; the
    // resume cache is not used.
    ChunkedDownload(VeskEngine& engine, EngineSharedConnection& connection, std::string url,
                    vesk_transfer_type type, vesk_priority priority, std::shared_ptr<ClientCallbackHandler> handler,
                    RequestMaker requestMaker, RangeRequestMaker rangeRequestMaker);
    // File form: the body goes to `filePath`; `size` is the size the client expects, -1 when
    // unknown.
    ChunkedDownload(VeskEngine& engine, EngineSharedConnection& connection, std::string url, std::string filePath,
                    vesk_transfer_type type, vesk_priority priority, long long size,
                    std::shared_ptr<ClientCallbackHandler> handler, RequestMaker requestMaker,
                    RangeRequestMaker rangeRequestMaker);
    ~ChunkedDownload() override;

    // Downloads only `range` of the resource; the kept status starts at 206.
    virtual void setSourceRange(VeskRange range);

    bool isChunkingAllowed() override;
    vesk_chunk_type getChunkType() override;
    bool isCancellable() override;
    void processResponseHeader(Request* request, std::pair<std::string, std::string> header) override;
    TRANSFER_STATE abortedFinished() override;
    void setIntermediateStatus(vesk_http_status status) override;
    Work* getNextWorkForState() override;
    vesk_http_status getCompletionStatus() override;
    TRANSFER_STATE transferInitFinished(Work* work) override;
    TRANSFER_STATE firstChunkFinished() override;
    TRANSFER_STATE chunkFinished(Work* work) override;
    // Records a chunk that ended complete, before its onFinish: see the definition.
    void unitEnded(Work* work) override;
    TRANSFER_STATE lastChunkFinished() override;

    // As isChunkingAllowed; with `sizeKnown` a range of length 0 also counts as below one chunk.
    bool computeChunkingEnabled(bool sizeKnown);
    // Chunking allowed, the configuration's resumable transfers on, a resume cache, and a file
    // path that may resume (not ".kvxtmp").
    bool isResumabilityAllowed();
    bool isResumabilityAllowedWithFileSize();

private:
    bool chunkingAllowedFor(uint64_t rangeLength, bool sizeKnown);
    bool pathMayResume() const;
    // The key the chunk records are stored under: the ETag and the chunk size; empty without an
    // ETag (then nothing is recorded).
    std::string resumeKey();
    void recordChunk(uint64_t firstByte);
    // Records the chunk starting at `firstByte` unless it is already known as downloaded (two
    // paths may see a chunk end: its worker before onFinish, and onFinish itself).
    void recordChunkOnce(uint64_t firstByte);
    // Empties (or creates) the output file and drops its records. False, with the error recorded,
    // when the file cannot be made.
    bool recreateOutputFile();
    Work* createWorkForInit();
    Work* createWorkForChunk(const VeskNumberedRange& range);
    Work* createWorkForNextChunk();
    // Whether nothing is left to do after the first request.
    bool createWorkAfterFirstRequest();
    TRANSFER_STATE finishedChunks();
    // Ends the download with error 7: an answer that did not bring its range.
    TRANSFER_STATE failChunk(const std::string& why);
    // The Content-Range total of a response: nullopt when absent, "*" or not a number.
    static std::optional<uint64_t> contentRangeTotal(const std::string& value, bool& unparsable);

    const std::string filePath_;
    const long long expectedSize_;
    const RangeRequestMaker probeMaker_;
    std::shared_ptr<EngineResumeCache> resumeCache_;

    std::atomic<int> keptStatus_{0};
    std::atomic<bool> probeMade_{false};
    // The probe was answered with the whole resource: the download starts again as one whole
    // request (a second probe would be answered the same way).
    std::atomic<bool> wholeRequestOnly_{false};
    // The resource's total length as the first answer gave it.
    std::atomic<bool> totalKnown_{false};
    std::atomic<uint64_t> total_{0};

    Mutex resumeMutex_;
    // Guarded by resumeMutex_:
    bool partiallyDownloaded_ = false;
    bool resuming_ = false;
    bool chunkEntriesLoaded_ = false;
    std::set<uint64_t> downloadedChunkStarts_;
};

}  // namespace vesk
