#include "vesk/xplat/core/Mutex.h"

#include <cerrno>
#include <cstdlib>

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
}

bool Mutex::try_lock() {
    return pthread_mutex_trylock(&mutex_) == 0;
}

void Mutex::unlock() {
    pthread_mutex_unlock(&mutex_);
}

}  // namespace vesk
