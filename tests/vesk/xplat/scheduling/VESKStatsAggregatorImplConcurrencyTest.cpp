#include "vesk/xplat/scheduling/VESKStatsAggregatorImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/vesk/ManualClock.h"

namespace {

// The client sets target rates through the flat interface at any time while workers record their
// blocks into the same samples: the thread sanitizer sees no race, and the last target set holds.
TEST(VESKStatsAggregatorImplConcurrencyTest, TargetsSetWhileWorkersRecordAreNoRace) {
    vesktest::ManualClock clock;  // never advanced: no sample is taken, so nothing sleeps
    vesk::VESKStatsAggregatorImpl aggregator(clock.clock());
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (!stop) {
            aggregator.recordChunk(4096, true);
            aggregator.recordChunk(4096, false);
        }
    });
    for (uint64_t i = 1; i <= 20000; ++i) {
        aggregator.setTargetSpeeds(i % 7, i % 5);
    }
    stop = true;
    worker.join();
    EXPECT_EQ(aggregator.getTargetUploadSpeed(), (20000u % 7) * 1024);
    EXPECT_EQ(aggregator.getTargetDownloadSpeed(), (20000u % 5) * 1024);
}

}  // namespace
