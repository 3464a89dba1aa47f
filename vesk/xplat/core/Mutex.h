#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

// Whether `assertHeld` checks that the calling thread holds the mutex, for the helpers that must
// run under a lock. On in debug builds; the build turns it on in optimised builds as well
// (VESK_LOCK_CHECKS=1) unless told otherwise.
#ifndef VESK_LOCK_CHECKS
#ifdef NDEBUG
#define VESK_LOCK_CHECKS 0
#else
#define VESK_LOCK_CHECKS 1
#endif
#endif

namespace vesk {

// A recursive mutex: the thread that holds it may take it again, and must release it as often as
// it took it. Every engine class that guards state with it locks through `MutexGuard` (or a
// standard lock such as std::unique_lock, since it offers lock, try_lock and unlock), so that an
// exception leaving a critical section can never leave the mutex held.
//
// Holding one opens a locked engine section on the calling thread: log lines and assertions
// raised until the thread has released the last Mutex it holds are held back and delivered then
// (DeferredDiagnostics), so that the client's logging and assert callbacks never run under an
// engine lock.
//
// A thread that finds the mutex held by another sleeps in the kernel until it is released (no
// spinning); releases wake one sleeper at a time. An engine request takes dozens of these locks
// on its way, nearly all uncontended, so taking and releasing one costs a single atomic operation
// each when no other thread waits.
//
// Threads: any. Lifetime: held by value by its owner, or by shared pointer where several objects
// share one (a transfer and its file sinks). Neither copied nor moved: waiters hold its address.
class Mutex {
public:
    static constexpr bool kChecksOwner = VESK_LOCK_CHECKS != 0;

    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    Mutex(Mutex&&) = delete;
    Mutex& operator=(Mutex&&) = delete;

    void lock();
    bool try_lock();
    // Releases one level. A thread that does not hold the mutex releases nothing (the holder keeps
    // it), as with a recursive pthread mutex.
    void unlock();

    // Raises a failed assertion ("the calling thread holds this mutex") when the calling thread
    // does not hold it. Every helper whose name ends in `Locked` calls it first. Does nothing when
    // the checks are compiled out (kChecksOwner false).
    void assertHeld() const;
    // Whether the calling thread holds the mutex.
    bool isHeldByThisThread() const;

private:
    void waitUntilTaken(uint32_t seen);

    // kFree, kHeld, or kHeldWithWaiters once a thread may be asleep on it (the futex word).
    std::atomic<uint32_t> state_{0};
    // Written only by the thread that holds the mutex (on its outermost take and release), read by
    // any: a thread reads its own id here exactly while it holds the mutex, which is how a nested
    // take knows to count instead of wait.
    std::atomic<std::thread::id> owner_{};
    unsigned depth_ = 0;  // the owner's nesting; touched only by the owner
};

// Holds a `Mutex` for the life of the guard. `unlock` lets a section end early (for example to
// call out to a client without the lock); the destructor then does nothing.
class MutexGuard {
public:
    explicit MutexGuard(Mutex& mutex) : mutex_(&mutex) { mutex_->lock(); }
    ~MutexGuard() {
        if (mutex_ != nullptr) {
            mutex_->unlock();
        }
    }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

    void unlock() {
        if (mutex_ != nullptr) {
            mutex_->unlock();
            mutex_ = nullptr;
        }
    }
    bool ownsLock() const { return mutex_ != nullptr; }

private:
    Mutex* mutex_;
};

}  // namespace vesk
