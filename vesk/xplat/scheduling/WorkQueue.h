#pragma once

#include <cstdint>
#include <memory>

#include "vesk/xplat/scheduling/WorkProvider.h"

namespace vesk {

// The providers one of the scheduler's queues serves: a priority queue where submitted providers
// wait, and an active queue from which the next provider to get work from is drawn.
// Threads: none of its own; the scheduler serialises every call under its state mutex.
class WorkQueue {
public:
    virtual ~WorkQueue() = default;

    // False when the provider was refused (null, its token already queued, or no work to do).
    virtual bool addWorkProvider(const std::shared_ptr<WorkProvider>& wp) = 0;
    // As addWorkProvider, with the work count the caller read once (PriorityQueue).
    virtual bool addWorkProvider(const std::shared_ptr<WorkProvider>& wp, uint32_t workCount) = 0;
    virtual bool removeWorkProvider(const std::shared_ptr<WorkProvider>& wp) = 0;
    virtual std::shared_ptr<WorkProvider> workProviderForAsyncToken(unsigned long token) = 0;
    virtual std::shared_ptr<WorkProvider> getNextWorkProvider() = 0;
    virtual uint64_t size() = 0;
    virtual bool empty() = 0;
    virtual uint32_t getTotalWorkCount() = 0;
    // Cancels every provider quietly (engine shutdown); they stay queued.
    virtual void cancelAll() = 0;
};

}  // namespace vesk
