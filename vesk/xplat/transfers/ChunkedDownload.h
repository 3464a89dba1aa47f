#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "vesk/mac/Request.h"
#include "vesk/xplat/core/Mutex.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/seams/EngineResumeCache.h"
#include "vesk/xplat/transfers/ChunkRecordBatch.h"
#include "vesk/xplat/transfers/ChunkedTransfer.h"

namespace vesk {

// A GET of one resource, or of a byte range of it, into a file or through the client's
// response-body callback. When chunking is allowed the body travels as numbered byte ranges, several
// at once, each written at its own offset; a file download records every finished chunk in the
// engine's resume cache and a later download of the same path (in this process or the next) sends
// only the chunks that are missing. Without chunking, or when the server gives no length, one
// request fetches the rest.
//
// Only a chunk answered 206 with all of its bytes counts as done: a 200 or 416 to a later range, a
// Content-Range total or an ETag that differs from the first answer's, or a body that ends short
// ends the download with an error (and deletes the file it made: a regular file it created,
// emptied or resumed, never a folder, a link or what a link points to, nor a file that has taken
// its place since). A path that holds anything but a regular file is refused with 16 before
// anything is opened or sent. The probe of a download that starts with one (a resumed download,
// or a known size above one chunk with type 2) reads two bytes whose body the client never sees; a
// server that answers the probe with the whole resource makes the download start again as one
// whole request into its destination.
//
// Resume records are kept per output path under the resource's URL, ETag, total and Last-Modified
// and the chunk size they were made with, so a record made with another chunk size, for another
// resource (two may share an ETag) or for another version of it never counts; a file that is
// emptied or made anew drops its records. A resumed file longer than the resource is cut to its
// length, and a recorded chunk not wholly inside the file is fetched again. Without an ETag, a
// Last-Modified that differs from the first answer's ends the download as a changed ETag does. A path ending in ".kvxtmp" never
// resumes and writes no records, nor does a memory download or a resource without an ETag.
//
// Records are written in groups: a finished chunk is at once known as done (it is never fetched
// again in this run) but waits with the other finished chunks until the file is synchronised with
// the disk once for all of them, and then one database transaction records them all. That happens
// when the waiting chunks reach 64 MiB or the oldest has waited a second, and always before the
// download pauses, ends or is cancelled. A file download without records is synchronised in the
// same groups, so that the disk writes it while it travels. A record therefore never names a byte that has not reached
// the disk; a process killed (or a machine that lost power) in between loses only the records of
// the waiting chunks, which the next run fetches again.
//
// Threads: as ChunkedTransfer; `processResponseHeader` and `unitEnded` run on the worker of the
//   request, several at once, without the state mutex (and `unitEnded` without the scheduler's).
//   A flusher thread of the download's own (file downloads only), started with the first waiting
//   chunk and joined by the destructor, makes the synchronisations and records that come due
//   while chunks run.
// Locks: `flushMutex_` serialises the flushes (synchronisation, then records) with the emptying
//   of the file; `resumeMutex_` guards the downloaded chunk starts, the waiting chunks, the
//   resume flags and the identity of the file the download made. Order: state mutex, flushMutex_,
//   resumeMutex_, the resume cache's own (the cache's is innermost). Nothing is called out under
//   resumeMutex_ but the cache; the disk is waited for under flushMutex_ only, which no worker
//   takes while it downloads.
// Callbacks: none of its own; the base class gives the notifications. A failed synchronisation is
//   recorded as the download's error outside flushMutex_.
// Lifetime: as ChunkedTransfer. The destructor stops the flusher, then removes the file's resume
//   records unless the client cancelled a resumable download, whose records stay for a later run.
//   The flusher holds a plain pointer to the download, safe because the destructor joins it.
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
    void processResponseHeader(Request* request, const std::pair<std::string, std::string>& header) override;
    TRANSFER_STATE abortedFinished() override;
    void setIntermediateStatus(vesk_http_status status) override;
    Work* getNextWorkForState() override;
    vesk_http_status getCompletionStatus() override;
    TRANSFER_STATE transferInitFinished(Work* work) override;
    TRANSFER_STATE firstChunkFinished() override;
    TRANSFER_STATE chunkFinished(Work* work) override;
    // Notes a chunk that ended complete, before its onFinish: see the definition.
    void unitEnded(Work* work) override;
    // Synchronises the file and records the waiting chunks before the transfer comes to rest.
    void settleBeforeRestLocked() override;
    TRANSFER_STATE lastChunkFinished() override;

    // As isChunkingAllowed; with `sizeKnown` a range of length 0 also counts as below one chunk.
    bool computeChunkingEnabled(bool sizeKnown);
    // Chunking allowed, the configuration's resumable transfers on, a resume cache, and a file
    // path that may resume (not ".kvxtmp").
    bool isResumabilityAllowed();
    bool isResumabilityAllowedWithFileSize();

    // The bounds of the record groups of the downloads made after the call (tests; the defaults
    // are ChunkRecordBatch's).
    static void setRecordBatchBoundsForTest(uint64_t bytes, std::chrono::milliseconds delay);

private:
    bool chunkingAllowedFor(uint64_t rangeLength, bool sizeKnown);
    bool pathMayResume() const;
    // What the chunk records are stored under: the URL, the ETag with the chunk size, the total
    // and the Last-Modified; nothing without an ETag or before the total is known (then nothing is
    // recorded).
    std::optional<DownloadRecordKey> resumeKey();
    // At the end of a resumed download's probe: takes the file's records made for this resource
    // and total, cuts a file longer than the resource to its length, and keeps only the chunks
    // whose bytes all lie in the file. Without any, the download starts from the top. Under the
    // state mutex.
    void adoptResumeRecords();
    // Notes the chunk of `length` bytes at `firstByte` of a file download as done, unless it is
    // already known (two paths may see a chunk end: its worker before onFinish, and onFinish
    // itself), and holds it for the next flush, which this wakes when it is due.
    void noteChunkDone(uint64_t firstByte, uint64_t length);
    // Synchronises the output file with the disk when anything was written since the last time,
    // then records every waiting chunk in one transaction. Nothing for a download that failed (its
    // records are dropped). A failed synchronisation records nothing and, with `reportFailure`,
    // becomes the download's error. Called with no lock held or with the state mutex only.
    void flushFinishedChunks(bool reportFailure = true);
    void flusherLoop();
    void stopFlusher();
    // Empties (or creates) the output file and drops its records. False, with the error recorded,
    // when the file cannot be made (16 for a path that holds anything but a regular file).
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

    Mutex flushMutex_;

    Mutex resumeMutex_;
    // Guarded by resumeMutex_:
    bool partiallyDownloaded_ = false;
    bool resuming_ = false;
    bool chunkEntriesLoaded_ = false;
    // Chunks in the file, recorded or waiting for their record.
    std::set<uint64_t> downloadedChunkStarts_;
    // Chunks whose bytes may not have reached the disk yet, waiting for their record.
    ChunkRecordBatch waitingChunks_;
    // A request wrote into the file since the last synchronisation.
    bool unsynchronised_ = false;
    // The regular file this download created or emptied, or resumed from its records: the only
    // file an error may delete.
    std::optional<VESKUtils::FileIdentity> outputFileMade_;
    bool flusherStopping_ = false;
    // The flusher could not be started: the worker whose chunk makes the group due flushes it.
    bool flusherMissing_ = false;
    // Started under resumeMutex_; joined by the destructor.
    std::thread flusher_;
    // Waited on by the flusher with resumeMutex_.
    std::condition_variable_any flushDue_;
};

}  // namespace vesk
