#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform::dispatch {

// A counting semaphore, as the platform's dispatch semaphores count: signal() adds one, a wait
// takes one, waiting while there is none. A signal that no one waits for is kept for the next
// wait.
//
// The count is the kernel's futex word itself, with no mutex beside it: a request's worker waits
// on one of these for every request it makes, and a mutex and condition variable cost that wait a
// further system call (the woken thread's unlock always wakes, as glibc cannot tell whether another
// thread queued on the mutex) and the signaller a second thread to contend with. Nor is it
// std::counting_semaphore: libstdc++'s timed acquire naps and looks again instead of sleeping in
// the kernel until woken, a wake-up for every nap, and a request's wait always has a time limit
// by default (StreamStackBench's SmallRequests/session cases show the cost).
//
// Threads: any thread.
// Locks: none; the count and the number of waiting threads are atomics.
class Semaphore {
public:
    using Clock = std::chrono::steady_clock;

    // `value` below zero needs that many signals more before a wait takes one.
    explicit Semaphore(long value = 0);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Adds one; true when a waiter was woken by it.
    bool signal();
    // Takes one, waiting as long as it takes.
    void wait();
    // Takes one, waiting at most `timeout`; false when the time ran out first (nothing taken).
    bool waitFor(Clock::duration timeout);
    // Takes one, waiting at most until `deadline`; false when it passed first (nothing taken).
    bool waitUntil(Clock::time_point deadline);

private:
    // Takes one when there is one; never waits.
    bool tryTake();
    // Takes one, waiting until `deadline` when it has one (nullptr: no limit).
    bool take(const Clock::time_point* deadline);

    std::atomic<int32_t> count_;
    std::atomic<int32_t> waiters_{0};  // threads between announcing a wait and leaving it
};

}  // namespace platform::dispatch
