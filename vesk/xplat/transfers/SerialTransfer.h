#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "vesk/mac/Request.h"
#include "vesk/xplat/transfers/Transfer.h"

namespace vesk {

// The transfer of a send request: one HTTP request from start to end, then one final
// notification.
//
// Threads: as Transfer; `getNextWork`, `onFinish` and `isFinished` come from workers (one at a
//   time, the scheduler's work mutex held); `getAvailableWorkCount` and `isCancellable` from
//   the scheduler and from client threads through `cancel`.
// Locks: `getNextWork` and `onFinish` take the state mutex, then the flag and active-work mutexes
//   inside it; the state changes only under it (`setStateLocked`). `_state` is atomic so that the
//   lock-free readers (`isFinished`, `getAvailableWorkCount`, `isCancellable`) see it whole.
// Callbacks: the final notification, and the paused callback of a transfer paused before its
//   request was made, run on a worker under the state mutex.
// Lifetime: as Transfer; the request holds the transfer until its own end.
class SerialTransfer : public Transfer {
public:
    enum SerialTransferState : uint32_t {
        TRANSFER_STATE_INIT = 0,
        TRANSFER_STATE_WAITING_RESPONSE = 1,
        // No request will be made; an empty unit was handed out to end the transfer.
        TRANSFER_STATE_FINISHING = 2,
        // The final notification has been made.
        TRANSFER_STATE_FINISHED = 3,
        // Paused before its request was made: an empty unit was handed out to give the paused
        // callback, after which the transfer is back in TRANSFER_STATE_INIT.
        TRANSFER_STATE_PAUSED = 4,
    };

    // "TRANSFER_STATE_INIT", ...; "TRANSFER_STATE_UNKNOWN" for any other value.
    static const char* stateName(uint32_t state);
    // Whether the state machine may go from `from` to `to` (staying is no move).
    static bool isAllowedMove(uint32_t from, uint32_t to);

    // `requestMaker` makes the one request; an empty one makes none (the transfer then ends with
    // an error).
    SerialTransfer(VeskEngine& engine, EngineSharedConnection& connection, vesk_http_verb verb, std::string url,
                   vesk_transfer_type type, vesk_priority priority, bool requestCompression,
                   std::shared_ptr<ClientCallbackHandler> handler, RequestMaker requestMaker);

    Work* getNextWork() override;
    bool onFinish(Work* work) override;
    bool isFinished() override;
    uint32_t getAvailableWorkCount() override;
    bool isSendRequest() override;
    bool isChunkingAllowed() override;
    vesk_chunk_type getChunkType() override;
    bool isCancellable() override;
    void processResponseHeader(Request* request, const std::pair<std::string, std::string>& header) override;

    // The request of this transfer, or null when none could be made.
    virtual Work* createWorkForSerialTransfer();

    uint32_t getState() const { return _state.load(); }

private:
    // The one way the state changes: checks the move against the allowed ones (a move that is
    // not allowed is logged and asserted, and made anyway) and traces it with the token.
    void setStateLocked(SerialTransferState next);
    // Moves to `next` and hands out an empty unit whose end gives the final notification
    // (FINISHING) or the paused callback (PAUSED).
    Work* handOutNullWorkLocked(SerialTransferState next);
    // Records VESK_ERROR_OPERATION_ERROR with `message`.
    void recordOperationErrorLocked(const std::string& message);

    std::atomic<uint32_t> _state{TRANSFER_STATE_INIT};
    const vesk_http_verb verb_;
    const RequestMaker requestMaker_;
};

}  // namespace vesk
