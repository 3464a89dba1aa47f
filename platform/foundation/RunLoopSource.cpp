/*
 * Implements a signalled source. signal sets one atomic flag and wakes the loops only when the
 * flag goes from false to true. The loop clears the flag through takeSignal before calling
 * perform, and invalidate clears both flags and forgets the loops.
 */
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
    loops_.forEach([](RunLoop& loop) { loop.wakeUp(); });
}

void RunLoopSource::invalidate() {
    valid_.store(false, std::memory_order_release);
    // A pending signal is dropped with validity, so a loop that has not taken it yet performs
    // nothing.
    signalled_.store(false, std::memory_order_release);
    // forget empties the list, so the loops are told once and not kept afterwards.
    loops_.forEach([](RunLoop& loop) { loop.noteChanged(); }, true);
}

void RunLoopSource::attach(const std::shared_ptr<RunLoop>& loop) { loops_.add(loop); }

bool RunLoopSource::takeSignal() {
    if (!signalled_.load(std::memory_order_acquire)) {
        return false;
    }
    // The plain load avoids a write when nothing is pending. The exchange lets only one taker see
    // true, and a source invalidated meanwhile reports false.
    return signalled_.exchange(false, std::memory_order_acq_rel) && isValid();
}

void RunLoopSource::perform() {
    if (perform_) {
        perform_();
    }
}

}  // namespace platform
