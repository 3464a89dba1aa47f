#pragma once

#include <memory>

#include "platform/foundation/RunLoop.h"

namespace testsupport {

// Puts `clock` in place of the steady clock for the calling thread's run loop, and the steady clock
// back at the end of the scope, so that a failed check cannot leave the next test on a test clock.
class ScopedLoopClock {
public:
    explicit ScopedLoopClock(std::shared_ptr<platform::RunLoopClock> clock) : loop_(platform::RunLoop::current()) {
        loop_.setClockForTest(std::move(clock));
    }
    ~ScopedLoopClock() { loop_.setClockForTest(nullptr); }
    ScopedLoopClock(const ScopedLoopClock&) = delete;
    ScopedLoopClock& operator=(const ScopedLoopClock&) = delete;

private:
    platform::RunLoop& loop_;
};

}  // namespace testsupport
