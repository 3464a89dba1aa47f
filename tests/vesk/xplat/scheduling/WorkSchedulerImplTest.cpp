/*
 * Tests WorkSchedulerImpl one behaviour at a time through SchedulerFixture, which builds a
 * scheduler from SchedulerOptions and records its log lines and failed assertions. FakeTransfer
 * providers count the units that run and end, their finishes, paused notifications and outcome,
 * and they take each unit's behaviour from behaviourFor. A Gate holds units until it is opened, so
 * startBlockedOn can occupy workers while a test sets up queued, paused or cancelled providers.
 * Tests poll with eventually, and most end with f.idle() to see every worker leave.
 */
#include "vesk/xplat/scheduling/WorkSchedulerImpl.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/foundation/AssertionHandler.h"
#include "platform/foundation/ErrorException.h"
#include "tests/vesk/xplat/scheduling/SchedulerFixture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using vesktest::blockedOn;
using vesktest::FakeTransfer;
using vesktest::Gate;
using vesktest::SchedulerFixture;
using vesktest::SchedulerOptions;
using vesktest::StaticProvider;
using vesktest::UnitBehaviour;

// One worker, so that a provider's units start one at a time.
const SchedulerOptions kOneWorker{.minimumThreadCount = 1, .maximumThreadCount = 1};

// Waits for a first onFinish, then requires the count to be exactly 1, so a second finish already
// delivered fails the check.
bool finishedOnce(const std::shared_ptr<FakeTransfer>& provider) {
    return eventually([&] { return provider->finishCount() > 0; }) && provider->finishCount() == 1;
}

TEST(WorkSchedulerImplTest, TokensStartAtOneAndSkipZeroWhenTheCounterWraps) {
    SchedulerFixture f;
    auto first = std::make_shared<FakeTransfer>(1);
    auto second = std::make_shared<FakeTransfer>(1);
    // A fresh scheduler hands out tokens counting up from 1.
    EXPECT_EQ(f.scheduler->addWorkProvider(first), 1u);
    EXPECT_EQ(f.scheduler->addWorkProvider(second), 2u);
    // Token 1 must be free again before the counter comes round to it.
    ASSERT_TRUE(finishedOnce(first));
    ASSERT_TRUE(f.idle());
    // The next token would be ULONG_MAX + 1, which wraps to 0; 0 means refusal, so it is skipped
    // and the third provider gets 1.
    f.scheduler->setLastAsyncTokenForTest(ULONG_MAX);
    auto third = std::make_shared<FakeTransfer>(1);
    EXPECT_EQ(f.scheduler->addWorkProvider(third), 1u);
    // All three, including the one whose token number was reused, complete exactly once.
    for (const auto& p : {first, second, third}) {
        EXPECT_TRUE(finishedOnce(p));
        EXPECT_EQ(p->outcome(), FakeTransfer::Outcome::Completed);
    }
    EXPECT_TRUE(f.idle());
}

TEST(WorkSchedulerImplTest, ProviderWithNothingToStartGivesNoWork) {
    // Without a strategy no worker starts, so the test calls getNextWork itself.
    SchedulerFixture f(SchedulerOptions{.withStrategy = false});
    auto provider = std::make_shared<StaticProvider>(0, 0, 1);  // claims work, hands out none
    // Accepted with token 1 even though it will never hand out a unit.
    EXPECT_EQ(f.scheduler->addWorkProvider(provider), 1u);
    EXPECT_EQ(f.scheduler->getWorkerCount(), 0u);
    EXPECT_EQ(f.scheduler->getNextWork(), nullptr);
    // The empty answer is logged.
    EXPECT_GE(f.log.countLinesContaining("statPtr NULL"), 1);
}

