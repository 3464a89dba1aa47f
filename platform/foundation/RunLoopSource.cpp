#include "platform/foundation/RunLoopSource.h"

#include <utility>

#include "platform/foundation/RunLoop.h"

namespace platform {

RunLoopSource::RunLoopSource(Perform perform) : perform_(std::move(perform)) {}

std::shared_ptr<RunLoopSource> RunLoopSource::create(Perform perform) {
    return std::make_shared<RunLoopSource>(std::move(perform));
}

void RunLoopSource::signal() {
    if (!isValid()) {
        return;
    }
    // A signal that is still pending has already woken the loops; they take both at once.
    if (signalled_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    // A source is nearly always in one loop: that one is woken without copying the list.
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
    }
    if (first) {
        first->wakeUp();
    }
    for (auto& weak : rest) {
        if (auto loop = weak.lock()) {
            loop->wakeUp();
        }
    }
}

void RunLoopSource::invalidate() {
    std::vector<std::weak_ptr<RunLoop>> loops;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        valid_.store(false, std::memory_order_release);
        signalled_.store(false, std::memory_order_release);
        loops.swap(loops_);
    }
    for (auto& weak : loops) {
        if (auto loop = weak.lock()) {
            loop->noteChanged();
        }
    }
}

void RunLoopSource::attach(const std::shared_ptr<RunLoop>& loop) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& weak : loops_) {
        if (weak.lock() == loop) {
            return;
        }
    }
    loops_.push_back(loop);
}

bool RunLoopSource::takeSignal() {
    if (!signalled_.load(std::memory_order_acquire)) {
        return false;
    }
    return signalled_.exchange(false, std::memory_order_acq_rel) && isValid();
}

void RunLoopSource::perform() {
    if (perform_) {
        perform_();
    }
}

}  // namespace platform
