#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "vesk/xplat/scheduling/VESKMonitoringHelper.h"
#include "vesk/xplat/scheduling/VESKStatsAggregator.h"
#include "vesk/xplat/scheduling/VESKStrategy.h"

namespace vesk {

enum vesk_adaptive_decision : int32_t {
    VESK_ADAPTIVE_DECISION_DECREASE = 0,
    VESK_ADAPTIVE_DECISION_NEUTRAL = 1,
    VESK_ADAPTIVE_DECISION_INCREASE = 2,
};

// The direction of the next probe: decrease first, then increase, and so on.
enum PROBE_DIRECTION : uint32_t {
    PROBE_DIRECTION_DECREASE = 0,
    PROBE_DIRECTION_INCREASE = 1,
};

// Moves the thread count up or down by one according to the measured transfer speed: a change
// that paid off (the speed rose by 10 % after an increase, or did not rise after a decrease) is
// repeated, one that did not is undone, and a stable speed is probed every 10 seconds.
// Reasons for the last decision: 1 a decrease refused at the minimum, 2 a probe, 3 a speed
// comparison, 6 the speed is not stable yet, 7 a decision was made less than 4 seconds ago.
// (Threads, locks and lifetime as VESKStrategy; it reads the aggregator under its own mutex.)
class VESKAdaptiveStrategy : public VESKStrategy {
public:
    VESKAdaptiveStrategy(const vesk_configuration& configuration, VESKStatsAggregator& statsAggregator,
                         MillisecondClock clock = wallClockMilliseconds());

    // Runs `getNextMove` and answers the current thread count.
    uint32_t targetThreadCount() override;
    vesk_monitor_callback_selector hasMonitoredData() override;
    void getMonitoredData(void* data, uint64_t length) override;
    void workFinished(bool timedOut) override;

    virtual vesk_adaptive_decision getNextMove();
    virtual uint32_t currentThreadCount();
    virtual vesk_adaptive_decision lastDecision();
    virtual uint32_t lastReason();
    virtual int64_t lastDecisionTime();
    virtual bool decisionRecentlyMade(uint32_t seconds);
    virtual PROBE_DIRECTION nextProbe();
    virtual bool significantIncrease(uint64_t before, uint64_t after);
    virtual bool significantDecrease(uint64_t before, uint64_t after);
    virtual bool noSignificantChange(uint64_t before, uint64_t after);
    virtual bool cpuTooHigh();
    virtual bool memoryTooHigh();
    virtual bool isSpeedStable();
    virtual uint64_t lastDecisionSpeed();
    virtual void addSpeedSample(uint64_t bytesPerSecond);
    // Set the internal state directly, for tests.
    virtual void testSetupInternalState(vesk_adaptive_decision decision, int64_t time, PROBE_DIRECTION probeDirection,
                                        const std::vector<uint64_t>& samples, uint64_t speed, uint32_t threadCount);

    bool threadCountWillDropBelowMinimum(vesk_adaptive_decision decision);

private:
    static constexpr size_t kSpeedSampleCount = 8;

    // The forms of the operations of the same names for use with the mutex held: a decision runs
    // on every submit and at the end of every unit, and a nested take of the mutex for each step
    // cost more than the step.
    vesk_adaptive_decision getNextMoveLocked();
    bool decisionRecentlyMadeLocked(uint32_t seconds);
    PROBE_DIRECTION nextProbeLocked();
    bool isSpeedStableLocked();
    void addSpeedSampleLocked(uint64_t bytesPerSecond);
    bool threadCountWillDropBelowMinimumLocked(vesk_adaptive_decision decision);

    VESKStatsAggregator& statsAggregator_;
    VESKMonitoringHelper monitoringHelper_;
    vesk_adaptive_decision lastDecision_ = VESK_ADAPTIVE_DECISION_NEUTRAL;
    uint32_t lastReason_ = 7;
    int64_t lastDecisionTime_;
    PROBE_DIRECTION probeDirection = PROBE_DIRECTION_DECREASE;
    // The last kSpeedSampleCount speeds, oldest first.
    std::deque<uint64_t> speedSamples;
    uint64_t lastDecisionSpeed_ = 0;
    uint64_t memoryUsage;
    double cpuUsage;
    uint32_t minimumThreadCount;
    uint32_t currentThreadCount_;
};

}  // namespace vesk
