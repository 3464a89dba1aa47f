#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform::dispatch {

// A counting semaphore, as the platform's dispatch semaphores count: signal() adds one, a wait
// takes one, waiting while there is none. A signal that no one waits for is kept for the next
// wait.
//
// Threads: any thread.
// Locks: one mutex guards the count; nothing is called while it is held.
class Semaphore {
public:
    using Clock = std::chrono::steady_clock;

    explicit Semaphore(long value = 0) : count_(value) {}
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
    std::mutex mutex_;
    std::condition_variable available_;
    long count_;      // guarded by mutex_
    long waiters_ = 0;  // guarded by mutex_
};

}  // namespace platform::dispatch