TEST(WorkSchedulerImplTest, PicksAlternateBetweenSendRequestsAndTransfers) {
    // No workers here either: getNextWorkProvider is called directly, with nothing competing for
    // the picks.
    SchedulerFixture f(SchedulerOptions{.withStrategy = false});
    auto transfer = std::make_shared<StaticProvider>(0, 0, 5);
    // A StaticProvider that reports itself as a send request, so it is served from the
    // send-request queue.
    struct SendRequest : StaticProvider {
        using StaticProvider::StaticProvider;
        bool isSendRequest() override { return true; }
    };
    auto sendRequest = std::make_shared<SendRequest>(0, 0, 5);
    const unsigned long transferToken = f.scheduler->addWorkProvider(transfer);
    const unsigned long sendToken = f.scheduler->addWorkProvider(sendRequest);
    std::vector<unsigned long> picks;
    for (int i = 0; i < 4; ++i) {
        picks.push_back(f.scheduler->getNextWorkProvider()->getAsyncToken());
    }
    // The send-request queue comes first in the order of queues.
    EXPECT_EQ(picks, (std::vector<unsigned long>{sendToken, transferToken, sendToken, transferToken}));
    // Picks only choose a provider and take no unit: both providers are still counted, with 5 + 5
    // = 10 units available.
    EXPECT_EQ(f.scheduler->getWorkProviderCount(), 2u);
    EXPECT_EQ(f.scheduler->getAvailableWorkCount(), 10u);
}

// The same alternation through the workers' own loop, which may look for work before it picks.
TEST(WorkSchedulerImplTest, AWorkerServesSendRequestsAndTransfersInTurn) {
    SchedulerFixture f(kOneWorker);
    auto gate = std::make_shared<Gate>();
    // The single worker is held on the gate, so both providers below are queued before any of
    // their units can start.
    auto busy = f.startBlockedOn(gate, 1);
    ASSERT_NE(busy, nullptr);
    std::mutex mutex;
    std::string order;
    // Builds a behaviourFor that appends kind to order, under the mutex, while each unit runs.
    auto recording = [&](char kind) {
        return [&, kind](uint32_t) {
            UnitBehaviour behaviour;
            behaviour.during = [&, kind] {
                std::lock_guard<std::mutex> lock(mutex);
                order += kind;
            };
            return behaviour;
        };
    };
    auto transfer = std::make_shared<FakeTransfer>(3);
    transfer->behaviourFor = recording('T');
    // The third argument makes this provider a send request.
    auto sendRequest = std::make_shared<FakeTransfer>(3, 0, true);
    sendRequest->behaviourFor = recording('S');
    f.scheduler->addWorkProvider(transfer);
    f.scheduler->addWorkProvider(sendRequest);
    // Both wait behind the one worker, which then takes their units one after another.
    gate->open();
    EXPECT_TRUE(finishedOnce(transfer));
    EXPECT_TRUE(finishedOnce(sendRequest));
    EXPECT_TRUE(f.idle());
    std::lock_guard<std::mutex> lock(mutex);
    // Which kind the worker takes first is not fixed, but after that the two must alternate unit
    // by unit.
    EXPECT_TRUE(order == "STSTST" || order == "TSTSTS") << order;
}

