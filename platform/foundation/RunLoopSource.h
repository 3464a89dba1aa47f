#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "platform/foundation/RunLoopList.h"

namespace platform {

class RunLoop;

// A source that another thread (or the loop's own thread) signals to have work done on a run loop:
// after signal(), the next pass of every run loop the source was added to, in a matching mode,
// calls `perform` once. Several signals before that pass make one call.
//
// Threads: signal() and invalidate() may be called from any thread; signal() also wakes the
// loops the source is in (a loop signalled from its own thread while it runs pays no system call).
// `perform` runs on the loop's thread with no lock held.
// Lifetime: a run loop holds a shared reference while the source is added; invalidate() removes it
// from every loop at their next pass; a signal given after it returned leads to no call (a call the
// loop had already begun may still finish).
class RunLoopSource {
public:
    using Perform = std::function<void()>;

    static std::shared_ptr<RunLoopSource> create(Perform perform);
    explicit RunLoopSource(Perform perform);

    void signal();
    void invalidate();
    bool isValid() const { return valid_.load(std::memory_order_acquire); }
    bool isSignalled() const { return signalled_.load(std::memory_order_acquire); }

private:
    friend class RunLoop;

    void attach(const std::shared_ptr<RunLoop>& loop);
    // Clears the signal and reports whether it was set (and the source is still valid).
    bool takeSignal();
    void perform();

    const Perform perform_;
    std::atomic<bool> valid_{true};
    std::atomic<bool> signalled_{false};
    RunLoopList loops_;
};

}  // namespace platform
