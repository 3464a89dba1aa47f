/*
 * Tests that ClientCallbackHandler stays consistent when several threads call it at once.
 * FakeVeskEngine carries the client functions, which are registered in its CallbackRegistry, and
 * each handler is given a context object that those functions update. Rendezvous lines the threads
 * up at chosen points: before and after each racing round, or inside the client function itself.
 * That makes the interleavings under test happen on purpose rather than by chance. Every wait is
 * bounded, so an unexpected lock inside the handler shows up as a failed expectation instead of a
 * hung test.
 */
#include "vesk/xplat/seams/ClientCallbackHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/vesk/FakeVeskEngine.h"
#include "tests/support/vesk/Gate.h"
#include "vesk/xplat/core/CallbackRegistry.h"
#include "vesk/xplat/core/VeskError.h"

namespace {

using vesk::ClientCallbackHandler;
using vesktest::FakeVeskEngine;

// Tallies the three final notifications for one handler. The fields are atomic because each racer
// thread increments its own counter while the others may be doing the same.
struct FinalCounts {
    std::atomic<int> completions{0};
    std::atomic<int> errors{0};
    std::atomic<int> cancellations{0};
    // Read by the main thread only after the closing meet of a round, when every racer has
    // finished that round's call.
    int total() const { return completions + errors + cancellations; }
};

// Each of the three client functions casts the context back to FinalCounts and bumps only its own
// counter. A round's total therefore says how many final notifications got through.
void countCompletion(vesk_engine_handle, void* context) { ++static_cast<FinalCounts*>(context)->completions; }
void countError(vesk_engine_handle, vesk_error, const char*, void* context) {
    ++static_cast<FinalCounts*>(context)->errors;
}
void countCancellation(vesk_engine_handle, void* context) { ++static_cast<FinalCounts*>(context)->cancellations; }

// A reusable meeting point for a fixed number of threads; every wait is bounded, so a deadlock
// fails the test instead of hanging it.
class Rendezvous {
public:
    // `waiting_` counts the arrivals still missing in the current generation, and it starts at the
    // full thread count.
    explicit Rendezvous(int threads) : threads_(threads), waiting_(threads) {}
    bool arriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The generation is captured before decrementing. A waiter wakes only when the generation
        // has moved past the one it joined, so the barrier can be reused round after round and
        // spurious wakeups do no harm.
        const unsigned generation = generation_;
        // The last arrival refills the count for the next use and bumps the generation. That
        // releases everyone, and the last arrival itself always reports success.
        if (--waiting_ == 0) {
            waiting_ = threads_;
            ++generation_;
            changed_.notify_all();
            return true;
        }
        // Returns false if the generation has not changed within 10 seconds. Callers treat that as
        // a deadlock.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return generation_ != generation; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const int threads_;
    int waiting_;
    unsigned generation_ = 0;
};

TEST(ClientCallbackHandlerConcurrencyTest, RacingFinalNotificationsReachTheClientExactlyOnce) {
    auto engine = std::make_shared<FakeVeskEngine>();
    engine->registry().registerCompletionCallback(countCompletion);
    engine->registry().registerErrorCallback(countError);
    engine->registry().registerCancellationCallback(countCancellation);
    const std::shared_ptr<vesk::VeskError> error = vesk::VeskError::MakeShared(VESK_ERROR_TIMEOUT, "late");

    // Many rounds give the three racers many chances to overlap inside the handler.
    constexpr int kRounds = 10000;
    // How often each kind won, in the order completion, error, cancellation. It is printed only,
    // never asserted.
    int seen[3] = {0, 0, 0};
    FinalCounts counts;
    std::unique_ptr<ClientCallbackHandler> handler;
    // The main thread and the three racers meet before and after every round.
    Rendezvous meet(4);
    std::atomic<bool> timedOut{false};
    // Each round a racer waits for the start, makes its one call and then waits for the end. If
    // either wait times out it raises the shared flag and stops.
    auto racer = [&](auto action) {
        for (int round = 0; round < kRounds; ++round) {
            if (!meet.arriveAndWait()) {
                timedOut = true;
                return;
            }
            action();
            if (!meet.arriveAndWait()) {
                timedOut = true;
                return;
            }
        }
    };
    std::thread completion(racer, [&] { handler->invokeCompletionCallback(); });
    std::thread failure(racer, [&] { handler->invokeErrorCallback(error); });
    // `setCancelled(false)` marks the transfer cancelled without suppressing the notification.
    // Without it the cancellation racer would be silenced and never compete.
    std::thread cancellation(racer, [&] {
        handler->setCancelled(false);
        handler->invokeCancellationCallback();
    });
    // The main thread is the fourth party at both meets. That is why the loop stops as soon as any
    // racer reports a timeout.
    for (int round = 0; round < kRounds && !timedOut; ++round) {
        counts.completions = 0;
        counts.errors = 0;
        counts.cancellations = 0;
        // Counts are reset and the handler replaced while every racer is parked at the opening
        // meet. No racer can touch the old handler during the swap, because the barrier's mutex
        // orders these writes before the racers' calls.
        handler = std::make_unique<ClientCallbackHandler>(engine.get(), engine->sharedRegistry(), &counts);
        // The first meet releases the racers. The second returns only after all three actions have
        // finished, so the counts are final.
        if (!meet.arriveAndWait() || !meet.arriveAndWait()) {
            timedOut = true;
            break;
        }
        // Exactly one of the three racing notifications may reach the client. Zero or two fails
        // the round and ends the loop.
        if (counts.total() != 1) {
            ADD_FAILURE() << "round " << round << ": " << counts.total() << " final notifications";
            break;
        }
        seen[0] += counts.completions;
        seen[1] += counts.errors;
        seen[2] += counts.cancellations;
    }
    completion.join();
    failure.join();
    cancellation.join();
    EXPECT_FALSE(timedOut);
    std::printf("completion %d, error %d, cancellation %d won\n", seen[0], seen[1], seen[2]);
}

// Both askers are let into the client's function before either answers.
struct GatedAsk {
    Rendezvous bothInside{2};
    std::atomic<int> asks{0};
};

// Each asker increments `asks` and then waits at a two-party barrier before answering with its ask
// number. If the handler serialised calls into the client function, the second asker could never
// arrive and the first would time out after 10 seconds.
void answerAfterBothAsked(vesk_engine_handle, vesk_pair* pairs, uint32_t, uint32_t* count, void* context) {
    auto* gate = static_cast<GatedAsk*>(context);
    const int ask = ++gate->asks;
    gate->bothInside.arriveAndWait();
    // `snprintf` bounds both writes to the fixed field sizes of `vesk_pair`.
    std::snprintf(pairs[0].key, sizeof(pairs[0].key), "X-Ask");
    std::snprintf(pairs[0].value, sizeof(pairs[0].value), "%d", ask);
    *count = 1;
}

// Two threads request the headers at the same moment, and both reach the client function before
// either answers.
TEST(ClientCallbackHandlerConcurrencyTest, TwoThreadsAskingAtOnceStoreOneAnswer) {
    auto engine = std::make_shared<FakeVeskEngine>();
    engine->registry().registerAddHeaderCallback(answerAfterBothAsked);
    GatedAsk gate;
    ClientCallbackHandler handler(engine.get(), engine->sharedRegistry(), &gate);

    ClientCallbackHandler::PairList first;
    ClientCallbackHandler::PairList second;
    std::thread a([&] { first = handler.invokeRequestHeadersCallback(); });
    std::thread b([&] { second = handler.invokeRequestHeadersCallback(); });
    a.join();
    b.join();

    // Nothing waits for an answer in progress, so both asked; only one answer is kept, so the
    // transfer's requests carry the header once.
    EXPECT_EQ(gate.asks, 2);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    // A third call must be served from the stored answer: `asks` stays 2 and one header comes
    // back.
    const ClientCallbackHandler::PairList later = handler.invokeRequestHeadersCallback();
    EXPECT_EQ(gate.asks, 2);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].first, "X-Ask");
}

