#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/dispatch/SerialQueue.h"

namespace {

using namespace std::chrono_literals;
using platform::dispatch::SerialQueue;

// Many threads add blocks while the queue runs them, half of them offering to run their blocks
// themselves: each thread's blocks run in its order, never two at once (on the queue's thread or
// on a caller), and a stop in the middle drains exactly what it accepted.
TEST(SerialQueueConcurrencyTest, BlocksFromManyThreadsRunOneAtATimeInEachThreadsOrder) {
    constexpr int kThreads = 8;
    constexpr int kBlocks = 2000;
    SerialQueue queue("concurrency");
    std::vector<int> lastSeen(kThreads, -1);  // touched only by the queue's blocks
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> outOfOrder{false};
    std::atomic<int> accepted{0};
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kBlocks; ++i) {
                auto block = [&, t, i] {
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    if (lastSeen[static_cast<size_t>(t)] + 1 != i) outOfOrder = true;
                    lastSeen[static_cast<size_t>(t)] = i;
                    ++ran;
                    inside.fetch_sub(1);
                };
                const bool added = t % 2 == 0 ? queue.async(block) : queue.runHereOrAsync(block);
                if (!added) return;
                ++accepted;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    queue.stopAndDrain();
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(outOfOrder);
    EXPECT_EQ(ran.load(), accepted.load());
    EXPECT_EQ(accepted.load(), kThreads * kBlocks);
}

TEST(SerialQueueConcurrencyTest, StopWhileOthersAddNeverLosesAnAcceptedBlock) {
    for (int round = 0; round < 50; ++round) {
        SerialQueue queue("stop race");
        std::atomic<int> accepted{0};
        std::atomic<int> ran{0};
        std::atomic<bool> go{false};
        std::thread adder([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 500; ++i) {
                if (!queue.async([&] { ++ran; })) break;
                ++accepted;
            }
        });
        go = true;
        queue.stopAndDrain();
        adder.join();
        EXPECT_EQ(ran.load(), accepted.load());
    }
}

}  // namespace
