#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include "vesk/xplat/scheduling/PriorityQueue.h"
#include "vesk/xplat/scheduling/RecycledBlocks.h"

namespace vesk {

// The priority queue on a two-index container: ordered by priority (highest first) and then by
// the order of addition, and hashed (unique) by async token.
//
// Each entry keeps the priority, token and available work count read when the provider entered:
// the indexes never call back into a provider, and the total work count takes back exactly what
// an entry added, so it cannot drift when a provider's count changes while it waits.
// Threads: none of its own (see PriorityQueue).
class PriorityQueueImpl : public PriorityQueue {
public:
    PriorityQueueImpl();

    bool addWorkProvider(const std::shared_ptr<WorkProvider>& wp) override;
    bool addWorkProvider(const std::shared_ptr<WorkProvider>& wp, uint32_t workCount) override;
    bool removeWorkProvider(const std::shared_ptr<WorkProvider>& wp) override;
    std::shared_ptr<WorkProvider> workProviderForAsyncToken(unsigned long token) override;
    std::shared_ptr<WorkProvider> removeHighestPriorityWorkProvider() override;
    void cancelAll() override;
    uint32_t getTotalWorkCount() override;
    uint64_t size() override;
    bool empty() override;

private:
    struct Entry {
        std::shared_ptr<WorkProvider> provider;
        vesk_priority priority;
        uint64_t sequence;
        unsigned long token;
        uint32_t workCount;
    };
    struct ByPriority {};
    struct ByToken {};
    using Container = boost::multi_index_container<
        Entry,
        boost::multi_index::indexed_by<
            boost::multi_index::ordered_unique<
                boost::multi_index::tag<ByPriority>,
                boost::multi_index::composite_key<Entry,
                                                  boost::multi_index::member<Entry, vesk_priority, &Entry::priority>,
                                                  boost::multi_index::member<Entry, uint64_t, &Entry::sequence>>,
                boost::multi_index::composite_key_compare<std::greater<vesk_priority>, std::less<uint64_t>>>,
            boost::multi_index::hashed_unique<boost::multi_index::tag<ByToken>,
                                              boost::multi_index::member<Entry, unsigned long, &Entry::token>>>,
        RecycledBlocks::Allocator<Entry>>;

    // Queues a provider whose token is not queued yet; false for a count of 0.
    bool insert(const std::shared_ptr<WorkProvider>& wp, uint32_t workCount);

    // Before the container, which draws its entries from it: an entry is made on the client's
    // thread at a submit and let go on a worker at admission, and is kept for the next submit
    // rather than crossing the heap between the threads.
    RecycledBlocks blocks_;
    Container queue_;
    uint64_t nextSequence_ = 0;
    uint32_t totalWorkCount = 0;
};

}  // namespace vesk
