#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace platform {

// The time a run loop schedules its timers and deadlines by. A run loop asks its clock for the
// time and lets the clock do its waiting, so that tests can put a virtual clock in place of the
// steady clock and run timers without sleeping.
class RunLoopClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~RunLoopClock() = default;

    virtual TimePoint now() const = 0;
    // Waits on `cv` (with `lock` held on entry and exit) until notified or until `deadline` of this
    // clock has come. Spurious returns are allowed: the run loop checks its state again.
    virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) = 0;

    // The steady clock of the process, shared by every run loop that was given no other clock.
    static std::shared_ptr<RunLoopClock> steady();
};

// A clock that only moves when told to. A run loop waiting for a timer or a deadline on this clock
// moves the clock forward to that moment at once instead of sleeping, so a test runs a 0.1-second
// timer, a 1.0-second repeating timer or a 60-second time-out in no real time and always in the
// same order. Waits without any deadline still wait for real wake-ups (posts, signals, stop).
//
// Threads: now(), advance() and advanceTo() may be called from any thread.
class VirtualClock : public RunLoopClock {
public:
    explicit VirtualClock(TimePoint start = TimePoint{} + std::chrono::hours(1));

    TimePoint now() const override;
    void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) override;

    void advance(Duration by);
    // Moves to `to`; an earlier time leaves the clock where it is (time never runs backwards).
    void advanceTo(TimePoint to);

private:
    mutable std::mutex mutex_;
    TimePoint now_;
};

}  // namespace platform
