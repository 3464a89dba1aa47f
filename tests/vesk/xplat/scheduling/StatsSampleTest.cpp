/*
 * Tests StatsSample, which turns timed byte counts into a moving average speed and, once a target
 * speed is set, into a sleep that each recordChunk call returns. Every test moves time with a
 * ManualClock, so samples fall exactly where the clock is advanced. The cases check when a sample
 * is taken and how much it weighs. They also check the sleep arithmetic from rest, on target and
 * above it, the cap on the sleep, the log lines, and how clearing or resetting the target changes
 * the state.
 */
#include "vesk/xplat/scheduling/StatsSample.h"

#include <gtest/gtest.h>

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
using vesktest::ManualClock;

TEST(StatsSampleTest, BlocksWithin100MillisecondsOnlyAccumulate) {
    struct Case {
        const char* name;
        int64_t elapsed;
        double expectedAverage;
    };
    // With an elapsed time of 99 the bytes are 49 then 50, still 1000 per second, but no sample is
    // taken yet. At 100 ms the sample enters with weight 100/1500, giving about 66.67. From 1500
    // ms on the sample counts fully.
    const Case cases[] = {
        {"99 ms: accumulated only", 99, 0.0},
        {"100 ms: a sample, weighed 100/1500", 100, 1000.0 * 100 / 1500},
        {"1500 ms: the sample replaces the average", 1500, 1000.0},
        {"3000 ms: the sample replaces the average", 3000, 1000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        vesk::StatsSample sample(clock.clock());
        // Two blocks, at the start and after `elapsed`, make 1000 bytes per second.
        sample.recordChunk(static_cast<uint64_t>(c.elapsed / 2));
        EXPECT_EQ(sample.getAverageSpeed(), 0.0);
        clock.advance(c.elapsed);
        sample.recordChunk(static_cast<uint64_t>(c.elapsed - c.elapsed / 2));
        EXPECT_DOUBLE_EQ(sample.getAverageSpeed(), c.expectedAverage);
    }
}

TEST(StatsSampleTest, WithoutATargetNeverSleeps) {
    ManualClock clock;
    vesk::StatsSample sample(clock.clock());
    for (int i = 0; i < 20; ++i) {
        clock.advance(200);
        // Ten million bytes every 200 ms is far from slow, yet with no target set the returned
        // sleep stays 0.
        EXPECT_EQ(sample.recordChunk(10'000'000), 0);
    }
    EXPECT_EQ(sample.getSleepMillis(), 0);
    EXPECT_GT(sample.getAverageSpeed(), 0.0);
}

// Each step is one 1.5-second sample at `speed` bytes per second against a target of 1 KiB/s.
TEST(StatsSampleTest, SleepFollowsTheControllerArithmetic) {
    struct Case {
        const char* name;
        std::vector<uint64_t> speeds;
        std::vector<int64_t> sleeps;
    };
    // The expected sleeps trace sleep × (speed / target) plus an integral that grows by 10 for
    // each sample above the target, stays the same on target and shrinks by 10 below it: 30 × 2 +
    // 20 = 80, then 80 × 1 + 20 = 100, then 100 × 0.5 + 10 = 60, then 60 × 0.5 + 0 = 30. A speed
    // 100 times the target counts as 5: 10 × 5 + 10 = 60 and 60 × 5 + 20 = 320, while 8190 × 5 +
    // 50 = 41000 is cut to 15000.
    const Case cases[] = {
        {"twice the target from rest: 10 x 2 + 10", {2048}, {30}},
        {"too fast, on target, then too slow", {2048, 2048, 1024, 512, 512}, {30, 80, 100, 60, 30}},
        {"too slow from rest", {512, 512}, {0, 0}},
        {"five-fold at most per sample, capped at 15000",
         {102400, 102400, 102400, 102400, 102400, 102400},
         {60, 320, 1630, 8190, 15000, 15000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        vesk::StatsSample sample(clock.clock());
        sample.setTargetSpeed(1);
        EXPECT_EQ(sample.getTargetSpeed(), 1024u);
        std::vector<int64_t> sleeps;
        for (uint64_t speed : c.speeds) {
            clock.advance(1500);
            // speed × 3 / 2 bytes over 1.5 s give exactly `speed` bytes per second.
            sleeps.push_back(sample.recordChunk(speed * 3 / 2));
        }
        EXPECT_EQ(sleeps, c.sleeps);
    }
}

TEST(StatsSampleTest, LogsTheControllerAndTheCap) {
    LogRecorder recorder(VESK_LOG_LEVEL_INFO);
    AssertRecorder asserts;
    ManualClock clock;
    vesk::StatsSample sample(clock.clock());
    sample.setTargetSpeed(1);
    for (int i = 0; i < 5; ++i) {
        clock.advance(1500);
        // 153600 bytes in 1.5 s is 102400 bytes per second, so each of the five samples logs one
        // speed line. By the arithmetic above, only the first sample yields 60, and only the
        // fifth, at 41000, reaches the cap.
        sample.recordChunk(153600);
    }
    EXPECT_EQ(recorder.countLinesContaining("StatsSample Recording speed: 102400.000000 average Speed: 102400.000000 "
                                            "Target Speed: 1024"),
              5);
    EXPECT_EQ(
        recorder.countLinesContaining("StatsSample changing sleep by Adjustment: 5.000000 Integral: 10 result: 60"), 1);
    EXPECT_EQ(recorder.countLinesContaining("Sleep time is too long, shorten to 15000 milliseconds"), 1);
}

TEST(StatsSampleTest, ZeroTargetClearsTheSleepAndNewTargetRestartsTheIntegral) {
    ManualClock clock;
    vesk::StatsSample sample(clock.clock());
    sample.setTargetSpeed(1);
    clock.advance(1500);
    EXPECT_EQ(sample.recordChunk(3072), 30);
    sample.setTargetSpeed(0);
    EXPECT_EQ(sample.getSleepMillis(), 0);
    clock.advance(1500);
    EXPECT_EQ(sample.recordChunk(3072), 0);

    // A new target keeps the sleep but drops the integral: 0 -> 10, 10 x 2 + 10.
    sample.setTargetSpeed(1);
    clock.advance(1500);
    EXPECT_EQ(sample.recordChunk(3072), 30);
    sample.setTargetSpeed(1);
    clock.advance(1500);
    EXPECT_EQ(sample.recordChunk(3072), 70);  // 30 x 2 + a fresh integral of 10
}

TEST(StatsSampleTest, HugeTargetSaturatesInsteadOfWrapping) {
    ManualClock clock;
    vesk::StatsSample sample(clock.clock());
    // Multiplying UINT64_MAX / 1024 + 1 by 1024 would overflow, so the target saturates at
    // UINT64_MAX. UINT64_MAX / 1024 itself multiplies by 1024 without overflow.
    sample.setTargetSpeed(UINT64_MAX / 1024 + 1);
    EXPECT_EQ(sample.getTargetSpeed(), UINT64_MAX);
    sample.setTargetSpeed(UINT64_MAX / 1024);
    EXPECT_EQ(sample.getTargetSpeed(), UINT64_MAX / 1024 * 1024);
}

}  // namespace
