#include "platform/dispatch/Semaphore.h"

namespace platform::dispatch {

bool Semaphore::signal() {
    bool woke = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        woke = waiters_ > 0;
    }
    if (woke) available_.notify_one();
    return woke;
}

void Semaphore::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiters_;
    available_.wait(lock, [this] { return count_ > 0; });
    --waiters_;
    --count_;
}

bool Semaphore::waitFor(Clock::duration timeout) {
    // A wait without a bound's worth of time left is a wait without limit.
    if (timeout >= Clock::time_point::max() - Clock::now()) {
        wait();
        return true;
    }
    return waitUntil(Clock::now() + timeout);
}

bool Semaphore::waitUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiters_;
    const bool got = available_.wait_until(lock, deadline, [this] { return count_ > 0; });
    --waiters_;
    if (got) --count_;
    return got;
}

}  // namespace platform::dispatch
