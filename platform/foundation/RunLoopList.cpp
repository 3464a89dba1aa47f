/*
 * Keeps each loop at most once; an entry is compared by locking it, so an expired entry matches no
 * live loop.
 */
#include "platform/foundation/RunLoopList.h"

namespace platform {

void RunLoopList::add(const std::shared_ptr<RunLoop>& loop) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& weak : loops_) {
        if (weak.lock() == loop) {
            return;
        }
    }
    loops_.push_back(loop);
}

}  // namespace platform
