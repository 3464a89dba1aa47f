#include "platform/dispatch/Semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::dispatch::Semaphore;

TEST(SemaphoreConcurrencyTest, EverySignalWakesExactlyOneWait) {
    Semaphore semaphore;
    constexpr int kWaiters = 6;
    constexpr int kEach = 500;
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    for (int w = 0; w < kWaiters; ++w) {
        waiters.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                if (semaphore.waitFor(30s)) ++taken;
            }
        });
    }
    std::thread signaller([&] {
        for (int i = 0; i < kWaiters * kEach; ++i) semaphore.signal();
    });
    signaller.join();
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(taken.load(), kWaiters * kEach);
    EXPECT_FALSE(semaphore.waitFor(0ms));
}

}  // namespace
