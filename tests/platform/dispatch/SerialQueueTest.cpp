#include "platform/dispatch/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/ThreadCount.h"

namespace {

using namespace std::chrono_literals;
using platform::dispatch::SerialQueue;

TEST(SerialQueueTest, BlocksRunInOrderOnOneThreadThatIsNotTheCallers) {
    SerialQueue queue("test");
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    bool onQueue = true;
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(queue.async([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            onQueue = onQueue && queue.isCurrentThread();
        }));
    }
    EXPECT_FALSE(queue.isCurrentThread());
    queue.stopAndDrain();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
    for (const auto& id : threads) EXPECT_EQ(id, threads.front());
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    EXPECT_TRUE(onQueue);
}

TEST(SerialQueueTest, StopDrainsWhatCameBeforeAndRefusesWhatComesAfter) {
    SerialQueue queue("test");
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i) queue.async([&] {
            std::this_thread::sleep_for(1ms);
            ++ran;
        });
    queue.stopAndDrain();
    EXPECT_EQ(ran, 10);
    EXPECT_FALSE(queue.async([&] { ++ran; }));
    queue.stopAndDrain();
    EXPECT_EQ(ran, 10);
}

TEST(SerialQueueTest, ABlockThatThrowsIsDroppedAndTheQueueGoesOn) {
    SerialQueue queue("test");
    std::atomic<int> ran{0};
    queue.async([] { throw std::runtime_error("block failed"); });
    queue.async([] { throw 7; });
    queue.async([&] { ++ran; });
    queue.stopAndDrain();
    EXPECT_EQ(ran, 1);
}

TEST(SerialQueueTest, AQueueDestroyedFromItsOwnBlockStillRunsWhatItHadAccepted) {
    std::mutex mutex;
    std::condition_variable changed;
    bool laterRan = false;
    auto holder = std::make_shared<std::unique_ptr<SerialQueue>>(std::make_unique<SerialQueue>("test"));
    SerialQueue& queue = **holder;
    std::mutex gate;
    std::unique_lock<std::mutex> hold(gate);
    // The first block waits until the second is queued, then destroys the queue it runs on.
    queue.async([holder, &gate] {
        std::lock_guard<std::mutex> wait(gate);
        holder->reset();
    });
    queue.async([&] {
        std::lock_guard<std::mutex> lock(mutex);
        laterRan = true;
        changed.notify_all();
    });
    holder.reset();
    hold.unlock();
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return laterRan; }));
}

using testsupport::threadCount;

TEST(SerialQueueTest, AQueueStartsItsThreadWithItsFirstBlock) {
    // An earlier test's detached queue thread may still be on its way out.
    const std::optional<size_t> settled = testsupport::settledThreadCount(std::chrono::milliseconds(100));
    ASSERT_TRUE(settled.has_value());
    const size_t before = *settled;
    SerialQueue queue("lazy");
    EXPECT_EQ(threadCount(), before);
    std::atomic<bool> ran{false};
    queue.async([&] { ran = true; });
    EXPECT_TRUE(testsupport::eventually([&] { return ran.load(); }));
    EXPECT_EQ(threadCount(), before + 1);
    queue.stopAndDrain();
    EXPECT_TRUE(testsupport::eventually([&] { return threadCount() == before; }));
}

}  // namespace
