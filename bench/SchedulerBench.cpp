// Scheduler overhead and throttling accuracy.
//
// NoOpTransfers: transfers of one no-op unit each through the real scheduler, its queues, the
// fixed-threads strategy and the worker pool, at 1, 4 and 16 workers (transfers per second).
// SubmitToStart: time from submit to the start of the unit, a burst of `workers` transfers at a
// time (mean and median, microseconds).
// ThrottledRate: 4 threads recording 32 KiB blocks against the statistics aggregator with a target
// of 1 and 10 MiB/s for 3 seconds; the achieved rate and its ratio to the target. Each block stands
// for a transfer over a link of about 100 MiB/s per thread (0.3 ms a block), so that unthrottled
// the threads would move about 400 MiB/s.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/CallbackRegistry.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/scheduling/VESKFixedThreadsStrategy.h"
#include "vesk/xplat/scheduling/VESKStatsAggregatorImpl.h"
#include "vesk/xplat/scheduling/WorkSchedulerImpl.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts ended transfers and wakes the benchmark when the expected number has ended.
struct Completion {
    // Guards count; both add() and waitFor() take it, so a waiter never misses an increment
    // between its check and its sleep.
    std::mutex mutex;
    std::condition_variable ended;
    int64_t count = 0;
    // Called from onFinish on a worker thread; it notifies after releasing the lock, so the woken
    // benchmark thread can take the mutex at once.
    void add() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++count;
        }
        ended.notify_all();
    }
    // Returns once count reaches target or after 30 seconds, whichever comes first; nothing
    // reports the timeout, so a stalled scheduler shows up only as a slow iteration.
    void waitFor(int64_t target) {
        std::unique_lock<std::mutex> lock(mutex);
        ended.wait_for(lock, std::chrono::seconds(30), [&] { return count >= target; });
    }
};

class OneUnitProvider;

// The unit reports itself finished from the start, so the scheduler sees no transfer time;
// startWork only stamps the start latency on its provider.
class NoOpUnit : public vesk::Work {
public:
    explicit NoOpUnit(std::shared_ptr<OneUnitProvider> parent);
    void startWork() override;
    void stopWork() override {}
    bool isFinished() override { return true; }
    std::shared_ptr<vesk::WorkProvider> parentWorkProvider() override;
    int lastReceivedStatusCode() override { return 0; }
    vesk_error lastReceivedError() override { return 0; }
    bool hasTimedOut() override { return false; }

private:
    // Keeps the provider alive for as long as the scheduler holds the unit, even after the
    // benchmark drops its own pointer.
    std::shared_ptr<OneUnitProvider> parent_;
};

// Must be owned by a shared_ptr (both benchmarks use make_shared) before getNextWork runs, because
// getNextWork calls shared_from_this.
class OneUnitProvider : public vesk::WorkProvider, public std::enable_shared_from_this<OneUnitProvider> {
public:
    explicit OneUnitProvider(Completion& completion) : completion_(completion), submitted_(Clock::now()) {}

    vesk::Work* getNextWork() override {
        // The exchange lets only the first caller, from any thread, get the unit; every later call
        // gets nullptr, so each provider yields exactly one transfer.
        if (handedOut_.exchange(true)) {
            return nullptr;
        }
        return new NoOpUnit(shared_from_this());
    }
    // Deletes the unit getNextWork allocated, then counts one ended transfer toward Completion.
    bool onFinish(vesk::Work* work) override {
        delete work;
        finished_ = true;
        completion_.add();
        return true;
    }
    bool isFinished() override { return finished_; }
    vesk_error cancel(bool) override { return 0; }
    bool pause(bool) override { return false; }
    bool wasCancelled() override { return false; }
    bool isPausing() override { return false; }
    void resetIsPausing() override {}
    // Reports one unit until getNextWork has handed it out, then zero.
    uint32_t getAvailableWorkCount() override { return handedOut_ ? 0 : 1; }
    unsigned long getAsyncToken() override { return token_; }
    void setAsyncToken(unsigned long token) override { token_ = token; }
    bool isSendRequest() override { return false; }
    vesk_priority getPriority() override { return 0; }
    bool shouldAutoResume() override { return false; }
    void addMonitoredData(vesk_monitor_callback_selector, void*, uint64_t) override {}

