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

TEST(SemaphoreConcurrencyTest, NoSignalIsLeftForAWaiterThatSleeps) {
    // The signaller signals as the waiter is on its way to sleep (it says when it starts waiting;
    // the signal follows after a short, varying spin). A signal that raced the waiter and did not
    // wake it would be found only when that wait's own time ran out: a turn that took seconds.
    Semaphore semaphore;
    constexpr int kTurns = 20000;
    std::atomic<int> waiting{-1};
    std::atomic<int> stalls{0};
    std::atomic<int> failures{0};
    std::thread signaller([&] {
        for (int turn = 0; turn < kTurns; ++turn) {
            const auto giveUp = std::chrono::steady_clock::now() + 20s;
            while (waiting.load() != turn && std::chrono::steady_clock::now() < giveUp) {
            }
            std::atomic<int> spin{(turn * 7) % 400};
            while (spin.fetch_sub(1, std::memory_order_relaxed) > 0) {
            }
            semaphore.signal();
        }
    });
    for (int turn = 0; turn < kTurns; ++turn) {
        const auto before = Semaphore::Clock::now();
        waiting.store(turn);
        if (!semaphore.waitFor(10s)) ++failures;
        if (Semaphore::Clock::now() - before >= 1s) ++stalls;
    }
    signaller.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(stalls.load(), 0);
}

}  // namespace
