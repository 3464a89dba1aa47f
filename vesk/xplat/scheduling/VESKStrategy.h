#pragma once

#include <atomic>
#include <cstdint>

#include "vesk/xplat/api/vesk_configuration.h"
#include "vesk/xplat/api/vesk_monitor.h"
#include "vesk/xplat/core/Mutex.h"
#include "vesk/xplat/scheduling/MillisecondClock.h"

namespace vesk {

// Tells the scheduler how many workers should run and caps them, hands out the chunk size and
// produces the records for the client's monitor callback.
//
// Threads: client threads (on submit) and workers (at the end of every unit) call it at once.
// Locks: `mutex_` (recursive) guards the thread counts, the decision state and the time of the
//   last monitor record. It is taken inside the scheduler's locks and takes only the statistics
//   aggregator's lock inside itself. The maximum is also atomic, so that getMaxThreadCount reads it
//   without the mutex.
// Callbacks: assertions and log lines raised under the mutex are handed out after it is released.
// Lifetime: owned by the engine by shared pointer; the scheduler holds it weakly. The
//   configuration it refers to is the engine's copy, which outlives it.
class VESKStrategy {
public:
    VESKStrategy(const vesk_configuration& configuration, MillisecondClock clock);
    virtual ~VESKStrategy() = default;
    VESKStrategy(const VESKStrategy&) = delete;
    VESKStrategy& operator=(const VESKStrategy&) = delete;

    virtual uint32_t targetThreadCount() = 0;
    // `requested` when it lies in 1..the configured chunk size, else the configured chunk size.
    virtual uint64_t chunkSize(uint64_t requested);
    // Which monitor record is due now, if any; at most one per monitor interval.
    virtual vesk_monitor_callback_selector hasMonitoredData() = 0;
    // Fills the record of `length` bytes that `hasMonitoredData` named; a wrong length is refused.
    virtual void getMonitoredData(void* data, uint64_t length) = 0;
    // A unit ended, by a time-out or not.
    virtual void workFinished(bool timedOut) = 0;
    // Milliseconds since 1970 (from the injected clock in tests).
    virtual int64_t getCurrentTime();
    virtual void setMaxThreadCount(uint32_t count);
    virtual uint32_t getMaxThreadCount();
    virtual const vesk_configuration& getConfiguration();

protected:
    // True, and the time noted, when a monitor record is due; never with a monitor interval of 0.
    bool checkLastMonitoredDataTime();

    int64_t lastMonitoredDataTime = 0;
    Mutex mutex_;
    // Written under `mutex_` (a change may move other counts with it); read without it by
    // getMaxThreadCount, which the scheduler asks on every submit and at the end of every unit.
    std::atomic<uint32_t> maxThreadCount;
    const vesk_configuration& configuration;

private:
    MillisecondClock clock_;
};

}  // namespace vesk