TEST(WorkSchedulerImplTest, PausedProviderWaitsInThePausedMapAndResumesUnderItsToken) {
    SchedulerFixture f(kOneWorker);
    auto gate = std::make_shared<Gate>();
    // Three units and one worker: the first unit runs held on the gate and two wait.
    auto provider = f.startBlockedOn(gate, 3);
    ASSERT_NE(provider, nullptr);
    const unsigned long token = provider->getAsyncToken();

    // Paused while a unit runs: it moves to the paused map at once and is found by the paused and
    // any lookups, but no longer by the active one.
    EXPECT_EQ(f.scheduler->pause(provider, false), VESK_ERROR_NONE);
    EXPECT_EQ(f.scheduler->pausedWorkProviderForAsyncToken(token), provider);
    EXPECT_EQ(f.scheduler->anyWorkProviderForAsyncToken(token), provider);
    EXPECT_EQ(f.scheduler->workProviderForAsyncToken(token), nullptr);
    // Pausing again finds it pausing already and changes nothing.
    EXPECT_EQ(f.scheduler->pause(provider, false), VESK_ERROR_NONE);
    EXPECT_EQ(f.scheduler->pausedWorkProviderForAsyncToken(token), provider);

    gate->open();
    // The running unit's end gives the one paused notification; the provider is left unfinished
    // with two units to go.
    ASSERT_TRUE(eventually([&] { return provider->pausedNotifications() == 1; }));
    ASSERT_TRUE(f.idle());
    EXPECT_FALSE(provider->isFinished());
    EXPECT_EQ(f.scheduler->pausedWorkProviderForAsyncToken(token), provider);

    // resume returns the same token and takes it out of the paused map; the remaining units then
    // run to completion.
    EXPECT_EQ(f.scheduler->resume(provider), token);
    EXPECT_EQ(f.scheduler->pausedWorkProviderForAsyncToken(token), nullptr);
    EXPECT_TRUE(finishedOnce(provider));
    EXPECT_EQ(provider->outcome(), FakeTransfer::Outcome::Completed);
    EXPECT_EQ(provider->unitsEnded(), 3u);
    EXPECT_TRUE(f.idle());
    // After the finish, no lookup knows the token.
    EXPECT_EQ(f.scheduler->anyWorkProviderForAsyncToken(token), nullptr);
}

// A provider paused while it waits behind busy workers has nothing running whose end would give
// its paused callback: it stays queued until a worker has handed out the unit that gives it, and
// only then waits in the paused map, where resume finds it.
TEST(WorkSchedulerImplTest, ProviderPausedWhileQueuedGetsItsPausedCallbackFromAWorker) {
    SchedulerFixture f(kOneWorker);
    auto gate = std::make_shared<Gate>();
    auto busy = f.startBlockedOn(gate, 1);
    ASSERT_NE(busy, nullptr);
    auto waiting = std::make_shared<FakeTransfer>(2);
    // Queued behind the held worker, with none of its units started.
    const unsigned long token = f.scheduler->addWorkProvider(waiting);

    EXPECT_EQ(f.scheduler->pause(waiting, false), VESK_ERROR_NONE);
    EXPECT_EQ(f.scheduler->pausedWorkProviderForAsyncToken(token), nullptr) << "its paused callback is still due";
    EXPECT_EQ(f.scheduler->anyWorkProviderForAsyncToken(token), waiting);
    gate->open();
    ASSERT_TRUE(eventually([&] { return waiting->pausedNotifications() == 1; }));
    ASSERT_TRUE(eventually([&] { return f.scheduler->pausedWorkProviderForAsyncToken(token) == waiting; }));
    // Once at rest it is found only in the paused map.
    EXPECT_EQ(f.scheduler->workProviderForAsyncToken(token), nullptr);
    ASSERT_TRUE(f.idle());
    // None of its units ever started: the paused callback came without any unit of its own
    // running.
    EXPECT_EQ(waiting->running(), 0u);
    // At rest: another pause changes nothing and gives no second callback.
    EXPECT_EQ(f.scheduler->pause(waiting, false), VESK_ERROR_NONE);
    EXPECT_TRUE(f.idle());
    EXPECT_EQ(waiting->pausedNotifications(), 1);

    // Resuming from that state runs its two units, with no second paused notification.
    EXPECT_EQ(f.scheduler->resume(waiting), token);
    EXPECT_TRUE(finishedOnce(waiting));
    EXPECT_EQ(waiting->outcome(), FakeTransfer::Outcome::Completed);
    EXPECT_EQ(waiting->pausedNotifications(), 1);
    EXPECT_TRUE(f.idle());
}

