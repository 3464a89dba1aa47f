#pragma once

#include "vesk/xplat/scheduling/ActiveQueue.h"

namespace vesk {

// Serves the earliest admitted provider that has work; admits a new provider only when every
// admitted one is idle and fewer than `limit` are admitted.
class UserPolicyActiveQueue : public ActiveQueue {
public:
    explicit UserPolicyActiveQueue(uint64_t limit);

    std::shared_ptr<WorkProvider> getNextWorkProvider(PriorityQueue& pq) override;
};

}  // namespace vesk
