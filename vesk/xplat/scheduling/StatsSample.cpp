/*
 * Measures one direction's transfer rate from the bytes reported with each chunk. At most once
 * every 100 ms it folds them into a moving average. When a target is set, it scales the previous
 * sleep by the ratio of average to target and adds an integral term that grows while the rate
 * stays too high.
 */
#include "vesk/xplat/scheduling/StatsSample.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/VESKUtils.h"

namespace vesk {

namespace {
constexpr int64_t kMinimumSampleInterval = 100;
constexpr long kAveragePeriod = 1500;
constexpr double kMaximumAdjustment = 5.0;
constexpr int64_t kFirstSleep = 10;
constexpr int64_t kIntegralStep = 10;
constexpr int64_t kLongestSleep = 15000;
}  // namespace

// The first interval is measured from construction.
StatsSample::StatsSample(MillisecondClock clock) : clock_(std::move(clock)), lastSampleTime(clock_()) {}

int64_t StatsSample::recordChunk(uint64_t bytes) {
    const int64_t now = clock_();
    const int64_t elapsed = now - lastSampleTime;
    bytesSinceLastSample += bytes;
    // A short interval only accumulates bytes and returns the previous sleep unchanged.
    if (elapsed < kMinimumSampleInterval) {
        return sleepMillis;
    }

    // For example, 50000 bytes over 250 ms gives 200000 bytes per second.
    const double speed = static_cast<double>(bytesSinceLastSample) / (static_cast<double>(elapsed) / 1000.0);
    averageSpeed = VESKUtils::exponentialMovingAverage(averageSpeed, kAveragePeriod, speed, static_cast<long>(elapsed));
    lastSampleTime = now;
    bytesSinceLastSample = 0;
    if (targetSpeed == 0) {
        return sleepMillis;
    }

    VESK_LOG(VESK_LOG_LEVEL_INFO, "StatsSample Recording speed: %f average Speed: %f Target Speed: %llu", speed,
             averageSpeed, static_cast<unsigned long long>(targetSpeed));
    const double adjustment = std::min(kMaximumAdjustment, averageSpeed / static_cast<double>(targetSpeed));
    // Example: an average of 200 KiB/s against a target of 100 KiB/s gives an adjustment of 2. A
    // sleep of 0 is raised to 10 and the integral becomes 10. The new sleep is 10 × 2 + 0.5
    // truncated to 20, plus 10, giving 30.
    if (adjustment > 1.0) {
        if (sleepMillis <= kFirstSleep - 1) {
            sleepMillis = kFirstSleep;
        }
        integral += kIntegralStep;
    } else if (adjustment < 1.0) {
        integral -= kIntegralStep;
        // Once it falls below one step the integral is cleared, so it never goes negative.
        if (integral < kIntegralStep) {
            integral = 0;
        }
    }

    sleepMillis = static_cast<int64_t>(static_cast<double>(sleepMillis) * adjustment + 0.5) + integral;
    VESK_LOG(VESK_LOG_LEVEL_INFO, "StatsSample changing sleep by Adjustment: %f Integral: %lld result: %lld",
             adjustment, static_cast<long long>(integral), static_cast<long long>(sleepMillis));
    if (sleepMillis < 0) {
        sleepMillis = 0;
    } else if (sleepMillis > kLongestSleep) {
        VESK_LOG(VESK_LOG_LEVEL_INFO, "Sleep time is too long, shorten to 15000 milliseconds");
        sleepMillis = kLongestSleep;
    }
    return sleepMillis;
}

double StatsSample::getAverageSpeed() const { return averageSpeed; }

uint64_t StatsSample::getTargetSpeed() const { return targetSpeed; }

void StatsSample::setTargetSpeed(uint64_t value) {
    // Saturates rather than wrapping to a tiny target.
    constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max();
    targetSpeed = value > kLargest / 1024 ? kLargest : value * 1024;
    // A new target restarts the integral; the previous sleep is kept unless the target is 0.
    integral = 0;
    if (targetSpeed == 0) {
        sleepMillis = 0;
    }
}

}  // namespace vesk
