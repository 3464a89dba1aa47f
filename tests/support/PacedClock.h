#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/foundation/RunLoopClock.h"

namespace testsupport {

// A virtual run loop clock on which a peer acts at chosen moments, so that a test paces a peer
// (a body sent in slices, say) by events instead of by real delays, and what the code under test
// times (a silence, a tick) is measured on a clock that a loaded machine cannot slow down.
//
// Each step is a moment (from the clock's start), an action that makes the peer act (releases a
// gate of a LoopbackHttpServer) and a condition that holds once the code under test has taken in
// what the peer did (the bytes arrived). As the loop is about to wait, the clock moves at once to
// the loop's deadline or to the next step's moment, whichever comes first, and runs the step there;
// from then until the step's condition holds, the clock moves at most kSettling further (so the
// libraries' own short timers still fire) and otherwise lets the loop really wait, a little at a
// time, for the peer. A condition that never holds is given up after kGiveUp of real time; the
// clock then goes on, and the test's own checks fail.
//
// Threads: now() from any thread; sleepBefore() on the loop's thread, under the loop's lock, so the
// steps' actions and conditions must be quick and take no lock the loop's callbacks hold.
class PacedClock : public platform::RunLoopClock {
public:
    struct Step {
        Duration at;  // from the clock's start
        std::function<void()> act;
        std::function<bool()> taken;
    };
    static constexpr Duration kSettling = std::chrono::milliseconds(50);
    static constexpr std::chrono::seconds kGiveUp{60};

    explicit PacedClock(std::vector<Step> steps, TimePoint start = TimePoint{} + std::chrono::hours(1));

    TimePoint now() const override;
    std::optional<Duration> sleepBefore(TimePoint deadline) override;

    TimePoint start() const { return start_; }
    // Steps whose condition held; a step given up is not counted.
    size_t stepsTaken() const;

private:
    const TimePoint start_;
    const std::vector<Step> steps_;
    mutable std::mutex mutex_;
    TimePoint now_;
    size_t next_ = 0;                                       // the step to run next
    bool waiting_ = false;                                  // step next_ - 1 ran and its condition does not hold yet
    TimePoint ranAt_{};                                     // of the step waited for
    std::chrono::steady_clock::time_point waitingSince_{};  // real time, for the give-up bound
    size_t taken_ = 0;
};

}  // namespace testsupport