    // The constructor already stamped submitted_; SubmitToStart stamps it again just before
    // addWorkProvider, so building the burst is not counted.
    void markSubmitted() { submitted_ = Clock::now(); }
    // Runs on the worker thread inside startWork; the benchmark reads the result only after
    // waitFor has seen this transfer end.
    void markStarted() { startLatency_ = Clock::now() - submitted_; }
    Clock::duration startLatency() const { return startLatency_; }

private:
    Completion& completion_;
    std::atomic<bool> handedOut_{false};
    std::atomic<bool> finished_{false};
    std::atomic<unsigned long> token_{0};
    Clock::time_point submitted_;
    Clock::duration startLatency_{};
};

NoOpUnit::NoOpUnit(std::shared_ptr<OneUnitProvider> parent) : parent_(std::move(parent)) {}
void NoOpUnit::startWork() { parent_->markStarted(); }
std::shared_ptr<vesk::WorkProvider> NoOpUnit::parentWorkProvider() { return parent_; }

// Owns one scheduler with the fixed-threads strategy; logging is off so log output does not enter
// the timings.
struct Engine {
    explicit Engine(uint32_t workers) {
        veskSetLoggingLevel(VESK_LOG_LEVEL_NONE);
        config = vesk::VESKUtils::configInit(nullptr);
        config.minimumThreadCount = 1;
        // Worker threads range from 1 to workers; 64 transfers may be active at once, more than
        // the largest burst of 16.
        config.maximumThreadCount = workers;
        config.activeTransferLimit = 64;
        config.queuePolicy = 1;
        config.monitorInterval = 0;
        strategy = std::make_shared<vesk::VESKFixedThreadsStrategy>(config, aggregator);
        registry = std::make_shared<vesk::CallbackRegistry>();
        scheduler = std::make_unique<vesk::WorkSchedulerImpl>(strategy, config, registry, nullptr);
    }
    // Destroys the scheduler first, while the strategy, registry and aggregator it was built from
    // still exist.
    ~Engine() { scheduler.reset(); }
    vesk_configuration config{};
    vesk::VESKStatsAggregatorImpl aggregator;
    std::shared_ptr<vesk::VESKStrategy> strategy;
    std::shared_ptr<vesk::CallbackRegistry> registry;
    std::unique_ptr<vesk::WorkSchedulerImpl> scheduler;
};

// Each iteration submits 1000 one-unit providers and waits for them to end; the rate counter
// divides the running total by real time, so 3 iterations give 3000 transfers over their elapsed
// seconds.
void NoOpTransfers(benchmark::State& state) {
    const auto workers = static_cast<uint32_t>(state.range(0));
    Engine engine(workers);
    Completion completion;
    constexpr int kBatch = 1000;
    int64_t submitted = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            engine.scheduler->addWorkProvider(std::make_shared<OneUnitProvider>(completion));
        }
        submitted += kBatch;
        // Completion.count is never reset, so the wait is for the cumulative total, not for this
        // batch alone.
        completion.waitFor(submitted);
    }
    state.counters["transfers_per_second"] =
        benchmark::Counter(static_cast<double>(submitted), benchmark::Counter::kIsRate);
}
BENCHMARK(NoOpTransfers)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

