/*
 * Tests VESKAdaptiveStrategy, which turns the speeds of a stats aggregator into decisions to
 * raise, hold or lower a thread count. The strategy and the aggregator run on separate
 * ManualClocks, so the strategy's time can move without the aggregator taking a sample.
 * testSetupInternalState plants a last decision, its time, the next probe direction, earlier speed
 * samples, the speed at that decision and a thread count. The cases cover the starting count,
 * stability over the last eight samples, comparison with the last decision, alternating probes,
 * the minimum, the thresholds, the monitor record and chunk sizes.
 */
#include "vesk/xplat/scheduling/VESKAdaptiveStrategy.h"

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
#include "vesk/xplat/scheduling/VESKStatsAggregatorImpl.h"

namespace {

using vesktest::AssertRecorder;
using vesktest::LogRecorder;
using vesktest::ManualClock;

// A real aggregator on a clock of its own: each `setSpeed` makes one 3-second sample of exactly
// that many bytes per second, which replaces the moving average.
struct Speeds {
    ManualClock clock;
    vesk::VESKStatsAggregatorImpl aggregator{clock.clock()};
    void setSpeed(uint64_t bytesPerSecond) {
        clock.advance(3000);
        // The `false` flag records download bytes, as the download speed in the monitor record
        // shows.
        aggregator.recordChunk(bytesPerSecond * 3, false);
    }
};

struct AdaptiveFixture {
    // The strategy is created in the body, after all members exist, because it needs the
    // configuration, the aggregator of `speeds` and the fixture's clock.
    AdaptiveFixture(uint32_t minimum = 2, uint32_t initial = 8, uint32_t monitorInterval = 2000) {
        config = vesk::VESKUtils::configInit(nullptr);
        config.minimumThreadCount = minimum;
        config.initialThreadCount = initial;
        config.monitorInterval = monitorInterval;
        strategy = std::make_unique<vesk::VESKAdaptiveStrategy>(config, speeds.aggregator, clock.clock());
    }
    vesk_configuration config{};
    ManualClock clock;
    Speeds speeds;
    std::unique_ptr<vesk::VESKAdaptiveStrategy> strategy;
};

TEST(VESKAdaptiveStrategyTest, StartsFromInitialCountRaisedToTheMinimum) {
    struct Case {
        const char* name;
        uint32_t minimum;
        uint32_t initial;
        uint32_t expected;
    };
    // The count starts at the larger of the initial count and the minimum, and a minimum of 0
    // counts as 1. Construction records reason 7, a neutral decision and the creation time.
    const Case cases[] = {
        {"initial above minimum", 2, 8, 8},
        {"initial below minimum", 5, 3, 5},
        {"equal", 4, 4, 4},
        {"minimum 0 counts as 1", 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdaptiveFixture f(c.minimum, c.initial);
        EXPECT_EQ(f.strategy->currentThreadCount(), c.expected);
        EXPECT_EQ(f.strategy->lastReason(), 7u);
        EXPECT_EQ(f.strategy->lastDecision(), vesk::VESK_ADAPTIVE_DECISION_NEUTRAL);
        EXPECT_EQ(f.strategy->lastDecisionTime(), f.clock.now());
    }
}

TEST(VESKAdaptiveStrategyTest, FewerThanEightSamplesAreNeverStable) {
    AdaptiveFixture f;
    f.speeds.setSpeed(1000);
    // A minute past creation lies well beyond the 4-second hold after the last decision, so only
    // the sample count can hold the move back.
    f.clock.advance(60'000);
    // Each call adds the current 1000 B/s as one sample. With fewer than eight samples the answer
    // is neutral with reason 6, and the count stays at 8.
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(f.strategy->getNextMove(), vesk::VESK_ADAPTIVE_DECISION_NEUTRAL);
        EXPECT_EQ(f.strategy->lastReason(), 6u);
    }
    EXPECT_EQ(f.strategy->currentThreadCount(), 8u);
    // The eighth equal sample makes the speed stable: compared with no speed at all it is a rise.
    EXPECT_EQ(f.strategy->getNextMove(), vesk::VESK_ADAPTIVE_DECISION_INCREASE);
    EXPECT_EQ(f.strategy->lastReason(), 3u);
    EXPECT_EQ(f.strategy->currentThreadCount(), 9u);
}

TEST(VESKAdaptiveStrategyTest, SpeedsSpreadMoreThanTenPercentAreUnstable) {
    AdaptiveFixture f;
    f.clock.advance(60'000);
    // The seven planted samples plus the current 100 make eight, but they range from 60 to 140. So
    // the answer is neutral with reason 6, and the count stays at 6.
    f.strategy->testSetupInternalState(vesk::VESK_ADAPTIVE_DECISION_NEUTRAL, 0, vesk::PROBE_DIRECTION_DECREASE,
                                       {100, 140, 60, 100, 130, 70, 100}, 100, 6);
    f.speeds.setSpeed(100);
    EXPECT_EQ(f.strategy->getNextMove(), vesk::VESK_ADAPTIVE_DECISION_NEUTRAL);
    EXPECT_EQ(f.strategy->lastReason(), 6u);
    EXPECT_EQ(f.strategy->currentThreadCount(), 6u);
}

TEST(VESKAdaptiveStrategyTest, OnlyTheLastEightSamplesCountTowardsStability) {
    const std::vector<uint64_t> steady(8, 100);
    const std::vector<uint64_t> steadySeven(7, 100);
    auto join = [](std::vector<uint64_t> front, const std::vector<uint64_t>& back) {
        front.insert(front.end(), back.begin(), back.end());
        return front;
    };
    struct Case {
        const char* name;
        std::vector<uint64_t> setUp;  // handed to the strategy's set-up, which keeps the last eight
        std::vector<uint64_t> added;  // added one by one after it
        bool stable;
    };
    // A 1000 followed by seven 100s keeps the outlier among the last eight, so the window is
    // unstable; an eighth 100 pushes it out. Set-up samples count like added ones, so two 1000s
    // ahead of seven 100s leave one of them inside the window.
    const Case cases[] = {
        {"an outlier still among the last eight", {1000}, steadySeven, false},
        {"an outlier pushed out by eight steady samples", {1000}, steady, true},
        {"the set-up keeps only its last eight", join({1000}, steady), {}, true},
        {"the set-up's eighth-last stays", join({1000, 1000}, steadySeven), {}, false},
        {"an outlier added after a steady window", steady, join({1000}, steadySeven), false},
        {"the window slides past an added outlier", steady, join({1000}, steady), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdaptiveFixture f;
        f.strategy->testSetupInternalState(vesk::VESK_ADAPTIVE_DECISION_NEUTRAL, 0, vesk::PROBE_DIRECTION_DECREASE,
                                           c.setUp, 100, 8);
        for (uint64_t sample : c.added) f.strategy->addSpeedSample(sample);
        EXPECT_EQ(f.strategy->isSpeedStable(), c.stable);
    }
}

TEST(VESKAdaptiveStrategyTest, DecidesFromTheSpeedComparedWithTheLastDecision) {
    using D = vesk::vesk_adaptive_decision;
    const D dec = vesk::VESK_ADAPTIVE_DECISION_DECREASE;
    const D neu = vesk::VESK_ADAPTIVE_DECISION_NEUTRAL;
    const D inc = vesk::VESK_ADAPTIVE_DECISION_INCREASE;
    struct Case {
        const char* name;
        D lastDecision;
        int64_t decidedAgo;  // milliseconds
        vesk::PROBE_DIRECTION probe;
        uint64_t speedAtDecision;
        uint64_t speedNow;
        uint32_t threadCount;
        D expected;
        uint32_t reason;
        uint32_t countAfter;
        D lastDecisionAfter;
        bool decisionRecorded;
    };
    const auto up = vesk::PROBE_DIRECTION_INCREASE;
    const auto down = vesk::PROBE_DIRECTION_DECREASE;
    // A decision is held for 4 s: at 3999 ms the reason is 7, and the old time and speed stay.
    // After an increase, at least 110 % of the decision speed confirms another increase, a drop
    // below it brings a decrease, and anything between is neutral. After a decrease, a fall of
    // more than 10 % reverses to an increase, and a rise keeps decreasing. An unchanged speed more
    // than 10 s after the decision triggers a probe with reason 2. At the minimum of 2, a decrease
    // is refused with reason 1 and nothing is recorded, unless a probe is due; that probe then
    // goes up.
    const Case cases[] = {
        {"decided under 4 s ago", inc, 3999, down, 100, 200, 5, neu, 7, 5, inc, false},
        {"increase paid off (111 >= 110)", inc, 5000, down, 100, 111, 5, inc, 3, 6, inc, true},
        {"increase did not pay off enough (109)", inc, 5000, down, 100, 109, 5, neu, 3, 5, neu, true},
        {"increase made it slower", inc, 5000, down, 100, 80, 5, dec, 3, 4, dec, true},
        {"decrease then a drop of more than 10 %", dec, 5000, down, 100, 89, 5, inc, 3, 6, inc, true},
        {"decrease then a rise of 20 %", dec, 5000, down, 100, 120, 5, dec, 3, 4, dec, true},
        {"decrease then the same speed", dec, 5000, down, 100, 100, 5, neu, 3, 5, neu, true},
        {"neutral then a rise", neu, 5000, down, 100, 150, 5, inc, 3, 6, inc, true},
        {"stable for 10 s probes down first", neu, 10001, down, 100, 100, 5, dec, 2, 4, dec, true},
        {"the next probe goes up", neu, 10001, up, 100, 100, 5, inc, 2, 6, inc, true},
        {"no probe within 10 s", neu, 9999, down, 100, 100, 5, neu, 3, 5, neu, true},
        {"decrease refused at the minimum", inc, 5000, down, 100, 80, 2, neu, 1, 2, neu, false},
        {"probe down refused at the minimum", neu, 10001, down, 100, 100, 2, neu, 1, 2, neu, false},
        {"a refused decrease is probed instead", inc, 10001, up, 100, 80, 2, inc, 2, 3, inc, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder recorder(VESK_LOG_LEVEL_INFO);
        AssertRecorder asserts;
        AdaptiveFixture f;
        const int64_t decidedAt = f.clock.now() - c.decidedAgo;
        // Seven samples at speedNow plus the one taken by the next move make a stable window of
        // eight, so only the comparison decides.
        f.strategy->testSetupInternalState(c.lastDecision, decidedAt, c.probe, std::vector<uint64_t>(7, c.speedNow),
                                           c.speedAtDecision, c.threadCount);
        f.speeds.setSpeed(c.speedNow);

        EXPECT_EQ(f.strategy->getNextMove(), c.expected);
        EXPECT_EQ(f.strategy->lastReason(), c.reason);
        EXPECT_EQ(f.strategy->currentThreadCount(), c.countAfter);
        EXPECT_EQ(f.strategy->lastDecision(), c.lastDecisionAfter);
        EXPECT_EQ(f.strategy->lastDecisionTime(), c.decisionRecorded ? f.clock.now() : decidedAt);
        EXPECT_EQ(f.strategy->lastDecisionSpeed(), c.decisionRecorded ? c.speedNow : c.speedAtDecision);
        // A refusal at the minimum must not trip an assertion either.
        EXPECT_TRUE(asserts.failed().empty()) << asserts.failed().front();
    }
}

TEST(VESKAdaptiveStrategyTest, ProbesAlternateStartingWithADecrease) {
    AdaptiveFixture f;
    std::vector<vesk::vesk_adaptive_decision> decisions;
    // The decision time is now, so each 10001 ms advance is the first point at which the next
    // probe is due.
    f.strategy->testSetupInternalState(vesk::VESK_ADAPTIVE_DECISION_NEUTRAL, f.clock.now(),
                                       vesk::PROBE_DIRECTION_DECREASE, std::vector<uint64_t>(7, 500), 500, 6);
    f.speeds.setSpeed(500);
    for (int i = 0; i < 4; ++i) {
        // The speed never changes, so every comparison is neutral and each 10 seconds bring a probe.
        f.clock.advance(10'001);
        decisions.push_back(f.strategy->getNextMove());
        EXPECT_EQ(f.strategy->lastReason(), 2u);
    }
    EXPECT_EQ(decisions, (std::vector<vesk::vesk_adaptive_decision>{
                             vesk::VESK_ADAPTIVE_DECISION_DECREASE, vesk::VESK_ADAPTIVE_DECISION_INCREASE,
                             vesk::VESK_ADAPTIVE_DECISION_DECREASE, vesk::VESK_ADAPTIVE_DECISION_INCREASE}));
    // nextProbe flips the direction on each call; after four probes it starts again from decrease.
    EXPECT_EQ(f.strategy->nextProbe(), vesk::PROBE_DIRECTION_DECREASE);
    EXPECT_EQ(f.strategy->nextProbe(), vesk::PROBE_DIRECTION_INCREASE);
}

TEST(VESKAdaptiveStrategyTest, TargetThreadCountRunsADecisionAndAnswersTheCount) {
    AdaptiveFixture f;
    f.strategy->testSetupInternalState(vesk::VESK_ADAPTIVE_DECISION_INCREASE, f.clock.now() - 5000,
                                       vesk::PROBE_DIRECTION_DECREASE, std::vector<uint64_t>(7, 300), 100, 5);
    f.speeds.setSpeed(300);
    // 300 against 100 at an increase made 5 s ago is a significant rise, so the count goes from 5
    // to 6.
    EXPECT_EQ(f.strategy->targetThreadCount(), 6u);
    // The decision just made holds the count for 4 seconds.
    EXPECT_EQ(f.strategy->targetThreadCount(), 6u);
    EXPECT_EQ(f.strategy->lastReason(), 7u);
}

TEST(VESKAdaptiveStrategyTest, ThresholdsOfSignificance) {
    AdaptiveFixture f;
    // A rise needs at least 110 % of the old speed, which is 110 for 100 and 1100 for 1000. A fall
    // needs the old speed above 110 % of the new one.
    EXPECT_TRUE(f.strategy->significantIncrease(100, 111));
    EXPECT_FALSE(f.strategy->significantIncrease(100, 109));
    EXPECT_TRUE(f.strategy->significantIncrease(1000, 1101));
    EXPECT_FALSE(f.strategy->significantIncrease(1000, 1099));
    EXPECT_TRUE(f.strategy->significantDecrease(111, 100));
    EXPECT_FALSE(f.strategy->significantDecrease(109, 100));
    EXPECT_TRUE(f.strategy->noSignificantChange(100, 109));
    EXPECT_TRUE(f.strategy->significantIncrease(0, 0));  // 0 >= 0: a standstill counts as a rise
}

TEST(VESKAdaptiveStrategyTest, MonitorRecordIsDueOncePerInterval) {
    struct Case {
        const char* name;
        uint32_t interval;
        std::vector<int64_t> advances;
        std::vector<vesk_monitor_callback_selector> expected;
    };
    const auto yes = VESK_MONITOR_ADAPTIVE_STRATEGY;
    const auto no = VESK_MONITOR_NONE;
    // With an interval of 2000 the first call is due, a call 1999 ms later is not, and a call 2000
    // ms after the last due one is due again. An interval of 0 turns the record off.
    const Case cases[] = {
        {"interval 0 never", 0, {0, 5000, 100000}, {no, no, no}},
        {"interval 2000", 2000, {0, 0, 1999, 1, 1000, 1000}, {yes, no, no, yes, no, yes}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdaptiveFixture f(2, 8, c.interval);
        std::vector<vesk_monitor_callback_selector> answers;
        for (int64_t advance : c.advances) {
            f.clock.advance(advance);
            answers.push_back(f.strategy->hasMonitoredData());
        }
        EXPECT_EQ(answers, c.expected);
    }
}

TEST(VESKAdaptiveStrategyTest, FillsTheRecordButLeavesTheSchedulersFields) {
    LogRecorder recorder(VESK_LOG_LEVEL_INFO);
    AssertRecorder asserts;
    AdaptiveFixture f;
    // The speed is set before the state is planted; the download and total speeds in the record
    // follow it, while upload stays 0.
    f.speeds.setSpeed(4000);
    f.strategy->testSetupInternalState(vesk::VESK_ADAPTIVE_DECISION_DECREASE, 0, vesk::PROBE_DIRECTION_DECREASE, {}, 0,
                                       9);
    vesk_monitor_adaptive_strategy record;
    std::memset(&record, 0, sizeof record);
    record.workProviderCount = 77;
    record.workerCount = 88;
    f.strategy->getMonitoredData(&record, sizeof record);
    EXPECT_EQ(record.downloadSpeed, 4000u);
    EXPECT_EQ(record.uploadSpeed, 0u);
    EXPECT_EQ(record.totalSpeed, 4000u);
    EXPECT_EQ(record.currentThreadCount, 9u);
    EXPECT_EQ(record.lastReason, 7u);
    // The planted decrease shows as direction -1.
    EXPECT_EQ(record.decisionDirection, -1);
    EXPECT_GT(record.memoryUsage, 0u);
    // Fields the scheduler fills keep the values written before the call.
    EXPECT_EQ(record.workProviderCount, 77u);
    EXPECT_EQ(record.workerCount, 88u);
    EXPECT_TRUE(asserts.failed().empty());
}

TEST(VESKAdaptiveStrategyTest, RefusesABufferOfTheWrongLength) {
    LogRecorder recorder(VESK_LOG_LEVEL_INFO);
    AssertRecorder asserts;
    AdaptiveFixture f;
    unsigned char buffer[64];
    std::memset(buffer, 0xAB, sizeof buffer);
    // A length other than the record's size leaves every byte untouched and fails the size
    // assertion. A null pointer fails the `data` check instead.
    f.strategy->getMonitoredData(buffer, 48);
    for (unsigned char byte : buffer) {
        ASSERT_EQ(byte, 0xAB);
    }
    EXPECT_EQ(asserts.failed(), std::vector<std::string>{"sizeof(vesk_monitor_adaptive_strategy) == dataLength"});
    recorder.clear();
    asserts.clear();
    f.strategy->getMonitoredData(nullptr, 56);
    EXPECT_EQ(asserts.failed(), std::vector<std::string>{"data"});
}

TEST(VESKAdaptiveStrategyTest, ChunkSizeKeepsRequestsWithinTheConfiguredSize) {
    AdaptiveFixture f;
    const uint64_t configured = f.config.chunkSize;
    struct Case {
        const char* name;
        uint64_t requested;
        uint64_t expected;
    };
    // A request of 0 gets the configured size, and anything above it is cut to it; smaller nonzero
    // requests pass unchanged.
    const Case cases[] = {
        {"zero", 0, configured},
        {"one", 1, 1},
        {"configured", configured, configured},
        {"one over", configured + 1, configured},
        {"largest", UINT64_MAX, configured},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(f.strategy->chunkSize(c.requested), c.expected);
    }
}

TEST(VESKAdaptiveStrategyTest, CpuAndMemoryChecksStoreWhatTheyMeasured) {
    AdaptiveFixture f;
    // Both checks store what they measured, and the record then reports those values.
    f.strategy->memoryTooHigh();
    f.strategy->cpuTooHigh();
    vesk_monitor_adaptive_strategy record{};
    f.strategy->getMonitoredData(&record, sizeof record);
    EXPECT_GT(record.memoryUsage, 0u);
    EXPECT_GE(record.cpuUsage, 0);
}

}  // namespace
