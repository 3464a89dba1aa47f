#include "vesk/xplat/scheduling/WorkSchedulerImpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include "tests/vesk/xplat/scheduling/SchedulerFixture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using vesktest::FakeTransfer;
using vesktest::SchedulerFixture;
using vesktest::SchedulerOptions;
using vesktest::UnitBehaviour;

unsigned stressSeed() {
    if (const char* fixed = std::getenv("SCHED_STRESS_SEED")) {
        return static_cast<unsigned>(std::strtoul(fixed, nullptr, 10));
    }
    return std::random_device{}();
}

struct Submitted {
    std::shared_ptr<FakeTransfer> provider;
    unsigned long token;
};

// Random submits (some after the scheduler went idle), cancels, pauses and resumes from several
// client threads against providers whose units finish, fail, time out or throw at random.
void runRound(unsigned seed, const SchedulerOptions& options, std::chrono::milliseconds duration) {
    SchedulerFixture f(options);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> mostWorkers{0};
    std::thread sampler([&] {
        while (!stop) {
            const uint32_t now = f.scheduler->getWorkerCount();
            uint32_t seen = mostWorkers.load();
            while (now > seen && !mostWorkers.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::yield();
        }
    });

    std::mutex submittedMutex;
    std::vector<Submitted> submitted;
    std::vector<std::shared_ptr<FakeTransfer>> refused;
    constexpr int kClients = 3;
    constexpr int kMostOperations = 1500;
    std::vector<std::thread> clients;
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (int client = 0; client < kClients; ++client) {
        clients.emplace_back([&, client] {
            std::mt19937 random(seed + static_cast<unsigned>(client) * 7919u);
            auto pick = [&]() -> std::shared_ptr<FakeTransfer> {
                std::lock_guard<std::mutex> lock(submittedMutex);
                if (submitted.empty()) {
                    return nullptr;
                }
                return submitted[random() % submitted.size()].provider;
            };
            for (int op = 0; op < kMostOperations && std::chrono::steady_clock::now() < deadline; ++op) {
                const unsigned action = random() % 100;
                if (action < 40) {
                    const uint32_t units = random() % 6;
                    auto provider = std::make_shared<FakeTransfer>(units, static_cast<vesk_priority>(random() % 3),
                                                                   random() % 4 == 0);
                    const unsigned unitSeed = static_cast<unsigned>(random());
                    provider->behaviourFor = [unitSeed](uint32_t index) {
                        std::mt19937 unitRandom(unitSeed + index);
                        UnitBehaviour behaviour;
                        const unsigned roll = unitRandom() % 100;
                        behaviour.timesOut = roll < 10;
                        behaviour.fails = roll >= 10 && roll < 15;
                        behaviour.throws = roll >= 15 && roll < 20;
                        const auto work = std::chrono::microseconds(unitRandom() % 300);
                        behaviour.during = [work] { std::this_thread::sleep_for(work); };
                        return behaviour;
                    };
                    const unsigned long token = f.scheduler->addWorkProvider(provider);
                    std::lock_guard<std::mutex> lock(submittedMutex);
                    if (token == 0) {
                        refused.push_back(provider);
                    } else {
                        submitted.push_back({provider, token});
                    }
                } else if (action < 52) {
                    if (auto provider = pick()) {
                        f.scheduler->cancel(provider);
                    }
                } else if (action < 70) {
                    if (auto provider = pick()) {
                        f.scheduler->pause(provider, random() % 2 == 0);
                    }
                } else if (action < 90) {
                    if (auto provider = pick()) {
                        // As the engine does: only a provider found in the paused map is resumed.
                        if (f.scheduler->pausedWorkProviderForAsyncToken(provider->getAsyncToken()) == provider) {
                            f.scheduler->resume(provider);
                        }
                    }
                } else if (action < 92) {
                    // Let the scheduler go idle, so that the next submit starts from no worker.
                    eventually([&] { return f.scheduler->getWorkerCount() == 0; }, 200ms);
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }

    // Quiescence: resume whatever is still paused until every accepted provider has ended.
    std::vector<Submitted> all;
    {
        std::lock_guard<std::mutex> lock(submittedMutex);
        all = submitted;
    }
    const bool allEnded = eventually(
        [&] {
            bool ended = true;
            for (const auto& s : all) {
                if (s.provider->finishCount() == 0) {
                    ended = false;
                    if (f.scheduler->pausedWorkProviderForAsyncToken(s.token) == s.provider) {
                        f.scheduler->resume(s.provider);
                    }
                }
            }
            return ended;
        },
        20s);
    EXPECT_TRUE(allEnded) << "a provider never ended";
    EXPECT_TRUE(f.idle(10s)) << "workers still counted: " << f.scheduler->getWorkerCount();
    stop = true;
    sampler.join();

    for (const auto& s : all) {
        EXPECT_EQ(s.provider->finishCount(), 1)
            << "token " << s.token << ": " << s.provider->describe()
            << (f.scheduler->pausedWorkProviderForAsyncToken(s.token) == s.provider ? " (in the paused map)" : "");
    }
    for (const auto& provider : refused) {
        EXPECT_EQ(provider->finishCount(), 0);
        EXPECT_EQ(provider->unitsEnded(), 0u);
    }
    EXPECT_LE(mostWorkers.load(), options.maximumThreadCount);
    EXPECT_EQ(f.scheduler->getWorkProviderCount(), 0u);
    // The timer never had to rescue work that was left with no worker.
    EXPECT_EQ(f.log.countLinesContaining("No worker threads running"), 0);
    for (const std::string& failed : f.asserts.failed()) {
        // Refusals are asserted by the queue and reported to the caller; anything else is a fault.
        const bool refusal = failed.find("Trying to add a provider with zero work!") != std::string::npos;
        EXPECT_TRUE(refusal) << failed;
    }
}

TEST(WorkSchedulerImplConcurrencyTest, EveryAcceptedProviderEndsExactlyOnceUnderRandomClientActions) {
    const unsigned seed = stressSeed();
    std::cout << "scheduler stress seed " << seed << " (set SCHED_STRESS_SEED to repeat)" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 4; ++round) {
        SchedulerOptions options;
        options.maximumThreadCount = 1 + random() % 6;
        options.minimumThreadCount = 1 + random() % options.maximumThreadCount;
        options.activeTransferLimit = 1 + random() % 4;
        options.queuePolicy = static_cast<int32_t>(random() % 2);
        options.logLevel = VESK_LOG_LEVEL_WARN;
        SCOPED_TRACE("round " + std::to_string(round) + " max " + std::to_string(options.maximumThreadCount) + " min " +
                     std::to_string(options.minimumThreadCount) + " limit " +
                     std::to_string(options.activeTransferLimit) + " policy " + std::to_string(options.queuePolicy));
        runRound(seed + static_cast<unsigned>(round), options, 600ms);
    }
}

TEST(WorkSchedulerImplConcurrencyTest, SubmitRacingTheLastWorkersExitNeverStrandsWork) {
    // One worker at most: every submit races the only worker's decision to leave.
    SchedulerFixture f(SchedulerOptions{
        .minimumThreadCount = 1, .maximumThreadCount = 1, .logLevel = VESK_LOG_LEVEL_WARN});
    std::vector<std::shared_ptr<FakeTransfer>> providers;
    const auto deadline = std::chrono::steady_clock::now() + 1500ms;
    for (int round = 0; round < 3000 && std::chrono::steady_clock::now() < deadline; ++round) {
        auto provider = std::make_shared<FakeTransfer>(1);
        ASSERT_NE(f.scheduler->addWorkProvider(provider), 0u);
        providers.push_back(provider);
        // A stranded provider would be run by the pool's one-second rescue timer, which logs it
        // (checked below); the wait itself only bounds a hang, since a loaded machine may take
        // longer than the timer to run an ordinary one.
        ASSERT_TRUE(eventually([&] { return provider->finishCount() == 1; }, 10s)) << "stranded at round " << round;
    }
    EXPECT_TRUE(f.idle());
    EXPECT_EQ(f.log.countLinesContaining("No worker threads running"), 0);
}

// A provider paused while it waits in its queue has nothing running whose end would give its paused
// callback. The callback must not wait for another transfer to end: not for the active place a
// slow transfer holds, nor, through the timer's extra worker, for the only worker.
TEST(WorkSchedulerImplConcurrencyTest, AProviderPausedWhileQueuedHearsOfItWhileAnotherStillRuns) {
    struct Case {
        const char* name;
        SchedulerOptions options;
        bool tickTimer;  // the pool's timer, called by hand: no worker is free without it
    };
    const Case cases[] = {
        {"the only active place held",
         {.minimumThreadCount = 1, .maximumThreadCount = 4, .activeTransferLimit = 1},
         false},
        {"the only worker held", {.minimumThreadCount = 1, .maximumThreadCount = 1}, true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        SchedulerFixture f(row.options);
        auto gate = std::make_shared<vesktest::Gate>();
        auto busy = f.startBlockedOn(gate, 1);
        ASSERT_NE(busy, nullptr);
        auto waiting = std::make_shared<FakeTransfer>(2);
        const unsigned long token = f.scheduler->addWorkProvider(waiting);
        ASSERT_NE(token, 0u);
        EXPECT_EQ(f.scheduler->pause(waiting, false), VESK_ERROR_NONE);
        if (row.tickTimer) {
            f.scheduler->onTimerCallback();
        }
        // The bound only stops a hang: the callback comes as soon as a worker takes it.
        EXPECT_TRUE(eventually([&] { return waiting->pausedNotifications() == 1; }, 10s));
        EXPECT_TRUE(eventually([&] { return f.scheduler->pausedWorkProviderForAsyncToken(token) == waiting; }, 10s));
        EXPECT_EQ(busy->finishCount(), 0);
        EXPECT_EQ(waiting->running(), 0u);
        gate->open();
        EXPECT_TRUE(eventually([&] { return busy->finishCount() == 1; }, 10s));
        EXPECT_EQ(f.scheduler->resume(waiting), token);
        EXPECT_TRUE(eventually([&] { return waiting->finishCount() == 1; }, 10s));
        EXPECT_EQ(waiting->outcome(), FakeTransfer::Outcome::Completed);
        EXPECT_EQ(waiting->pausedNotifications(), 1);
        EXPECT_TRUE(f.idle());
    }
}

}  // namespace
