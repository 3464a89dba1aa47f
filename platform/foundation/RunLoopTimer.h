#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/foundation/RunLoopClock.h"

namespace platform {

class RunLoop;

// A timer for a run loop: fires once, or repeatedly every `interval`, on the thread that runs the
// loop, in the modes it was added for.
//
// The first fire date is the moment the timer is first added to a run loop plus `firstDelay`, by
// that loop's clock. A repeating timer that fell behind (a long callback, a busy loop) fires once
// and then keeps to its schedule: missed fire dates are skipped, not made up. A one-shot timer is
// invalid after it fired. A timer belongs to at most one run loop (it may be added for several
// modes of that loop).
//
// Threads: invalidate(), isValid() and the getters may be called from any thread; the callback runs
// on the loop's thread, never with a lock of the timer or the loop held.
// Lifetime: the run loop holds a shared reference while the timer is valid and added; invalidate()
// drops it at the loop's next pass. A callback that is running (or that the loop had already begun)
// when another thread invalidates the timer finishes; the timer is not fired again afterwards.
class RunLoopTimer {
public:
    using Callback = std::function<void(RunLoopTimer&)>;
    using Duration = RunLoopClock::Duration;
    using TimePoint = RunLoopClock::TimePoint;

    // `interval` zero (or negative) makes a one-shot timer.
    static std::shared_ptr<RunLoopTimer> create(Duration firstDelay, Duration interval, Callback callback);
    static std::shared_ptr<RunLoopTimer> create(double firstDelaySeconds, double intervalSeconds, Callback callback);

    void invalidate();
    bool isValid() const;
    bool repeats() const { return interval_ > Duration::zero(); }
    Duration interval() const { return interval_; }
    // The next fire date; TimePoint::max() while not yet added to a run loop.
    TimePoint fireDate() const;
    // Moves the next fire date (by the clock of the loop the timer is in). A timer not yet added
    // keeps the date for when it is. A repeating timer goes on from the new date; an invalid timer
    // stays invalid.
    void setFireDate(TimePoint date);
    // The date the latest firing was due (not when it ran: a loop runs a timer a little late),
    // TimePoint::min() before the first. Read from the callback, it is the firing in progress.
    TimePoint lastFireDate() const;
    // How often the callback ran.
    unsigned long fireCount() const;

    RunLoopTimer(Duration firstDelay, Duration interval, Callback callback);

private:
    friend class RunLoop;

    // Sets the first fire date when the timer is first added; false when it belongs to another loop.
    bool attach(const std::shared_ptr<RunLoop>& loop, TimePoint now);
    // Called by the loop when the timer is due: runs the callback and plans the next fire date.
    void fire(TimePoint now, const RunLoopClock& clock);

    const Duration firstDelay_;
    const Duration interval_;
    const Callback callback_;

    mutable std::mutex mutex_;  // guards the members below; never held during the callback
    bool valid_ = true;
    bool attached_ = false;
    std::weak_ptr<RunLoop> loop_;
    TimePoint fireDate_ = TimePoint::max();
    bool fireDateSet_ = false;  // setFireDate came before the first add
    TimePoint lastFireDate_ = TimePoint::min();
    unsigned long fireCount_ = 0;
};

}  // namespace platform
