#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "vesk/xplat/scheduling/PriorityQueue.h"
#include "vesk/xplat/scheduling/RecycledBlocks.h"
#include "vesk/xplat/scheduling/WorkProvider.h"

namespace vesk {

// The providers a work queue currently serves (at most `limit`), in the order they were admitted.
// A policy decides how the list is filled from the priority queue and visited.
// Threads: none of its own; the scheduler serialises every call under its state mutex.
class ActiveQueue {
public:
    explicit ActiveQueue(uint64_t limit);
    virtual ~ActiveQueue() = default;

    // Removes every entry holding that very provider; true when one was removed.
    virtual bool removeWorkProvider(const std::shared_ptr<WorkProvider>& wp);
    virtual std::shared_ptr<WorkProvider> workProviderForAsyncToken(unsigned long token);
    // The provider to get the next unit from, admitting from `pq` as the policy allows; empty
    // when none has work.
    virtual std::shared_ptr<WorkProvider> getNextWorkProvider(PriorityQueue& pq) = 0;
    // Cancels every admitted provider quietly, front to back; they stay admitted.
    virtual void cancelAll();
    // The sum of the admitted providers' available work counts.
    virtual uint32_t getTotalWorkCount();
    virtual uint64_t size();
    virtual bool empty();

protected:
    using ProviderList =
        std::list<std::shared_ptr<WorkProvider>, RecycledBlocks::Allocator<std::shared_ptr<WorkProvider>>>;

    // Before the list, which draws its nodes from it: a provider is admitted and removed on
    // workers, one request after another, and its node is kept for the next admission rather
    // than going back to the heap (and often to another thread's part of it).
    RecycledBlocks blocks_;
    ProviderList providers_;
    const uint64_t limit;
};

}  // namespace vesk
