/*
 * Tests for the stats aggregator: it turns bytes recorded per direction into speeds over time read
 * from a ManualClock, and keeps target speeds given in units of 1024 bytes per second. When a
 * chunk pushes a direction over a nonzero target, it sleeps the recording thread for real and logs
 * the sleep. onDestroy wakes a sleep in progress and makes later sleeps return at once, which the
 * later tests use to keep throttled calls from blocking. LogRecorder and AssertRecorder capture
 * log lines and failed assertions only from the moment each is constructed.
 */
#include "vesk/xplat/scheduling/VESKStatsAggregatorImpl.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/support/Eventually.h"
#include "tests/support/vesk/AssertRecorder.h"
#include "tests/support/vesk/FakeTransfer.h"
#include "tests/support/vesk/Gate.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/support/vesk/ManualClock.h"
#include "tests/support/vesk/StaticProvider.h"

namespace {

using namespace std::chrono_literals;
using vesktest::AssertRecorder;
using vesktest::LogRecorder;
using vesktest::ManualClock;

TEST(VESKStatsAggregatorImplTest, KeepsTheTwoDirectionsApart) {
    ManualClock clock;
    vesk::VESKStatsAggregatorImpl aggregator(clock.clock());
    // The manual clock moves 1500 ms forward, so each chunk below is averaged over 1.5 seconds.
    clock.advance(1500);
    aggregator.recordChunk(1501, true);  // 1000.67 bytes per second, truncated
    // 4500 bytes over the same 1.5 s gives 3000 for download, which the upload chunk does not
    // touch.
    aggregator.recordChunk(4500, false);
    EXPECT_EQ(aggregator.getUploadSpeed(), 1000u);
    EXPECT_EQ(aggregator.getDownloadSpeed(), 3000u);

    // Each call sets both targets: 3 becomes 3 × 1024 = 3072 bytes per second, and the next call's
    // 0 clears the upload target again.
    aggregator.setTargetSpeeds(3, 0);
    EXPECT_EQ(aggregator.getTargetUploadSpeed(), 3072u);
    EXPECT_EQ(aggregator.getTargetDownloadSpeed(), 0u);
    aggregator.setTargetSpeeds(0, 7);
    EXPECT_EQ(aggregator.getTargetUploadSpeed(), 0u);
    EXPECT_EQ(aggregator.getTargetDownloadSpeed(), 7168u);
}

TEST(VESKStatsAggregatorImplTest, ThrottlesTheRecordingThreadAndLogsTheSleep) {
    LogRecorder recorder(VESK_LOG_LEVEL_INFO);
    AssertRecorder asserts;
    ManualClock clock;
    vesk::VESKStatsAggregatorImpl aggregator(clock.clock());
    // Download target 1, that is 1024 bytes per second; upload has none.
    aggregator.setTargetSpeeds(0, 1);
    clock.advance(1500);
    const auto before = std::chrono::steady_clock::now();
    aggregator.recordChunk(3072, false);  // twice the target: a first sleep of 30 ms
    // The sleep is real: it is measured on the steady clock, not on the manual one.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 30ms);
    EXPECT_EQ(recorder.countLinesContaining("StatsAggregator sleeping for 30"), 1);

    // Another 1.5 s and the same 3072 bytes, this time upload, which has no target, so there is no
    // throttling and no second log line.
    clock.advance(1500);
    aggregator.recordChunk(3072, true);  // the upload direction has no target
    EXPECT_EQ(recorder.countLinesContaining("StatsAggregator sleeping for"), 1);
}

TEST(VESKStatsAggregatorImplTest, DestroyEndsASleepAtOnceAndLaterSleepsReturnImmediately) {
    // safeSleep runs on its own thread; the promise only says the thread has started, so the
    // destroy may land just before or during the wait.
    vesk::VESKStatsAggregatorImpl aggregator;
    std::promise<void> sleeping;
    auto slept = std::async(std::launch::async, [&] {
        sleeping.set_value();
        aggregator.safeSleep(15000);
    });
    sleeping.get_future().wait();
    std::this_thread::sleep_for(20ms);  // most likely inside the wait now; either way it must end
    aggregator.onDestroy();
    ASSERT_EQ(slept.wait_for(10s), std::future_status::ready) << "the sleep was not woken";

    auto later = std::async(std::launch::async, [&] { aggregator.safeSleep(15000); });
    EXPECT_EQ(later.wait_for(10s), std::future_status::ready);
}

TEST(VESKStatsAggregatorImplTest, AfterDestroyAThrottledBlockDoesNotSleep) {
    LogRecorder recorder(VESK_LOG_LEVEL_INFO);
    AssertRecorder asserts;
    ManualClock clock;
    vesk::VESKStatsAggregatorImpl aggregator(clock.clock());
    // Destroyed before any target is set, so every throttled sleep below should return at once.
    aggregator.onDestroy();
    aggregator.setTargetSpeeds(1, 0);
    auto recorded = std::async(std::launch::async, [&] {
        for (int i = 0; i < 6; ++i) {
            clock.advance(1500);
            // 153600 bytes over 1.5 s is 102400 bytes per second, a hundred times the 1024 target.
            aggregator.recordChunk(153600, true);  // a hundred times the target
        }
    });
    ASSERT_EQ(recorded.wait_for(10s), std::future_status::ready);
    // Sleeps are still logged after destroy: exactly two of the six chunks log a sleep of 15000.
    EXPECT_EQ(recorder.countLinesContaining("StatsAggregator sleeping for 15000"), 2);
}

TEST(VESKStatsAggregatorImplTest, ZeroTargetStopsThrottling) {
    ManualClock clock;
    vesk::VESKStatsAggregatorImpl aggregator(clock.clock());
    aggregator.onDestroy();  // keeps the test from sleeping for real
    aggregator.setTargetSpeeds(1, 1);
    clock.advance(1500);
    aggregator.recordChunk(3072, true);
    aggregator.setTargetSpeeds(0, 1);
    // Created after the first, throttled chunk, so it counts only what the second chunk logs.
    LogRecorder recorder(VESK_LOG_LEVEL_INFO);
    AssertRecorder asserts;
    clock.advance(1500);
    aggregator.recordChunk(3072, true);
    EXPECT_EQ(recorder.countLinesContaining("StatsAggregator sleeping"), 0);
}

}  // namespace