TEST(WorkSchedulerImplTest, PausingACancelledProviderReturnsCancelledAndLeavesItQueued) {
    SchedulerFixture f(kOneWorker);
    auto gate = std::make_shared<Gate>();
    auto provider = f.startBlockedOn(gate, 2);
    ASSERT_NE(provider, nullptr);
    const unsigned long token = provider->getAsyncToken();
    // Cancelled while its first unit is held.
    EXPECT_EQ(f.scheduler->cancel(provider), VESK_ERROR_NONE);
    // A pause after a cancel is refused with VESK_ERROR_CANCELLED and changes nothing: the
    // provider stays in the active lookup.
    EXPECT_EQ(f.scheduler->pause(provider, false), VESK_ERROR_CANCELLED);
    EXPECT_EQ(f.scheduler->workProviderForAsyncToken(token), provider);
    EXPECT_EQ(f.scheduler->pausedWorkProviderForAsyncToken(token), nullptr);
    gate->open();
    // Opening the gate lets the held unit end; the provider then finishes once, as cancelled.
    EXPECT_TRUE(finishedOnce(provider));
    EXPECT_EQ(provider->outcome(), FakeTransfer::Outcome::Cancelled);
    EXPECT_TRUE(f.idle());
}

// A client's pause that looked the transfer up just before it ended reaches the scheduler after
// the end: the ended provider must not be kept (the engine would hold its token for ever).
TEST(WorkSchedulerImplTest, PausingAnEndedProviderKeepsNothing) {
    SchedulerFixture f(kOneWorker);
    auto provider = std::make_shared<FakeTransfer>(1);
    const unsigned long token = f.scheduler->addWorkProvider(provider);
    ASSERT_NE(token, 0u);
    // Run to its end before the late pause arrives.
    ASSERT_TRUE(finishedOnce(provider));
    ASSERT_TRUE(f.idle());
    // The pause reports no error yet registers nothing under the token.
    EXPECT_EQ(f.scheduler->pause(provider, false), VESK_ERROR_NONE);
    EXPECT_EQ(f.scheduler->anyWorkProviderForAsyncToken(token), nullptr);
    EXPECT_EQ(f.scheduler->pausedWorkProviderForAsyncToken(token), nullptr);
    // Nothing is in the paused map, so resume refuses with 0 and does not start the provider
    // again; its finish count stays at 1.
    EXPECT_EQ(f.scheduler->resume(provider), 0u);
    EXPECT_EQ(f.scheduler->anyWorkProviderForAsyncToken(token), nullptr);
    EXPECT_EQ(provider->finishCount(), 1);
}

TEST(WorkSchedulerImplTest, CancellingAPausedIdleProviderStillEndsIt) {
    SchedulerFixture f(kOneWorker);
    auto gate = std::make_shared<Gate>();
    auto provider = f.startBlockedOn(gate, 3);
    ASSERT_NE(provider, nullptr);
    const unsigned long token = provider->getAsyncToken();
    // Paused without auto-resume; then the running unit ends, so the provider rests in the paused
    // map with no worker busy on it.
    f.scheduler->pause(provider, false);
    gate->open();
    ASSERT_TRUE(eventually([&] { return provider->pausedNotifications() == 1; }));
    ASSERT_TRUE(f.idle());

    // Cancelling it at rest still ends it: one finish, outcome Cancelled, and the token forgotten.
    EXPECT_EQ(f.scheduler->cancel(provider), VESK_ERROR_NONE);
    EXPECT_TRUE(finishedOnce(provider));
    EXPECT_EQ(provider->outcome(), FakeTransfer::Outcome::Cancelled);
    EXPECT_TRUE(f.idle());
    EXPECT_EQ(f.scheduler->anyWorkProviderForAsyncToken(token), nullptr);
}

TEST(WorkSchedulerImplTest, ResumeClearsPausingSoNoPauseIsReportedAfterIt) {
    SchedulerFixture f(kOneWorker);
    auto gate = std::make_shared<Gate>();
    auto provider = f.startBlockedOn(gate, 3);
    ASSERT_NE(provider, nullptr);
    const unsigned long token = provider->getAsyncToken();
    // Paused and resumed while the first unit is still held.
    f.scheduler->pause(provider, false);
    EXPECT_EQ(f.scheduler->resume(provider), token);
    // resume clears the pausing flag, so the end of the held unit is not taken as a pause.
    EXPECT_FALSE(provider->isPausing());
    gate->open();
    EXPECT_TRUE(finishedOnce(provider));
    // There is never a paused notification, and all units complete.
    EXPECT_EQ(provider->pausedNotifications(), 0);
    EXPECT_EQ(provider->outcome(), FakeTransfer::Outcome::Completed);
}

