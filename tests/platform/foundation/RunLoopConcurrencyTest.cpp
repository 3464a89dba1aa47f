#include "platform/foundation/RunLoop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace platform {
namespace {

using Result = RunLoop::RunResult;

// Everything here runs on the real clock; every run has a time-out so that a lost wake-up fails
// the test (TimedOut) instead of hanging it.
constexpr double kBound = 20.0;

TEST(RunLoopConcurrencyTest, WorkerThreadRunsItsOwnLoopAndOthersSignalAndStopIt) {
    std::promise<std::shared_ptr<RunLoop>> loopReady;
    std::promise<std::shared_ptr<RunLoopSource>> sourceReady;
    std::atomic<int> performed{0};
    std::atomic<bool> performedOnWorker{true};
    std::atomic<int> timerFires{0};
    Result result = Result::Finished;

    std::thread worker([&] {
        RunLoop& loop = RunLoop::current();
        EXPECT_NE(&loop, &RunLoop::main());
        const auto workerId = std::this_thread::get_id();
        auto source = RunLoopSource::create([&, workerId] {
            performedOnWorker = performedOnWorker && std::this_thread::get_id() == workerId;
            ++performed;
        });
        loop.addSource(source, RunLoop::kDefaultMode);
        // The stream stack's watchdog: a repeating timer that keeps the loop alive.
        loop.addTimer(RunLoopTimer::create(1.0, 1.0, [&](RunLoopTimer&) { ++timerFires; }), RunLoop::kDefaultMode);
        sourceReady.set_value(source);
        loopReady.set_value(loop.ref());
        result = loop.runInMode(RunLoop::kDefaultMode, kBound);
    });

    auto loop = loopReady.get_future().get();
    auto source = sourceReady.get_future().get();
    for (int i = 0; i < 3; ++i) {
        source->signal();
    }
    // Wait (bounded) until the worker handled at least one signal, then stop it from here.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (performed == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    loop->stop();
    worker.join();

    EXPECT_EQ(result, Result::Stopped);
    EXPECT_GE(performed.load(), 1);
    EXPECT_LE(performed.load(), 3);
    EXPECT_TRUE(performedOnWorker);
}

TEST(RunLoopConcurrencyTest, BlocksPostedFromManyThreadsAllRunOnTheLoopThreadInPostOrderPerThread) {
    auto loop = RunLoop::create();
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> total{0};
    const auto loopThread = std::this_thread::get_id();
    std::atomic<bool> allOnLoopThread{true};

    // Keeps the loop from finishing while the posters start.
    auto keepAlive = RunLoopSource::create(nullptr);
    loop->addSource(keepAlive, RunLoop::kDefaultMode);

    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                loop->perform([&, t, i] {
                    allOnLoopThread = allOnLoopThread && std::this_thread::get_id() == loopThread;
                    seen[t].push_back(i);
                    if (++total == kThreads * kEach) {
                        loop->stop();
                    }
                });
            }
        });
    }
    EXPECT_EQ(loop->runInMode(RunLoop::kDefaultMode, kBound), Result::Stopped);
    for (auto& p : posters) {
        p.join();
    }
    EXPECT_TRUE(allOnLoopThread);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
        for (int i = 0; i < kEach; ++i) {
            ASSERT_EQ(seen[t][i], i);
        }
    }
}

TEST(RunLoopConcurrencyTest, TimerInvalidatedFromAnotherThreadStopsFiring) {
    auto loop = RunLoop::create();
    std::atomic<int> fires{0};
    auto timer = RunLoopTimer::create(0.0, 0.001, [&](RunLoopTimer&) { ++fires; });
    loop->addTimer(timer, RunLoop::kDefaultMode);
    std::thread other([&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (fires < 3 && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        timer->invalidate();
    });
    // Once the only timer is invalid, the mode is empty and the run finishes.
    EXPECT_EQ(loop->runInMode(RunLoop::kDefaultMode, kBound), Result::Finished);
    other.join();
    const int atEnd = fires;
    EXPECT_GE(atEnd, 3);
    loop->runInMode(RunLoop::kDefaultMode, 0.0);
    EXPECT_EQ(fires.load(), atEnd);
}

// The loop waits in one poll on its descriptors and its own wake-up: a descriptor made ready, or a
// signal, from another thread ends a wait that no timer would end.
TEST(RunLoopConcurrencyTest, WaitEndsForADescriptorOrASignalFromAnotherThread) {
    auto loop = RunLoop::create();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int readable = 0;
    auto descriptor = RunLoopFileDescriptor::create(fds[0], [&](unsigned events) {
        EXPECT_EQ(events, RunLoopFileDescriptor::kReadable);
        ++readable;
        char c;
        EXPECT_EQ(::read(fds[0], &c, 1), 1);
        loop->stop();
    });
    descriptor->setInterest(RunLoopFileDescriptor::kReadable);
    loop->addFileDescriptor(descriptor, RunLoop::kDefaultMode);
    std::thread writer([&] { EXPECT_EQ(::write(fds[1], "x", 1), 1); });
    EXPECT_EQ(loop->runInMode(RunLoop::kDefaultMode, kBound), Result::Stopped);
    writer.join();
    EXPECT_EQ(readable, 1);

    int performed = 0;
    auto source = RunLoopSource::create([&] {
        ++performed;
        loop->stop();
    });
    loop->addSource(source, RunLoop::kDefaultMode);
    std::thread signaller([&] { source->signal(); });
    EXPECT_EQ(loop->runInMode(RunLoop::kDefaultMode, kBound), Result::Stopped);
    signaller.join();
    EXPECT_EQ(performed, 1);
    EXPECT_EQ(readable, 1);
    descriptor->invalidate();
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(RunLoopConcurrencyTest, ReadingTheTimeWhileATestReplacesTheClockReadsALiveClock) {
    // Each clock is dropped by its maker as soon as it is set: a clock the loop let go of while
    // another thread reads the time would be read after it was freed (the sanitizers' builds fail
    // on that).
    const auto loop = RunLoop::create();
    // The virtual clocks start where the live one stands: its epoch may be any moment.
    const RunLoop::TimePoint start = loop->now();
    constexpr int kClocks = 20000;
    std::atomic<bool> reading{false};
    std::atomic<bool> done{false};
    std::atomic<bool> wentBack{false};
    std::thread reader([&] {
        while (!done.load()) {
            if (loop->now() < start) wentBack = true;
            reading = true;
        }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!reading.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    for (int i = 0; i < kClocks; ++i) {
        loop->setClockForTest(std::make_shared<VirtualClock>(start + std::chrono::seconds(i)));
    }
    done = true;
    reader.join();
    EXPECT_TRUE(reading.load());
    EXPECT_FALSE(wentBack.load());
    EXPECT_EQ(loop->now(), start + std::chrono::seconds(kClocks - 1));
    loop->setClockForTest(nullptr);
    EXPECT_LT(std::chrono::abs(loop->now() - std::chrono::steady_clock::now()), std::chrono::seconds(5));
}

}  // namespace
}  // namespace platform
