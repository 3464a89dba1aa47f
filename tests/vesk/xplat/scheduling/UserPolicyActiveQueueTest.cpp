/*
 * Tests UserPolicyActiveQueue through a fixture whose `submit(id, priority, work)` feeds a pending
 * priority queue `pq` and whose `next()` answers with the id served, or 0 for none. The queue
 * keeps serving the earliest admitted provider that has work. It admits from `pq` only when every
 * admitted provider is idle and fewer than the limit are admitted, and it admits the highest
 * priority first.
 */
#include "vesk/xplat/scheduling/UserPolicyActiveQueue.h"

#include <gtest/gtest.h>

#include "tests/support/Eventually.h"
#include "tests/support/vesk/ActiveQueueFixture.h"
#include "tests/support/vesk/AssertRecorder.h"
#include "tests/support/vesk/FakeTransfer.h"
#include "tests/support/vesk/Gate.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/support/vesk/ManualClock.h"
#include "tests/support/vesk/StaticProvider.h"
#include "vesk/xplat/scheduling/PriorityQueueImpl.h"

namespace {

using vesktest::StaticProvider;

using UserQueueFixture = vesktest::ActiveQueueFixture<vesk::UserPolicyActiveQueue>;

TEST(UserPolicyActiveQueueTest, KeepsServingTheFirstAdmittedProviderWhileItHasWork) {
    UserQueueFixture f(2);
    auto first = f.submit(1);
    f.submit(2);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(f.next(), 1u);
    }
    // While the first provider has work, it is the only one admitted.
    EXPECT_EQ(f.active.size(), 1u);
    first->setWork(0);
    EXPECT_EQ(f.next(), 2u);  // every admitted one is idle: the next is admitted
    EXPECT_EQ(f.next(), 2u);
    first->setWork(1);
    EXPECT_EQ(f.next(), 1u);  // the earliest admitted with work wins again
}

TEST(UserPolicyActiveQueueTest, ThirdProviderWaitsUntilOneOfTwoAdmittedIsRemoved) {
    UserQueueFixture f(2);
    auto first = f.submit(1);
    auto second = f.submit(2);
    f.submit(3);
    EXPECT_EQ(f.next(), 1u);
    first->setWork(0);
    EXPECT_EQ(f.next(), 2u);
    second->setWork(0);
    // Both admitted providers are idle, yet the limit keeps the third waiting.
    EXPECT_EQ(f.next(), 0u);
    EXPECT_EQ(f.next(), 0u);
    EXPECT_EQ(f.pq.size(), 1u);

    // Removing an admitted provider frees a place under the limit of two, so the waiting third is
    // admitted and the pending queue empties.
    EXPECT_TRUE(f.active.removeWorkProvider(first));
    EXPECT_EQ(f.next(), 3u);
    EXPECT_TRUE(f.pq.empty());
}

TEST(UserPolicyActiveQueueTest, AdmitsByPriority) {
    UserQueueFixture f(1);
    f.submit(1, 1);
    f.submit(2, 5);
    f.submit(3, 3);
    EXPECT_EQ(f.next(), 2u);
}

TEST(UserPolicyActiveQueueTest, EmptyQueuesGiveNothing) {
    UserQueueFixture f(4);
    EXPECT_EQ(f.next(), 0u);
    EXPECT_TRUE(f.active.empty());
    EXPECT_FALSE(f.active.removeWorkProvider(std::make_shared<StaticProvider>(1, 0, 1)));
}

TEST(UserPolicyActiveQueueTest, SumsAdmittedWorkAndLooksUpTokens) {
    UserQueueFixture f(3);
    auto a = f.submit(1, 0, 2);
    auto b = f.submit(2, 0, 3);
    EXPECT_EQ(f.next(), 1u);
    a->setWork(0);
    EXPECT_EQ(f.next(), 2u);
    a->setWork(4);
    // The total is 4 from `a` plus 3 from `b`; both providers are admitted at this point.
    EXPECT_EQ(f.active.getTotalWorkCount(), 7u);
    EXPECT_EQ(f.active.workProviderForAsyncToken(2), b);
    EXPECT_EQ(f.active.workProviderForAsyncToken(9), nullptr);
    // cancelAll cancels each admitted provider quietly once but leaves both in the queue.
    f.active.cancelAll();
    EXPECT_EQ(a->quietCancels, 1);
    EXPECT_EQ(b->quietCancels, 1);
    EXPECT_EQ(f.active.size(), 2u);
}

}  // namespace