TEST(WorkSchedulerImplTest, RefusedResumeLeavesTheProviderPaused) {
    SchedulerFixture f(kOneWorker);
    auto gate = std::make_shared<Gate>();
    auto provider = f.startBlockedOn(gate, 1);
    ASSERT_NE(provider, nullptr);
    const unsigned long token = provider->getAsyncToken();
    f.scheduler->pause(provider, false);
    // Its only unit is running: nothing to start, so the queue refuses it. That is an ordinary
    // answer to a resume, not a broken expectation: no assertion fails.
    EXPECT_EQ(f.scheduler->resume(provider), 0u);
    // Refused, so nothing of the pause is undone: it is still pausing, and still parked.
    EXPECT_TRUE(provider->isPausing());
    EXPECT_EQ(f.scheduler->pausedWorkProviderForAsyncToken(token), provider);
    EXPECT_TRUE(f.asserts.failed().empty());
    gate->open();
    // Its running unit's end brings it to rest paused, with its paused notification.
    EXPECT_TRUE(eventually([&] { return provider->pausedNotifications() == 1; }));
    EXPECT_FALSE(provider->isFinished());
    EXPECT_TRUE(eventually([&] { return f.scheduler->pausedWorkProviderForAsyncToken(token) == provider; }));
    // A resume after that is taken, and the provider ends as it would have.
    EXPECT_EQ(f.scheduler->resume(provider), token);
    EXPECT_TRUE(finishedOnce(provider));
    EXPECT_EQ(provider->outcome(), FakeTransfer::Outcome::Completed);
    EXPECT_TRUE(f.idle());
    EXPECT_EQ(f.scheduler->pausedWorkProviderForAsyncToken(token), nullptr);
}

TEST(WorkSchedulerImplTest, ProviderWithoutWorkIsRefusedAtSubmit) {
    SchedulerFixture f;
    // Zero units: nothing to run.
    auto provider = std::make_shared<FakeTransfer>(0);
    provider->neverEnd();
    // Refused with 0: no provider is counted and no worker starts.
    EXPECT_EQ(f.scheduler->addWorkProvider(provider), 0u);
    EXPECT_EQ(f.scheduler->getWorkProviderCount(), 0u);
    EXPECT_EQ(f.scheduler->getWorkerCount(), 0u);
    // The refusal is logged under token 1, so a token was drawn before the provider was turned
    // away.
    EXPECT_EQ(f.log.countLinesContaining("WorkSchedulerImpl.submit Work Provider with token 1 was not accepted"), 1);
}

TEST(WorkSchedulerImplTest, AutoResumeRequeuesWhenTheRunningUnitsHaveEnded) {
    SchedulerFixture f(kOneWorker);
    auto gate = std::make_shared<Gate>();
    // Four units, the first held on the gate.
    auto provider = f.startBlockedOn(gate, 4);
    ASSERT_NE(provider, nullptr);
    // The second argument asks for an automatic resume.
    f.scheduler->pause(provider, true);
    gate->open();
    // With no resume call, the provider is requeued once its running unit has ended, and it
    // completes all four units.
    EXPECT_TRUE(finishedOnce(provider));
    EXPECT_EQ(provider->outcome(), FakeTransfer::Outcome::Completed);
    EXPECT_EQ(provider->unitsEnded(), 4u);
    EXPECT_TRUE(f.idle());
}

