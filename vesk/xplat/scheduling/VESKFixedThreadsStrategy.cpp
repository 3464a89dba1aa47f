/*
 * Keeps a target worker count that starts at the configured maximum, falls by one for each
 * timed-out unit down to the configured minimum and rises by one for each other unit up to the
 * current maximum. The target and the maximum change together under the base class's mutex, and
 * targetThreadCount reads the target there too. getMonitoredData fills the caller's fixed-threads
 * record with the aggregator's speeds, the target, and the helper's CPU and memory readings.
 * hasMonitoredData names that record only when the base class finds a monitor interval has passed.
 */
#include "vesk/xplat/scheduling/VESKFixedThreadsStrategy.h"

#include <cstring>

#include "vesk/xplat/core/VeskAssert.h"

namespace vesk {

VESKFixedThreadsStrategy::VESKFixedThreadsStrategy(const vesk_configuration& configuration,
                                                   VESKStatsAggregator& statsAggregator, MillisecondClock clock)
    : VESKStrategy(configuration, std::move(clock)),
      statsAggregator_(statsAggregator),
      targetThreadCount_(configuration.maximumThreadCount) {}

uint32_t VESKFixedThreadsStrategy::targetThreadCount() {
    MutexGuard guard(mutex_);
    return targetThreadCount_;
}

vesk_monitor_callback_selector VESKFixedThreadsStrategy::hasMonitoredData() {
    return checkLastMonitoredDataTime() ? VESK_MONITOR_FIXED_THREADS_STRATEGY : VESK_MONITOR_NONE;
}

void VESKFixedThreadsStrategy::getMonitoredData(void* data, uint64_t length) {
    const uint64_t dataLength = length;
    VESK_ASSERT(data);
    VESK_ASSERT(sizeof(vesk_monitor_fixed_threads_strategy) == dataLength);
    // The check runs as well as the assertion, so a null buffer or a wrong length never gets a
    // copy into or out of it.
    if (data == nullptr || dataLength != sizeof(vesk_monitor_fixed_threads_strategy)) {
        return;
    }
    vesk_monitor_fixed_threads_strategy record;
    // Starts from the caller's record, so fields this method does not set keep the values the
    // caller gave them.
    std::memcpy(&record, data, sizeof record);
    record.uploadSpeed = statsAggregator_.getUploadSpeed();
    record.downloadSpeed = statsAggregator_.getDownloadSpeed();
    // For example, 300 bytes/s up and 500 down give a total of 800.
    record.totalSpeed = record.uploadSpeed + record.downloadSpeed;
    {
        // The helper's CPU reading changes its sample state, so it is taken under the mutex with
        // the target.
        MutexGuard guard(mutex_);
        record.targetThreadCount = targetThreadCount_;
        record.cpuUsage = static_cast<int32_t>(monitoringHelper_.getCPUUsage());
        record.memoryUsage = VESKMonitoringHelper::getMemoryUsage();
    }
    std::memcpy(data, &record, sizeof record);
}

void VESKFixedThreadsStrategy::workFinished(bool timedOut) {
    MutexGuard guard(mutex_);
    // At the minimum a time-out changes nothing: with a minimum of 2 and a target of 2 the target
    // stays 2.
    if (timedOut && targetThreadCount_ > configuration.minimumThreadCount) {
        --targetThreadCount_;
        lastChangeTime = getCurrentTime();
    } else if (!timedOut && targetThreadCount_ < maxThreadCount) {
        ++targetThreadCount_;
        lastChangeTime = getCurrentTime();
    }
}

void VESKFixedThreadsStrategy::setMaxThreadCount(uint32_t count) {
    // Under the mutex, unlike the original design: workers read both fields at the same time.
    MutexGuard guard(mutex_);
    // With a target of 3 and a maximum of 8, a count of 5 lowers only the maximum. A count of 2
    // sets both to 2, and a count of 10 raises both to 10.
    if (targetThreadCount_ <= count && count < maxThreadCount) {
        maxThreadCount = count;
    } else {
        targetThreadCount_ = count;
        maxThreadCount = count;
    }
}

}  // namespace vesk
