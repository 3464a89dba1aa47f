#include "platform/dispatch/Semaphore.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::dispatch::Semaphore;

TEST(SemaphoreTest, TimedWaitTakesWhatIsThereAndTimesOutWhenNothingIs) {
    struct Case {
        const char* name;
        long initial;
        int signals;
        int takes;  // timed waits that must succeed before one that must time out
    };
    const Case cases[] = {
        {"nothing there", 0, 0, 0},
        {"one initial", 1, 0, 1},
        {"signals kept for later waits", 0, 3, 3},
        {"initial and signals add up", 2, 1, 3},
        {"a negative start owes signals", -2, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Semaphore semaphore(c.initial);
        for (int i = 0; i < c.signals; ++i) EXPECT_FALSE(semaphore.signal()) << "nobody waited";
        for (int i = 0; i < c.takes; ++i) EXPECT_TRUE(semaphore.waitFor(0ms));
        const auto before = Semaphore::Clock::now();
        EXPECT_FALSE(semaphore.waitFor(20ms));
        EXPECT_GE(Semaphore::Clock::now() - before, 20ms);
    }
}

// The times this thread gave up its processor of its own accord.
long voluntarySwitches() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

TEST(SemaphoreTest, TimedWaitSleepsOnceInTheKernelInsteadOfNapping) {
    // A request's worker waits with a time limit for every request: a wait that naps and looks
    // again costs a wake-up for each nap, where one sleep in the kernel costs one in all.
    struct Case {
        const char* name;
        Semaphore::Clock::duration timeout;
        bool signalled;  // a signal comes while it waits, well before its time runs out
    };
    const Case cases[] = {
        {"the time runs out", 300ms, false},
        {"a signal ends it", 30s, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Semaphore semaphore;
        long switches = 0;
        bool took = false;
        std::thread waiter([&] {
            const long before = voluntarySwitches();
            took = semaphore.waitFor(c.timeout);
            switches = voluntarySwitches() - before;
        });
        if (c.signalled) {
            std::this_thread::sleep_for(300ms);
            semaphore.signal();
        }
        waiter.join();
        EXPECT_EQ(took, c.signalled);
        EXPECT_LE(switches, 3);
    }
}

TEST(SemaphoreTest, SignalWakesAWaiterAndSaysSo) {
    // A signal reports a woken waiter only once the waiter waits; one that comes too early is
    // taken back, unless the waiter took it already, and then the next round tries again.
    bool reported = false;
    for (int round = 0; round < 200 && !reported; ++round) {
        Semaphore semaphore;
        std::atomic<bool> woke{false};
        std::thread waiter([&] { woke = semaphore.waitFor(10s); });
        for (;;) {
            if (semaphore.signal()) {
                reported = true;
                break;
            }
            if (!semaphore.waitFor(0ms)) break;  // the waiter took the early signal
            std::this_thread::yield();
        }
        waiter.join();
        EXPECT_TRUE(woke);
        EXPECT_FALSE(semaphore.waitFor(0ms)) << "a signal that woke a waiter is not kept as well";
    }
    EXPECT_TRUE(reported);
}

TEST(SemaphoreTest, AnEndlessTimeoutWaitsLikeWait) {
    Semaphore semaphore;
    std::thread signaller([&] { semaphore.signal(); });
    EXPECT_TRUE(semaphore.waitFor(Semaphore::Clock::duration::max()));
    signaller.join();
}

TEST(SemaphoreTest, WaitUntilAPassedDeadlineTakesOnlyWhatIsThere) {
    Semaphore semaphore;
    EXPECT_FALSE(semaphore.waitUntil(Semaphore::Clock::now() - 1s));
    semaphore.signal();
    EXPECT_TRUE(semaphore.waitUntil(Semaphore::Clock::now() - 1s));
}

}  // namespace
