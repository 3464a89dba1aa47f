#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "vesk/xplat/scheduling/MillisecondClock.h"
#include "vesk/xplat/scheduling/StatsSample.h"
#include "vesk/xplat/scheduling/VESKStatsAggregator.h"

namespace vesk {

// Threads: workers (and the session's delegate queue) record blocks; the strategy reads speeds
//   from whatever thread it runs on; the client sets targets; the engine calls `onDestroy`.
// Locks: `mutex_` guards both samples and `destroyed`; it is a leaf (nothing else is locked under
//   it). A throttling sleep waits on `wakeUp_`, which releases the mutex while waiting. The speeds
//   are read without it, from atomic copies that every recording publishes inside its section.
// Callbacks: log lines raised under the mutex are handed to the log after it is released.
// Lifetime: owned by the engine; outlives every worker (the engine joins them first).
class VESKStatsAggregatorImpl : public VESKStatsAggregator {
public:
    explicit VESKStatsAggregatorImpl(MillisecondClock clock = wallClockMilliseconds());

    void recordChunk(uint64_t bytes, bool upload) override;
    uint64_t getUploadSpeed() override;
    uint64_t getDownloadSpeed() override;
    uint64_t getTargetUploadSpeed() override;
    uint64_t getTargetDownloadSpeed() override;
    void setTargetSpeeds(uint64_t upload, uint64_t download) override;
    void onDestroy() override;

    // Sleeps `milliseconds` on a steady clock, or until `onDestroy`, whichever comes first.
    void safeSleep(int64_t milliseconds);

private:
    std::mutex mutex_;
    std::condition_variable wakeUp_;
    bool destroyed = false;
    StatsSample upload;
    StatsSample download;
    // Each sample's average speed in bytes per second, as getUploadSpeed and getDownloadSpeed
    // answer it: written under `mutex_` whenever the sample records, read without it. The strategy
    // asks for both on every submit and at the end of every unit, from the client's thread and the
    // workers, while the recording threads hold the mutex.
    std::atomic<uint64_t> uploadSpeed_{0};
    std::atomic<uint64_t> downloadSpeed_{0};
};

}  // namespace vesk
