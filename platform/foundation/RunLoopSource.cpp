#include "platform/foundation/RunLoopSource.h"

#include <utility>

#include "platform/foundation/RunLoop.h"

namespace platform {

RunLoopSource::RunLoopSource(Perform perform) : perform_(std::move(perform)) {}

std::shared_ptr<RunLoopSource> RunLoopSource::create(Perform perform) {
    return std::make_shared<RunLoopSource>(std::move(perform));
}

void RunLoopSource::signal() {
    std::vector<std::weak_ptr<RunLoop>> loops;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!valid_) {
            return;
        }
        signalled_ = true;
        loops = loops_;
    }
    for (auto& weak : loops) {
        if (auto loop = weak.lock()) {
            loop->wakeUp();
        }
    }
}

void RunLoopSource::invalidate() {
    std::vector<std::weak_ptr<RunLoop>> loops;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        valid_ = false;
        signalled_ = false;
        loops.swap(loops_);
    }
    for (auto& weak : loops) {
        if (auto loop = weak.lock()) {
            loop->wakeUp();
        }
    }
}

bool RunLoopSource::isValid() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return valid_;
}

bool RunLoopSource::isSignalled() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return signalled_;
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
    std::lock_guard<std::mutex> guard(mutex_);
    bool was = valid_ && signalled_;
    signalled_ = false;
    return was;
}

void RunLoopSource::perform() {
    if (perform_) {
        perform_();
    }
}

}  // namespace platform
