/*
 * Keeps submitted providers in one container with two indexes, so the highest-priority provider
 * can be taken in turn and any provider found by token. Each add reads the priority, token and
 * work count once into an entry and adds the count to a running total. Each removal subtracts the
 * stored count, so the total always equals the sum over the entries held.
 */
#include "vesk/xplat/scheduling/PriorityQueueImpl.h"

#include <vector>

#include "vesk/xplat/core/VeskAssert.h"

namespace vesk {

// The allocator keeps a pointer to blocks_, which is declared before queue_, so it is built first
// and destroyed last.
PriorityQueueImpl::PriorityQueueImpl()
    : queue_(Container::ctor_args_list(), RecycledBlocks::Allocator<Entry>(&blocks_)) {}

bool PriorityQueueImpl::addWorkProvider(const std::shared_ptr<WorkProvider>& wp) {
    VESK_ASSERT(wp && "PriorityQueueImpl: Adding NULL WorkProvider");
    if (!wp) {
        return false;
    }
    const unsigned long token = wp->getAsyncToken();
    auto& byToken = queue_.get<ByToken>();
    bool ok = byToken.find(token) == byToken.end();
    VESK_ASSERT(ok && "We already have a provider with this token!");
    // Kept apart because ok is reused for the work check. If the assertions do not stop the call,
    // a duplicate token still makes the add return false without inserting.
    const bool tokenIsNew = ok;
    const uint32_t workCount = wp->getAvailableWorkCount();
    ok = workCount != 0;
    VESK_ASSERT(ok && "Trying to add a provider with zero work!");
    // Short-circuit: insert runs only for a new token, and insert itself refuses a count of 0.
    return tokenIsNew && insert(wp, workCount);
}

bool PriorityQueueImpl::addWorkProvider(const std::shared_ptr<WorkProvider>& wp, uint32_t workCount) {
    if (!wp) {
        return false;
    }
    auto& byToken = queue_.get<ByToken>();
    const bool tokenIsNew = byToken.find(wp->getAsyncToken()) == byToken.end();
    VESK_ASSERT(tokenIsNew && "We already have a provider with this token!");
    return tokenIsNew && insert(wp, workCount);
}

bool PriorityQueueImpl::insert(const std::shared_ptr<WorkProvider>& wp, uint32_t workCount) {
    if (workCount == 0) {
        return false;
    }
    // The sequence breaks ties. With A and B added at priority 5 and then C at 7, removals yield
    // C, A, B. Since each sequence is unique, the ordered index never refuses an insert.
    queue_.insert(Entry{wp, wp->getPriority(), nextSequence_++, wp->getAsyncToken(), workCount});
    totalWorkCount += workCount;
    return true;
}

std::shared_ptr<WorkProvider> PriorityQueueImpl::removeHighestPriorityWorkProvider() {
    if (queue_.empty()) {
        return nullptr;
    }
    auto& byPriority = queue_.get<ByPriority>();
    auto first = byPriority.begin();
    // Copied out before erase destroys the entry that holds it.
    std::shared_ptr<WorkProvider> provider = first->provider;
    VESK_ASSERT(provider && "Why was there a null provider in the queue?");
    // Subtracts the count stored at insertion, not the provider's current count.
    totalWorkCount -= first->workCount;
    byPriority.erase(first);
    return provider;
}

bool PriorityQueueImpl::removeWorkProvider(const std::shared_ptr<WorkProvider>& wp) {
    VESK_ASSERT(wp && "Was asked to remove a NULL work provider!");
    if (!wp) {
        return false;
    }
    auto& byToken = queue_.get<ByToken>();
    // Looked up by the provider's current token. The hashed index is unique, so at most one entry
    // matches.
    auto found = byToken.find(wp->getAsyncToken());
    uint32_t workCount = 0;
    size_t count = 0;
    if (found != byToken.end()) {
        workCount = found->workCount;
        byToken.erase(found);
        count = 1;
    }
    VESK_ASSERT(count > 0 && "Item wasn't in the queue!");
    VESK_ASSERT(count == 1 && "Item with this token in the queue several times!");
    if (count == 0) {
        return false;
    }
    totalWorkCount -= workCount;
    return true;
}

std::shared_ptr<WorkProvider> PriorityQueueImpl::workProviderForAsyncToken(unsigned long token) {
    auto& byToken = queue_.get<ByToken>();
    auto found = byToken.find(token);
    return found == byToken.end() ? nullptr : found->provider;
}

void PriorityQueueImpl::cancelAll() {
    // Copied first: a provider's cancel may call back into the engine.
    std::vector<std::shared_ptr<WorkProvider>> providers;
    // Visits entries in hash order, not priority order. The queue and its total are left
    // unchanged.
    for (const Entry& entry : queue_.get<ByToken>()) {
        providers.push_back(entry.provider);
    }
    for (const auto& provider : providers) {
        provider->cancel(true);
    }
}

uint32_t PriorityQueueImpl::getTotalWorkCount() { return totalWorkCount; }

uint64_t PriorityQueueImpl::size() { return queue_.size(); }

bool PriorityQueueImpl::empty() { return queue_.empty(); }

}  // namespace vesk
