#include "vesk/xplat/transfers/ChunkedTransfer.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include "vesk/xplat/api/vesk_configuration.h"
#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/VeskAssert.h"
#include "vesk/xplat/core/VeskError.h"
#include "vesk/xplat/core/VeskHTTPError.h"
#include "vesk/xplat/scheduling/NullWork.h"
#include "vesk/xplat/seams/ClientCallbackHandler.h"
#include "vesk/xplat/seams/VeskEngine.h"
#include "vesk/xplat/transfers/StateMove.h"

namespace vesk {

namespace {

// Marks a unit's end as being handled for the life of the guard (state mutex held).
class UnitEndScope {
public:
    explicit UnitEndScope(bool& flag) : flag_(flag), previous_(flag) { flag_ = true; }
    ~UnitEndScope() { flag_ = previous_; }
    UnitEndScope(const UnitEndScope&) = delete;
    UnitEndScope& operator=(const UnitEndScope&) = delete;

private:
    bool& flag_;
    const bool previous_;
};

bool isSuccessStatus(int status) { return status >= 200 && status <= 299; }

}  // namespace

ChunkedTransfer::ChunkedTransfer(VeskEngine& engine, EngineSharedConnection& connection, std::string url,
                                 vesk_transfer_type type, vesk_priority priority,
                                 std::shared_ptr<ClientCallbackHandler> handler, RequestMaker requestMaker,
                                 RangeRequestMaker rangeRequestMaker)
    : Transfer(engine, connection, std::move(url), type, priority, std::move(handler)),
      requestMaker_(std::move(requestMaker)),
      rangeRequestMaker_(std::move(rangeRequestMaker)) {}

ChunkedTransfer::~ChunkedTransfer() = default;

const char* ChunkedTransfer::stateStr(uint32_t state) {
    static const char* const kNames[] = {
        "TRANSFER_STATE_INIT",
        "TRANSFER_STATE_WAITING_FOR_INIT",
        "TRANSFER_STATE_TRANSFERRING_FIRST_CHUNK",
        "TRANSFER_STATE_WAITING_FIRST_CHUNK",
        "TRANSFER_STATE_TRANSFERRING_CHUNKS",
        "TRANSFER_STATE_WAITING_CHUNKS",
        "TRANSFER_STATE_TRANSFERRING_LAST_CHUNK",
        "TRANSFER_STATE_WAITING_LAST_CHUNK",
        "TRANSFER_STATE_FINALISING",
        "TRANSFER_STATE_WAITING_FINALISE",
        "TRANSFER_STATE_SERIAL",
        "TRANSFER_STATE_WAITING_SERIAL",
        "TRANSFER_STATE_PAUSING",
        "TRANSFER_STATE_FINISHING",
        "TRANSFER_STATE_FINISHED",
    };
    return state < sizeof kNames / sizeof kNames[0] ? kNames[state] : "unknown";
}

bool ChunkedTransfer::isAllowedMove(uint32_t from, uint32_t to) {
    static const StateMove kMoves[] = {
        // The start: a first request, a first chunk alone, the parallel chunks, or one whole body.
        {TRANSFER_STATE_INIT, TRANSFER_STATE_WAITING_FOR_INIT},
        {TRANSFER_STATE_INIT, TRANSFER_STATE_TRANSFERRING_FIRST_CHUNK},
        {TRANSFER_STATE_INIT, TRANSFER_STATE_TRANSFERRING_CHUNKS},
        {TRANSFER_STATE_INIT, TRANSFER_STATE_SERIAL},
        {TRANSFER_STATE_INIT, TRANSFER_STATE_WAITING_SERIAL},
        // The first request answered: chunks follow, or it was everything; or it starts over.
        {TRANSFER_STATE_WAITING_FOR_INIT, TRANSFER_STATE_INIT},
        {TRANSFER_STATE_WAITING_FOR_INIT, TRANSFER_STATE_TRANSFERRING_FIRST_CHUNK},
        {TRANSFER_STATE_WAITING_FOR_INIT, TRANSFER_STATE_TRANSFERRING_CHUNKS},
        {TRANSFER_STATE_WAITING_FOR_INIT, TRANSFER_STATE_SERIAL},
        {TRANSFER_STATE_WAITING_FOR_INIT, TRANSFER_STATE_FINALISING},
        {TRANSFER_STATE_WAITING_FOR_INIT, TRANSFER_STATE_FINISHED},
        {TRANSFER_STATE_TRANSFERRING_FIRST_CHUNK, TRANSFER_STATE_WAITING_FIRST_CHUNK},
        // The first chunk ended (or is to be sent again after a pause).
        {TRANSFER_STATE_WAITING_FIRST_CHUNK, TRANSFER_STATE_TRANSFERRING_FIRST_CHUNK},
        {TRANSFER_STATE_WAITING_FIRST_CHUNK, TRANSFER_STATE_TRANSFERRING_CHUNKS},
        {TRANSFER_STATE_WAITING_FIRST_CHUNK, TRANSFER_STATE_TRANSFERRING_LAST_CHUNK},
        {TRANSFER_STATE_WAITING_FIRST_CHUNK, TRANSFER_STATE_FINALISING},
        {TRANSFER_STATE_WAITING_FIRST_CHUNK, TRANSFER_STATE_FINISHED},
        {TRANSFER_STATE_TRANSFERRING_CHUNKS, TRANSFER_STATE_WAITING_CHUNKS},
        // The parallel chunks ended (or ranges went back to be sent again).
        {TRANSFER_STATE_WAITING_CHUNKS, TRANSFER_STATE_TRANSFERRING_CHUNKS},
        {TRANSFER_STATE_WAITING_CHUNKS, TRANSFER_STATE_TRANSFERRING_LAST_CHUNK},
        {TRANSFER_STATE_WAITING_CHUNKS, TRANSFER_STATE_FINALISING},
        {TRANSFER_STATE_WAITING_CHUNKS, TRANSFER_STATE_FINISHED},
        {TRANSFER_STATE_TRANSFERRING_LAST_CHUNK, TRANSFER_STATE_WAITING_LAST_CHUNK},
        {TRANSFER_STATE_WAITING_LAST_CHUNK, TRANSFER_STATE_TRANSFERRING_LAST_CHUNK},
        {TRANSFER_STATE_WAITING_LAST_CHUNK, TRANSFER_STATE_FINALISING},
        {TRANSFER_STATE_WAITING_LAST_CHUNK, TRANSFER_STATE_FINISHED},
        {TRANSFER_STATE_FINALISING, TRANSFER_STATE_WAITING_FINALISE},
        {TRANSFER_STATE_WAITING_FINALISE, TRANSFER_STATE_FINALISING},
        {TRANSFER_STATE_WAITING_FINALISE, TRANSFER_STATE_FINISHED},
        {TRANSFER_STATE_SERIAL, TRANSFER_STATE_WAITING_SERIAL},
        {TRANSFER_STATE_WAITING_SERIAL, TRANSFER_STATE_SERIAL},
        {TRANSFER_STATE_WAITING_SERIAL, TRANSFER_STATE_FINISHED},
        {TRANSFER_STATE_FINISHING, TRANSFER_STATE_FINISHED},
    };
    // Cancellation, an error or a state that cannot be served ends every live state through
    // FINISHING.
    if (to == TRANSFER_STATE_FINISHING) {
        return from <= TRANSFER_STATE_WAITING_SERIAL;
    }
    return StateMove::isListed(kMoves, from, to);
}

void ChunkedTransfer::setStateLocked(TRANSFER_STATE next) {
    stateMutex().assertHeld();
    StateMove::apply(state_, next, "ChunkedTransfer", getAsyncToken(), &stateStr, &isAllowedMove);
}

bool ChunkedTransfer::handsOutWork(uint32_t state) {
    switch (state) {
        case TRANSFER_STATE_INIT:
        case TRANSFER_STATE_TRANSFERRING_FIRST_CHUNK:
        case TRANSFER_STATE_TRANSFERRING_CHUNKS:
        case TRANSFER_STATE_TRANSFERRING_LAST_CHUNK:
        case TRANSFER_STATE_FINALISING:
        case TRANSFER_STATE_SERIAL:
            return true;
        default:
            return false;
    }
}

void ChunkedTransfer::recordOperationErrorLocked(const std::string& message) {
    stateMutex().assertHeld();
    notifyError(VeskError::MakeShared(VESK_ERROR_OPERATION_ERROR, message));
}

Work* ChunkedTransfer::makeRequest(vesk_http_verb verb, const std::string& url, Request::OperationType operation,
                                   const std::string& localPath) {
    return requestMaker_
               ? requestMaker_(shared_from_this(), verb, url, operation, localPath, false, getCallbackHandler())
               : nullptr;
}

Work* ChunkedTransfer::makeRangeRequest(vesk_http_verb verb, const std::string& url, Request::OperationType operation,
                                        const std::string& localPath, const VeskNumberedRange& range) {
    return rangeRequestMaker_ ? rangeRequestMaker_(shared_from_this(), verb, url, operation, localPath, range, false,
                                                   getCallbackHandler())
                              : nullptr;
}

// ---- Ranges -------------------------------------------------------------------------------------

void ChunkedTransfer::setRequestRange(VeskRange range) {
    {
        MutexGuard guard(rangeMutex_);
        nextRangeStart_ = range.startRange;
    }
    Transfer::setRequestRange(range);
}

uint64_t ChunkedTransfer::calculateChunkSize() {
    if (!isChunkingAllowed()) {
        return getRequestRange().length;
    }
    return getEngine().getConfiguration()->chunkSize;
}

void ChunkedTransfer::getFirstByteRange(VeskNumberedRange& range) {
    const uint64_t start = getRequestRange().startRange;
    const uint64_t size = calculateChunkSize();
    range = VeskNumberedRange(start, size, 0);
    MutexGuard guard(rangeMutex_);
    // Saturates: a first range reaching past the largest offset leaves nothing after it.
    nextRangeStart_ =
        size > std::numeric_limits<uint64_t>::max() - start ? std::numeric_limits<uint64_t>::max() : start + size;
}

uint64_t ChunkedTransfer::chunksIn(const Span& span) {
    if (span.nextStart >= span.end) {
        return 0;
    }
    const uint64_t bytes = span.end - span.nextStart;
    return bytes / span.chunkSize + (bytes % span.chunkSize != 0 ? 1 : 0);
}

void ChunkedTransfer::calculateByteRanges(bool checkDownloadedLength, bool afterFirstChunk) {
    const VeskRange request = getRequestRange();
    const uint64_t chunkSize = calculateChunkSize();
    const bool downloadedEverything =
        checkDownloadedLength && isDownloadedLengthKnown() && getDownloadedLength() == request.length;
    std::string failure;
    {
        MutexGuard guard(rangeMutex_);
        if (request.length == 0) {
            // The resource's size is unknown: one open range from where the next one begins, or
            // from the range's start when no first range brought its bytes (the probe's two bytes
            // are not the file's).
            const VeskNumberedRange open(afterFirstChunk ? nextRangeStart_ : request.startRange, 0, 0);
            auto at = std::find_if(queuedRanges_.begin(), queuedRanges_.end(),
                                   [](const VeskNumberedRange& queued) { return queued.chunkNumber > 0; });
            queuedRanges_.insert(at, open);
            return;
        }
        if (request.length > std::numeric_limits<uint64_t>::max() - request.startRange) {
            failure = "calculateByteRanges: the range ends beyond the largest offset";
        } else {
            const uint64_t end = request.startRange + request.length;
            int32_t firstNumber = 0;
            if (afterFirstChunk) {
                firstNumber = 1;
                if (nextRangeStart_ == request.startRange) {
                    // No first range was taken: there is nothing "after" it to queue.
                    nextRangeStart_ = end;
                    return;
                }
            } else {
                // The chunks are numbered from the range's start. Callers use this only for ranges
                // that begin at offset 0, where this is the offset 0 they count from.
                invokeVeskAssert(request.startRange == 0, "requestRange.startRange == 0");
                nextRangeStart_ = request.startRange;
            }
            if (downloadedEverything) {
                return;
            }
            invokeVeskAssert(chunkSize > 0, "chunkSize > 0");
            const Span span{std::max(nextRangeStart_, request.startRange), end,
                            chunkSize > 0 ? chunkSize : request.length, firstNumber};
            const uint64_t chunks = chunksIn(span);
            if (chunks != 0 && chunks - 1 > static_cast<uint64_t>(std::numeric_limits<int32_t>::max() - firstNumber)) {
                failure = "calculateByteRanges: the range needs more chunks than can be numbered";
            } else {
                if (chunks != 0) {
                    spans_.push_back(span);
                }
                nextRangeStart_ = std::max(nextRangeStart_, end);
            }
        }
    }
    if (!failure.empty()) {
        // Outside the range mutex: recording an error cancels, which takes the transfer's other locks.
        VESK_LOG_ERROR("ChunkedTransfer %lu: %s", getAsyncToken(), failure.c_str());
        notifyError(VeskError::MakeShared(VESK_ERROR_OPERATION_ERROR, failure));
    }
}

bool ChunkedTransfer::getNextNumberedRange(VeskNumberedRange& range) {
    MutexGuard guard(rangeMutex_);
    const bool haveQueued = !queuedRanges_.empty();
    const bool haveSpan = !spans_.empty();
    if (!haveQueued && !haveSpan) {
        return false;
    }
    if (haveQueued && (!haveSpan || queuedRanges_.front().chunkNumber <= spans_.front().nextNumber)) {
        range = queuedRanges_.front();
        queuedRanges_.pop_front();
        return true;
    }
    Span& span = spans_.front();
    const uint64_t length = std::min(span.chunkSize, span.end - span.nextStart);
    invokeVeskAssert(length > 0, "numberedRange.length > 0");
    range = VeskNumberedRange(span.nextStart, length, span.nextNumber);
    span.nextStart += length;
    if (span.nextStart >= span.end) {
        spans_.pop_front();
    } else {
        ++span.nextNumber;
    }
    return true;
}

bool ChunkedTransfer::hasNumberedRanges() {
    MutexGuard guard(rangeMutex_);
    return !queuedRanges_.empty() || !spans_.empty();
}

bool ChunkedTransfer::hasMoreByteRanges() { return hasNumberedRanges(); }

void ChunkedTransfer::addNumberedRange(VeskNumberedRange range) {
    MutexGuard guard(rangeMutex_);
    auto at = std::find_if(queuedRanges_.begin(), queuedRanges_.end(),
                           [&](const VeskNumberedRange& queued) { return queued.chunkNumber >= range.chunkNumber; });
    queuedRanges_.insert(at, VeskNumberedRange(range.startRange, range.length, range.chunkNumber));
}

uint32_t ChunkedTransfer::countRemainingLocked() {
    rangeMutex_.assertHeld();
    uint64_t count = queuedRanges_.size();
    for (const Span& span : spans_) {
        count += chunksIn(span);
    }
    return static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
}

uint32_t ChunkedTransfer::getNumberOfChunksRemaining() {
    MutexGuard guard(rangeMutex_);
    return countRemainingLocked();
}

bool ChunkedTransfer::lastChunkSerial() { return false; }

// ---- Hand-out -----------------------------------------------------------------------------------

uint32_t ChunkedTransfer::getAvailableWorkCount() {
    const uint32_t state = state_.load();
    if (!isPausing()) {
        switch (state) {
            case TRANSFER_STATE_INIT:
            case TRANSFER_STATE_TRANSFERRING_FIRST_CHUNK:
            case TRANSFER_STATE_TRANSFERRING_LAST_CHUNK:
            case TRANSFER_STATE_FINALISING:
            case TRANSFER_STATE_SERIAL:
                return 1;
            case TRANSFER_STATE_TRANSFERRING_CHUNKS: {
                const uint32_t remaining = getNumberOfChunksRemaining();
                if (remaining > 1 && lastChunkSerial()) {
                    return remaining - 1;
                }
                if (remaining > 1 || (remaining == 1 && !lastChunkSerial())) {
                    return remaining;
                }
                break;
            }
            default:
                break;
        }
    }
    // Only an empty unit is to come: its end moves the machine on, ends the transfer or gives the
    // paused callback.
    if (getActiveWorkCount() != 0) {
        return 0;
    }
    return state == TRANSFER_STATE_FINISHED ? 0 : 1;
}

Work* ChunkedTransfer::getNextWork() {
    MutexGuard guard(stateMutex());
    Work* work = nullptr;
    try {
        if (hasErrorOrWasCancelled()) {
            if (state_ != TRANSFER_STATE_FINISHED) {
                setStateLocked(TRANSFER_STATE_FINISHING);
            }
        } else if (isPausing()) {
            // Nothing new starts while pausing; with nothing running, the empty unit below gives the
            // paused callback.
        } else {
            if (state_ == TRANSFER_STATE_WAITING_CHUNKS && getActiveWorkCount() == 0 && hasNumberedRanges()) {
                // Chunks rolled back while pausing, and a resume that came before the last running
                // chunk ended: nothing came to rest, so the machine goes on as after a rest. Waiting
                // on would hand out empty units for ever.
                setStateLocked(getResumingState());
            }
            if (handsOutWork(state_) && getAvailableWorkCount() > 0) {
                const uint32_t before = state_;
                work = getNextWorkForState();
                if (work == nullptr && state_ == before) {
                    // Handing out nothing and staying would offer the same nothing forever.
                    recordOperationErrorLocked(std::string("getNextWork: no request could be made in ") +
                                               stateStr(before));
                    setStateLocked(TRANSFER_STATE_FINISHING);
                }
            }
        }
    } catch (const std::exception& e) {
        recordOperationErrorLocked(std::string("getNextWork - Unexpected exception caught: ") + e.what());
        setStateLocked(TRANSFER_STATE_FINISHING);
    } catch (...) {
        recordOperationErrorLocked("getNextWork: Unexpected Exception Thrown");
        setStateLocked(TRANSFER_STATE_FINISHING);
    }
    if (work != nullptr) {
        addActiveWork(work);
        if (wasCancelled()) {
            // A cancel that came while the request was being made found nothing to stop.
            work->stopWork();
        }
        return work;
    }
    if (getActiveWorkCount() != 0 || state_ == TRANSFER_STATE_FINISHED) {
        return nullptr;
    }
    // A transfer that hands out nothing now is never visited again: an empty unit's end moves the
    // machine on, ends the transfer, or gives the paused callback.
    Work* unit = new NullWork(shared_from_this());
    addActiveWork(unit);
    return unit;
}

ChunkedTransfer::TRANSFER_STATE ChunkedTransfer::createWorkForBadState(Work*& work) {
    stateMutex().assertHeld();
    const char* name = stateStr(state_);
    VESK_LOG_ERROR("WChunkedTransfer::getNextWork Unexpected State: %s", name);
    invokeVeskAssert(false, "false");
    recordOperationErrorLocked(std::string("WChunkedTransfer::getNextWork Unexpected State: ") + name);
    work = new NullWork(shared_from_this());
    return TRANSFER_STATE_FINISHING;
}

// ---- Hand-back ----------------------------------------------------------------------------------

bool ChunkedTransfer::acceptedRetryFor(Work* work, bool take) {
    auto* request = dynamic_cast<Request*>(work);
    const VeskNumberedRange* range = request != nullptr ? request->numberedRange() : nullptr;
    if (range == nullptr) {
        return false;
    }
    MutexGuard guard(rangeMutex_);
    // One request per chunk number runs at a time, so the number names this request.
    return take ? acceptedRetries_.erase(range->chunkNumber) != 0 : acceptedRetries_.count(range->chunkNumber) != 0;
}

bool ChunkedTransfer::takeAcceptedRetry(Work* work) { return acceptedRetryFor(work, true); }

bool ChunkedTransfer::hasAcceptedRetry(Work* work) { return acceptedRetryFor(work, false); }

bool ChunkedTransfer::onFinish(Work* work) {
    invokeVeskAssert(work != nullptr, "work");
    if (work == nullptr) {
        return false;
    }
    MutexGuard guard(stateMutex());
    UnitEndScope endScope(handlingUnitEnd_);
    // A request whose startWork ended in an exception did not finish: its chunk is not done, and
    // the transfer ends with the error this records.
    recordAbnormalEnd(work);
    const bool retryAccepted = takeAcceptedRetry(work);
    try {
        const int status = work->lastReceivedStatusCode();
        const uint32_t state = state_;
        const bool isRequest = dynamic_cast<Request*>(work) != nullptr;
        // With nothing left to send, a pause changes nothing: the transfer ends.
        const bool ending = state == TRANSFER_STATE_FINISHING || state == TRANSFER_STATE_FINISHED;
        const bool succeeded = work->lastReceivedError() == VESK_ERROR_NONE && isSuccessStatus(status);
        if (hasErrorOrWasCancelled()) {
            setStateLocked(TRANSFER_STATE_FINISHING);
        } else if (!ending && (retryAccepted || (isPausing() && !succeeded))) {
            // Its chunk is sent again; a pause's own empty unit ends here too.
            return rollWorkBack(work);
        } else if (isRequest) {
            setIntermediateStatus(status);
        }
        changeStateOnFinish(work);
    } catch (const std::exception& e) {
        recordOperationErrorLocked(std::string("onFinish - Unexpected exception caught: ") + e.what());
        setStateLocked(TRANSFER_STATE_FINISHING);
        setStateLocked(abortedFinished());
    } catch (...) {
        recordOperationErrorLocked("onFinish: Unexpected Exception Thrown");
        setStateLocked(TRANSFER_STATE_FINISHING);
        setStateLocked(abortedFinished());
    }
    deleteActiveWork(work);
    if (state_ == TRANSFER_STATE_FINISHED) {
        return true;
    }
    if (isPausing() && getActiveWorkCount() == 0 && state_ != TRANSFER_STATE_FINISHING) {
        return comeToRestLocked();
    }
    return false;
}

void ChunkedTransfer::changeStateOnFinish(Work* work) {
    stateMutex().assertHeld();
    const uint32_t state = state_;
    switch (state) {
        case TRANSFER_STATE_WAITING_FOR_INIT:
            setStateLocked(transferInitFinished(work));
            return;
        case TRANSFER_STATE_WAITING_FIRST_CHUNK:
            setStateLocked(firstChunkFinished());
            return;
        case TRANSFER_STATE_TRANSFERRING_CHUNKS:
            if (!hasNumberedRanges()) {
                VESK_LOG_WARN("Transfer in transferring_chunks state with no available ranges");
                setStateLocked(TRANSFER_STATE_WAITING_CHUNKS);
            }
            setStateLocked(chunkFinished(work));
            return;
        case TRANSFER_STATE_WAITING_CHUNKS:
            setStateLocked(chunkFinished(work));
            return;
        case TRANSFER_STATE_WAITING_LAST_CHUNK:
            setStateLocked(lastChunkFinished());
            return;
        case TRANSFER_STATE_WAITING_FINALISE:
        case TRANSFER_STATE_WAITING_SERIAL:
        case TRANSFER_STATE_FINISHING:
        case TRANSFER_STATE_FINISHED:
            if (getActiveWorkCount() <= 1) {
                setStateLocked(lastWorkFinished());
            }
            return;
        default:
            break;
    }
    if (handsOutWork(state) && dynamic_cast<Request*>(work) == nullptr) {
        // An empty unit handed out while the machine moved to a state that gives work: nothing to
        // settle, the next hand-out makes that state's request.
        return;
    }
    const char* name = stateStr(state);
    VESK_LOG_ERROR("Unexpected state on finishing upload:  %s", name);
    recordOperationErrorLocked(std::string("Unexpected state on finishing upload: ") + name);
    setStateLocked(TRANSFER_STATE_FINISHING);
    setStateLocked(abortedFinished());
}

bool ChunkedTransfer::rollWorkBack(Work* work) {
    stateMutex().assertHeld();
    const uint32_t state = state_;
    if (auto* request = dynamic_cast<Request*>(work)) {
        const VeskNumberedRange* range = request->numberedRange();
        if (range != nullptr && state >= TRANSFER_STATE_TRANSFERRING_FIRST_CHUNK &&
            state <= TRANSFER_STATE_WAITING_LAST_CHUNK) {
            addNumberedRange(*range);
        }
    }
    deleteActiveWork(work);
    if (getActiveWorkCount() != 0) {
        if (!isPausing() && state == TRANSFER_STATE_WAITING_CHUNKS) {
            // A retry whose pause a resume overtook: the range just put back goes out again now.
            setStateLocked(TRANSFER_STATE_TRANSFERRING_CHUNKS);
        }
        return false;
    }
    if (isPausing()) {
        return comeToRestLocked();
    }
    // Not pausing (a resume overtook the retry's pause): go on as a resume would.
    setStateLocked(getResumingState());
    return false;
}

bool ChunkedTransfer::comeToRestLocked() {
    stateMutex().assertHeld();
    settleBeforeRestLocked();
    const TRANSFER_STATE resumeIn = getResumingState();
    setStateLocked(resumeIn);
    if (resumeIn != TRANSFER_STATE_FINISHING && !shouldAutoResume()) {
        getCallbackHandler()->invokePausedCallback();
    }
    return true;
}

ChunkedTransfer::TRANSFER_STATE ChunkedTransfer::getResumingState() {
    stateMutex().assertHeld();
    const uint32_t state = state_;
    switch (state) {
        case TRANSFER_STATE_WAITING_FOR_INIT:
            return TRANSFER_STATE_INIT;
        case TRANSFER_STATE_WAITING_FIRST_CHUNK:
            return TRANSFER_STATE_TRANSFERRING_FIRST_CHUNK;
        case TRANSFER_STATE_TRANSFERRING_CHUNKS:
        case TRANSFER_STATE_WAITING_CHUNKS:
            return TRANSFER_STATE_TRANSFERRING_CHUNKS;
        case TRANSFER_STATE_WAITING_LAST_CHUNK:
            return TRANSFER_STATE_TRANSFERRING_LAST_CHUNK;
        case TRANSFER_STATE_WAITING_FINALISE:
            return TRANSFER_STATE_FINALISING;
        case TRANSFER_STATE_WAITING_SERIAL:
            return TRANSFER_STATE_SERIAL;
        // A request that succeeded while pausing may have moved the machine to a state that gives
        // work: it continues there.
        case TRANSFER_STATE_INIT:
        case TRANSFER_STATE_TRANSFERRING_FIRST_CHUNK:
        case TRANSFER_STATE_TRANSFERRING_LAST_CHUNK:
        case TRANSFER_STATE_FINALISING:
        case TRANSFER_STATE_SERIAL:
            return static_cast<TRANSFER_STATE>(state);
        default:
            recordOperationErrorLocked("Unexpected resume state for upload: " + std::to_string(state));
            return TRANSFER_STATE_FINISHING;
    }
}

// ---- End ----------------------------------------------------------------------------------------

void ChunkedTransfer::giveFinalNotificationLocked() {
    stateMutex().assertHeld();
    std::shared_ptr<VeskError> error;
    const FinalNotification notification = takeFinalNotification(error);
    deliverFinalNotification(notification, error);
}

ChunkedTransfer::TRANSFER_STATE ChunkedTransfer::lastWorkFinished() {
    stateMutex().assertHeld();
    if (!hasErrorOrWasCancelled() && !isFinalNotificationMade()) {
        if (const std::optional<TRANSFER_STATE> step = stepBeforeCompletionLocked()) {
            return *step;
        }
    }
    if (!handlingUnitEnd_) {
        // Ending while handing out work would leave no unit whose end removes the transfer from
        // the scheduler: the end comes through an empty unit instead.
        return TRANSFER_STATE_FINISHING;
    }
    if (isFinalNotificationMade()) {
        return TRANSFER_STATE_FINISHED;
    }
    std::optional<StatusLine> line;
    {
        MutexGuard guard(statusLineMutex_);
        line.swap(pendingStatusLine_);
    }
    settleBeforeRestLocked();
    if (line) {
        getCallbackHandler()->invokeStatusLineCallback(line->httpVersion.c_str(), line->status,
                                                       line->reasonPhrase.c_str());
    }
    if (!hasError() && !wasCancelled()) {
        giveFinalNotificationLocked();
        return TRANSFER_STATE_FINISHED;
    }
    return abortedFinished();
}

ChunkedTransfer::TRANSFER_STATE ChunkedTransfer::abortedFinished() {
    stateMutex().assertHeld();
    const uint32_t active = getActiveWorkCount();
    invokeVeskAssert(active > 0, "activeWorkCount > 0");
    if (!handlingUnitEnd_) {
        return TRANSFER_STATE_FINISHING;
    }
    if (active >= 2) {
        // The last unit to end gives the notification.
        return static_cast<TRANSFER_STATE>(state_.load());
    }
    if (isFinalNotificationMade()) {
        return TRANSFER_STATE_FINISHED;
    }
    const bool cancelledByClient = wasCancelled() && !wasCancelledDueToError();
    if (!cancelledByClient && !hasError()) {
        invokeVeskAssert(false, "false");
        return lastWorkFinished();
    }
    settleBeforeRestLocked();
    giveFinalNotificationLocked();
    return TRANSFER_STATE_FINISHED;
}

bool ChunkedTransfer::isFinished() {
    // Never waits for the state mutex: the scheduler asks while holding its own state mutex, which
    // a client callback under this transfer's state mutex may take.
    if (state_ != TRANSFER_STATE_FINISHED) {
        return false;
    }
    // The unit whose end finished the transfer is deleted just after the move, under the state
    // mutex; a unit still listed once that mutex is free is a fault.
    std::unique_lock<Mutex> settled(stateMutex(), std::try_to_lock);
    if (settled.owns_lock()) {
        const uint32_t active = getActiveWorkCount();
        if (active != 0) {
            VESK_LOG_CRITICAL("ChunkedTransfer in finished state with non zero active work count: %d",
                              static_cast<int>(active));
            invokeVeskAssert(false, "false");
        }
    }
    return true;
}

// ---- Questions of the running requests ----------------------------------------------------------

void ChunkedTransfer::getChunkHeaders(const char* url, unsigned chunkNumber, PairList& headers) {
    PairList fromClient;
    getCallbackHandler()->invokeChunkHeadersCallback(getChunkType(), url, static_cast<int>(chunkNumber), fromClient);
    processHeaders(fromClient, headers);
}

vesk_chunk_type ChunkedTransfer::getChunkType() { return VESK_CHUNK_TYPE_CHUNK; }

bool ChunkedTransfer::retryChunkError(int chunkNumber, std::shared_ptr<VeskError> error,
                                      std::shared_ptr<VeskHTTPError> httpError) {
    if (wasCancelled() || !isChunkingAllowed()) {
        return false;
    }
    vesk_chunk_type type;
    {
        MutexGuard guard(stateMutex());
        const uint32_t state = state_;
        const bool retriable =
            (state >= TRANSFER_STATE_WAITING_FOR_INIT && state <= TRANSFER_STATE_WAITING_LAST_CHUNK) ||
            state == TRANSFER_STATE_WAITING_FINALISE;
        if (!retriable) {
            return false;
        }
        type = getChunkType();
    }
    // The client is asked, and the pause made, without the state mutex: the pause takes the
    // engine's and the scheduler's locks, which come before it.
    const std::string body = httpError != nullptr ? httpError->getResponseBody() : std::string();
    const vesk_http_status status = httpError != nullptr ? httpError->getHTTPStatus() : 0;
    if (!getCallbackHandler()->invokeChunkErrorRetryCallback(type, chunkNumber, std::move(error), body, status)) {
        return false;
    }
    {
        // Noted before the pause: the request may end as soon as the pause lets it.
        MutexGuard guard(rangeMutex_);
        acceptedRetries_.insert(chunkNumber);
    }
    const vesk_error paused = getEngine().pause(getAsyncToken(), true);
    if (paused != VESK_ERROR_NONE) {
        // Without the pause nothing would send the chunk again: the request reports its failure.
        VESK_LOG_WARN("ChunkedTransfer %lu: chunk %d cannot be retried, the pause failed with %d", getAsyncToken(),
                      chunkNumber, static_cast<int>(paused));
        MutexGuard guard(rangeMutex_);
        acceptedRetries_.erase(chunkNumber);
        return false;
    }
    return true;
}

void ChunkedTransfer::processResponseStatus(Request*, const char* httpVersion, vesk_http_status status,
                                            const char* reasonPhrase) {
    MutexGuard guard(statusLineMutex_);
    pendingStatusLine_ =
        StatusLine{httpVersion != nullptr ? httpVersion : "", status, reasonPhrase != nullptr ? reasonPhrase : ""};
}

}  // namespace vesk
