#include "vesk/xplat/transfers/SerialTransfer.h"

#include <exception>
#include <string>
#include <utility>

#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/VeskAssert.h"
#include "vesk/xplat/core/VeskError.h"
#include "vesk/xplat/core/VeskHttpUtils.h"
#include "vesk/xplat/scheduling/NullWork.h"
#include "vesk/xplat/seams/ClientCallbackHandler.h"
#include "vesk/xplat/transfers/StateMove.h"

namespace vesk {

SerialTransfer::SerialTransfer(VeskEngine& engine, EngineSharedConnection& connection, vesk_http_verb verb,
                               std::string url, vesk_transfer_type type, vesk_priority priority,
                               bool requestCompression, std::shared_ptr<ClientCallbackHandler> handler,
                               RequestMaker requestMaker)
    : Transfer(engine, connection, std::move(url), type, priority, std::move(handler)),
      verb_(verb),
      requestMaker_(std::move(requestMaker)) {
    setEnableResponseCompression(requestCompression);
}

Work* SerialTransfer::createWorkForSerialTransfer() {
    if (!requestMaker_) {
        return nullptr;
    }
    std::unique_ptr<Work> work(requestMaker_(shared_from_this(), verb_, urlText(), Request::OP_SEND_REQUEST,
                                             getAbsoluteFilePath(), false, getCallbackHandler()));
    // The progress total of a body-carrying request is its body's length. The verb is asked
    // first: most requests carry no body, and the cast costs more than the question.
    if (VeskHttpUtils::isHttpMethodValidForUpload(verb_)) {
        if (auto* request = dynamic_cast<Request*>(work.get())) {
            setContentLength(request->getSourceLength());
        }
    }
    return work.release();
}

const char* SerialTransfer::stateName(uint32_t state) {
    static const char* const kNames[] = {"TRANSFER_STATE_INIT", "TRANSFER_STATE_WAITING_RESPONSE",
                                         "TRANSFER_STATE_FINISHING", "TRANSFER_STATE_FINISHED",
                                         "TRANSFER_STATE_PAUSED"};
    return state < sizeof kNames / sizeof kNames[0] ? kNames[state] : "TRANSFER_STATE_UNKNOWN";
}

bool SerialTransfer::isAllowedMove(uint32_t from, uint32_t to) {
    static const StateMove kMoves[] = {
        {TRANSFER_STATE_INIT, TRANSFER_STATE_WAITING_RESPONSE},  // the request is handed out
        {TRANSFER_STATE_INIT, TRANSFER_STATE_PAUSED},            // paused before its request was made
        {TRANSFER_STATE_INIT, TRANSFER_STATE_FINISHING},         // cancelled, failed, or no request
        {TRANSFER_STATE_PAUSED, TRANSFER_STATE_INIT},            // the paused callback was given
        {TRANSFER_STATE_PAUSED, TRANSFER_STATE_FINISHING},       // cancelled or failed meanwhile
        {TRANSFER_STATE_WAITING_RESPONSE, TRANSFER_STATE_FINISHED},
        {TRANSFER_STATE_WAITING_RESPONSE, TRANSFER_STATE_FINISHING},  // found in a state it cannot be in
        {TRANSFER_STATE_FINISHING, TRANSFER_STATE_FINISHED},
    };
    return StateMove::isListed(kMoves, from, to);
}

void SerialTransfer::setStateLocked(SerialTransferState next) {
    stateMutex().assertHeld();
    StateMove::apply(_state, next, "SerialTransfer", getAsyncToken(), &stateName, &isAllowedMove);
}

Work* SerialTransfer::handOutNullWorkLocked(SerialTransferState next) {
    setStateLocked(next);
    Work* unit = new NullWork(shared_from_this());
    addActiveWork(unit);
    return unit;
}

void SerialTransfer::recordOperationErrorLocked(const std::string& message) {
    stateMutex().assertHeld();
    notifyError(VeskError::MakeShared(VESK_ERROR_OPERATION_ERROR, message));
}

Work* SerialTransfer::getNextWork() {
    MutexGuard guard(stateMutex());
    try {
        if (hasErrorOrWasCancelled()) {
            return handOutNullWorkLocked(TRANSFER_STATE_FINISHING);
        }
        const uint32_t state = _state;
        if (state == TRANSFER_STATE_PAUSED) {
            // Its paused callback is on its way; nothing else runs meanwhile.
            return nullptr;
        }
        if (state == TRANSFER_STATE_INIT && isPausing()) {
            // Paused while queued: no request's end would give the paused callback.
            return handOutNullWorkLocked(TRANSFER_STATE_PAUSED);
        }
        if (state == TRANSFER_STATE_INIT) {
            Work* request = createWorkForSerialTransfer();
            if (request == nullptr) {
                // Handing out nothing would leave the transfer waiting for a worker that never comes.
                recordOperationErrorLocked("getNextWork: no request could be made");
                return handOutNullWorkLocked(TRANSFER_STATE_FINISHING);
            }
            setStateLocked(TRANSFER_STATE_WAITING_RESPONSE);
            addActiveWork(request);
            if (wasCancelled()) {
                // A cancel that came while the request was being made found nothing to stop.
                request->stopWork();
            }
            return request;
        }
        if (state == TRANSFER_STATE_WAITING_RESPONSE && getActiveWorkCount() != 0) {
            // Its one request is out. A pause reads the work count without this lock and may have
            // queued the transfer again while that request was being handed out; the request's
            // end decides what follows.
            return nullptr;
        }
        VESK_LOG_ERROR("WSerialTransfer::getNextWork: Unexpected state %d", static_cast<int>(state));
        invokeVeskAssert(false, "false");
        recordOperationErrorLocked("Unexpected state in getNextWork: " + std::to_string(state));
        return handOutNullWorkLocked(TRANSFER_STATE_FINISHING);
    } catch (const std::exception& e) {
        recordOperationErrorLocked(std::string("getNextWork - Unexpected exception caught: ") + e.what());
    } catch (...) {
        recordOperationErrorLocked("getNextWork: Unexpected Exception Thrown");
    }
    // Also after a standard exception: a transfer that hands out nothing is never visited again.
    try {
        return handOutNullWorkLocked(TRANSFER_STATE_FINISHING);
    } catch (...) {
        setStateLocked(TRANSFER_STATE_FINISHING);
        return nullptr;
    }
}

bool SerialTransfer::onFinish(Work* work) {
    MutexGuard guard(stateMutex());
    invokeVeskAssert(getActiveWorkCount() != 0, "this->getActiveWorkCount()");
    invokeVeskAssert(work != nullptr, "work");
    // A request whose startWork ended in an exception did not finish: never a completion.
    recordAbnormalEnd(work);
    if (_state == TRANSFER_STATE_PAUSED) {
        if (!hasError() && !wasCancelled()) {
            if (work != nullptr) {
                deleteActiveWork(work);
            }
            setStateLocked(TRANSFER_STATE_INIT);
            if (!shouldAutoResume()) {
                getCallbackHandler()->invokePausedCallback();
            }
            return true;
        }
        // Cancelled or failed while its paused callback was on its way: this unit ends it instead.
        setStateLocked(TRANSFER_STATE_FINISHING);
    }
    const uint32_t state = _state;
    invokeVeskAssert(state == TRANSFER_STATE_WAITING_RESPONSE || state == TRANSFER_STATE_FINISHING,
                     "TRANSFER_STATE_WAITING_RESPONSE == _state || TRANSFER_STATE_FINISHING == _state");
    std::shared_ptr<VeskError> error;
    const FinalNotification notification = takeFinalNotification(error);
    try {
        deliverFinalNotification(notification, error);
    } catch (const std::exception& e) {
        const std::string text = std::string("onFinish - Unexpected exception caught: ") + e.what();
        VESK_LOG_ERROR("%s", text.c_str());
        getCallbackHandler()->invokeErrorCallback(VeskError::MakeShared(VESK_ERROR_OPERATION_ERROR, text));
    } catch (...) {
        const std::string text = "onFinish - Unknown exception caught";
        VESK_LOG_ERROR("%s", text.c_str());
        getCallbackHandler()->invokeErrorCallback(VeskError::MakeShared(VESK_ERROR_OPERATION_ERROR, text));
    }
    setStateLocked(TRANSFER_STATE_FINISHED);
    if (work != nullptr) {
        deleteActiveWork(work);
    }
    return isFinished();
}

bool SerialTransfer::isFinished() {
    // Without the state mutex: the scheduler asks while holding its own state mutex, which a
    // final callback that calls back into the engine takes inside this transfer's state mutex.
    const bool finished = _state == TRANSFER_STATE_FINISHED;
    const uint32_t active = getActiveWorkCount();
    if (finished && active != 0) {
        VESK_LOG(VESK_LOG_LEVEL_CRITICAL, "Serial Transfer in finished state with non zero active work count: %d",
                 static_cast<int>(active));
    }
    invokeVeskAssert(!finished || active == 0, "!finished || getActiveWorkCount() == 0");
    return finished;
}

uint32_t SerialTransfer::getAvailableWorkCount() {
    const uint32_t state = _state;
    if (state == TRANSFER_STATE_INIT) {
        return 1;
    }
    if (state == TRANSFER_STATE_WAITING_RESPONSE) {
        // The request is out, or being handed out (the state moves before the request is counted).
        return 0;
    }
    return state != TRANSFER_STATE_FINISHED && getActiveWorkCount() == 0 ? 1 : 0;
}

bool SerialTransfer::isSendRequest() { return true; }

bool SerialTransfer::isChunkingAllowed() { return false; }

vesk_chunk_type SerialTransfer::getChunkType() { return VESK_CHUNK_TYPE_SERIAL; }

bool SerialTransfer::isCancellable() {
    switch (_state.load()) {
        case TRANSFER_STATE_INIT:
        case TRANSFER_STATE_PAUSED:
            return true;
        case TRANSFER_STATE_WAITING_RESPONSE:
            // A request that changes the server's state may have taken effect once it answers.
            return VeskHttpUtils::isHttpMethodSafe(verb_) || getResponsesFromActiveWork() == 0;
        default:
            return false;
    }
}

void SerialTransfer::processResponseHeader(Request*, const std::pair<std::string, std::string>& header) {
    if (!VeskHttpUtils::isHttpHeader(header.first, vesk_http::CONTENT_LENGTH_HEADER)) {
        return;
    }
    uint64_t length = 0;
    if (VeskHttpUtils::parseDecimalLength(header.second, length)) {
        setContentLength(length);
    }
}

}  // namespace vesk
