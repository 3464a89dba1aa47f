/*
 * Drives a virtual clock from the run loop's waits. sleepBefore either jumps now_ forward and
 * returns zero, or asks for a short real wait while a step's condition is pending. next_ and
 * waiting_ carry that progress between calls, all under mutex_.
 */
#include "tests/support/PacedClock.h"

#include <algorithm>

namespace testsupport {

namespace {

// How long the loop really waits at a time for a peer that has been told to act.
constexpr auto kPeerPoll = std::chrono::milliseconds(5);

}  // namespace

PacedClock::PacedClock(std::vector<Step> steps, TimePoint start)
    : start_(start), steps_(std::move(steps)), now_(start) {}

PacedClock::TimePoint PacedClock::now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

size_t PacedClock::stepsTaken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
}

std::optional<PacedClock::Duration> PacedClock::sleepBefore(TimePoint deadline) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The pending step ends once its condition holds or kGiveUp of real time passes. The zero
    // return makes the next call look at the step after it.
    if (waiting_) {
        const Step& step = steps_[next_ - 1];
        const bool taken = step.taken();
        if (taken || std::chrono::steady_clock::now() - waitingSince_ > kGiveUp) {
            waiting_ = false;
            if (taken) ++taken_;
            return Duration::zero();  // look again with the step behind
        }
        // For example, if the step ran at 1000 ms, a deadline of 1030 ms moves the clock there,
        // while one of 1060 ms gets a real 5 ms wait.
        if (deadline <= ranAt_ + kSettling) {
            now_ = std::max(now_, deadline);
            return Duration::zero();
        }
        return kPeerPoll;
    }
    if (next_ == steps_.size()) {
        // With every step run, a loop with no deadline gets nullopt.
        if (deadline == TimePoint::max()) return std::nullopt;
        now_ = std::max(now_, deadline);
        return Duration::zero();
    }
    const Step& step = steps_[next_];
    const TimePoint stepAt = start_ + step.at;
    if (deadline < stepAt) {
        now_ = std::max(now_, deadline);
        return Duration::zero();
    }
    now_ = std::max(now_, stepAt);
    ++next_;
    waiting_ = true;
    ranAt_ = now_;
    waitingSince_ = std::chrono::steady_clock::now();
    // The state is set before act runs, so the next call already waits for this step.
    step.act();
    return Duration::zero();
}

}  // namespace testsupport
