#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vesk/mac/Request.h"
#include "vesk/xplat/core/Mutex.h"
#include "vesk/xplat/core/RangeDigests.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/seams/EngineResumeCache.h"
#include "vesk/xplat/transfers/ChunkRecordBatch.h"
#include "vesk/xplat/transfers/ChunkedTransfer.h"
#include "vesk/xplat/transfers/DownloadDurability.h"
#include "vesk/xplat/transfers/FileReadBack.h"

class PlatformFileOStream;

namespace vesk {

// A GET of one resource, or of a byte range of it, into a file or through the client's
// response-body callback. When chunking is allowed the body travels as numbered byte ranges, several
// at once, each written at its own offset; a file download records every finished chunk in the
// engine's resume cache and a later download of the same path (in this process or the next) sends
// only the chunks that are missing. Without chunking, or when the server gives no length, one
// request fetches the rest.
//
// Only a chunk answered 206 with all of its bytes counts as done: a 200 or 416 to a later range, a
// Content-Range total or an ETag that differs from the first answer's, an answer from another
// resource (another URL once redirects are followed, its query aside), or a body that ends short
// ends the download with an error (and deletes the file it made: a regular file it created,
// emptied or resumed, never a folder, a link or what a link points to, nor a file that has taken
// its place since). A weak ETag (W/"...") proves no range: a resource that answers with one is
// fetched again as one request (one range for a range download) rather than joined from several
// answers. Every chunk is written into the file the download created, emptied or resumed, through
// the descriptor it keeps open: a file put at the path meanwhile receives nothing, and the
// download then ends with VESK_ERROR_INVALID_OUTPUT_FILE at its next synchronisation rather than
// report the path complete. A path that holds anything but a regular file is refused with
// VESK_ERROR_INVALID_OUTPUT_FILE before anything is opened or sent. The probe of a download that
// starts with one (a resumed download, or a known size above one chunk with
// VESK_TRANSFER_TYPE_CHUNKED) reads two bytes whose body the client never sees; a server that
// answers the probe with the whole resource makes the download start again as one whole request
// into its destination.
//
// Resume records are kept per output path under the URL that answered (after redirects, with the
// query and the client's parameters), the resource's ETag, total and Last-Modified, the chunk size
// they were made with and the state of the file after their last synchronisation (device, inode,
// length, modification time), so a record made with another chunk size, for another resource (two
// may share an ETag) or another version of it, or for a file that has been replaced never counts; a
// file that is emptied or made anew drops its records. Each record carries the digest of its
// chunk's bytes (ChunkDigest), taken by the range's sink as it wrote them: when the file is the same
// one but its length or modification time changed since the records (a process killed while
// chunks were being written, another writer, a run that could not reach the records), the chunks
// are read back from the file, in slices, and only those whose bytes match their digest count. A
// record without a digest counts only for the file as noted, and is read back then for the digest
// the end proves it by. The read-back is a unit of its own (the first-chunk phase of the machine),
// run on a worker with no lock held: a cancel or a pause stops it between two slices, and a resume
// after the pause reads again. A resumed file that takes up no record is emptied before anything
// is written into it; one longer than the resource is cut to its length, and a recorded chunk not
// wholly inside the file is fetched again. A whole answer cuts the file where its body ended.
//
// A file download completes only once its file is proven (the finalising phase, again a unit of
// its own with no lock held, stopped the same way): the file is cut to the resource's length
// through the kept descriptor (another writer may have grown it where it lies), then every extent
// a sink wrote or a record vouched for is read back through that descriptor and compared with the
// digest taken as it was written, the extents together being the resource's bytes exactly; then
// the file is synchronised and must still be at the path with that length. Another writer that
// cut the file (the later chunks then leave zeros where the cut fell) or changed its bytes makes
// the proof fail: the download ends with VESK_ERROR_INVALID_OUTPUT_FILE, as for a file replaced at
// the path, its file removed and its records with it. A large file is read back on a few threads
// at once (FileReadBack), and the last group's synchronisation runs on the flusher meanwhile.
//
// Without an ETag, a Last-Modified that differs from the first answer's ends the download as a
// changed ETag does. A path ending in ".kvxtmp" never resumes and writes no records, nor does a
// memory download or a resource without an ETag or with a weak one.
//
// Records are written in groups: a finished chunk is at once known as done (it is never fetched
// again in this run) but waits with the other finished chunks until the file is synchronised with
// the disk once for all of them, and then one database transaction records them all. That happens
// when the waiting chunks reach 64 MiB or the oldest has waited a second, and always before the
// download pauses, ends or is cancelled. A file download without records is synchronised in the
// same groups, so that the disk writes it while it travels. A record therefore never names a byte that has not reached
// the disk; a process killed (or a machine that lost power) in between loses only the records of
// the waiting chunks, which the next run fetches again. The groups, their synchronisation and
// their flusher thread are the DownloadDurability's; the download says which chunks finished.
//
// Threads: as ChunkedTransfer; `processResponseHeader` and `unitEnded` run on the worker of the
//   request, several at once, without the state mutex (and `unitEnded` without the scheduler's).
//   The synchronisations and records that come due while chunks run are made by the flusher of
//   its DownloadDurability (file downloads only), joined by the destructor. The read-backs (a
//   resume's check of its records, the proof of the file) run as units (LocalWork) on a worker
//   with no lock held, and on the lanes FileReadBack starts for them with the engine's mark and
//   joins before the unit ends; they hear a cancel, a pause or an error through `stopAsked`.
// Locks: `resumeMutex_` guards the downloaded chunk starts, the resume flags, the file the
//   download made, the URL that answered, the records waiting for their read-back and whether the
//   file is proven. Order: state mutex, the durability's flush mutex, resumeMutex_,
//   the durability's batch mutex, the resume cache's own (the cache's is innermost); the range
//   digests' mutex is taken with nothing called out under it. Nothing is
//   called out under resumeMutex_ but the cache; the disk is waited for under the durability's
//   flush mutex only, which no worker takes while it downloads.
// Callbacks: none of its own; the base class gives the notifications. A failed synchronisation is
//   recorded as the download's error outside the durability's flush mutex.
// Lifetime: as ChunkedTransfer. The destructor stops the flusher, then removes the file's resume
//   records unless the client cancelled a resumable download, whose records stay for a later run.
//   The durability's functions hold a plain pointer to the download, safe because the destructor
//   stops its flusher first and the durability is the last member, destroyed first.
class ChunkedDownload : public ChunkedTransfer {
public:
    // Memory form: the body goes to the response-body callback, at its offset in the resource; the
    // resume cache is not used.
    ChunkedDownload(VeskEngine& engine, EngineSharedConnection& connection, std::string url, vesk_transfer_type type,
                    vesk_priority priority, std::shared_ptr<ClientCallbackHandler> handler, RequestMaker requestMaker,
                    RangeRequestMaker rangeRequestMaker);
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
    // Notes the URL that answered before the headers are taken up.
    void processResponseHeaders(Request* request, const PairList& headers, bool isErrorResponse,
                                const char* url) override;
    // The file this download created, emptied or resumed, for its sinks; none before that, and
    // none for a memory download.
    std::shared_ptr<PlatformFileOStream> getOutputFile() override;
    // Where this file download's range sinks leave their digests; none for a memory download.
    std::shared_ptr<RangeDigests> getRangeDigests() override;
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
    // A file download owes the proof of its file until it has passed.
    std::optional<TRANSFER_STATE> stepBeforeCompletionLocked() override;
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
    // What the chunk records are stored under: the URL that answered, the ETag with the chunk size,
    // the total and the Last-Modified (the file's state is the caller's to fill in); nothing
    // without an ETag, with a weak one, or before the total is known (then nothing is recorded).
    std::optional<DownloadRecordKey> resumeKey();
    // The recorded chunks of a resume, from the records' look-up to their taking up, and what the
    // read-back found (`read`, under resumeMutex_, for the chunks that need it).
    struct RecordCheck {
        DownloadRecordKey key;
        bool fileAsNoted = false;
        size_t recorded = 0;
        // The recorded chunks whose bytes all lie in the file.
        std::vector<DownloadedChunk> chunks;
        std::vector<std::optional<std::string>> read;
        bool readBack = false;
    };
    // At the end of a resumed download's probe: looks up the file's records made for this resource
    // and total and this file as it is, cuts a file longer than the resource to its length, and
    // keeps only the chunks whose bytes all lie in the file. True when some of them must be read
    // back first (a file written since its records, or records without a digest): the check waits
    // in recordCheck_ for its unit. Otherwise they are taken up at once. Under the state mutex.
    bool lookUpResumeRecords();
    // Whether a recorded chunk is read back before it counts.
    static bool needsReadBack(const RecordCheck& check, const DownloadedChunk& chunk);
    // The unit's step: reads back the chunks of `check` that need it, with no lock held; false
    // when stopped first.
    bool readBackRecordedChunks(RecordCheck& check, const PlatformFileOStream& file,
                                const std::function<bool()>& stopAsked);
    // Takes up the recorded chunks that count: those a read-back did not need, and those whose
    // bytes read back match their digests, which then replace the file's records. Without any, the
    // file is emptied and the download starts from the top. Under the state mutex.
    void takeUpRecordedChunks(const RecordCheck& check);
    // What follows the first answer once the records are taken up: the chunks still to fetch, or
    // the end.
    TRANSFER_STATE goOnAfterFirstAnswer();
    // The unit's step that proves the file (see the class comment), with no lock held; false when
    // stopped first. A proof that fails records the download's error.
    bool proveOutputFile(const std::function<bool()>& stopAsked);
    // Ends the download with VESK_ERROR_INVALID_OUTPUT_FILE: another writer changed the file.
    void failProof(const std::string& why);
    // The error text of a download whose path no longer names its file.
    std::string replacedOrRemovedText() const;
    // Starts the extra lanes of a read-back of this download's file, marked for its engine.
    FileReadBack::StartThread readBackLane();
    Work* createWorkForRecordCheck();
    Work* createWorkForProof();
    // The first answer can prove nothing about the others (a weak ETag), or was the whole resource
    // to the probe: the download starts again as one request, into the emptied file.
    TRANSFER_STATE restartAsOneRequest();
    // Keeps the URL that answered the first response; a later answer from another resource is the
    // download's error.
    void noteAnsweringUrl(Request* request, const char* url);
    // Ends the download with 7 when a successful answer carries an ETag and the first did not, or
    // the other way round.
    void noteETagPresence(const PairList& headers);
    // Ends the download with 7 when the head of a first request sent again after an earlier answer
    // of a memory download's first request reached the client's body callback (one request after
    // a weak ETag, or a retry of a first request that broke off) names another total than that
    // answer (or, where it named none, a total short of its bytes), or names none where no strong
    // ETag or Last-Modified proves the bytes: the client's body keeps every block it was handed.
    // `status` is the answer's.
    void checkAnswerRewritesHandedBytes(int status);
    // Notes what the successful answer to a memory download's first request may hand the client:
    // the total it names, or without one the end of its range (none for a whole answer).
    void noteFirstAnswerHanded(Request* request);
    // Notes the chunk of `length` bytes at `firstByte` of a file download as done, unless it is
    // already known (two paths may see a chunk end: its worker before onFinish, and onFinish
    // itself), and hands it to the durability for the next flush.
    void noteChunkDone(uint64_t firstByte, uint64_t length);
    // The durability of this download's records, in groups of the bounds last set (the defaults
    // unless a test set others).
    DownloadDurability makeDurability();
    // The durability's steps: the synchronisation of the output file (none for a download that
    // failed: its records are dropped; a failure when the path no longer names the file), and one
    // transaction of records that notes the file's state after it.
    DownloadDurability::Synchronisation synchroniseOutputFile();
    void storeChunkRecords(const std::vector<uint64_t>& firstBytes);
    // Empties the output file this download made or resumed (through its own descriptor), or
    // creates or empties the one at the path when it has none yet, and drops its records. False,
    // with the error recorded, when the file cannot be made (VESK_ERROR_INVALID_OUTPUT_FILE for a
    // path that holds anything but a regular file).
    bool recreateOutputFile();
    // Takes `file` as the download's output file. Under resumeMutex_.
    void keepOutputFileLocked(std::shared_ptr<PlatformFileOStream> file);
    Work* createWorkForInit();
    Work* createWorkForChunk(const VeskNumberedRange& range);
    Work* createWorkForNextChunk();
    // Whether nothing is left to do after the first request.
    bool createWorkAfterFirstRequest();
    TRANSFER_STATE finishedChunks();
    // Ends the download with VESK_ERROR_DOWNLOAD_FAILED: an answer that did not bring its range.
    TRANSFER_STATE failChunk(const std::string& why);
    // The Content-Range total of a response: nullopt when absent, "*" or not a number.
    static std::optional<uint64_t> contentRangeTotal(const std::string& value, bool& unparsable);

