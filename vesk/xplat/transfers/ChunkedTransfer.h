#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "vesk/mac/Request.h"
#include "vesk/xplat/core/Mutex.h"
#include "vesk/xplat/transfers/Transfer.h"
#include "vesk/xplat/transfers/VeskNumberedRange.h"

namespace vesk {

// What chunked uploads and downloads share: the state machine that decides which request comes
// next, the byte ranges still to send (numbered chunks), pause and resume, the retry of a failed
// chunk when the client asks for it, the client's per-chunk headers, and the single final
// notification.
//
// A subclass says what each state's request is (`getNextWorkForState`) and what a finished request
// means (`transferInitFinished`, `firstChunkFinished`, `chunkFinished`, `lastChunkFinished`); this
// class hands the requests out, takes them back, rolls failed chunks back while pausing and ends
// the transfer. The `Work*` a subclass hook receives is either one of its requests or an empty unit
// (`NullWork`) handed out to move the machine on; it is never null.
//
// Threads: `getNextWork` and `onFinish` come from workers, one at a time (the scheduler's work
//   mutex is held); `getAvailableWorkCount` and `isFinished` from the scheduler, also under its
//   state mutex; `retryChunkError`, `processResponseStatus` and `getChunkHeaders` from running
//   requests on workers; `cancel` and `pause` from client threads through the engine.
// Locks: the state mutex (Transfer) guards the machine: every change of `state_` is made under it
//   through `setStateLocked`. `rangeMutex_` guards the ranges still to hand out and the accepted
//   retries; `statusLineMutex_` the pending status line. Order: state, then Transfer's flag and
//   active-work mutexes, then range, then status line; range and status line are leaves (nothing
//   is called out under them). `state_` is atomic so that the lock-free readers
//   (`getAvailableWorkCount`, `isFinished`, the subclasses' `getChunkType` and `isCancellable`) see
//   it whole; they never take the state mutex, which would invert the order with the scheduler's.
// Callbacks: the final notification, the pending status line and the paused callback run on the
//   worker that ends a request, with the state mutex (and the scheduler's work mutex) held. The
//   client's chunk-error-retry callback runs on the failing request's worker with no lock held.
// Lifetime: as Transfer; each running request holds the transfer until its own end.
class ChunkedTransfer : public Transfer {
public:
    enum TRANSFER_STATE : uint32_t {
        // Nothing sent yet.
        TRANSFER_STATE_INIT = 0,
        // The first request (upload: initialise; download: first range or probe) is running.
        TRANSFER_STATE_WAITING_FOR_INIT = 1,
        // The first chunk is to be sent alone (an upload); a resumed download's recorded chunks
        // are to be read back from its file (one unit that sends nothing), before the others.
        TRANSFER_STATE_TRANSFERRING_FIRST_CHUNK = 2,
        TRANSFER_STATE_WAITING_FIRST_CHUNK = 3,
        // Chunks are handed out, several at once.
        TRANSFER_STATE_TRANSFERRING_CHUNKS = 4,
        // Every chunk of this phase is handed out; waiting for them.
        TRANSFER_STATE_WAITING_CHUNKS = 5,
        // The last chunk is to be sent alone.
        TRANSFER_STATE_TRANSFERRING_LAST_CHUNK = 6,
        TRANSFER_STATE_WAITING_LAST_CHUNK = 7,
        // The last step before the completion: an upload's finalise request; a file download's
        // proof of its file (one unit that sends nothing).
        TRANSFER_STATE_FINALISING = 8,
        TRANSFER_STATE_WAITING_FINALISE = 9,
        // The whole body is to be sent in one request.
        TRANSFER_STATE_SERIAL = 10,
        TRANSFER_STATE_WAITING_SERIAL = 11,
        // Named only; the machine never enters it.
        TRANSFER_STATE_PAUSING = 12,
        // No new request will be made; the last unit to end ends the transfer.
        TRANSFER_STATE_FINISHING = 13,
        // The final notification has been made.
        TRANSFER_STATE_FINISHED = 14,
    };

    // "TRANSFER_STATE_INIT", ...; "unknown" above 14.
    static const char* stateStr(uint32_t state);
    // Whether the machine may go from `from` to `to` (staying is no move).
    static bool isAllowedMove(uint32_t from, uint32_t to);

    // `requestMaker` makes the requests that are not cut to a range (initialise, finalise, whole
    // body or resource), `rangeRequestMaker` those of one byte range.
    ChunkedTransfer(VeskEngine& engine, EngineSharedConnection& connection, std::string url, vesk_transfer_type type,
                    vesk_priority priority, std::shared_ptr<ClientCallbackHandler> handler, RequestMaker requestMaker,
                    RangeRequestMaker rangeRequestMaker);
    ~ChunkedTransfer() override;

