#pragma once

#include <cstdint>

#include "vesk/xplat/api/vesk_callbacks.h"
#include "vesk/xplat/api/vesk_error.h"
#include "vesk/xplat/api/vesk_monitor.h"

namespace vesk {

class Work;

// The token of a provider that has not been submitted yet; the scheduler never gives it out.
inline constexpr unsigned long NOTHING_ASYNC_TOKEN = 0;

// Something that hands out units of work to the scheduler's workers: every transfer is one.
//
// Threads: `getNextWork` and `onFinish` are called on workers with the scheduler's work mutex
// held, so a provider sees them one at a time; `unitEnded` on workers with no scheduler lock, for
// several units at once. Everything else may come at once from client threads (cancel, pause,
// resume) and from workers; a provider guards its own state.
// Lifetime: held by shared pointer by the queues, the scheduler's paused map and the engine.
class WorkProvider {
public:
    virtual ~WorkProvider() = default;

    // The next unit to start, or null when nothing can start now. The provider keeps ownership.
    virtual Work* getNextWork() = 0;
    // A unit of this provider has ended (its `startWork` returned); the provider disposes of it.
    // True asks the scheduler to look at the provider again (finished, paused, to be removed).
    virtual bool onFinish(Work* work) = 0;
    // A unit of this provider has ended and its `onFinish` comes next. Called on the same worker
    // with no lock of the scheduler held, so slow work for the unit (a disk write) stalls neither
    // the hand-out nor the end of other units. `onFinish` follows whatever happens here; a
    // provider must not count on this call, which some ends (engine teardown) skip.
    virtual void unitEnded(Work* work) { static_cast<void>(work); }
    // Ended for good: completed, failed or cancelled.
    virtual bool isFinished() = 0;
    // `quiet` cancels without the client's cancellation callback (engine shutdown).
    virtual vesk_error cancel(bool quiet) = 0;
    // Marks the provider as pausing and remembers `autoResume`; true when it was not pausing yet.
    virtual bool pause(bool autoResume) = 0;
    virtual bool wasCancelled() = 0;
    virtual bool isPausing() = 0;
    virtual void resetIsPausing() = 0;
    // How many units could start now; the queues' selection and work counts rest on it.
    virtual uint32_t getAvailableWorkCount() = 0;
    // 0 before submission. Must not change while the provider is queued.
    virtual unsigned long getAsyncToken() = 0;
    virtual void setAsyncToken(unsigned long token) = 0;
    // A plain send request: served from the scheduler's first queue.
    virtual bool isSendRequest() = 0;
    // Larger values are served first. Must not change while the provider is queued.
    virtual vesk_priority getPriority() = 0;
    // The `autoResume` given to the last `pause`.
    virtual bool shouldAutoResume() = 0;
    // Hands a strategy monitor record of `length` bytes to the client's monitor callback.
    virtual void addMonitoredData(vesk_monitor_callback_selector selector, void* data, uint64_t length) = 0;
};

}  // namespace vesk
