#include "tests/support/SwitchingClock.h"

#include <algorithm>
#include <chrono>

namespace testsupport {

SwitchingClock::SwitchingClock(std::function<bool()> switchWhen) : switchWhen_(std::move(switchWhen)) {}

SwitchingClock::TimePoint SwitchingClock::now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return switchedAt_ ? now_ : std::chrono::steady_clock::now();
}

std::optional<SwitchingClock::Duration> SwitchingClock::sleepBefore(TimePoint deadline) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!switchedAt_ && switchWhen_()) {
        now_ = std::chrono::steady_clock::now();
        switchedAt_ = now_;
        // One more pass at the moment of the switch: what the other thread signalled on its way to
        // the switch (a cancel, a stop) runs before any timer that the jump would make due.
        return Duration::zero();
    }
    if (deadline == TimePoint::max()) return std::nullopt;
    if (switchedAt_) {
        now_ = std::max(now_, deadline);
        return Duration::zero();
    }
    return std::max(Duration::zero(), deadline - std::chrono::steady_clock::now());
}

std::optional<SwitchingClock::TimePoint> SwitchingClock::switchedAt() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return switchedAt_;
}

}  // namespace testsupport
