#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/vesk/AssertRecorder.h"
#include "tests/support/vesk/FakeTransfer.h"
#include "tests/support/vesk/Gate.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/support/vesk/ManualClock.h"
#include "tests/support/vesk/StaticProvider.h"
#include "vesk/mac/ThreadPoolFactory.h"

namespace {

using testsupport::eventually;

// Runs handed to idle threads and runs on new threads, asked for from many threads at once while
// earlier runs end: every addWorker is exactly one run, never lost and never doubled.
TEST(MacThreadPoolConcurrencyTest, EveryAddWorkerIsOneRunWhileThreadsComeAndGo) {
    constexpr int kAskers = 8;
    constexpr int kPerAsker = 200;
    std::atomic<int> runs{0};
    {
        auto pool = vesk::ThreadPoolFactory::create(
            [&] {
                if (runs.fetch_add(1) % 7 == 0) std::this_thread::yield();
            },
            [] {}, 1, 16);
        std::vector<std::thread> askers;
        for (int a = 0; a < kAskers; ++a) {
            askers.emplace_back([&pool] {
                for (int i = 0; i < kPerAsker; ++i) pool->addWorker();
            });
        }
        for (auto& asker : askers) asker.join();
        EXPECT_TRUE(eventually([&] { return runs.load() == kAskers * kPerAsker; }));
    }
    EXPECT_EQ(runs.load(), kAskers * kPerAsker);
}

}  // namespace
