#include "vesk/xplat/core/Mutex.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace {

using vesk::Mutex;
using vesk::MutexGuard;

// Whether another thread can take the mutex right now (bounded: try_lock never waits).
bool freeForOtherThreads(Mutex& mutex) {
    return std::async(std::launch::async, [&mutex] {
               if (!mutex.try_lock()) {
                   return false;
               }
               mutex.unlock();
               return true;
           }).get();
}

TEST(MutexTest, OwnerMayTakeItAgain) {
    Mutex mutex;
    MutexGuard outer(mutex);
    {
        MutexGuard inner(mutex);
        EXPECT_TRUE(mutex.try_lock());
        mutex.unlock();
        EXPECT_FALSE(freeForOtherThreads(mutex));
    }
    EXPECT_FALSE(freeForOtherThreads(mutex)) << "one level is still held";
}

TEST(MutexTest, GuardReleasesOnEveryExit) {
    Mutex mutex;
    EXPECT_THROW(
        {
            MutexGuard guard(mutex);
            throw std::runtime_error("leaving the section");
        },
        std::runtime_error);
    EXPECT_TRUE(freeForOtherThreads(mutex));
}

TEST(MutexTest, GuardMayReleaseEarlyOnce) {
    Mutex mutex;
    MutexGuard guard(mutex);
    EXPECT_TRUE(guard.ownsLock());
    guard.unlock();
    EXPECT_FALSE(guard.ownsLock());
    EXPECT_TRUE(freeForOtherThreads(mutex));
    guard.unlock();  // nothing left to release; the destructor does nothing either
    EXPECT_TRUE(freeForOtherThreads(mutex));
}

TEST(MutexTest, WorksWithStandardLocksAndSharedOwners) {
    auto shared = std::make_shared<Mutex>();
    {
        std::unique_lock<Mutex> lock(*shared);
        std::lock_guard<Mutex> again(*shared);
        EXPECT_FALSE(freeForOtherThreads(*shared));
    }
    EXPECT_TRUE(freeForOtherThreads(*shared));
}

}  // namespace