    // WorkProvider
    // The next request of the state machine; an empty unit when only a unit's end can move the
    // machine on (cancelled, failed, pausing, or nothing left to send) and nothing is running;
    // null while units run and there is nothing to start.
    Work* getNextWork() override;
    // Takes a unit back. True when the transfer has come to rest: finished, or paused with nothing
    // running (then the paused callback has been given, unless the pause resumes by itself).
    bool onFinish(Work* work) override;
    bool isFinished() override;
    uint32_t getAvailableWorkCount() override;

    // AbstractTransfer
    // The client's pairs for this chunk, with `getChunkType()`; Content-Type and Accept-Encoding
    // are noted as for the transfer's own headers. A request that is no chunk (number -1) reaches
    // the client with the number UINT32_MAX.
    void getChunkHeaders(const char* url, unsigned chunkNumber, PairList& headers) override;
    vesk_chunk_type getChunkType() override;
    // Asked by a failed request. Offers the failure to the client's chunk-error-retry callback
    // (with no lock held); on a yes pauses the transfer through the engine with auto-resume and
    // answers true, and the failed range is sent again after the running requests have ended.
    // False when cancelled, not chunking, in a state that retries nothing, when the client declines
    // or when the pause could not be made.
    bool retryChunkError(int chunkNumber, std::shared_ptr<VeskError> error,
                         std::shared_ptr<VeskHTTPError> httpError) override;
    // Keeps the latest status line; the client hears it once, at the end.
    void processResponseStatus(Request* request, const char* httpVersion, vesk_http_status status,
                               const char* reasonPhrase) override;
    void setRequestRange(VeskRange range) override;

    // Queues the chunks of the request range, `calculateChunkSize()` bytes each, the remainder
    // last. They are produced as they are handed out, so a huge range costs no memory. With
    // `afterFirstChunk` the numbers begin at 1 and the chunks after the first range
    // (`getFirstByteRange`); otherwise at 0 from the range's start. With `checkDownloadedLength`,
    // nothing is queued when the first response brought the whole range. A range of unknown
    // length (0) queues one open range: after the first range with `afterFirstChunk`, otherwise
    // from the range's start. A range that would need more chunks than a chunk number
    // holds, or that ends beyond the largest offset, records VESK_ERROR_OPERATION_ERROR and queues
    // nothing.
    virtual void calculateByteRanges(bool checkDownloadedLength, bool afterFirstChunk);
    virtual bool hasMoreByteRanges();
    // Takes the queued range with the lowest chunk number; false when none is left.
    virtual bool getNextNumberedRange(VeskNumberedRange& range);
    virtual bool hasNumberedRanges();
    // Puts a range back, before every queued range whose number is the same or higher.
    virtual void addNumberedRange(VeskNumberedRange range);
    // Bytes per chunk: the request range's length when chunking is not allowed (one chunk),
    // otherwise the configuration's chunk size.
    virtual uint64_t calculateChunkSize();
    // {request range start, chunk size, 0}; the ranges that follow begin after it.
    virtual void getFirstByteRange(VeskNumberedRange& range);
    // How many ranges are still to hand out (at most UINT32_MAX).
    virtual uint32_t getNumberOfChunksRemaining();
    // The cancellation or error notification once the last unit ends: while two or more units
    // run it answers the current state; otherwise it gives the notification and answers FINISHED.
    virtual TRANSFER_STATE abortedFinished();

    // The hooks of the chunked kinds, each called under the state mutex.
    // Notes the status of a request that ended without error (the kind keeps the one it reports).
    virtual void setIntermediateStatus(vesk_http_status status) = 0;
    // The request of the current state, moving the state on with `setStateLocked`; null with no
    // request. Never gives the final notification itself: with nothing left it moves to FINISHING
    // (or answers `lastWorkFinished()`, which says FINISHING here) and the end comes through an
    // empty unit. A work-giving state left unchanged without a request records
    // VESK_ERROR_OPERATION_ERROR.
    virtual Work* getNextWorkForState() = 0;
    virtual vesk_http_status getCompletionStatus() = 0;
    // The next state after the first request (or an empty unit) ended in WAITING_FOR_INIT.
    virtual TRANSFER_STATE transferInitFinished(Work* work) = 0;
    // The next state after the first chunk ended.
    virtual TRANSFER_STATE firstChunkFinished() = 0;
    // The next state after a chunk (or an empty unit) ended in TRANSFERRING_CHUNKS or WAITING_CHUNKS.
    virtual TRANSFER_STATE chunkFinished(Work* work) = 0;
    // The next state after the last chunk ended.
    virtual TRANSFER_STATE lastChunkFinished() = 0;
    // Whether the last of several queued chunks must travel alone (after all the others). Read
    // without the state mutex, from the scheduler.
    virtual bool lastChunkSerial();
    // Called with the state mutex held just before the transfer comes to rest: before its final
    // notification and before its paused callback (also for a pause that resumes by itself). What
    // the kind still owes its destination is made good here; an error it records here turns a
    // completion into that error. Nothing by default.
    virtual void settleBeforeRestLocked() {}
    // Called with the state mutex held when the transfer would complete (no error, not cancelled):
    // a kind that owes its destination a step before the completion answers the state that takes
    // it (TRANSFER_STATE_FINALISING), and the completion waits for that step's unit; nothing once
    // the step is done, and nothing by default.
    virtual std::optional<TRANSFER_STATE> stepBeforeCompletionLocked() { return std::nullopt; }

