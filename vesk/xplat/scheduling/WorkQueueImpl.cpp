/*
 * Joins one active queue and one priority queue. Providers are added to the priority queue.
 * Picking the next provider goes through the active queue, which is handed the priority queue
 * where providers wait. Lookups and removals try the active queue first, and the counts, emptiness
 * and cancelAll cover both.
 */
#include "vesk/xplat/scheduling/WorkQueueImpl.h"

#include <utility>

namespace vesk {

WorkQueueImpl::WorkQueueImpl(std::unique_ptr<ActiveQueue> activeQueue, std::unique_ptr<PriorityQueue> priorityQueue)
    : activeQueue_(std::move(activeQueue)), priorityQueue_(std::move(priorityQueue)) {}

bool WorkQueueImpl::addWorkProvider(const std::shared_ptr<WorkProvider>& wp) {
    return priorityQueue_->addWorkProvider(wp);
}

bool WorkQueueImpl::addWorkProvider(const std::shared_ptr<WorkProvider>& wp, uint32_t workCount) {
    return priorityQueue_->addWorkProvider(wp, workCount);
}

bool WorkQueueImpl::removeWorkProvider(const std::shared_ptr<WorkProvider>& wp) {
    // Removal stops at the active queue when it finds the provider there, and the priority queue
    // is not searched.
    if (activeQueue_->removeWorkProvider(wp)) {
        return true;
    }
    return priorityQueue_->removeWorkProvider(wp);
}

std::shared_ptr<WorkProvider> WorkQueueImpl::workProviderForAsyncToken(unsigned long token) {
    if (auto provider = activeQueue_->workProviderForAsyncToken(token)) {
        return provider;
    }
    return priorityQueue_->workProviderForAsyncToken(token);
}

std::shared_ptr<WorkProvider> WorkQueueImpl::getNextWorkProvider() {
    // The active queue's policy decides the pick and can draw on the waiting providers.
    return activeQueue_->getNextWorkProvider(*priorityQueue_);
}

// For example, 2 active and 3 waiting providers give 5.
uint64_t WorkQueueImpl::size() { return activeQueue_->size() + priorityQueue_->size(); }

// Empty only when neither queue holds a provider.
bool WorkQueueImpl::empty() { return activeQueue_->empty() && priorityQueue_->empty(); }

uint32_t WorkQueueImpl::getTotalWorkCount() {
    return activeQueue_->getTotalWorkCount() + priorityQueue_->getTotalWorkCount();
}

void WorkQueueImpl::cancelAll() {
    activeQueue_->cancelAll();
    priorityQueue_->cancelAll();
}

}  // namespace vesk
