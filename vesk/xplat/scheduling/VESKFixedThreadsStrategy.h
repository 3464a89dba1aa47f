#pragma once

#include <cstdint>

#include "vesk/xplat/scheduling/VESKMonitoringHelper.h"
#include "vesk/xplat/scheduling/VESKStatsAggregator.h"
#include "vesk/xplat/scheduling/VESKStrategy.h"

namespace vesk {

// Runs at the maximum thread count, backs off by one on every unit that timed out (down to the
// configured minimum) and climbs back by one on every unit that did not.
// (Threads, locks and lifetime as VESKStrategy.)
class VESKFixedThreadsStrategy : public VESKStrategy {
public:
    VESKFixedThreadsStrategy(const vesk_configuration& configuration, VESKStatsAggregator& statsAggregator,
                             MillisecondClock clock = wallClockMilliseconds());

    uint32_t targetThreadCount() override;
    vesk_monitor_callback_selector hasMonitoredData() override;
    void getMonitoredData(void* data, uint64_t length) override;
    void workFinished(bool timedOut) override;
    // Lowers only the maximum when the target already fits under a lower one; otherwise the target
    // follows the new maximum.
    void setMaxThreadCount(uint32_t count) override;

private:
    VESKStatsAggregator& statsAggregator_;
    VESKMonitoringHelper monitoringHelper_;
    uint32_t targetThreadCount_;
    int64_t lastChangeTime = 0;
};

}  // namespace vesk
