/*
 * Tests PriorityQueueImpl. drainTokens empties a queue by repeated
 * removeHighestPriorityWorkProvider calls and gives the order as tokens. The tests check that
 * higher priorities come first and that equal priorities keep their order of addition. They also
 * check which assertions AssertRecorder captures when null, duplicate-token or zero-work providers
 * are added, or absent ones removed. A randomized run checks that getTotalWorkCount keeps the
 * counts providers had when added, even when those counts change while the providers wait.
 */
#include "vesk/xplat/scheduling/PriorityQueueImpl.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/vesk/AssertRecorder.h"
#include "tests/support/vesk/FakeTransfer.h"
#include "tests/support/vesk/Gate.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/support/vesk/ManualClock.h"
#include "tests/support/vesk/StaticProvider.h"

namespace {

using vesktest::AssertRecorder;
using vesktest::LogRecorder;
using vesktest::StaticProvider;

// Work defaults to 1 because a provider with zero work is refused when added.
std::shared_ptr<StaticProvider> provider(unsigned long token, vesk_priority priority, uint32_t work = 1) {
    return std::make_shared<StaticProvider>(token, priority, work);
}

// Stops at the first null, which the queue returns once it is empty.
std::vector<unsigned long> drainTokens(vesk::PriorityQueueImpl& queue) {
    std::vector<unsigned long> tokens;
    while (auto next = queue.removeHighestPriorityWorkProvider()) {
        tokens.push_back(next->getAsyncToken());
    }
    return tokens;
}

// For {1, 5, 3}, tokens 1, 2 and 3 get priorities 1, 5 and 3, so the drain gives 2 (priority 5),
// then 3, then 1.
TEST(PriorityQueueImplTest, ServesHigherPrioritiesFirstAndEqualOnesInOrderOfAddition) {
    struct Case {
        const char* name;
        std::vector<vesk_priority> priorities;  // token i+1 gets priorities[i]
        std::vector<unsigned long> expected;
    };
    // In "equal ones around a higher one", token 2 with priority 9 comes first, and then the three
    // tokens with priority 4 follow in the order they were added: 1, 3, 4.
    const Case cases[] = {
        {"one, five, three", {1, 5, 3}, {2, 3, 1}},
        {"two equal", {2, 2}, {1, 2}},
        {"negative and positive", {-1, 0, 7, -5}, {3, 2, 1, 4}},
        {"equal ones around a higher one", {4, 9, 4, 4}, {2, 1, 3, 4}},
        {"extremes", {INT32_MIN, INT32_MAX, 0}, {2, 3, 1}},
        {"single", {0}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vesk::PriorityQueueImpl queue;
        for (size_t i = 0; i < c.priorities.size(); ++i) {
            ASSERT_TRUE(queue.addWorkProvider(provider(i + 1, c.priorities[i])));
        }
        EXPECT_EQ(drainTokens(queue), c.expected);
        EXPECT_TRUE(queue.empty());
        // Draining every provider brings the total work count back to zero.
        EXPECT_EQ(queue.getTotalWorkCount(), 0u);
    }
}

TEST(PriorityQueueImplTest, KeepsOrderOfAdditionAmongManyEqualPriorities) {
    vesk::PriorityQueueImpl queue;
    std::vector<unsigned long> expected;
    // Interleave two priorities so that equal entries are never inserted next to each other.
    for (unsigned long token = 1; token <= 1000; ++token) {
        // Odd tokens get 8 and even tokens get 3, so all 500 odd tokens drain first in ascending
        // order, then all 500 even ones.
        ASSERT_TRUE(queue.addWorkProvider(provider(token, token % 2 == 0 ? 3 : 8)));
    }
    for (unsigned long token = 1; token <= 1000; token += 2) {
        expected.push_back(token);
    }
    for (unsigned long token = 2; token <= 1000; token += 2) {
        expected.push_back(token);
    }
    EXPECT_EQ(drainTokens(queue), expected);
}

// Each case adds a second provider after a queued token 1 with work 4, and expects exactly one
// failed assertion and the queue left as it was.
TEST(PriorityQueueImplTest, RefusesNullDuplicateAndIdleProvidersWithTheirAssertions) {
    struct Case {
        const char* name;
        std::shared_ptr<StaticProvider> second;
        const char* failedAssertion;
    };
    const Case cases[] = {
        {"null provider", nullptr, "wp && \"PriorityQueueImpl: Adding NULL WorkProvider\""},
        {"token already queued", provider(1, 9, 3), "ok && \"We already have a provider with this token!\""},
        {"no work", provider(2, 9, 0), "ok && \"Trying to add a provider with zero work!\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder recorder(VESK_LOG_LEVEL_INFO);
        AssertRecorder asserts;
        vesk::PriorityQueueImpl queue;
        ASSERT_TRUE(queue.addWorkProvider(provider(1, 0, 4)));
        // Clearing after the first add makes only the second add's logs and assertions count.
        recorder.clear();
        asserts.clear();

        EXPECT_FALSE(queue.addWorkProvider(c.second));

        EXPECT_EQ(asserts.failed(), std::vector<std::string>{c.failedAssertion});
        EXPECT_EQ(queue.size(), 1u);
        EXPECT_EQ(queue.getTotalWorkCount(), 4u);
        EXPECT_EQ(drainTokens(queue), std::vector<unsigned long>{1});
    }
}

// A successful add evaluates three assertions, one for each refusal case checked above, and all of
// them hold.
TEST(PriorityQueueImplTest, AcceptedProviderStillReportsEveryAssertionAsHolding) {
    LogRecorder recorder(VESK_LOG_LEVEL_INFO);
    AssertRecorder asserts;
    vesk::PriorityQueueImpl queue;
    ASSERT_TRUE(queue.addWorkProvider(provider(1, 0, 2)));
    const auto assertions = asserts.assertions();
    ASSERT_EQ(assertions.size(), 3u);
    for (const auto& assertion : assertions) {
        EXPECT_TRUE(assertion.condition) << assertion.text;
    }
}

TEST(PriorityQueueImplTest, LooksProvidersUpByToken) {
    vesk::PriorityQueueImpl queue;
    auto first = provider(11, 1);
    auto second = provider(12, 1);
    ASSERT_TRUE(queue.addWorkProvider(first));
    ASSERT_TRUE(queue.addWorkProvider(second));

    EXPECT_EQ(queue.workProviderForAsyncToken(11), first);
    EXPECT_EQ(queue.workProviderForAsyncToken(12), second);
    EXPECT_EQ(queue.workProviderForAsyncToken(13), nullptr);
    // No provider here has token 0, so its lookup finds nothing like any other unknown token.
    EXPECT_EQ(queue.workProviderForAsyncToken(0), nullptr);

    // After removal, the token no longer maps to the provider.
    EXPECT_TRUE(queue.removeWorkProvider(first));
    EXPECT_EQ(queue.workProviderForAsyncToken(11), nullptr);
    EXPECT_EQ(queue.size(), 1u);
}

TEST(PriorityQueueImplTest, RemovingAnAbsentProviderFailsWithItsAssertion) {
    LogRecorder recorder(VESK_LOG_LEVEL_INFO);
    AssertRecorder asserts;
    vesk::PriorityQueueImpl queue;
    ASSERT_TRUE(queue.addWorkProvider(provider(1, 0, 2)));
    recorder.clear();
    asserts.clear();

    // Token 2 was never added, so removal reports false even though the queue is not empty.
    EXPECT_FALSE(queue.removeWorkProvider(provider(2, 0, 2)));
    // Both checks are made on the outcome, so an absent item fails the second one as well.
    EXPECT_EQ(asserts.failed(),
              (std::vector<std::string>{"count > 0 && \"Item wasn't in the queue!\"",
                                        "count == 1 && \"Item with this token in the queue several times!\""}));

    recorder.clear();

    asserts.clear();
    // A null provider fails only its own assertion, not the two made on an absent item.
    EXPECT_FALSE(queue.removeWorkProvider(nullptr));
    EXPECT_EQ(asserts.failed(), std::vector<std::string>{"wp && \"Was asked to remove a NULL work provider!\""});
    // Neither failed removal touched the work count of token 1.
    EXPECT_EQ(queue.getTotalWorkCount(), 2u);
}

TEST(PriorityQueueImplTest, TotalWorkCountNeverDriftsWhenCountsChangeWhileQueued) {
    // The seed goes into the trace, so a failing run can be repeated with the same sequence.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    vesk::PriorityQueueImpl queue;
    std::map<unsigned long, std::pair<std::shared_ptr<StaticProvider>, uint32_t>>
        model;  // token -> (provider, count at add)
    unsigned long nextToken = 1;
    for (int step = 0; step < 5000; ++step) {
        const int action = static_cast<int>(random() % 4);
        if (action == 0 || model.empty()) {
            // About one add in five draws 0, and the queue must refuse it.
            const uint32_t work = random() % 5;  // 0 is refused
            auto added = provider(nextToken++, static_cast<vesk_priority>(random() % 7), work);
            const bool accepted = queue.addWorkProvider(added);
            EXPECT_EQ(accepted, work != 0);
            if (accepted) {
                model[added->getAsyncToken()] = {added, work};
            }
        } else if (action == 1) {
            // The provider's own count moves while it waits (it was paused, or work was taken).
            auto it = std::next(model.begin(), static_cast<long>(random() % model.size()));
            // The provider's count changes, but its model entry keeps the count at add, so the
            // assertion below requires the queue's total to ignore the change.
            it->second.first->setWork(random() % 9);
        } else if (action == 2) {
            auto it = std::next(model.begin(), static_cast<long>(random() % model.size()));
            // The random pick always names a queued provider, so removal must succeed.
            EXPECT_TRUE(queue.removeWorkProvider(it->second.first));
            model.erase(it);
        } else {
            // The else branches run only when the model is not empty, and the size check keeps the
            // queue equal to it, so a provider must come out.
            auto removed = queue.removeHighestPriorityWorkProvider();
            ASSERT_NE(removed, nullptr);
            model.erase(removed->getAsyncToken());
        }
        uint32_t expected = 0;
        for (const auto& [token, entry] : model) {
            expected += entry.second;
        }
        // ASSERT stops at the first step whose total drifts, and reports that step.
        ASSERT_EQ(queue.getTotalWorkCount(), expected) << "step " << step;
        ASSERT_EQ(queue.size(), model.size());
    }
    // Draining after all those count changes must still leave the total at exactly zero.
    while (queue.removeHighestPriorityWorkProvider()) {
    }
    EXPECT_EQ(queue.getTotalWorkCount(), 0u);
}

// cancelAll cancels each queued provider once, quietly and never loudly, and removes none of them.
TEST(PriorityQueueImplTest, CancelAllCancelsQuietlyAndKeepsProvidersQueued) {
    vesk::PriorityQueueImpl queue;
    std::vector<std::shared_ptr<StaticProvider>> providers;
    for (unsigned long token = 1; token <= 3; ++token) {
        providers.push_back(provider(token, 0));
        ASSERT_TRUE(queue.addWorkProvider(providers.back()));
    }
    queue.cancelAll();
    for (const auto& p : providers) {
        EXPECT_EQ(p->quietCancels, 1);
        EXPECT_EQ(p->loudCancels, 0);
    }
    EXPECT_EQ(queue.size(), 3u);
}

// An empty queue hands out null and reports zero size and zero work.
TEST(PriorityQueueImplTest, EmptyQueueHasNothingToHandOut) {
    vesk::PriorityQueueImpl queue;
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.removeHighestPriorityWorkProvider(), nullptr);
    EXPECT_EQ(queue.getTotalWorkCount(), 0u);
}

}  // namespace