// Records the largest running total seen and the number of client calls. The fields are atomic
// because reports arrive from several threads.
struct Progress {
    std::atomic<uint64_t> lastSoFar{0};
    std::atomic<int> calls{0};
};

void recordProgress(vesk_engine_handle, uint64_t soFar, uint64_t, void* context) {
    auto* progress = static_cast<Progress*>(context);
    ++progress->calls;
    // Reports from different threads may reach the client out of order. The compare-exchange loop
    // keeps only the maximum: a stale smaller total never overwrites a larger one, and `seen` is
    // refreshed on each failed exchange.
    uint64_t seen = progress->lastSoFar.load();
    while (soFar > seen && !progress->lastSoFar.compare_exchange_weak(seen, soFar)) {
    }
}

TEST(ClientCallbackHandlerConcurrencyTest, ProgressFromManyThreadsCountsEveryByte) {
    auto engine = std::make_shared<FakeVeskEngine>();
    engine->registry().registerProgressCallback(recordProgress);
    Progress progress;
    // The injected clock always answers 0, so the time pacing plays no part in what is counted.
    ClientCallbackHandler handler(engine.get(), engine->sharedRegistry(), &progress, [] { return int64_t{0}; });
    constexpr int kThreads = 4;
    constexpr int kReports = 2000;
    std::vector<std::thread> threads;
    // Four threads each report 2000 increments of 3 bytes.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kReports; ++i) {
                handler.invokeProgressCallback(3, false);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // A forced report of zero bytes pushes out whatever was counted but not yet delivered.
    handler.invokeProgressCallback(0, true);
    // 3 × 4 × 2000 = 24000. A lost or double-counted increment anywhere would change the final
    // total.
    EXPECT_EQ(progress.lastSoFar, uint64_t{3} * kThreads * kReports);
}