    TRANSFER_STATE getState() const { return static_cast<TRANSFER_STATE>(state_.load()); }

protected:
    // Whether a retry of `work`'s chunk was accepted (its onFinish sends the chunk again); leaves
    // it for onFinish to take.
    bool hasAcceptedRetry(Work* work);
    // The one way the state changes: the move is checked against the allowed ones (one that is not
    // allowed is logged and asserted, and made anyway) and traced with the token and both names.
    void setStateLocked(TRANSFER_STATE next);
    // A state this transfer cannot serve: VESK_ERROR_OPERATION_ERROR, an empty unit in `work`,
    // FINISHING.
    TRANSFER_STATE createWorkForBadState(Work*& work);
    // Moves the machine on after `work` ended without error while not pausing.
    void changeStateOnFinish(Work* work);
    // Takes back a unit whose chunk must be sent again (it failed while pausing, or the client
    // asked for a retry): its range is queued again and the unit deleted. True when the transfer
    // came to rest.
    bool rollWorkBack(Work* work);
    // The state a paused transfer continues from: each waiting state maps to the state that sends
    // its request again, and a state that hands out work maps to itself.
    TRANSFER_STATE getResumingState();
    // The end of a transfer that has nothing left: the pending status line, then the final
    // notification. Answers FINISHED; outside a unit's end it answers FINISHING and gives nothing,
    // so that the end comes through an empty unit. A completion the kind owes a step first
    // (stepBeforeCompletionLocked) answers that step's state instead, and gives nothing.
    TRANSFER_STATE lastWorkFinished();

    // The requests of the subclasses, made through the makers given at construction; null when
    // the maker made none.
    Work* makeRequest(vesk_http_verb verb, const std::string& url, Request::OperationType operation,
                      const std::string& localPath);
    Work* makeRangeRequest(vesk_http_verb verb, const std::string& url, Request::OperationType operation,
                           const std::string& localPath, const VeskNumberedRange& range);

    vesk_server_type getServerType() const { return serverType_.load(); }
    void setServerType(vesk_server_type type) { serverType_.store(type); }

private:
    // Queued chunks not yet produced: from `nextStart` to `end` in `chunkSize` pieces, numbered on
    // from `nextNumber`.
    struct Span {
        uint64_t nextStart;
        uint64_t end;
        uint64_t chunkSize;
        int32_t nextNumber;
    };
    struct StatusLine {
        std::string httpVersion;
        vesk_http_status status;
        std::string reasonPhrase;
    };

    static bool handsOutWork(uint32_t state);
    static uint64_t chunksIn(const Span& span);
    uint32_t countRemainingLocked();
    // Records VESK_ERROR_OPERATION_ERROR with `message`.
    void recordOperationErrorLocked(const std::string& message);
    // The rule's notification (cancellation, then the first error, then completion), once.
    void giveFinalNotificationLocked();
    // Paused with nothing running: moves to the resuming state and gives the paused callback
    // unless the pause resumes by itself. Always true.
    bool comeToRestLocked();
    // Forgets the retry accepted for `work`'s chunk; true when there was one.
    bool takeAcceptedRetry(Work* work);
    // Whether a retry was accepted for `work`'s chunk, forgetting it with `take`.
    bool acceptedRetryFor(Work* work, bool take);

    const RequestMaker requestMaker_;
    const RangeRequestMaker rangeRequestMaker_;

    std::atomic<uint32_t> state_{TRANSFER_STATE_INIT};
    std::atomic<vesk_server_type> serverType_{static_cast<vesk_server_type>(0)};
    // Guarded by the state mutex: a unit's end is being handled (the final notification may be
    // given).
    bool handlingUnitEnd_ = false;

    Mutex rangeMutex_;
    // Guarded by rangeMutex_:
    // Ranges put back or queued one by one, in ascending chunk number; they go before the spans'
    // ranges of the same or a higher number.
    std::list<VeskNumberedRange> queuedRanges_;
    std::deque<Span> spans_;
    uint64_t nextRangeStart_ = 0;
    // Chunk numbers whose failure the client asked to retry, until their request ends.
    std::set<int32_t> acceptedRetries_;

    Mutex statusLineMutex_;
    // Guarded by statusLineMutex_.
    std::optional<StatusLine> pendingStatusLine_;
};

}  // namespace vesk
