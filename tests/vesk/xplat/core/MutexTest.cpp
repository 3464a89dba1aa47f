#include "vesk/xplat/core/Mutex.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/vesk/AssertRecorder.h"
#include "tests/support/vesk/LockProbe.h"

namespace {

using vesk::Mutex;
using vesk::MutexGuard;
using vesktest::AssertRecorder;
using vesktest::freeForOtherThreads;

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

const char* const kNotHeld = "mutex.assertHeld() && \"the calling thread holds this mutex\"";

// A helper that must run under a lock can check that its caller holds it: only the thread that
// holds the mutex, at any depth, passes; the check is quiet when it passes.
TEST(MutexTest, AssertHeldPassesOnlyForTheHolder) {
    if (!Mutex::kChecksOwner) {
        GTEST_SKIP() << "owner checks are compiled out of this build";
    }
    Mutex mutex;
    struct Case {
        const char* name;
        std::function<void()> run;
        size_t failures;
    };
    const Case cases[] = {
        {"never taken", [&] { mutex.assertHeld(); }, 1},
        {"held",
         [&] {
             MutexGuard guard(mutex);
             mutex.assertHeld();
         },
         0},
        {"held twice, one level released",
         [&] {
             MutexGuard outer(mutex);
             { MutexGuard inner(mutex); }
             mutex.assertHeld();
         },
         0},
        {"taken with try_lock",
         [&] {
             ASSERT_TRUE(mutex.try_lock());
             mutex.assertHeld();
             mutex.unlock();
         },
         0},
        {"released again",
         [&] {
             { MutexGuard guard(mutex); }
             mutex.assertHeld();
         },
         1},
        {"held by another thread",
         [&] {
             std::promise<void> taken;
             std::promise<void> checked;
             auto holder = std::async(std::launch::async, [&] {
                 MutexGuard guard(mutex);
                 taken.set_value();
                 checked.get_future().wait();
             });
             taken.get_future().wait();
             EXPECT_FALSE(mutex.isHeldByThisThread());
             mutex.assertHeld();
             checked.set_value();
             holder.get();
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AssertRecorder asserts;
        c.run();
        EXPECT_EQ(asserts.failed(), std::vector<std::string>(c.failures, kNotHeld));
        EXPECT_EQ(asserts.assertions().size(), c.failures);
    }
}

}  // namespace
