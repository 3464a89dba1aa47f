/*
 * Implements the timer under one mutex. attach fixes the owning loop and the first fire date, and
 * setFireDate and invalidate change state and then nudge that loop outside the lock. fire, called
 * by the loop when due, plans the next date, unlocks to run the callback, then re-locks to retire
 * a one-shot or skip missed dates.
 */
#include "platform/foundation/RunLoopTimer.h"

#include <chrono>
#include <utility>

#include "platform/foundation/RunLoop.h"

namespace platform {

namespace {

RunLoopClock::Duration fromSeconds(double seconds) {
    // duration_cast truncates toward zero to Duration's tick.
    return std::chrono::duration_cast<RunLoopClock::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// Negative values clamp to zero: a negative interval makes a one-shot, and a negative delay makes
// the first fire date the moment of attach.
RunLoopTimer::RunLoopTimer(Duration firstDelay, Duration interval, Callback callback)
    : firstDelay_(firstDelay < Duration::zero() ? Duration::zero() : firstDelay),
      interval_(interval < Duration::zero() ? Duration::zero() : interval),
      callback_(std::move(callback)) {}

std::shared_ptr<RunLoopTimer> RunLoopTimer::create(Duration firstDelay, Duration interval, Callback callback) {
    return std::make_shared<RunLoopTimer>(firstDelay, interval, std::move(callback));
}

std::shared_ptr<RunLoopTimer> RunLoopTimer::create(double firstDelaySeconds, double intervalSeconds,
                                                   Callback callback) {
    return create(fromSeconds(firstDelaySeconds), fromSeconds(intervalSeconds), std::move(callback));
}

void RunLoopTimer::invalidate() {
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!valid_) {
            return;
        }
        valid_ = false;
        loop = loop_.lock();
    }
    if (loop) {
        loop->noteChanged();  // lets the loop drop the timer and re-plan its wait
    }
}

void RunLoopTimer::setFireDate(TimePoint date) {
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!valid_) {
            return;
        }
        fireDate_ = date;
        // Before the first attach the date is only stored; fireDateSet_ stops attach from
        // replacing it with now + firstDelay_.
        if (!attached_) {
            fireDateSet_ = true;
            return;
        }
        loop = loop_.lock();
    }
    if (loop) {
        loop->wakeUp();  // a loop asleep until the old date re-plans its wait
    }
}

RunLoopTimer::TimePoint RunLoopTimer::lastFireDate() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lastFireDate_;
}

bool RunLoopTimer::isValid() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return valid_;
}

RunLoopTimer::TimePoint RunLoopTimer::fireDate() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return fireDate_;
}

unsigned long RunLoopTimer::fireCount() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return fireCount_;
}

bool RunLoopTimer::attach(const std::shared_ptr<RunLoop>& loop, TimePoint now) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (attached_) {
        // A second attach succeeds only for the same loop, for another of its modes; a different
        // loop or an expired one gets false.
        return loop_.lock() == loop;
    }
    attached_ = true;
    loop_ = loop;
    if (!fireDateSet_) {
        fireDate_ = now + firstDelay_;
    }
    return true;
}

void RunLoopTimer::fire(TimePoint now, const RunLoopClock& clock) {
    TimePoint fired;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // A timer invalidated or moved later since the loop chose it does nothing; the check is
        // repeated under the lock for that reason.
        if (!valid_ || fireDate_ > now) {
            return;
        }
        ++fireCount_;
        fired = fireDate_;
        lastFireDate_ = fired;
        // The next date is set before the callback, so a setFireDate made inside the callback
        // overrides it.
        fireDate_ = repeats() ? fired + interval_ : TimePoint::max();
    }
    if (callback_) {
        callback_(*this);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    if (!repeats()) {
        // A one-shot turns invalid only after its callback returns, so isValid is still true while
        // it runs.
        valid_ = false;
        return;
    }
    // Keep to the schedule, measured after the callback: dates that already passed while it ran
    // (or while the loop was busy) are skipped, not made up.
    const TimePoint after = clock.now();
    // Skips only when the callback left the planned date alone. Example: interval 10, fired at
    // 100, after 135: the date is 110, behind 25, steps (25+9)/10 = 3, so the next date is 140.
    if (fireDate_ == fired + interval_ && fireDate_ < after) {
        auto behind = after - fireDate_;
        auto steps = (behind + interval_ - Duration(1)) / interval_;
        fireDate_ += interval_ * steps;
    }
}

}  // namespace platform
