#include "platform/foundation/RunLoopClock.h"

namespace platform {

namespace {

class SteadyRunLoopClock : public RunLoopClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) override {
        if (deadline == TimePoint::max()) {
            cv.wait(lock);
        } else {
            cv.wait_until(lock, deadline);
        }
    }
};

}  // namespace

std::shared_ptr<RunLoopClock> RunLoopClock::steady() {
    static auto* clock = new std::shared_ptr<RunLoopClock>(std::make_shared<SteadyRunLoopClock>());
    return *clock;
}

VirtualClock::VirtualClock(TimePoint start) : now_(start) {}

RunLoopClock::TimePoint VirtualClock::now() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return now_;
}

void VirtualClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) {
    if (deadline == TimePoint::max()) {
        cv.wait(lock);
        return;
    }
    advanceTo(deadline);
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
