#pragma once

#include "vesk/xplat/scheduling/ActiveQueue.h"

namespace vesk {

// Visits the admitted providers in turn, one unit each, and admits new providers as room is
// made; a newly admitted provider gets its first turn at once.
class BulkPolicyActiveQueue : public ActiveQueue {
public:
    explicit BulkPolicyActiveQueue(uint64_t limit);

    bool removeWorkProvider(const std::shared_ptr<WorkProvider>& wp) override;
    std::shared_ptr<WorkProvider> getNextWorkProvider(PriorityQueue& pq) override;

private:
    // Providers still to admit in the current pass.
    uint64_t numToAdd = 0;
    // The next entry to visit; the list's end at creation and after a full pass.
    ProviderList::iterator cursor;
};

}  // namespace vesk
