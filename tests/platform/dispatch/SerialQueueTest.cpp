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
    for (int i = 0; i < 10; ++i)
        queue.async([&] {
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

// A quiet queue runs the block on the caller, at once; a busy one keeps it for its own thread,
// after what it holds, and lets the caller go on.
TEST(SerialQueueTest, RunHereOrAsyncRunsOnTheCallerOnlyWhenTheQueueIsQuiet) {
    SerialQueue queue("here");
    std::thread::id ranOn;
    bool insideCounted = false;
    ASSERT_TRUE(queue.runHereOrAsync([&] {
        ranOn = std::this_thread::get_id();
        insideCounted = queue.isCurrentThread();
    }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(insideCounted);
    EXPECT_FALSE(queue.isCurrentThread());

    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool release = false;
    std::vector<std::string> order;  // under mutex
    std::thread::id laterOn;
    queue.async([&] {
        std::unique_lock<std::mutex> lock(mutex);
        holding = true;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return release; });
        order.push_back("held");
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return holding; }));
    }
    // Returns while the held block still runs: the block waits its turn.
    ASSERT_TRUE(queue.runHereOrAsync([&] {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back("later");
        laterOn = std::this_thread::get_id();
    }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(order.empty());
        release = true;
    }
    changed.notify_all();
    queue.stopAndDrain();
    EXPECT_EQ(order, (std::vector<std::string>{"held", "later"}));
    EXPECT_NE(laterOn, std::this_thread::get_id());
    EXPECT_FALSE(queue.runHereOrAsync([] {}));
}

// What another thread adds while a caller runs a block runs next on that caller, before it returns.
TEST(SerialQueueTest, BlocksAddedWhileACallerRunsOneRunNextOnThatCaller) {
    SerialQueue queue("meanwhile");
    std::vector<std::string> order;
    std::thread::id addedRanOn;
    queue.runHereOrAsync([&] {
        std::thread([&] {
            queue.async([&] {
                order.push_back("added");
                addedRanOn = std::this_thread::get_id();
            });
        }).join();
        order.push_back("own");
    });
    EXPECT_EQ(order, (std::vector<std::string>{"own", "added"}));
    EXPECT_EQ(addedRanOn, std::this_thread::get_id());
    queue.stopAndDrain();
}

// From inside a block the queue is busy: the new block comes after it, not inside it.
TEST(SerialQueueTest, RunHereOrAsyncFromABlockRunsAfterThatBlock) {
    SerialQueue queue("nested");
    std::vector<std::string> order;
    queue.runHereOrAsync([&] {
        queue.runHereOrAsync([&] { order.push_back("inner"); });
        order.push_back("outer");
    });
    queue.stopAndDrain();
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));
}

TEST(SerialQueueTest, ABlockRunHereThatThrowsIsDroppedAndTheQueueGoesOn) {
    SerialQueue queue("throws here");
    int ran = 0;
    EXPECT_TRUE(queue.runHereOrAsync([] { throw std::runtime_error("block failed"); }));
    EXPECT_TRUE(queue.runHereOrAsync([&] { ++ran; }));
    EXPECT_EQ(ran, 1);
    queue.stopAndDrain();
}

// A block run on the caller may destroy the queue: the caller finishes the call all the same.
TEST(SerialQueueTest, AQueueDestroyedFromABlockRunHereEndsTheCallCleanly) {
    auto holder = std::make_shared<std::unique_ptr<SerialQueue>>(std::make_unique<SerialQueue>("gone"));
    SerialQueue& queue = **holder;
    bool ran = false;
    EXPECT_TRUE(queue.runHereOrAsync([holder, &ran] {
        holder->reset();
        ran = true;
    }));
    EXPECT_TRUE(ran);
    EXPECT_EQ(*holder, nullptr);
}

// A stop from another thread waits for the block a caller runs (the queue has no thread of its own
// to join then).
TEST(SerialQueueTest, StopWaitsForTheBlockACallerRuns) {
    SerialQueue queue("stop while here");
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool release = false;
    std::atomic<int> ran{0};
    std::thread caller([&] {
        queue.runHereOrAsync([&] {
            std::unique_lock<std::mutex> lock(mutex);
            inside = true;
            changed.notify_all();
            changed.wait_for(lock, 10s, [&] { return release; });
            ++ran;
        });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inside; }));
    }
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        queue.stopAndDrain();
        stopped = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(stopped);
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    caller.join();
    stopper.join();
    EXPECT_EQ(ran, 1);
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
