#include "vesk/xplat/scheduling/UserPolicyActiveQueue.h"

#include <utility>

namespace vesk {

UserPolicyActiveQueue::UserPolicyActiveQueue(uint64_t limit) : ActiveQueue(limit) {}

std::shared_ptr<WorkProvider> UserPolicyActiveQueue::getNextWorkProvider(PriorityQueue& pq) {
    for (const auto& provider : providers_) {
        if (provider->getAvailableWorkCount() != 0) {
            return provider;
        }
    }
    if (providers_.size() < limit) {
        std::shared_ptr<WorkProvider> admitted = pq.removeHighestPriorityWorkProvider();
        if (admitted) {
            // Moved into the list and copied back from it: one count on the provider's shared
            // block fewer than a copy into the list.
            providers_.push_back(std::move(admitted));
            return providers_.back();
        }
    }
    return nullptr;
}

}  // namespace vesk
