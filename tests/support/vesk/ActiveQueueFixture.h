#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "tests/support/vesk/StaticProvider.h"
#include "vesk/xplat/scheduling/PriorityQueueImpl.h"

namespace vesktest {

// An active queue of the policy `Queue` admitting at most `limit` providers, over a priority queue
// the test fills; next() answers the token of the provider the active queue serves next (0: none).
template <typename Queue>
struct ActiveQueueFixture {
    explicit ActiveQueueFixture(uint64_t limit) : active(limit) {}
    std::shared_ptr<StaticProvider> submit(unsigned long token, vesk_priority priority = 0, uint32_t work = 1) {
        auto p = std::make_shared<StaticProvider>(token, priority, work);
        EXPECT_TRUE(pq.addWorkProvider(p));
        return p;
    }
    unsigned long next() {
        auto p = active.getNextWorkProvider(pq);
        return p ? p->getAsyncToken() : 0;
    }
    std::vector<unsigned long> next(int count) {
        std::vector<unsigned long> tokens;
        for (int i = 0; i < count; ++i) {
            tokens.push_back(next());
        }
        return tokens;
    }
    vesk::PriorityQueueImpl pq;
    Queue active;
};

}  // namespace vesktest
