#include "vesk/xplat/scheduling/VESKFixedThreadsStrategy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/vesk/ManualClock.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/scheduling/VESKStatsAggregatorImpl.h"

namespace {

// The client changes the pool's upper limit through the flat interface while workers report the
// ends of their units: the thread sanitizer sees no race, and the target never lies above the
// maximum the client set last.
TEST(VESKFixedThreadsStrategyConcurrencyTest, ALimitSetWhileWorkersFinishIsNoRace) {
    vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
    configuration.minimumThreadCount = 2;
    configuration.maximumThreadCount = 16;
    vesktest::ManualClock clock;
    vesk::VESKStatsAggregatorImpl aggregator(clock.clock());
    vesk::VESKFixedThreadsStrategy strategy(configuration, aggregator, clock.clock());
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        for (uint32_t i = 0; !stop; ++i) {
            strategy.workFinished(i % 3 == 0);
            strategy.targetThreadCount();
        }
    });
    for (uint32_t i = 0; i < 20000; ++i) {
        strategy.setMaxThreadCount(i % 2 == 0 ? 4 : 12);
    }
    stop = true;
    worker.join();
    EXPECT_EQ(strategy.getMaxThreadCount(), 12u);
    EXPECT_LE(strategy.targetThreadCount(), 12u);
}

}  // namespace
