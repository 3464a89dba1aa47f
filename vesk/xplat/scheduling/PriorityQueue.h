#pragma once

#include <cstdint>
#include <memory>

#include "vesk/xplat/scheduling/WorkProvider.h"

namespace vesk {

// Submitted providers waiting for a place in the active queue, highest priority first and, among
// equal priorities, in the order they were added; also looked up by async token.
// Threads: none of its own; the scheduler serialises every call under its state mutex.
class PriorityQueue {
public:
    virtual ~PriorityQueue() = default;

    // False when the provider was not queued (null, a token already present, or no work).
    virtual bool addWorkProvider(const std::shared_ptr<WorkProvider>& wp) = 0;
    // As addWorkProvider, with the work count the caller read once. A resumed provider may still
    // have units running whose end changes its count at any moment; the caller decides on the
    // count it read, and a count of 0 is refused without an assertion.
    virtual bool addWorkProvider(const std::shared_ptr<WorkProvider>& wp, uint32_t workCount) = 0;
    virtual bool removeWorkProvider(const std::shared_ptr<WorkProvider>& wp) = 0;
    virtual std::shared_ptr<WorkProvider> workProviderForAsyncToken(unsigned long token) = 0;
    // Empty when the queue is empty.
    virtual std::shared_ptr<WorkProvider> removeHighestPriorityWorkProvider() = 0;
    // Cancels every queued provider quietly; they stay queued.
    virtual void cancelAll() = 0;
    virtual uint32_t getTotalWorkCount() = 0;
    virtual uint64_t size() = 0;
    virtual bool empty() = 0;
};

}  // namespace vesk
