#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "platform/foundation/RunLoopClock.h"

namespace testsupport {

// A run loop clock that follows the steady clock until `switchWhen` first holds as the loop is
// about to wait, and from then on runs as a virtual clock: a wait for a timer or a deadline ends at
// once, at that moment. Real events (a peer's slices, a cancel from another thread) happen on the
// real clock; what the code under test does after them (a time-out, a tick) is measured on a clock
// that a loaded machine cannot slow down. A clock that never switches is the steady clock.
//
// Threads: now() and switchedAt() from any thread; sleepBefore() on the loop's thread, under the
// loop's lock, so `switchWhen` must be quick and take no lock that the loop's callbacks hold.
class SwitchingClock : public platform::RunLoopClock {
public:
    explicit SwitchingClock(std::function<bool()> switchWhen);

    TimePoint now() const override;
    std::optional<Duration> sleepBefore(TimePoint deadline) override;

    // The moment it stopped following the steady clock; nothing while it still follows.
    std::optional<TimePoint> switchedAt() const;

private:
    const std::function<bool()> switchWhen_;
    mutable std::mutex mutex_;
    std::optional<TimePoint> switchedAt_;
    TimePoint now_{};  // once switched
};

}  // namespace testsupport
