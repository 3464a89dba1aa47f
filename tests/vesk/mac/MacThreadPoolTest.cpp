#include "vesk/mac/MacThreadPool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/AssertionHandler.h"
#include "platform/foundation/ErrorException.h"
#include "tests/support/Eventually.h"
#include "tests/support/vesk/AssertRecorder.h"
#include "tests/support/vesk/FakeTransfer.h"
#include "tests/support/vesk/Gate.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/support/vesk/ManualClock.h"
#include "tests/support/vesk/StaticProvider.h"
#include "vesk/mac/ThreadPoolFactory.h"

namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using vesktest::AssertRecorder;
using vesktest::Gate;
using vesktest::LogRecorder;

TEST(MacThreadPoolTest, PoolThatNeverAddedAWorkerIsDestroyedAtOnce) {
    std::atomic<int> runs{0};
    auto destroyed = std::async(std::launch::async, [&] {
        auto pool = vesk::ThreadPoolFactory::create([&] { ++runs; }, [] {}, 2, 16);
        pool->wakeWorkers();
    });
    EXPECT_EQ(destroyed.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(runs.load(), 0);
}

TEST(MacThreadPoolTest, EachAddWorkerRunsTheWorkerFunctionOnce) {
    std::atomic<int> runs{0};
    {
        auto pool = vesk::ThreadPoolFactory::create([&] { ++runs; }, [] {}, 2, 16);
        for (int i = 0; i < 50; ++i) {
            pool->addWorker();
        }
        pool->wakeWorkers();
        EXPECT_TRUE(eventually([&] { return runs.load() == 50; }));
    }
    EXPECT_EQ(runs.load(), 50);
}

TEST(MacThreadPoolTest, WorkersRunConcurrently) {
    auto gate = std::make_shared<Gate>();
    std::atomic<int> inside{0};
    auto pool = vesk::ThreadPoolFactory::create(
        [&] {
            ++inside;
            gate->wait();
        },
        [] {}, 1, 4);
    for (int i = 0; i < 4; ++i) {
        pool->addWorker();
    }
    EXPECT_TRUE(eventually([&] { return inside.load() == 4; }));
    gate->open();
}

TEST(MacThreadPoolTest, DestructionWaitsForAWorkerStillInTheWorkerFunction) {
    auto gate = std::make_shared<Gate>();
    std::atomic<bool> returned{false};
    auto pool = vesk::ThreadPoolFactory::create(
        [&] {
            gate->wait();
            returned = true;
        },
        [] {}, 1, 4);
    pool->addWorker();
    auto destroyed = std::async(std::launch::async, [&] { pool.reset(); });
    EXPECT_EQ(destroyed.wait_for(100ms), std::future_status::timeout);
    gate->open();
    ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(returned.load());
}

TEST(MacThreadPoolTest, EscapingExceptionsAreLoggedOnceAndSwallowed) {
    struct Case {
        const char* name;
        std::function<void()> throwIt;  // empty: the worker function itself is empty
        vesk_log_level level;
        std::string expected;  // empty: no line
    };
    const std::string platformText =
        platform::Error(platform::kPOSIXErrorDomain, 2, {{platform::kLocalizedDescriptionKey, "No such file"}})
            .description();
    const Case cases[] = {
        {"platform exception",
         [] {
             throw platform::ErrorException(platform::Error(platform::kPOSIXErrorDomain, 2,
                                                            {{platform::kLocalizedDescriptionKey, "No such file"}}));
         },
         VESK_LOG_LEVEL_ERROR, "Worker Callback Exiting with Exception: " + platformText},
        // Any other exception's text is not the platform's and may carry what a log must not
        // (a URL with its query, a token): it is not logged.
        {"standard exception", [] { throw std::runtime_error("GET https://store.example/a?sig=SECRET failed"); },
         VESK_LOG_LEVEL_ERROR, "Worker Callback Exiting with unknown exception"},
        {"memory", [] { throw std::bad_alloc(); }, VESK_LOG_LEVEL_ERROR,
         "Worker Callback Exiting with unknown exception"},
        {"the platform's broken precondition",
         [] { throw platform::InternalInconsistencyException("Invalid parameter not satisfying: stream"); },
         VESK_LOG_LEVEL_ERROR, "Worker Callback Exiting with Exception: Invalid parameter not satisfying: stream"},
        {"thrown integer", [] { throw 7; }, VESK_LOG_LEVEL_INFO, "Worker Callback Exiting with unknown exception"},
        {"empty worker function", nullptr, VESK_LOG_LEVEL_ERROR, "Worker Callback Exiting with unknown exception"},
        {"level above ERROR", [] { throw std::runtime_error("x"); }, VESK_LOG_LEVEL_CRITICAL, ""},
        {"level NONE", [] { throw 1; }, VESK_LOG_LEVEL_NONE, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder recorder(c.level);
        AssertRecorder asserts;
        std::atomic<int> runs{0};
        boost::function<void()> worker;
        if (c.throwIt) {
            worker = [&runs, throwIt = c.throwIt] {
                ++runs;
                throwIt();
            };
        }
        {
            auto pool = vesk::ThreadPoolFactory::create(
                worker, [] {}, 1, 4);
            pool->addWorker();
            pool->addWorker();  // a worker that threw does not stop the next one
        }
        if (c.throwIt) {
            EXPECT_EQ(runs.load(), 2);
        }
        const auto errors = recorder.lines(VESK_LOG_LEVEL_ERROR);
        if (c.expected.empty()) {
            EXPECT_TRUE(errors.empty());
        } else {
            EXPECT_EQ(errors, (std::vector<std::string>{c.expected, c.expected}));
        }
    }
}

TEST(MacThreadPoolTest, TimerRunsFromTheFirstWorkerUntilThePoolGoes) {
    std::atomic<int> ticks{0};
    auto pool = std::make_unique<vesk::MacThreadPool>([] {}, [&] { ++ticks; }, 5ms);
    EXPECT_EQ(ticks.load(), 0);
    pool->addWorker();
    EXPECT_TRUE(eventually([&] { return ticks.load() >= 3; }));
    pool.reset();
    const int atDestruction = ticks.load();
    std::this_thread::sleep_for(30ms);  // several intervals: the timer must have stopped
    EXPECT_EQ(ticks.load(), atDestruction);
}

TEST(MacThreadPoolTest, PoolDestroyedOnItsOwnWorkerDoesNotWaitForItself) {
    auto holder = std::make_shared<std::unique_ptr<vesk::ThreadPool>>();
    auto gate = std::make_shared<Gate>();
    std::promise<void> destroyedInside;
    auto done = destroyedInside.get_future();
    std::atomic<int> others{0};
    std::atomic<bool> first{true};
    *holder = vesk::ThreadPoolFactory::create(
        [holder, gate, &destroyedInside, &others, &first] {
            if (first.exchange(false)) {
                gate->wait();
                holder->reset();  // the last owner lets go on a worker of the pool itself
                destroyedInside.set_value();
            } else {
                ++others;
            }
        },
        [] {}, 1, 4);
    (*holder)->addWorker();
    (*holder)->addWorker();
    EXPECT_TRUE(eventually([&] { return others.load() == 1; }));
    gate->open();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(*holder, nullptr);
}

// The threads that ran each run of a pool's worker function, in order.
class RunRecorder {
public:
    void record() {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.push_back(std::this_thread::get_id());
    }
    size_t runs() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_.size();
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::vector<std::thread::id> threads_;
};

TEST(MacThreadPoolTest, AThreadWhoseRunEndedTakesTheNextAddWorker) {
    RunRecorder recorder;
    vesk::MacThreadPool pool([&] { recorder.record(); });
    for (size_t i = 1; i <= 3; ++i) {
        pool.addWorker();
        ASSERT_TRUE(eventually([&] { return recorder.runs() == i; }));
        // The thread reaches its idle wait before the next run is handed out.
        ASSERT_TRUE(eventually([&] { return pool.idleThreadCountForTest() == 1; }));
    }
    const auto threads = recorder.threads();
    EXPECT_EQ(threads[1], threads[0]);
    EXPECT_EQ(threads[2], threads[0]);
}

TEST(MacThreadPoolTest, AThreadParkedAfterMissedAwakeWaitsTakesEveryNextRun) {
    // Each run is handed out only once the thread has parked, so every awake wait misses and the
    // later turns skip it (but for a probe now and then); no run may be lost on either path.
    RunRecorder recorder;
    vesk::MacThreadPool pool([&] { recorder.record(); });
    for (size_t i = 1; i <= 20; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        pool.addWorker();
        ASSERT_TRUE(eventually([&] { return recorder.runs() == i; }));
        ASSERT_TRUE(eventually([&] { return pool.sleepingThreadCountForTest() == 1; }));
    }
    const auto threads = recorder.threads();
    for (const auto& thread : threads) EXPECT_EQ(thread, threads[0]);
}

// The policy a worker runs under, for a pool fed from a thread of the given policy.
int workerPolicyUnder(int feederPolicy) {
    std::promise<int> workerPolicy;
    std::thread feeder([&] {
        sched_param param{};
        if (sched_setscheduler(0, feederPolicy, &param) != 0) {
            workerPolicy.set_value(-1);
            return;
        }
        vesk::MacThreadPool pool([&] { workerPolicy.set_value(sched_getscheduler(0)); });
        pool.addWorker();
        // The pool is destroyed here, after its run: the destructor waits for the worker.
    });
    auto answer = workerPolicy.get_future();
    // Generous: an idle-policy thread runs only when a processor has nothing else to do.
    const int policy = answer.wait_for(30s) == std::future_status::ready ? answer.get() : -2;
    feeder.join();
    return policy;
}

TEST(MacThreadPoolTest, WorkersRunAsBatchWorkUnlessTheirStarterHadAnotherPolicy) {
    struct Case {
        const char* name;
        int feeder;
        int worker;
    };
    // Moving to either is open to an unprivileged thread.
    const Case cases[] = {
        {"normal feeder", SCHED_OTHER, SCHED_BATCH},
        {"batch feeder", SCHED_BATCH, SCHED_BATCH},
        {"idle feeder", SCHED_IDLE, SCHED_IDLE},
    };
    bool batchAllowed = false;
    std::thread([&] {
        sched_param param{};
        batchAllowed = sched_setscheduler(0, SCHED_BATCH, &param) == 0;
    }).join();
    if (!batchAllowed) GTEST_SKIP() << "this system lets no thread change its scheduling policy";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(workerPolicyUnder(c.feeder), c.worker);
    }
}

TEST(MacThreadPoolTest, IdleThreadsDoNotHoldUpDestruction) {
    std::atomic<int> runs{0};
    auto pool = vesk::ThreadPoolFactory::create([&] { ++runs; }, [] {}, 1, 8);
    for (int i = 0; i < 8; ++i) pool->addWorker();
    ASSERT_TRUE(eventually([&] { return runs.load() == 8; }));
    auto destroyed = std::async(std::launch::async, [&] { pool.reset(); });
    // Well inside the time an idle thread would otherwise wait for more work.
    EXPECT_EQ(destroyed.wait_for(3s), std::future_status::ready);
}

}  // namespace
