#include "vesk/xplat/scheduling/UserPolicyActiveQueue.h"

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
            providers_.push_back(admitted);
            return admitted;
        }
    }
    return nullptr;
}

}  // namespace vesk