// Both askers are let into the client's function; the second answers only once the first's
// answer is stored.
struct AnswersInTurn {
    // Both askers meet inside the client function. The second then waits on `firstStored` until
    // the first asker's call into the handler has returned, which forces a known order of storing.
    Rendezvous bothInside{2};
    std::atomic<int> asks{0};
    std::mutex mutex;
    std::thread::id firstAsker;
    vesktest::Gate firstStored;
};

// The first ask records its thread under the mutex so that the asker lambda can tell, after its
// call returns, whether it was the first asker.
void answerInTurn(vesk_engine_handle, vesk_pair* pairs, uint32_t, uint32_t* count, void* context) {
    auto* turns = static_cast<AnswersInTurn*>(context);
    const int ask = ++turns->asks;
    if (ask == 1) {
        std::lock_guard<std::mutex> lock(turns->mutex);
        turns->firstAsker = std::this_thread::get_id();
    }
    turns->bothInside.arriveAndWait();
    if (ask == 2) {
        // Only ask 2 blocks here, so the first answer, "1", is stored before the second is
        // produced.
        turns->firstStored.wait();
    }
    std::snprintf(pairs[0].key, sizeof(pairs[0].key), "X-Ask");
    std::snprintf(pairs[0].value, sizeof(pairs[0].value), "%d", ask);
    *count = 1;
}

// Of two answers to one ask, the first stored is the transfer's: the later one neither replaces
// it nor joins it.
TEST(ClientCallbackHandlerConcurrencyTest, OfTwoAnswersToOneAskTheFirstStoredIsKept) {
    auto engine = std::make_shared<FakeVeskEngine>();
    engine->registry().registerAddHeaderCallback(answerInTurn);
    AnswersInTurn turns;
    ClientCallbackHandler handler(engine.get(), engine->sharedRegistry(), &turns);
    // Each asker calls the handler and then, only on the thread that answered first, opens the
    // gate that lets the second answer go ahead. `firstAsker` was written before the barrier
    // inside the callback, so it is set by the time either call returns.
    auto asker = [&] {
        handler.invokeRequestHeadersCallback();
        std::lock_guard<std::mutex> lock(turns.mutex);
        if (turns.firstAsker == std::this_thread::get_id()) {
            turns.firstStored.open();
        }
    };
    std::thread a(asker);
    std::thread b(asker);
    a.join();
    b.join();

    EXPECT_EQ(turns.asks, 2);
    // This call is served from the store, so the answer is whichever one was stored first.
    const ClientCallbackHandler::PairList kept = handler.invokeRequestHeadersCallback();
    ASSERT_EQ(kept.size(), 1u);
    // "1" proves the later answer, "2", neither replaced the stored one nor was added to it.
    EXPECT_EQ(kept[0], (std::pair<std::string, std::string>{"X-Ask", "1"}));
}

}  // namespace
