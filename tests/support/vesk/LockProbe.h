#pragma once

#include <future>

#include "vesk/xplat/core/Mutex.h"

namespace vesktest {

// Whether another thread could take `mutex` right now: asks a thread of its own to try it (which
// never waits), so the answer is bounded. A test calls it where the engine must have released the
// lock, for example from inside a callback.
inline bool freeForOtherThreads(vesk::Mutex& mutex) {
    return std::async(std::launch::async,
                      [&mutex] {
                          if (!mutex.try_lock()) {
                              return false;
                          }
                          mutex.unlock();
                          return true;
                      })
        .get();
}

}  // namespace vesktest
