#include "vesk/xplat/core/Mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "vesk/xplat/core/DeferredDiagnostics.h"

namespace {

using vesk::Mutex;
using vesk::MutexGuard;

// Threads that take one mutex every way there is (plainly, nested, by polling try_lock) never
// overlap in their sections: each section reads, pauses and writes back a plain count and notes
// whether another thread was inside, so a lost exclusion shows as a wrong total, as an overlap,
// and under ThreadSanitizer as a race.
TEST(MutexConcurrencyTest, SectionsNeverOverlapUnderContention) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 4000;
    Mutex mutex;
    long count = 0;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    auto section = [&] {
        if (inside.fetch_add(1) != 0) ++overlaps;
        const long seen = count;
        std::this_thread::yield();
        count = seen + 1;
        inside.fetch_sub(1);
    };
    std::vector<std::future<void>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < kRounds; ++i) {
                switch ((t + i) % 3) {
                    case 0: {
                        MutexGuard guard(mutex);
                        section();
                        break;
                    }
                    case 1: {
                        MutexGuard outer(mutex);
                        MutexGuard inner(mutex);
                        section();
                        break;
                    }
                    default: {
                        while (!mutex.try_lock()) std::this_thread::yield();
                        std::unique_lock<Mutex> nested(mutex);
                        section();
                        nested.unlock();
                        mutex.unlock();
                        break;
                    }
                }
            }
        }));
    }
    for (auto& thread : threads) {
        ASSERT_EQ(thread.wait_for(std::chrono::seconds(60)), std::future_status::ready)
            << "a thread never got the lock";
    }
    EXPECT_EQ(count, static_cast<long>(kThreads) * kRounds);
    EXPECT_EQ(overlaps.load(), 0);
}

// A thread that had to sleep for the mutex is woken by the release of its outermost level, and
// not before: releasing an inner level leaves it asleep.
TEST(MutexConcurrencyTest, ASleeperWakesOnTheOutermostRelease) {
    Mutex mutex;
    mutex.lock();
    mutex.lock();
    std::atomic<bool> taken{false};
    auto waiter = std::async(std::launch::async, [&] {
        MutexGuard guard(mutex);
        taken = true;
    });
    // Give the waiter time to find the mutex held and go to sleep on it.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    mutex.unlock();
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_FALSE(taken.load()) << "one level is still held";
    mutex.unlock();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(taken.load());
}

// A thread that does not hold the mutex cannot release it for the holder, nor close a held-back
// diagnostics section it never opened: a lock it takes afterwards still holds its log lines back.
TEST(MutexConcurrencyTest, AReleaseByAnotherThreadReleasesNothing) {
    Mutex mutex;
    MutexGuard guard(mutex);
    const bool laterLockHoldsBack = std::async(std::launch::async, [&] {
                                        mutex.unlock();
                                        Mutex other;
                                        MutexGuard later(other);
                                        return vesk::DeferredDiagnostics::insideSection();
                                    }).get();
    EXPECT_TRUE(laterLockHoldsBack);
    const bool freed = std::async(std::launch::async, [&] {
                           if (!mutex.try_lock()) return false;
                           mutex.unlock();
                           return true;
                       }).get();
    EXPECT_FALSE(freed);
    EXPECT_TRUE(mutex.isHeldByThisThread());
}

}  // namespace
