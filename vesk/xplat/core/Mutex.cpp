#include "vesk/xplat/core/Mutex.h"

#include <cerrno>
#include <cstdlib>

#include "vesk/xplat/core/DeferredDiagnostics.h"
#include "vesk/xplat/core/VeskAssert.h"

namespace vesk {

// A mutex that cannot be created or taken leaves nothing sound to go on with: every owner relies
// on the lock for its invariants, so these failures end the process rather than run unguarded.

Mutex::Mutex() {
    if (pthread_mutexattr_init(&attributes_) != 0 ||
        pthread_mutexattr_settype(&attributes_, PTHREAD_MUTEX_RECURSIVE) != 0 ||
        pthread_mutex_init(&mutex_, &attributes_) != 0) {
        std::abort();
    }
}

Mutex::~Mutex() {
    pthread_mutex_destroy(&mutex_);
    pthread_mutexattr_destroy(&attributes_);
}

void Mutex::lock() {
    if (pthread_mutex_lock(&mutex_) != 0) {
        std::abort();
    }
    noteTaken();
}

bool Mutex::try_lock() {
    if (pthread_mutex_trylock(&mutex_) != 0) {
        return false;
    }
    noteTaken();
    return true;
}

void Mutex::unlock() {
    noteReleased();
    pthread_mutex_unlock(&mutex_);
    // After the release: what the section held back may call the client, and must find no lock.
    DeferredDiagnostics::leaveSection();
}

void Mutex::noteTaken() {
    DeferredDiagnostics::enterSection();
#if VESK_LOCK_CHECKS
    if (depth_++ == 0) {
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
#endif
}

void Mutex::noteReleased() {
#if VESK_LOCK_CHECKS
    if (depth_ > 0 && --depth_ == 0) {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
    }
#endif
}

bool Mutex::isHeldByThisThread() const {
#if VESK_LOCK_CHECKS
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
#else
    return false;
#endif
}

void Mutex::assertHeld() const {
    if (kChecksOwner && !isHeldByThisThread()) {
        // Only the failure is reported: these checks run on every call of a locked helper.
        invokeVeskAssert(false, "mutex.assertHeld() && \"the calling thread holds this mutex\"");
    }
}

}  // namespace vesk
