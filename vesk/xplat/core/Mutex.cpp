#include "vesk/xplat/core/Mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "vesk/xplat/core/DeferredDiagnostics.h"
#include "vesk/xplat/core/VeskAssert.h"

namespace vesk {

namespace {

constexpr uint32_t kFree = 0;
constexpr uint32_t kHeld = 1;
constexpr uint32_t kHeldWithWaiters = 2;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the kernel waits on the state's own four bytes");

uint32_t* futexWord(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

// Sleeps while the word still holds `seen`; returns early on a wake, a change or a signal alike,
// and the caller looks again.
void futexWait(std::atomic<uint32_t>& word, uint32_t seen) {
    syscall(SYS_futex, futexWord(word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void futexWakeOne(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, futexWord(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// ThreadSanitizer cannot see through the futex: these tell it where the mutex is taken and
// released, so that it orders the sections and still reports lock-order inversions.
#if defined(__SANITIZE_THREAD__)
void tsanCreate(void* mutex) { __tsan_mutex_create(mutex, __tsan_mutex_write_reentrant); }
void tsanDestroy(void* mutex) { __tsan_mutex_destroy(mutex, 0); }
void tsanPreLock(void* mutex, unsigned flags) { __tsan_mutex_pre_lock(mutex, flags); }
void tsanPostLock(void* mutex, unsigned flags) { __tsan_mutex_post_lock(mutex, flags, 0); }
void tsanPreUnlock(void* mutex) { __tsan_mutex_pre_unlock(mutex, 0); }
void tsanPostUnlock(void* mutex) { __tsan_mutex_post_unlock(mutex, 0); }
constexpr unsigned kTryLock = __tsan_mutex_try_lock;
constexpr unsigned kTryLockFailed = __tsan_mutex_try_lock_failed;
#else
void tsanCreate(void*) {}
void tsanDestroy(void*) {}
void tsanPreLock(void*, unsigned) {}
void tsanPostLock(void*, unsigned) {}
void tsanPreUnlock(void*) {}
void tsanPostUnlock(void*) {}
constexpr unsigned kTryLock = 0;
constexpr unsigned kTryLockFailed = 0;
#endif

}  // namespace

Mutex::Mutex() { tsanCreate(this); }

Mutex::~Mutex() { tsanDestroy(this); }

void Mutex::lock() {
    const std::thread::id self = std::this_thread::get_id();
    tsanPreLock(this, 0);
    if (owner_.load(std::memory_order_relaxed) != self) {
        uint32_t seen = kFree;
        if (!state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
            waitUntilTaken(seen);
        }
        owner_.store(self, std::memory_order_relaxed);
    }
    ++depth_;
    tsanPostLock(this, 0);
    DeferredDiagnostics::enterSection();
}

// The contended take: the state says kHeldWithWaiters from here on, so whoever releases the mutex
// wakes a sleeper; a thread that wakes takes it by the same exchange and leaves the mark, since it
// cannot know whether others still sleep.
void Mutex::waitUntilTaken(uint32_t seen) {
    if (seen != kHeldWithWaiters) {
        seen = state_.exchange(kHeldWithWaiters, std::memory_order_acquire);
    }
    while (seen != kFree) {
        futexWait(state_, kHeldWithWaiters);
        seen = state_.exchange(kHeldWithWaiters, std::memory_order_acquire);
    }
}

bool Mutex::try_lock() {
    const std::thread::id self = std::this_thread::get_id();
    tsanPreLock(this, kTryLock);
    if (owner_.load(std::memory_order_relaxed) != self) {
        uint32_t seen = kFree;
        if (!state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
            tsanPostLock(this, kTryLock | kTryLockFailed);
            return false;
        }
        owner_.store(self, std::memory_order_relaxed);
    }
    ++depth_;
    tsanPostLock(this, kTryLock);
    DeferredDiagnostics::enterSection();
    return true;
}

void Mutex::unlock() {
    // A thread that does not hold the mutex releases nothing (as a recursive pthread mutex refuses
    // it) and closes no section it never opened.
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return;
    tsanPreUnlock(this);
    if (--depth_ == 0) {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        if (state_.exchange(kFree, std::memory_order_release) == kHeldWithWaiters) {
            futexWakeOne(state_);
        }
    }
    tsanPostUnlock(this);
    // After the release: what the section held back may call the client, and must find no lock.
    DeferredDiagnostics::leaveSection();
}

bool Mutex::isHeldByThisThread() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

void Mutex::assertHeld() const {
    if (kChecksOwner && !isHeldByThisThread()) {
        // Only the failure is reported: these checks run on every call of a locked helper.
        invokeVeskAssert(false, "mutex.assertHeld() && \"the calling thread holds this mutex\"");
    }
}

}  // namespace vesk
