/*
 * Builds one work queue from the configuration. An active queue is chosen by queuePolicy and
 * capped at activeTransferLimit, then paired with a new, empty priority queue. An unknown policy
 * leaves no active queue, and the factory returns an empty pointer after the assertion.
 */
#include "vesk/xplat/scheduling/WorkQueueFactory.h"

#include "vesk/xplat/core/VeskAssert.h"
#include "vesk/xplat/scheduling/BulkPolicyActiveQueue.h"
#include "vesk/xplat/scheduling/PriorityQueueImpl.h"
#include "vesk/xplat/scheduling/UserPolicyActiveQueue.h"
#include "vesk/xplat/scheduling/WorkQueueImpl.h"

namespace vesk {

std::unique_ptr<WorkQueue> WorkQueueFactory::createFromConfig(const vesk_configuration& configuration) {
    std::unique_ptr<ActiveQueue> aq;
    switch (configuration.queuePolicy) {
        // Policy 0 is the user policy and 1 the bulk policy. Both get the same transfer limit.
        case 0:
            aq = std::make_unique<UserPolicyActiveQueue>(configuration.activeTransferLimit);
            break;
        case 1:
            aq = std::make_unique<BulkPolicyActiveQueue>(configuration.activeTransferLimit);
            break;
        default:
            break;
    }
    VESK_ASSERT(aq && "Didn't construct an active queue, new policy added?");
    if (!aq) {
        return nullptr;
    }
    // Each work queue gets a priority queue of its own.
    return std::make_unique<WorkQueueImpl>(std::move(aq), std::make_unique<PriorityQueueImpl>());
}

}  // namespace vesk