TEST(WorkSchedulerImplTest, ExceptionOutOfAUnitStillReachesOnFinish) {
    SchedulerFixture f;
    auto provider = std::make_shared<FakeTransfer>(3);
    // Only the unit at index 1 throws; the units before and after it run normally.
    provider->behaviourFor = [](uint32_t index) {
        UnitBehaviour behaviour;
        behaviour.throws = index == 1;
        return behaviour;
    };
    f.scheduler->addWorkProvider(provider);
    EXPECT_TRUE(finishedOnce(provider));
    // The throwing unit still counts as ended, so all three are.
    EXPECT_EQ(provider->unitsEnded(), 3u);
    // The provider hears of each unit's end before its onFinish, the thrown one included.
    EXPECT_EQ(provider->unitsEndedBeforeFinish(), 3u);
    EXPECT_TRUE(f.idle());
    // The throw is logged once, without any detail of what was thrown, and is not treated as a
    // failed assertion.
    EXPECT_EQ(f.log.countLinesContaining("work item ended with an unknown exception"), 1);
    EXPECT_TRUE(f.asserts.failed().empty());
}

// Of an exception out of a unit, the log describes only the platform's own objects: any other
// exception's text is some library's, which may carry a URL with its query or a credential.
TEST(WorkSchedulerImplTest, AUnitsExceptionIsDescribedOnlyWhenItIsThePlatformsOwn) {
    // A platform error with a localized description; its description() is expected verbatim in the
    // log line.
    const platform::Error error(platform::kPOSIXErrorDomain, 2, {{platform::kLocalizedDescriptionKey, "No such file"}});
    struct Case {
        const char* name;
        std::function<void()> throwIt;
        std::string line;
    };
    const Case cases[] = {
        {"a platform error", [error] { throw platform::ErrorException(error); },
         "WorkScheduler.workerCallback work item ended with an exception: " + error.description()},
        {"the platform's broken precondition",
         [] { throw platform::InternalInconsistencyException("Invalid parameter not satisfying: stream"); },
         "WorkScheduler.workerCallback work item ended with an exception: Invalid parameter not satisfying: stream"},
        {"a library's exception", [] { throw std::runtime_error("GET https://store.example/a?sig=SECRET failed"); },
         "WorkScheduler.workerCallback work item ended with an unknown exception"},
        {"memory", [] { throw std::bad_alloc(); },
         "WorkScheduler.workerCallback work item ended with an unknown exception"},
        {"not an exception class", [] { throw 7; },
         "WorkScheduler.workerCallback work item ended with an unknown exception"},
    };
    // Each case gets a fresh fixture, so the log counts below see only that case's single unit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SchedulerFixture f;
        auto provider = std::make_shared<FakeTransfer>(1);
        provider->behaviourFor = [throwIt = c.throwIt](uint32_t) {
            UnitBehaviour behaviour;
            behaviour.during = throwIt;
            return behaviour;
        };
        f.scheduler->addWorkProvider(provider);
        EXPECT_TRUE(finishedOnce(provider));
        EXPECT_TRUE(f.idle());
        // Exactly the expected line appears, and no other end line for the same unit.
        EXPECT_EQ(f.log.countLinesContaining(c.line), 1);
        EXPECT_EQ(f.log.countLinesContaining("work item ended"), 1);
        // The library exception's text carries the SECRET marker, which must never reach the log.
        EXPECT_EQ(f.log.countLinesContaining("SECRET"), 0);
    }
}