void SubmitToStart(benchmark::State& state) {
    const auto workers = static_cast<uint32_t>(state.range(0));
    Engine engine(workers);
    Completion completion;
    std::vector<double> latencies;
    int64_t submitted = 0;
    for (auto _ : state) {
        // Builds the whole burst before stamping any submit time, so allocating the providers is
        // not counted as latency.
        std::vector<std::shared_ptr<OneUnitProvider>> burst;
        for (uint32_t i = 0; i < workers; ++i) {
            burst.push_back(std::make_shared<OneUnitProvider>(completion));
        }
        for (const auto& provider : burst) {
            provider->markSubmitted();
            engine.scheduler->addWorkProvider(provider);
        }
        submitted += workers;
        completion.waitFor(submitted);
        for (const auto& provider : burst) {
            latencies.push_back(std::chrono::duration<double, std::micro>(provider->startLatency()).count());
        }
    }
    // Sorting lets the median and p99 be read by index: with 200 latencies, median_us is element
    // 100 and p99_us element 198 (200*99/100).
    std::sort(latencies.begin(), latencies.end());
    double sum = 0;
    for (double latency : latencies) {
        sum += latency;
    }
    // Skips the counters when no iteration ran, since indexing an empty vector is undefined.
    if (!latencies.empty()) {
        state.counters["mean_us"] = sum / static_cast<double>(latencies.size());
        state.counters["median_us"] = latencies[latencies.size() / 2];
        state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
    }
}
BENCHMARK(SubmitToStart)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

void ThrottledRate(benchmark::State& state) {
    veskSetLoggingLevel(VESK_LOG_LEVEL_NONE);
    // A range of 1 gives 1048576 B/s, which the aggregator receives as 1024.
    const uint64_t targetBytesPerSecond = static_cast<uint64_t>(state.range(0)) * 1024 * 1024;
    constexpr uint64_t kBlock = 32 * 1024;
    constexpr int kThreads = 4;
    double achieved = 0;
    double settled = 0;
    for (auto _ : state) {
        vesk::VESKStatsAggregatorImpl aggregator;
        // The aggregator's unit is 1024 bytes per second.
        aggregator.setTargetSpeeds(0, targetBytesPerSecond / 1024);
        // Counts a block only once recordChunk has returned for it, so it measures what the
        // throttle let through.
        std::atomic<uint64_t> bytes{0};
        const auto start = Clock::now();
        const auto end = start + std::chrono::seconds(3);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                // Each thread sleeps 0.3 ms per 32 KiB block, about 100 MiB/s per thread before
                // any throttling.
                while (Clock::now() < end) {
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                    aggregator.recordChunk(kBlock, false);
                    bytes += kBlock;
                }
            });
        }
        // The controller reacts only after its first 100 ms sample: the rate after the first
        // second shows where it settles.
        std::this_thread::sleep_until(start + std::chrono::seconds(1));
        // Snapshot at 1 s; the bytes recorded after it give the settled rate.
        const uint64_t bytesAfterFirstSecond = bytes.load();
        std::this_thread::sleep_until(end);
        // Engine shutdown wakes every throttled thread at once.
        aggregator.onDestroy();
        for (auto& thread : threads) {
            thread.join();
        }
        // Elapsed time includes waking and joining the threads, so it can run slightly past 3 s.
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        achieved = static_cast<double>(bytes.load()) / seconds;
        // Example: 3.0 s in total, 3 MiB recorded, 1 MiB of it by the 1 s snapshot, gives (3 - 1)
        // MiB / 2 s = 1 MiB/s.
        settled = static_cast<double>(bytes.load() - bytesAfterFirstSecond) / (seconds - 1.0);
    }
    state.counters["target_Bps"] = static_cast<double>(targetBytesPerSecond);
    state.counters["achieved_Bps"] = achieved;
    state.counters["ratio_to_target"] = achieved / static_cast<double>(targetBytesPerSecond);
    state.counters["after_1s_Bps"] = settled;
    state.counters["after_1s_ratio"] = settled / static_cast<double>(targetBytesPerSecond);
}
// One iteration per target: each run lasts 3 s of wall time, and achieved and settled keep only
// the last iteration's values.
BENCHMARK(ThrottledRate)->Arg(1)->Arg(10)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs all three benchmarks above.
BENCHMARK_MAIN();
