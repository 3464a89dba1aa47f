#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "platform/foundation/RunLoopList.h"

namespace platform {

class RunLoop;

// A file descriptor a run loop watches: while the loop runs in a mode the descriptor was added
// for and waits, it waits on the descriptor too (in the same poll as its own wake-up), and when
// the descriptor is ready for what its owner is interested in, calls `callback` with what it is
// ready for. A network library's sockets become run-loop sources this way, so that its events
// arrive on the loop's own thread without a thread of their own.
//
// The descriptor is not owned: the owner closes it, after invalidating (or removing) this source.
// Readiness is reported as poll reports it, level-triggered: a descriptor that stays readable is
// reported at every wait until it is read or the interest is taken away.
//
// Threads: create, setInterest, invalidate and the getters may be called from any thread (a change
//   wakes the loops the descriptor is in); the callback runs on the loop's thread with no lock held.
// Lifetime: a run loop holds a shared reference while the descriptor is added; after invalidate()
//   returns, no callback starts (one the loop had already begun may finish).
class RunLoopFileDescriptor {
public:
    enum Event : unsigned {
        kReadable = 1,
        kWritable = 2,
        // The descriptor has an error or was hung up; reported with both other bits.
        kError = 4,
    };
    using Callback = std::function<void(unsigned events)>;

    static std::shared_ptr<RunLoopFileDescriptor> create(int fd, Callback callback);
    RunLoopFileDescriptor(int fd, Callback callback);

    int fd() const { return fd_; }
    // kReadable and/or kWritable; 0 watches nothing (the descriptor stays added).
    void setInterest(unsigned events);
    unsigned interest() const { return interest_.load(std::memory_order_relaxed); }
    void invalidate();
    bool isValid() const { return valid_.load(std::memory_order_acquire); }

private:
    friend class RunLoop;

    void attach(const std::shared_ptr<RunLoop>& loop);
    // Called by the loop with poll's answer for this descriptor.
    void handle(short revents);

    const int fd_;
    const Callback callback_;
    std::atomic<unsigned> interest_{0};
    std::atomic<bool> valid_{true};
    RunLoopList loops_;
};

}  // namespace platform
