#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {

// The time a run loop schedules its timers and deadlines by. A run loop asks its clock for the
// time and, before it waits, how long it may really sleep, so that tests can put a virtual clock in
// place of the steady clock and run timers without sleeping.
class RunLoopClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~RunLoopClock() = default;

    virtual TimePoint now() const = 0;
    // The run loop is about to wait until `deadline` of this clock (TimePoint::max(): until woken):
    // how long it may really sleep, or nullopt for no limit. The loop still wakes early for its
    // wake-ups and its file descriptors, and checks its state again either way.
    virtual std::optional<Duration> sleepBefore(TimePoint deadline) = 0;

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
    // Moves to `deadline` at once and answers zero; no deadline: no limit.
    std::optional<Duration> sleepBefore(TimePoint deadline) override;

    void advance(Duration by);
    // Moves to `to`; an earlier time leaves the clock where it is (time never runs backwards).
    void advanceTo(TimePoint to);

private:
    mutable std::mutex mutex_;
    TimePoint now_;
};

}  // namespace platform