    const std::string filePath_;
    const long long expectedSize_;
    // The digests of the ranges the sinks wrote whole, until their chunks are recorded.
    const std::shared_ptr<RangeDigests> rangeDigests_;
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
    // Chunks in the file, recorded or waiting for their record.
    std::set<uint64_t> downloadedChunkStarts_;
    // The regular file this download created or emptied, or resumed from its records, open: every
    // chunk is written into it, and it is the only file an error may delete (by its identity).
    std::shared_ptr<PlatformFileOStream> outputFile_;
    std::optional<VESKUtils::FileIdentity> outputFileMade_;
    // Records of the file exist that this download took up or stored: a synchronisation without a
    // new chunk notes the file's state for them.
    bool recordsKept_ = false;
    // The URL that answered the first response of this try (empty before it).
    std::string answeringUrl_;
    // The resume's recorded chunks waiting for their read-back's unit.
    std::shared_ptr<RecordCheck> recordCheck_;
    // The file as it stands now was proven: the download may complete.
    bool fileProven_ = false;
    // Whether the first successful answer carried an ETag (under resumeMutex_).
    bool etagPresenceKnown_ = false;
    bool firstCarriedETag_ = false;
    // An answer to a memory download's first request reached the client's body callback (under
    // resumeMutex_): the total the answers named (none for "*") and the end of the bytes they
    // may have brought. A first request sent again must prove them (checkAnswerRewritesHandedBytes).
    bool firstAnswerHanded_ = false;
    std::optional<uint64_t> handedTotal_;
    uint64_t handedEnd_ = 0;

    // The file's state after the last synchronisation: written by synchroniseOutputFile and read
    // by storeChunkRecords, which the durability runs one after the other under its flush mutex.
    DownloadFileState synchronisedFile_;

    // Last, so that it is destroyed (and its flusher joined) before anything its functions use.
    DownloadDurability durability_;
};

}  // namespace vesk
