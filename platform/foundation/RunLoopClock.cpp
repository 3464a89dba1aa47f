/*
 * Implements the clocks a run loop schedules by. The steady clock answers how long remains until a
 * deadline. The virtual clock jumps straight to the deadline and answers zero, so a waiting loop
 * never sleeps. Both answer nullopt for TimePoint::max(), which leaves the wait unlimited.
 */
#include "platform/foundation/RunLoopClock.h"

namespace platform {

namespace {

class SteadyRunLoopClock : public RunLoopClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    std::optional<Duration> sleepBefore(TimePoint deadline) override {
        if (deadline == TimePoint::max()) {
            return std::nullopt;
        }
        const TimePoint current = now();
        // A deadline already passed gives zero rather than a negative wait, so the poll returns at
        // once.
        return deadline > current ? deadline - current : Duration::zero();
    }
};

}  // namespace

std::shared_ptr<RunLoopClock> RunLoopClock::steady() {
    // The holder is never deleted, so the shared clock survives static destruction for exit-time
    // callers.
    static auto* clock = new std::shared_ptr<RunLoopClock>(std::make_shared<SteadyRunLoopClock>());
    return *clock;
}

VirtualClock::VirtualClock(TimePoint start) : now_(start) {}

RunLoopClock::TimePoint VirtualClock::now() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return now_;
}

std::optional<RunLoopClock::Duration> VirtualClock::sleepBefore(TimePoint deadline) {
    if (deadline == TimePoint::max()) {
        return std::nullopt;
    }
    // A deadline earlier than now_ leaves the clock unchanged.
    advanceTo(deadline);
    return Duration::zero();
}

void VirtualClock::advance(Duration by) {
    std::lock_guard<std::mutex> guard(mutex_);
    now_ += by;
}

void VirtualClock::advanceTo(TimePoint to) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (to > now_) {
        now_ = to;
    }
}

}  // namespace platform
