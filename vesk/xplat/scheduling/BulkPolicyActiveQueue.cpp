#include "vesk/xplat/scheduling/BulkPolicyActiveQueue.h"

#include <algorithm>
#include <utility>

#include "vesk/xplat/core/VeskAssert.h"

namespace vesk {

BulkPolicyActiveQueue::BulkPolicyActiveQueue(uint64_t limit) : ActiveQueue(limit), cursor(providers_.end()) {}

bool BulkPolicyActiveQueue::removeWorkProvider(const std::shared_ptr<WorkProvider>& wp) {
    if (providers_.empty()) {
        return false;
    }
    // The cursor must not stand on an entry that is about to go.
    while (cursor != providers_.end() && *cursor == wp) {
        ++cursor;
    }
    return ActiveQueue::removeWorkProvider(wp);
}

std::shared_ptr<WorkProvider> BulkPolicyActiveQueue::getNextWorkProvider(PriorityQueue& pq) {
    if (numToAdd > 0) {
        std::shared_ptr<WorkProvider> admitted = pq.removeHighestPriorityWorkProvider();
        if (admitted) {
            // Moved into the list and copied back from it, as below.
            const auto entry = providers_.insert(cursor, std::move(admitted));
            --numToAdd;
            return *entry;
        }
    }

    for (; cursor != providers_.end(); ++cursor) {
        if ((*cursor)->getAvailableWorkCount() != 0) {
            std::shared_ptr<WorkProvider> chosen = *cursor;
            ++cursor;
            return chosen;
        }
    }

    // End of the pass: admit as many as there is room for, the first of them at once.
    const uint64_t room = limit > providers_.size() ? limit - providers_.size() : 0;
    numToAdd = std::min<uint64_t>(pq.size(), room);
    if (numToAdd > 0) {
        std::shared_ptr<WorkProvider> toAdd = pq.removeHighestPriorityWorkProvider();
        VESK_ASSERT(toAdd && "The queue was empty, so why was _numToAdd > 0?");
        if (!toAdd) {
            return nullptr;
        }
        // Moved into the list and copied back from it: one count on the provider's shared block
        // fewer than a copy into the list.
        providers_.push_front(std::move(toAdd));
        --numToAdd;
        cursor = std::next(providers_.begin());
        return providers_.front();
    }

    for (auto it = providers_.begin(); it != cursor; ++it) {
        if ((*it)->getAvailableWorkCount() != 0) {
            std::shared_ptr<WorkProvider> chosen = *it;
            cursor = std::next(it);
            return chosen;
        }
    }
    cursor = providers_.begin();
    return nullptr;
}

}  // namespace vesk
