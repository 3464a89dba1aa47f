/*
 * Tests the work queue that WorkQueueFactory builds from a configuration. The queue policy decides
 * how admitted providers are served: 0 stays on the first, 1 takes turns, and any other value
 * yields no queue and a failed assertion. The active transfer limit decides how many providers are
 * admitted, and the rest wait in a priority queue. Counts, token lookups and cancelAll reach both
 * parts, and a provider with no work is refused.
 */
#include "vesk/xplat/scheduling/WorkQueueImpl.h"

#include <gtest/gtest.h>

#include "tests/support/Eventually.h"
#include "tests/support/vesk/AssertRecorder.h"
#include "tests/support/vesk/FakeTransfer.h"
#include "tests/support/vesk/Gate.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/support/vesk/ManualClock.h"
#include "tests/support/vesk/StaticProvider.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/scheduling/WorkQueueFactory.h"

namespace {

using vesktest::AssertRecorder;
using vesktest::LogRecorder;
using vesktest::StaticProvider;

// Starts from configInit's defaults and overrides only the two fields these tests vary.
vesk_configuration configuration(int32_t policy, uint32_t limit) {
    vesk_configuration config = vesk::VESKUtils::configInit(nullptr);
    config.queuePolicy = policy;
    config.activeTransferLimit = limit;
    return config;
}

// Asks for the next provider count times and records its token, or 0 when the queue gives none, so
// an empty queue shows up as a value instead of a null dereference.
std::vector<unsigned long> picks(vesk::WorkQueue& queue, int count) {
    std::vector<unsigned long> tokens;
    for (int i = 0; i < count; ++i) {
        auto p = queue.getNextWorkProvider();
        tokens.push_back(p ? p->getAsyncToken() : 0);
    }
    return tokens;
}

TEST(WorkQueueFactoryTest, PolicyDecidesHowAdmittedProvidersAreServed) {
    struct Case {
        const char* name;
        int32_t policy;
        std::vector<unsigned long> expected;
    };
    // With a limit of 2 both providers are admitted, so only the policy differs between the cases.
    const Case cases[] = {
        {"user policy stays on the first", 0, {1, 1, 1, 1}},
        {"bulk policy takes turns", 1, {1, 2, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto queue = vesk::WorkQueueFactory::createFromConfig(configuration(c.policy, 2));
        ASSERT_NE(queue, nullptr);
        EXPECT_TRUE(queue->addWorkProvider(std::make_shared<StaticProvider>(1, 0, 5)));
        EXPECT_TRUE(queue->addWorkProvider(std::make_shared<StaticProvider>(2, 0, 5)));
        EXPECT_EQ(picks(*queue, 4), c.expected);
    }
}

TEST(WorkQueueFactoryTest, UnknownPolicyMakesNoQueueAndAsserts) {
    LogRecorder recorder(VESK_LOG_LEVEL_INFO);
    AssertRecorder asserts;
    // Policy 2 is neither of the two known values.
    EXPECT_EQ(vesk::WorkQueueFactory::createFromConfig(configuration(2, 4)), nullptr);
    EXPECT_EQ(asserts.failed(),
              std::vector<std::string>{"aq && \"Didn't construct an active queue, new policy added?\""});
}

TEST(WorkQueueImplTest, ForwardsToTheActiveQueueFirstThenThePriorityQueue) {
    // A limit of 1 admits the first provider; the second waits in the priority queue.
    auto queue = vesk::WorkQueueFactory::createFromConfig(configuration(0, 1));
    auto admitted = std::make_shared<StaticProvider>(1, 5, 2);
    auto waiting = std::make_shared<StaticProvider>(2, 0, 3);
    ASSERT_TRUE(queue->addWorkProvider(admitted));
    ASSERT_TRUE(queue->addWorkProvider(waiting));
    EXPECT_EQ(picks(*queue, 1), std::vector<unsigned long>{1});

    // size counts both parts, and the total work of 5 matches 2 + 3 from the two providers' last
    // constructor arguments.
    EXPECT_EQ(queue->size(), 2u);
    EXPECT_FALSE(queue->empty());
    EXPECT_EQ(queue->getTotalWorkCount(), 5u);
    EXPECT_EQ(queue->workProviderForAsyncToken(1), admitted);
    EXPECT_EQ(queue->workProviderForAsyncToken(2), waiting);
    EXPECT_EQ(queue->workProviderForAsyncToken(3), nullptr);

    // cancelAll cancels each provider quietly once but removes neither; removal is left to
    // removeWorkProvider.
    queue->cancelAll();
    EXPECT_EQ(admitted->quietCancels, 1);
    EXPECT_EQ(waiting->quietCancels, 1);
    EXPECT_EQ(queue->size(), 2u);

    EXPECT_TRUE(queue->removeWorkProvider(admitted));
    EXPECT_TRUE(queue->removeWorkProvider(waiting));
    EXPECT_TRUE(queue->empty());
    EXPECT_EQ(queue->getTotalWorkCount(), 0u);
}

TEST(WorkQueueImplTest, RefusedProviderIsReportedAndNotQueued) {
    LogRecorder recorder(VESK_LOG_LEVEL_INFO);
    AssertRecorder asserts;
    auto queue = vesk::WorkQueueFactory::createFromConfig(configuration(1, 4));
    // A work count of 0 is refused; the recorders take the log line and the failed assertion that
    // the refusal produces.
    EXPECT_FALSE(queue->addWorkProvider(std::make_shared<StaticProvider>(1, 0, 0)));
    EXPECT_TRUE(queue->empty());
    // Nothing was queued, so the pick finds no provider and records 0.
    EXPECT_EQ(picks(*queue, 1), std::vector<unsigned long>{0});
}

}  // namespace
