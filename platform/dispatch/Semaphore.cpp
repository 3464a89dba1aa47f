#include "platform/dispatch/Semaphore.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <limits>

#include "platform/foundation/Timespec.h"

namespace platform::dispatch {

namespace {

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) && std::atomic<int32_t>::is_always_lock_free,
              "the kernel waits on the count's own four bytes");

int32_t* futexWord(std::atomic<int32_t>& word) { return reinterpret_cast<int32_t*>(&word); }

// Sleeps while the word still holds `seen`, at most until `deadline` on the monotonic clock (the
// steady clock's) when there is one. Returns early on a wake, a change, a signal or a spurious
// wake-up alike: the caller looks again.
void futexWait(std::atomic<int32_t>& word, int32_t seen, const timespec* deadline) {
    syscall(SYS_futex, futexWord(word), FUTEX_WAIT_BITSET_PRIVATE, seen, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

// How many threads it woke.
long futexWakeOne(std::atomic<int32_t>& word) {
    return syscall(SYS_futex, futexWord(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

int32_t clampedCount(long value) {
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

}  // namespace

Semaphore::Semaphore(long value) : count_(clampedCount(value)) {}

bool Semaphore::signal() {
    // Sequentially consistent with the waiter's announcement below: either this sees the waiter,
    // or the waiter's sleep sees the new count and does not begin.
    count_.fetch_add(1, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) == 0) return false;
    return futexWakeOne(count_) > 0;
}

bool Semaphore::tryTake() {
    int32_t seen = count_.load(std::memory_order_relaxed);
    while (seen > 0) {
        if (count_.compare_exchange_weak(seen, seen - 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

bool Semaphore::take(const Clock::time_point* deadline) {
    timespec limit{};
    if (deadline != nullptr) {
        limit = toTimespec(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()));
    }
    for (;;) {
        if (tryTake()) return true;
        if (deadline != nullptr && Clock::now() >= *deadline) return false;
        waiters_.fetch_add(1, std::memory_order_seq_cst);
        const int32_t seen = count_.load(std::memory_order_seq_cst);
        if (seen <= 0) futexWait(count_, seen, deadline != nullptr ? &limit : nullptr);
        waiters_.fetch_sub(1, std::memory_order_relaxed);
    }
}

void Semaphore::wait() { take(nullptr); }

bool Semaphore::waitFor(Clock::duration timeout) {
    // A wait without a bound's worth of time left is a wait without limit.
    if (timeout >= Clock::time_point::max() - Clock::now()) {
        wait();
        return true;
    }
    return waitUntil(Clock::now() + timeout);
}

bool Semaphore::waitUntil(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) return take(nullptr);
    return take(&deadline);
}

}  // namespace platform::dispatch
