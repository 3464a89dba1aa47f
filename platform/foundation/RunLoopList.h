#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace platform {

class RunLoop;

// The run loops one source or descriptor was added to, held weakly, so that a signal or a change
// reaches each of them.
//
// Threads: any. Locks: one mutex guards the list; it is never held while a loop is called.
class RunLoopList {
public:
    // Adds `loop` unless it is there already.
    void add(const std::shared_ptr<RunLoop>& loop);
    // Calls `each` with every loop still alive, with no lock held; `forget` empties the list first.
    // A thing is nearly always in one loop: that case copies no list.
    template <typename Each>
    void forEach(Each each, bool forget = false);

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<RunLoop>> loops_;
};

template <typename Each>
void RunLoopList::forEach(Each each, bool forget) {
    std::shared_ptr<RunLoop> first;
    std::vector<std::weak_ptr<RunLoop>> rest;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (size_t i = 0; i < loops_.size(); ++i) {
            if (i == 0) {
                first = loops_[i].lock();
            } else {
                rest.push_back(loops_[i]);
            }
        }
        if (forget) {
            loops_.clear();
        }
    }
    if (first) {
        each(*first);
    }
    for (auto& weak : rest) {
        if (auto loop = weak.lock()) {
            each(*loop);
        }
    }
}

}  // namespace platform
