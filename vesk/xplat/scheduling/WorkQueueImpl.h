#pragma once

#include <memory>

#include "vesk/xplat/scheduling/ActiveQueue.h"
#include "vesk/xplat/scheduling/PriorityQueue.h"
#include "vesk/xplat/scheduling/WorkQueue.h"

namespace vesk {

// A work queue made of one active queue (its policy) and one priority queue.
class WorkQueueImpl : public WorkQueue {
public:
    WorkQueueImpl(std::unique_ptr<ActiveQueue> activeQueue, std::unique_ptr<PriorityQueue> priorityQueue);

    // Every provider enters through the priority queue.
    bool addWorkProvider(const std::shared_ptr<WorkProvider>& wp) override;
    bool addWorkProvider(const std::shared_ptr<WorkProvider>& wp, uint32_t workCount) override;
    bool removeWorkProvider(const std::shared_ptr<WorkProvider>& wp) override;
    std::shared_ptr<WorkProvider> workProviderForAsyncToken(unsigned long token) override;
    std::shared_ptr<WorkProvider> getNextWorkProvider() override;
    uint64_t size() override;
    bool empty() override;
    uint32_t getTotalWorkCount() override;
    void cancelAll() override;

private:
    std::unique_ptr<ActiveQueue> activeQueue_;
    std::unique_ptr<PriorityQueue> priorityQueue_;
};

}  // namespace vesk
