/*
 * Holds what every strategy shares: a reference to the configuration, the injected millisecond
 * clock, and a maximum thread count that starts at the configured maximum. It also keeps the time
 * of the last monitor record, so derived strategies give at most one record per interval.
 */
#include "vesk/xplat/scheduling/VESKStrategy.h"

#include <utility>

namespace vesk {

VESKStrategy::VESKStrategy(const vesk_configuration& configuration, MillisecondClock clock)
    : maxThreadCount(configuration.maximumThreadCount), configuration(configuration), clock_(std::move(clock)) {}

uint64_t VESKStrategy::chunkSize(uint64_t requested) {
    // With a configured 1048576, a request of 0 or 2097152 gives 1048576, and 524288 stays 524288.
    if (requested >= 1 && requested <= configuration.chunkSize) {
        return requested;
    }
    return configuration.chunkSize;
}

int64_t VESKStrategy::getCurrentTime() { return clock_(); }

void VESKStrategy::setMaxThreadCount(uint32_t count) {
    MutexGuard guard(mutex_);
    maxThreadCount = count;
}

uint32_t VESKStrategy::getMaxThreadCount() { return maxThreadCount.load(); }

const vesk_configuration& VESKStrategy::getConfiguration() { return configuration; }

bool VESKStrategy::checkLastMonitoredDataTime() {
    // An interval of 0 turns records off, decided without taking the mutex.
    if (configuration.monitorInterval == 0) {
        return false;
    }
    MutexGuard guard(mutex_);
    const int64_t now = getCurrentTime();
    // With an interval of 1000 and the last record at 5000, a time of 5999 is not due and 6000 is.
    if (now - lastMonitoredDataTime >= static_cast<int64_t>(configuration.monitorInterval)) {
        lastMonitoredDataTime = now;
        return true;
    }
    return false;
}

}  // namespace vesk
