#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vesktest {

// Holds the threads that wait on it until it is opened; it stays open. Every wait is bounded, so
// that a missed opening fails a test instead of hanging it.
//
// Threads: any. Locks: its own mutex only, never held while a waiter runs on.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Wakes the waiters to look at their stop flag again (the gate stays as it is).
    void poke() {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    }
    // Waits until open; false after the bound.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        static const std::atomic<bool> never{false};
        return wait(never, limit);
    }
    // Waits until open or `stopped` is set (announced through poke); false after the bound.
    bool wait(const std::atomic<bool>& stopped, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        const bool released = changed_.wait_for(lock, limit, [&] { return open_ || stopped.load(); });
        --waiting_;
        return released;
    }
    bool isOpen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }
    // How many threads wait at the gate now.
    int waiting() {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
};

}  // namespace vesktest
