#pragma once

#include <pthread.h>

namespace vesk {

// A recursive mutex: the thread that holds it may take it again, and must release it as often as
// it took it. Every engine class that guards state with it locks through `MutexGuard` (or a
// standard lock such as std::unique_lock, since it offers lock, try_lock and unlock), so that an
// exception leaving a critical section can never leave the mutex held.
//
// Threads: any. Lifetime: held by value by its owner, or by shared pointer where several objects
// share one (a transfer and its file sinks). Neither copied nor moved: waiters hold its address.
class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    Mutex(Mutex&&) = delete;
    Mutex& operator=(Mutex&&) = delete;

    void lock();
    bool try_lock();
    void unlock();

private:
    pthread_mutexattr_t attributes_;
    pthread_mutex_t mutex_;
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