TEST(WorkSchedulerImplTest, TimedOutUnitEndsItsWorkerOnlyAboveTheMinimum) {
    struct Case {
        const char* name;
        uint32_t minimum;
        // How many workers are expected to log leaving because onFinish returned false.
        int workersLeavingOnFinish;
    };
    const Case cases[] = {
        {"above the minimum", 1, 1},
        {"at the minimum", 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Up to four workers, with the minimum either below that or equal to it.
        SchedulerFixture f(SchedulerOptions{.minimumThreadCount = c.minimum, .maximumThreadCount = 4});
        auto timedOutGate = std::make_shared<Gate>();
        auto othersGate = std::make_shared<Gate>();
        auto provider = std::make_shared<FakeTransfer>(4);
        // Unit 0 times out and waits on its own gate; the other three share a gate, so the two
        // groups can be released separately.
        provider->behaviourFor = [timedOutGate, othersGate](uint32_t index) {
            UnitBehaviour behaviour;
            behaviour.timesOut = index == 0;
            auto gate = index == 0 ? timedOutGate : othersGate;
            behaviour.during = [gate] { gate->wait(); };
            return behaviour;
        };
        f.scheduler->addWorkProvider(provider);
        // All four units running means all four workers are busy.
        ASSERT_TRUE(eventually([&] { return provider->running() == 4; }));
        EXPECT_EQ(f.scheduler->getWorkerCount(), 4u);
        // The timed-out unit ends first, while all four workers still run. Its worker decides
        // whether to leave after the provider has heard of the end: the others stay held until
        // that worker has gone (on that decision, or for want of a next unit), or they could leave
        // first and bring the count down to the minimum before the decision is made.
        timedOutGate->open();
        ASSERT_TRUE(eventually([&] { return provider->unitsEnded() == 1; }));
        // In both cases one worker is gone before the other three may end.
        ASSERT_TRUE(eventually([&] { return f.scheduler->getWorkerCount() == 3u; }));
        othersGate->open();
        EXPECT_TRUE(finishedOnce(provider));
        EXPECT_TRUE(f.idle());
        // A worker logs its leaving after it was uncounted.
        const auto leftOnFinish = [&f] {
            return f.log.countLinesContaining(
                "WorkScheduler.workerCallback-out (onFinish returned false to terminate)");
        };
        // Waits for the leaving lines to appear, then requires the exact count: one above the
        // minimum, none at it.
        EXPECT_TRUE(eventually([&] { return leftOnFinish() >= c.workersLeavingOnFinish; }));
        EXPECT_EQ(leftOnFinish(), c.workersLeavingOnFinish);
    }
}

TEST(WorkSchedulerImplTest, WorkersNeverExceedTheMaximum) {
    // Twelve units across six providers, all admitted under a limit of 8 and served in turn, but
    // with at most three workers.
    SchedulerFixture f(SchedulerOptions{.maximumThreadCount = 3, .activeTransferLimit = 8, .queuePolicy = 1});
    auto gate = std::make_shared<Gate>();
    std::vector<std::shared_ptr<FakeTransfer>> providers;
    for (int i = 0; i < 6; ++i) {
        providers.push_back(std::make_shared<FakeTransfer>(2));
        providers.back()->behaviourFor = blockedOn(gate);
        f.scheduler->addWorkProvider(providers.back());
    }
    // Waits until the pool reaches its maximum of 3.
    ASSERT_TRUE(eventually([&] { return f.scheduler->getWorkerCount() == 3; }));
    uint32_t running = 0;
    for (const auto& p : providers) {
        running += p->running();
    }
    // With every unit held on the gate, no more units run than there are workers.
    EXPECT_LE(running, 3u);
    gate->open();
    // Each provider finishes once after the gate opens.
    for (const auto& p : providers) {
        EXPECT_TRUE(finishedOnce(p));
    }
    EXPECT_TRUE(f.idle());
}

TEST(WorkSchedulerImplTest, MonitorRecordReachesTheProviderWhenAMonitorCallbackIsRegistered) {
    // With a monitor interval set and a callback registered (one that ignores what it gets), the
    // provider receives one monitor record.
    SchedulerFixture f(SchedulerOptions{.monitorInterval = 2000});
    f.registry->registerMonitorCallback([](vesk_engine_handle, vesk_monitor_callback_selector, const void*, uint64_t,
                                           void*) {});
    auto provider = std::make_shared<FakeTransfer>(1);
    f.scheduler->addWorkProvider(provider);
    ASSERT_TRUE(finishedOnce(provider));
    const auto records = provider->monitorRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].selector, VESK_MONITOR_FIXED_THREADS_STRATEGY);
    // The record arrives as raw bytes of exactly the struct's size.
    ASSERT_EQ(records[0].bytes.size(), sizeof(vesk_monitor_fixed_threads_strategy));
    vesk_monitor_fixed_threads_strategy record;
    // memcpy into a local struct reads the bytes without relying on the buffer's alignment.
    std::memcpy(&record, records[0].bytes.data(), sizeof record);
    // One worker and one provider at the time of the record; the strategy's target is 4.
    EXPECT_EQ(record.workerCount, 1u);
    EXPECT_EQ(record.workProviderCount, 1u);
    EXPECT_EQ(record.targetThreadCount, 4u);

    auto unmonitored = std::make_shared<FakeTransfer>(1);
    // Unregistering the callback stops records for later providers.
    f.registry->registerMonitorCallback(nullptr);
    f.scheduler->addWorkProvider(unmonitored);
    ASSERT_TRUE(finishedOnce(unmonitored));
    EXPECT_TRUE(unmonitored->monitorRecords().empty());
}

