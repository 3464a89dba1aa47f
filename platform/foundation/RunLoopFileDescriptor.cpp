/*
 * Implements a run-loop source that watches a descriptor. The owner changes interest or
 * invalidates it from any thread, and each change notifies the loops in loops_ so they re-plan
 * their poll. The loop then passes poll's revents to handle, which turns them into Event bits for
 * the callback.
 */
#include "platform/foundation/RunLoopFileDescriptor.h"

#include <poll.h>

#include <utility>

#include "platform/foundation/RunLoop.h"

namespace platform {

RunLoopFileDescriptor::RunLoopFileDescriptor(int fd, Callback callback) : fd_(fd), callback_(std::move(callback)) {}

std::shared_ptr<RunLoopFileDescriptor> RunLoopFileDescriptor::create(int fd, Callback callback) {
    return std::make_shared<RunLoopFileDescriptor>(fd, std::move(callback));
}

void RunLoopFileDescriptor::setInterest(unsigned events) {
    // Other bits, kError included, are dropped, since poll reports errors without being asked.
    const unsigned wanted = events & (kReadable | kWritable);
    // exchange returns the old interest, so the loops are told only on a real change: setting
    // kReadable twice notifies once.
    if (interest_.exchange(wanted, std::memory_order_relaxed) != wanted) {
        loops_.forEach([](RunLoop& loop) { loop.noteChanged(); });
    }
}

void RunLoopFileDescriptor::invalidate() {
    if (valid_.exchange(false, std::memory_order_acq_rel)) {
        loops_.forEach([](RunLoop& loop) { loop.noteChanged(); });
    }
}

void RunLoopFileDescriptor::attach(const std::shared_ptr<RunLoop>& loop) { loops_.add(loop); }

void RunLoopFileDescriptor::handle(short revents) {
    if (!isValid() || !callback_) {
        return;
    }
    unsigned events = 0;
    // An error or hang-up sets all three bits, so a callback watching only reads or only writes
    // still learns of it: POLLHUP with POLLIN gives 7.
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        events = kReadable | kWritable | kError;
    }
    if ((revents & POLLIN) != 0) {
        events |= kReadable;
    }
    if ((revents & POLLOUT) != 0) {
        events |= kWritable;
    }
    if (events != 0) {
        callback_(events);
    }
}

}  // namespace platform
