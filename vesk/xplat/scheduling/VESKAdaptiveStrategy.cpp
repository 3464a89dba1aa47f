/*
 * Decides, each time it is asked, whether to add, keep or drop one thread. It compares the summed
 * upload and download speed with the speed at the last recorded decision. Nothing moves until the
 * last eight samples are stable and 4 seconds have passed. A rise of 10 % repeats the previous
 * direction and a fall reverses it, while an unchanged speed triggers an alternating probe after
 * 10 seconds. The public operations take mutex_ once and call the Locked forms, which only assert
 * it.
 */
#include "vesk/xplat/scheduling/VESKAdaptiveStrategy.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vesk/xplat/core/VeskAssert.h"

namespace vesk {

namespace {
constexpr uint32_t kDecisionHoldSeconds = 4;
constexpr uint32_t kProbeIntervalSeconds = 10;
// The later speed must reach the earlier one × 1.1. From 1000 B/s, 1100 is an increase, 1050 is no
// change, and 909 or less is a decrease.
constexpr double kSignificantFactor = 1.1;
constexpr double kStableDeviation = 0.1;
constexpr double kCpuTooHighPercent = 20.0;
constexpr uint64_t kMemoryTooHighBytes = 20u * 1024u * 1024u;

constexpr uint32_t kReasonRefusedAtMinimum = 1;
constexpr uint32_t kReasonProbe = 2;
constexpr uint32_t kReasonSpeedComparison = 3;
constexpr uint32_t kReasonUnstable = 6;
constexpr uint32_t kReasonTooSoon = 7;
}  // namespace

// Members initialise in declaration order, and this relies on it: cpuUsage reads
// monitoringHelper_, and currentThreadCount_ reads minimumThreadCount, both declared earlier. A
// minimum of 0 becomes 1, and the initial count is raised to the minimum. Since lastDecisionTime_
// starts at now, the first 4 seconds are held.
VESKAdaptiveStrategy::VESKAdaptiveStrategy(const vesk_configuration& configuration,
                                           VESKStatsAggregator& statsAggregator, MillisecondClock clock)
    : VESKStrategy(configuration, std::move(clock)),
      statsAggregator_(statsAggregator),
      lastDecisionTime_(getCurrentTime()),
      memoryUsage(VESKMonitoringHelper::getMemoryUsage()),
      cpuUsage(monitoringHelper_.getCPUUsage()),
      minimumThreadCount(configuration.minimumThreadCount == 0 ? 1 : configuration.minimumThreadCount),
      currentThreadCount_(std::max(configuration.initialThreadCount, minimumThreadCount)) {}

// Each call makes a decision, so it adds a sample and may move the count.
uint32_t VESKAdaptiveStrategy::targetThreadCount() {
    MutexGuard guard(mutex_);
    getNextMoveLocked();
    return currentThreadCount_;
}

vesk_monitor_callback_selector VESKAdaptiveStrategy::hasMonitoredData() {
    return checkLastMonitoredDataTime() ? VESK_MONITOR_ADAPTIVE_STRATEGY : VESK_MONITOR_NONE;
}

void VESKAdaptiveStrategy::getMonitoredData(void* data, uint64_t length) {
    const uint64_t dataLength = length;
    VESK_ASSERT(data);
    VESK_ASSERT(sizeof(vesk_monitor_adaptive_strategy) == dataLength);
    if (data == nullptr || dataLength != sizeof(vesk_monitor_adaptive_strategy)) {
        return;
    }
    MutexGuard guard(mutex_);
    vesk_monitor_adaptive_strategy record;
    // The buffer is copied in, filled and copied back, so fields not set here keep the caller's
    // values.
    std::memcpy(&record, data, sizeof record);
    record.lastReason = lastReason_;
    record.uploadSpeed = statsAggregator_.getUploadSpeed();
    record.downloadSpeed = statsAggregator_.getDownloadSpeed();
    record.totalSpeed = record.uploadSpeed + record.downloadSpeed;
    record.currentThreadCount = currentThreadCount_;
    // cpuUsage and memoryUsage are the values last read by the constructor, cpuTooHigh or
    // memoryTooHigh; the CPU figure is truncated toward zero.
    record.cpuUsage = static_cast<int32_t>(cpuUsage);
    record.memoryUsage = memoryUsage;
    record.decisionDirection = lastDecision_ == VESK_ADAPTIVE_DECISION_DECREASE   ? -1
                               : lastDecision_ == VESK_ADAPTIVE_DECISION_INCREASE ? 1
                                                                                  : 0;
    std::memcpy(data, &record, sizeof record);
}

void VESKAdaptiveStrategy::workFinished(bool) {}

vesk_adaptive_decision VESKAdaptiveStrategy::getNextMove() {
    MutexGuard guard(mutex_);
    return getNextMoveLocked();
}

vesk_adaptive_decision VESKAdaptiveStrategy::getNextMoveLocked() {
    mutex_.assertHeld();
    const uint64_t speed = statsAggregator_.getUploadSpeed() + statsAggregator_.getDownloadSpeed();
    // Every call adds a sample, so stability needs at least eight calls.
    addSpeedSampleLocked(speed);
    if (!isSpeedStableLocked()) {
        lastReason_ = kReasonUnstable;
        return VESK_ADAPTIVE_DECISION_NEUTRAL;
    }
    if (decisionRecentlyMadeLocked(kDecisionHoldSeconds)) {
        lastReason_ = kReasonTooSoon;
        return VESK_ADAPTIVE_DECISION_NEUTRAL;
    }

    lastReason_ = kReasonSpeedComparison;
    // While lastDecisionSpeed_ is 0, any speed counts as a significant increase. A speed of 0 then
    // counts as both an increase and a decrease, so neutral is false.
    const bool neutralOutcome = noSignificantChange(lastDecisionSpeed_, speed);
    bool positiveOutcome = significantIncrease(lastDecisionSpeed_, speed);
    // Checked before the inversion below, which may legitimately make both true after a decrease.
    VESK_ASSERT(!positiveOutcome || !neutralOutcome);
    // Traced: after a decrease, a rise makes positiveOutcome false and repeats the decrease, while
    // a fall makes it true and gives an increase. After an increase or a neutral decision, a rise
    // gives an increase and a fall a decrease.
    if (lastDecision_ == VESK_ADAPTIVE_DECISION_DECREASE) {
        // After a decrease, a speed that did not rise means the decrease paid off.
        positiveOutcome = !positiveOutcome;
    } else if (lastDecision_ != VESK_ADAPTIVE_DECISION_INCREASE) {
        // Worded as the public getter reads, which would take the mutex again.
        invokeVeskAssertLiteral(lastDecision_ == VESK_ADAPTIVE_DECISION_NEUTRAL,
                                "lastDecision() == VESK_ADAPTIVE_DECISION_NEUTRAL");
    }

    // Neutral takes precedence over positiveOutcome.
    vesk_adaptive_decision decision = neutralOutcome    ? VESK_ADAPTIVE_DECISION_NEUTRAL
                                      : positiveOutcome ? VESK_ADAPTIVE_DECISION_INCREASE
                                                        : VESK_ADAPTIVE_DECISION_DECREASE;

    // Reached only with no decision in the last 4 seconds. A probe also needs none in the last 10,
    // and it replaces an unchanged speed or a decrease that would go below the minimum.
    if ((neutralOutcome || threadCountWillDropBelowMinimumLocked(decision)) &&
        !decisionRecentlyMadeLocked(kProbeIntervalSeconds)) {
        decision = nextProbeLocked() == PROBE_DIRECTION_INCREASE ? VESK_ADAPTIVE_DECISION_INCREASE
                                                                 : VESK_ADAPTIVE_DECISION_DECREASE;
        lastReason_ = kReasonProbe;
    }

    // A probe may itself pick a decrease at the minimum. The refusal records neutral but not the
    // time or speed, and the probe direction has already flipped to increase.
    if (threadCountWillDropBelowMinimumLocked(decision)) {
        lastDecision_ = VESK_ADAPTIVE_DECISION_NEUTRAL;
        lastReason_ = kReasonRefusedAtMinimum;
        return VESK_ADAPTIVE_DECISION_NEUTRAL;
    }

    // A neutral outcome is recorded too, so its time restarts the 4 and 10 second windows and its
    // speed becomes the next baseline.
    lastDecision_ = decision;
    lastDecisionSpeed_ = speed;
    lastDecisionTime_ = getCurrentTime();
    if (decision == VESK_ADAPTIVE_DECISION_DECREASE) {
        --currentThreadCount_;
    } else if (decision == VESK_ADAPTIVE_DECISION_INCREASE) {
        ++currentThreadCount_;
    }
    const uint32_t _currentThreadCount = currentThreadCount_;
    const uint32_t _minimumThreadCount = minimumThreadCount;
    // Decreases at or below the minimum are refused above, so a decrement never takes the count
    // under it.
    VESK_ASSERT(_currentThreadCount >= _minimumThreadCount);
    return decision;
}

uint32_t VESKAdaptiveStrategy::currentThreadCount() {
    MutexGuard guard(mutex_);
    return currentThreadCount_;
}

vesk_adaptive_decision VESKAdaptiveStrategy::lastDecision() {
    MutexGuard guard(mutex_);
    return lastDecision_;
}

uint32_t VESKAdaptiveStrategy::lastReason() {
    MutexGuard guard(mutex_);
    return lastReason_;
}

int64_t VESKAdaptiveStrategy::lastDecisionTime() {
    MutexGuard guard(mutex_);
    return lastDecisionTime_;
}

bool VESKAdaptiveStrategy::decisionRecentlyMade(uint32_t seconds) {
    MutexGuard guard(mutex_);
    return decisionRecentlyMadeLocked(seconds);
}

bool VESKAdaptiveStrategy::decisionRecentlyMadeLocked(uint32_t seconds) {
    mutex_.assertHeld();
    // Example: at now 20000 ms, a 4 second window holds when the last decision is after 16000 ms.
    // A decision exactly 4 seconds old no longer counts.
    return lastDecisionTime_ > getCurrentTime() - static_cast<int64_t>(seconds) * 1000;
}

PROBE_DIRECTION VESKAdaptiveStrategy::nextProbe() {
    MutexGuard guard(mutex_);
    return nextProbeLocked();
}

PROBE_DIRECTION VESKAdaptiveStrategy::nextProbeLocked() {
    mutex_.assertHeld();
    const PROBE_DIRECTION current = probeDirection;
    // Returns the current direction and flips it, so probes alternate, starting with a decrease.
    probeDirection = current == PROBE_DIRECTION_DECREASE ? PROBE_DIRECTION_INCREASE : PROBE_DIRECTION_DECREASE;
    return current;
}

bool VESKAdaptiveStrategy::significantIncrease(uint64_t before, uint64_t after) {
    return static_cast<double>(after) >= static_cast<double>(before) * kSignificantFactor;
}

bool VESKAdaptiveStrategy::significantDecrease(uint64_t before, uint64_t after) {
    // Arguments swapped: a decrease means the earlier speed is at least 1.1 times the later one.
    return significantIncrease(after, before);
}

bool VESKAdaptiveStrategy::noSignificantChange(uint64_t before, uint64_t after) {
    return !significantIncrease(before, after) && !significantDecrease(before, after);
}

bool VESKAdaptiveStrategy::cpuTooHigh() {
    MutexGuard guard(mutex_);
    cpuUsage = monitoringHelper_.getCPUUsage();
    return cpuUsage > kCpuTooHighPercent;
}

bool VESKAdaptiveStrategy::memoryTooHigh() {
    MutexGuard guard(mutex_);
    memoryUsage = VESKMonitoringHelper::getMemoryUsage();
    // The limit is 20 MiB.
    return memoryUsage > kMemoryTooHighBytes;
}

bool VESKAdaptiveStrategy::isSpeedStable() {
    MutexGuard guard(mutex_);
    return isSpeedStableLocked();
}

bool VESKAdaptiveStrategy::isSpeedStableLocked() {
    mutex_.assertHeld();
    // Fewer than eight samples are never stable.
    if (speedSamples.size() < kSpeedSampleCount) {
        return false;
    }
    double sum = 0.0;
    for (uint64_t sample : speedSamples) {
        sum += static_cast<double>(sample);
    }
    const double mean = sum / static_cast<double>(speedSamples.size());
    double squares = 0.0;
    for (uint64_t sample : speedSamples) {
        const double difference = static_cast<double>(sample) - mean;
        squares += difference * difference;
    }
    const double deviation = std::sqrt(squares / static_cast<double>(speedSamples.size()));
    // Stable when the population standard deviation is under 10 % of the mean. Eight samples of
    // 1000 are stable; samples that are all 0 never are, since 0 > 0 fails.
    return mean * kStableDeviation > deviation;
}

uint64_t VESKAdaptiveStrategy::lastDecisionSpeed() {
    MutexGuard guard(mutex_);
    return lastDecisionSpeed_;
}

void VESKAdaptiveStrategy::addSpeedSample(uint64_t bytesPerSecond) {
    MutexGuard guard(mutex_);
    addSpeedSampleLocked(bytesPerSecond);
}

void VESKAdaptiveStrategy::addSpeedSampleLocked(uint64_t bytesPerSecond) {
    mutex_.assertHeld();
    speedSamples.push_back(bytesPerSecond);
    // Keeps at most kSpeedSampleCount samples, dropping the oldest.
    if (speedSamples.size() > kSpeedSampleCount) {
        speedSamples.pop_front();
    }
}

void VESKAdaptiveStrategy::testSetupInternalState(vesk_adaptive_decision decision, int64_t time,
                                                  PROBE_DIRECTION direction, const std::vector<uint64_t>& samples,
                                                  uint64_t speed, uint32_t threadCount) {
    MutexGuard guard(mutex_);
    lastDecision_ = decision;
    lastDecisionTime_ = time;
    probeDirection = direction;
    // The last kSpeedSampleCount of them stay.
    speedSamples.clear();
    for (uint64_t sample : samples) {
        addSpeedSampleLocked(sample);
    }
    lastDecisionSpeed_ = speed;
    currentThreadCount_ = threadCount;
}

bool VESKAdaptiveStrategy::threadCountWillDropBelowMinimum(vesk_adaptive_decision decision) {
    MutexGuard guard(mutex_);
    return threadCountWillDropBelowMinimumLocked(decision);
}

bool VESKAdaptiveStrategy::threadCountWillDropBelowMinimumLocked(vesk_adaptive_decision decision) {
    mutex_.assertHeld();
    // Only a decrease can breach the minimum, and the ≤ test stops a count already at the minimum
    // from dropping.
    return decision == VESK_ADAPTIVE_DECISION_DECREASE && currentThreadCount_ <= minimumThreadCount;
}

}  // namespace vesk