TEST(WorkSchedulerImplTest, RemovingAnUnknownProviderOnlyLogs) {
    SchedulerFixture f;
    // Never added, so the scheduler has no entry under token 42.
    auto stranger = std::make_shared<StaticProvider>(42, 0, 1);
    f.scheduler->removeWorkProvider(stranger);
    // The miss is logged with the provider's token, and nothing else changes.
    EXPECT_EQ(f.log.countLinesContaining(
                  "WorkSchedulerImpl.removeWorkProvider Work Provider with token 42 could not be found"),
              1);
    EXPECT_EQ(f.scheduler->getWorkProviderCount(), 0u);
}

TEST(WorkSchedulerImplTest, ShutdownCancelsQuietlyRefusesSubmitsAndWaitsForRunningUnits) {
    // Held in a unique_ptr so that its scheduler can be reset on another thread while the test
    // goes on. A limit of 1 keeps waiting and paused out of the active place that running holds.
    auto f = std::make_unique<SchedulerFixture>(SchedulerOptions{.activeTransferLimit = 1});
    auto gate = std::make_shared<Gate>();
    auto running = std::make_shared<FakeTransfer>(2);
    running->behaviourFor = blockedOn(gate);
    auto waiting = std::make_shared<FakeTransfer>(2);
    auto paused = std::make_shared<FakeTransfer>(2);
    f->scheduler->addWorkProvider(running);
    // Waits until running holds a worker before the others are added.
    ASSERT_TRUE(eventually([&] { return running->running() > 0; }));
    f->scheduler->addWorkProvider(waiting);
    f->scheduler->addWorkProvider(paused);
    // paused is paused while it is still queued.
    f->scheduler->pause(paused, false);

    // A raw pointer kept for use during the reset, only while the destructor is held waiting on
    // the gate.
    vesk::WorkSchedulerImpl* scheduler = f->scheduler.get();
    // The destructor runs on another thread because it blocks until the held unit ends.
    auto destroyed = std::async(std::launch::async, [&] { f->scheduler.reset(); });
    ASSERT_TRUE(eventually([&] {
        return running->quietlyCancelled() && waiting->quietlyCancelled() && paused->quietlyCancelled();
    }));
    // The destructor is waiting for the running unit: nothing new is accepted meanwhile.
    EXPECT_EQ(destroyed.wait_for(50ms), std::future_status::timeout);
    // A submit during shutdown is refused with 0.
    EXPECT_EQ(scheduler->addWorkProvider(std::make_shared<FakeTransfer>(1)), 0u);
    gate->open();
    // Opening the gate lets the running unit end and the destructor return.
    ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready);
    // The running provider still gets its one finish once its held unit has ended.
    EXPECT_EQ(running->finishCount(), 1);
    EXPECT_EQ(waiting->finishCount(), 0);  // quietly dropped: no final notification at shutdown
}

}  // namespace
