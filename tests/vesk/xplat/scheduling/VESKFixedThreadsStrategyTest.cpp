/*
 * Tests VESKFixedThreadsStrategy, which lowers a target thread count by one for each unit that
 * ends in a time-out and raises it by one for each unit that does not. The target stays between
 * the configured minimum and a maximum the client can change. The file also tests the
 * once-per-interval monitor record and the factory that picks this strategy or the adaptive one
 * from the configuration.
 */
#include "vesk/xplat/scheduling/VESKFixedThreadsStrategy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/vesk/AssertRecorder.h"
#include "tests/support/vesk/FakeTransfer.h"
#include "tests/support/vesk/Gate.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/support/vesk/ManualClock.h"
#include "tests/support/vesk/StaticProvider.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/scheduling/VESKAdaptiveStrategy.h"
#include "vesk/xplat/scheduling/VESKStatsAggregatorImpl.h"
#include "vesk/xplat/scheduling/VESKStrategyFactory.h"

namespace {

using vesktest::AssertRecorder;
using vesktest::LogRecorder;
using vesktest::ManualClock;

struct FixedThreadsFixture {
    FixedThreadsFixture(uint32_t minimum, uint32_t maximum) {
        config = vesk::VESKUtils::configInit(nullptr);
        config.minimumThreadCount = minimum;
        config.maximumThreadCount = maximum;
        // The aggregator and clock are declared before `strategy`, which is created in the body
        // once they exist.
        strategy = std::make_unique<vesk::VESKFixedThreadsStrategy>(config, aggregator, clock.clock());
    }
    vesk_configuration config{};
    ManualClock clock;
    vesk::VESKStatsAggregatorImpl aggregator{clock.clock()};
    std::unique_ptr<vesk::VESKFixedThreadsStrategy> strategy;
};

TEST(VESKFixedThreadsStrategyTest, BacksOffPerTimeOutToTheMinimumAndClimbsBackToTheMaximum) {
    FixedThreadsFixture f(2, 5);
    std::vector<uint32_t> targets{f.strategy->targetThreadCount()};
    for (int i = 0; i < 5; ++i) {
        f.strategy->workFinished(true);
        targets.push_back(f.strategy->targetThreadCount());
    }
    for (int i = 0; i < 5; ++i) {
        f.strategy->workFinished(false);
        targets.push_back(f.strategy->targetThreadCount());
    }
    // From the maximum of 5, five time-outs step down to the minimum of 2 and stay there; five
    // successes climb back to 5 and stop.
    EXPECT_EQ(targets, (std::vector<uint32_t>{5, 4, 3, 2, 2, 2, 3, 4, 5, 5, 5}));
}

TEST(VESKFixedThreadsStrategyTest, NewMaximumLowersOnlyTheMaximumWhenTheTargetFits) {
    struct Case {
        const char* name;
        int timeOuts;  // before the new maximum
        uint32_t newMaximum;
        uint32_t targetAfter;
        uint32_t maximumAfter;
    };
    // A new maximum below the target pulls the target down to it, and a raised maximum takes the
    // target up with it. A lower maximum above the target leaves the target where the time-outs
    // put it: 8 - 4 = 4 under a maximum of 5.
    const Case cases[] = {
        {"target above the new maximum", 0, 3, 3, 3},
        {"target fits under a lower maximum", 4, 5, 4, 5},
        {"target equal to the new maximum", 2, 6, 6, 6},
        {"raised maximum takes the target along", 0, 12, 12, 12},
        {"same maximum", 0, 8, 8, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixedThreadsFixture f(2, 8);
        for (int i = 0; i < c.timeOuts; ++i) {
            f.strategy->workFinished(true);
        }
        f.strategy->setMaxThreadCount(c.newMaximum);
        EXPECT_EQ(f.strategy->targetThreadCount(), c.targetAfter);
        EXPECT_EQ(f.strategy->getMaxThreadCount(), c.maximumAfter);
    }
}

TEST(VESKFixedThreadsStrategyTest, ClimbsOnlyToTheLoweredMaximum) {
    FixedThreadsFixture f(1, 8);
    for (int i = 0; i < 6; ++i) {
        f.strategy->workFinished(true);
    }
    // Six time-outs take the target from 8 to 2.
    f.strategy->setMaxThreadCount(4);  // target 2 fits: only the maximum moves
    for (int i = 0; i < 5; ++i) {
        f.strategy->workFinished(false);
    }
    // Five successes would reach 7, but the lowered maximum stops the climb at 4.
    EXPECT_EQ(f.strategy->targetThreadCount(), 4u);
}

TEST(VESKFixedThreadsStrategyTest, FillsItsRecordOncePerInterval) {
    LogRecorder recorder(VESK_LOG_LEVEL_INFO);
    AssertRecorder asserts;
    FixedThreadsFixture f(2, 6);
    f.strategy->workFinished(true);
    // The first call after construction is due; the call right after it is not.
    EXPECT_EQ(f.strategy->hasMonitoredData(), VESK_MONITOR_FIXED_THREADS_STRATEGY);
    EXPECT_EQ(f.strategy->hasMonitoredData(), VESK_MONITOR_NONE);
    vesk_monitor_fixed_threads_strategy record;
    std::memset(&record, 0, sizeof record);
    record.workProviderCount = 3;
    f.strategy->getMonitoredData(&record, sizeof record);
    // One time-out lowered the starting 6 to 5.
    EXPECT_EQ(record.targetThreadCount, 5u);
    EXPECT_EQ(record.workProviderCount, 3u);
    EXPECT_GT(record.memoryUsage, 0u);
    EXPECT_NE(record.memoryUsage, UINT64_MAX);
    EXPECT_TRUE(asserts.failed().empty());

    unsigned char wrong[56];
    std::memset(wrong, 0x5A, sizeof wrong);
    // A 56-byte buffer is the wrong length, so no byte changes and the size assertion is recorded.
    f.strategy->getMonitoredData(wrong, sizeof wrong);
    for (unsigned char byte : wrong) {
        ASSERT_EQ(byte, 0x5A);
    }
    EXPECT_EQ(asserts.failed(), std::vector<std::string>{"sizeof(vesk_monitor_fixed_threads_strategy) == dataLength"});
}

TEST(VESKStrategyFactoryTest, MakesTheStrategyTheConfigurationAsksFor) {
    vesk::VESKStatsAggregatorImpl aggregator;
    vesk_configuration config = vesk::VESKUtils::configInit(nullptr);
    config.adaptiveStrategy = 1;
    auto adaptive = vesk::VESKStrategyFactory::createStrategy(config, aggregator);
    EXPECT_NE(dynamic_cast<vesk::VESKAdaptiveStrategy*>(adaptive.get()), nullptr);
    EXPECT_EQ(adaptive->getMaxThreadCount(), config.maximumThreadCount);
    // The equal addresses show that the strategy keeps a reference to the configuration passed in,
    // not a copy.
    EXPECT_EQ(&adaptive->getConfiguration(), &config);
    config.adaptiveStrategy = 0;
    auto fixed = vesk::VESKStrategyFactory::createStrategy(config, aggregator);
    EXPECT_NE(dynamic_cast<vesk::VESKFixedThreadsStrategy*>(fixed.get()), nullptr);
    // The fixed strategy starts at the configured maximum.
    EXPECT_EQ(fixed->targetThreadCount(), config.maximumThreadCount);
}

}  // namespace
