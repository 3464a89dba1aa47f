/*
 * Default behaviour shared by the active-queue policies over the admitted list: removal, token
 * look-up, quiet cancellation and the work count, each a walk of the whole list. Subclasses add
 * only the choice of the next provider.
 */
#include "vesk/xplat/scheduling/ActiveQueue.h"

#include <vector>

namespace vesk {

ActiveQueue::ActiveQueue(uint64_t limit) : providers_(ProviderList::allocator_type(&blocks_)), limit(limit) {}

bool ActiveQueue::removeWorkProvider(const std::shared_ptr<WorkProvider>& wp) {
    // The result is judged by size, because std::list::remove takes out every entry equal to that
    // shared pointer, so a provider admitted twice goes in one call.
    const auto before = providers_.size();
    providers_.remove(wp);
    return providers_.size() != before;
}

std::shared_ptr<WorkProvider> ActiveQueue::workProviderForAsyncToken(unsigned long token) {
    // The first provider with a matching token wins; null when none matches.
    for (const auto& provider : providers_) {
        if (provider->getAsyncToken() == token) {
            return provider;
        }
    }
    return nullptr;
}

void ActiveQueue::cancelAll() {
    // Copied first: a provider's cancel may reach back into the queue through the engine.
    const std::vector<std::shared_ptr<WorkProvider>> providers(providers_.begin(), providers_.end());
    for (const auto& provider : providers) {
        provider->cancel(true);
    }
}

uint32_t ActiveQueue::getTotalWorkCount() {
    uint32_t total = 0;
    for (const auto& provider : providers_) {
        total += provider->getAvailableWorkCount();
    }
    return total;
}

uint64_t ActiveQueue::size() { return providers_.size(); }

bool ActiveQueue::empty() { return providers_.empty(); }

}  // namespace vesk
