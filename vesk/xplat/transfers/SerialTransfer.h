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
//   inside it. `_state` is atomic so that the lock-free readers (`isFinished`,
//   `getAvailableWorkCount`, `isCancellable`) see it whole.
// Callbacks: the final notification runs on the worker that ends the request, under the state
//   mutex.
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
    };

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
    void processResponseHeader(Request* request, std::pair<std::string, std::string> header) override;

    // The request of this transfer, or null when none could be made.
    virtual Work* createWorkForSerialTransfer();

    uint32_t getState() const { return _state.load(); }

private:
    // Moves to FINISHING and hands out an empty unit whose end gives the final notification.
    // State mutex held.
    Work* finishThroughNullWork();
    // Records error 19 with `message`. State mutex held.
    void recordOperationError(const std::string& message);

    std::atomic<uint32_t> _state{TRANSFER_STATE_INIT};
    const vesk_http_verb verb_;
    const RequestMaker requestMaker_;
};

}  // namespace vesk
