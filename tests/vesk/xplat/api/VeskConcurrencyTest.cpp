/*
 * Drives the engine's C API from several threads against a fake transport. The factory's
 * FakeScript says how each unit ends, and a Gate can hold workers mid-transfer. The tests check
 * that veskDestroy returns while transfers are queued and running, and that handle copies survive
 * it. They check that callbacks may call back into their own engine, and that dropping the last
 * handle inside a callback tears the engine down elsewhere, exactly once. They also check that
 * every started transfer gets exactly one final notification.
 */
#include "vesk/xplat/api/vesk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/Watchdog.h"
#include "tests/support/vesk/DestroysFromItsLog.h"
#include "tests/support/vesk/EngineTestSupport.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/seams/EngineSession.h"

namespace {

using vesktest::DestroysFromItsLog;
using vesktest::FakeOutcome;
using vesktest::FakeScript;
using vesktest::Gate;
using vesktest::makeTestEngine;
using vesktest::RecordingClient;
using vesktest::TestEngine;

using testsupport::runWithWatchdog;

// Each test runs with a testsupport::ScopedHome in place for its whole run.
class VeskConcurrencyTest : public ::testing::Test {
protected:
    testsupport::ScopedHome home_;
};

// Fifty transfers alternate between veskSendRequest and veskDownloadToMemory, with the fourth
// argument varied by i % 5 and i % 3. Every unit is held at the gate, so destroy meets a mix of
// running and queued work.
TEST_F(VeskConcurrencyTest, DestroyWithFiftyTransfersQueuedAndRunningReturnsAndNothingFollows) {
    TestEngine engine = makeTestEngine();
    RecordingClient::registerAll(engine.handle);
    auto gate = std::make_shared<Gate>();
    engine.factory->setScript(FakeScript{3, FakeOutcome::Complete, gate});
    RecordingClient client;
    for (int i = 0; i < 50; ++i) {
        unsigned long token = 0;
        const vesk_error error =
            i % 2 == 0
                ? veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, "https://x/", i % 5, 0, &client, &token)
                : veskDownloadToMemory(engine.handle, "https://y/", VESK_TRANSFER_TYPE_DEFAULT, i % 3, &client, &token);
        ASSERT_EQ(error, VESK_ERROR_NONE);
    }
    // Some units are running (held at the gate), the rest are queued.
    ASSERT_TRUE(testsupport::eventually([&] { return gate->waiting() >= 1; }));

    // Fails the test, rather than hanging it, if veskDestroy blocks for more than 30 seconds.
    runWithWatchdog("veskDestroy", std::chrono::seconds(30),
                    [&] { EXPECT_EQ(veskDestroy(&engine.handle), VESK_ERROR_NONE); });
    // Marks the client so that any callback after destroy can be told apart; the checks below
    // expect none.
    client.engineDestroyed = true;
    EXPECT_EQ(engine.handle, nullptr);
    // The workers have left: opening the gate now reaches nobody.
    gate->open();
    EXPECT_EQ(gate->waiting(), 0);
    EXPECT_EQ(client.lateCallbacks, 0);
    // Queued and running transfers end without notification at shutdown.
    EXPECT_EQ(client.finals(), 0);
}

// The canceller thread hammers cancel, resume and pause through a copy of the handle while the
// main thread destroys the engine through the original.
TEST_F(VeskConcurrencyTest, CancelThroughACopiedHandleWhileTheEngineIsDestroyed) {
    TestEngine engine = makeTestEngine();
    RecordingClient::registerAll(engine.handle);
    auto gate = std::make_shared<Gate>();
    engine.factory->setScript(FakeScript{2, FakeOutcome::Complete, gate});
    RecordingClient client;
    std::vector<unsigned long> tokens;
    for (int i = 0; i < 20; ++i) {
        unsigned long token = 0;
        ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, "https://x/", 0, 0, &client, &token), 0);
        tokens.push_back(token);
    }
    // The copy shares ownership of the engine object, so it stays valid after veskDestroy nulls
    // engine.handle.
    vesk_engine_handle copy = engine.handle;
    std::atomic<bool> destroyed{false};
    std::atomic<int> unexpected{0};
    std::thread canceller([&] {
        while (!destroyed) {
            for (unsigned long token : tokens) {
                const vesk_error e = veskCancel(copy, token);
                // Any of these results is acceptable, depending on whether the transfer, or the
                // engine, is gone when the call lands.
                if (e != VESK_ERROR_NONE && e != VESK_ERROR_CANCELLED && e != VESK_ERROR_NOT_CANCELLABLE &&
                    e != VESK_ERROR_INVALID_PARAMETERS && e != VESK_ERROR_INSTANCE_RELEASED) {
                    ++unexpected;
                }
                unsigned long resumed = 0;
                veskResume(copy, token, nullptr, &resumed);
                veskPause(copy, token);
            }
        }
        // After the destroy, the copy still names a live object that answers "released".
        EXPECT_EQ(veskCancel(copy, tokens.front()), VESK_ERROR_INSTANCE_RELEASED);
    });
    // Destroy should meet at least one unit running at the gate, or one already finished.
    ASSERT_TRUE(testsupport::eventually([&] { return gate->waiting() >= 1 || client.finals() > 0; }));
    runWithWatchdog("veskDestroy", std::chrono::seconds(30),
                    [&] { EXPECT_EQ(veskDestroy(&engine.handle), VESK_ERROR_NONE); });
    destroyed = true;
    canceller.join();
    EXPECT_EQ(unexpected, 0);
    // Opening the gate after destroy releases nothing that could still call back.
    gate->open();
    // Destroying the copy of an already released engine still returns VESK_ERROR_NONE.
    EXPECT_EQ(veskDestroy(&copy), VESK_ERROR_NONE);
}

// A transfer context whose completion calls back into the engine that completed it.
struct Reentrant {
    // Tokens are read on a worker inside the callback, so they are atomic.
    std::atomic<unsigned long> cancelToken{0};
    std::atomic<unsigned long> pauseToken{0};
    RecordingClient* started = nullptr;
    // Results start at -1 so that a call never made can be told from any real result.
    vesk_error cancelResult = -1;
    vesk_error pauseResult = -1;
    vesk_error sendResult = -1;
    vesk_error destroyResult = -1;
    // Set last in the callback, so once it reads true, all the results above are written.
    std::atomic<bool> done{false};
    bool tryDestroy = false;
};

// Every context of these tests starts with this tag, so the shared callbacks can tell them apart.
struct Tagged {
    // True when object points to a Reentrant; false when it points to a RecordingClient.
    bool reentrant;
    void* object;
};

// One completion callback serves every transfer of these tests; the tag routes plain clients to
// RecordingClient and runs the reentrant calls for a Reentrant.
void taggedCompletion(vesk_engine_handle engine, void* context) {
    auto* tagged = static_cast<Tagged*>(context);
    if (!tagged->reentrant) {
        RecordingClient::onCompletion(engine, tagged->object);
        return;
    }
    auto* r = static_cast<Reentrant*>(tagged->object);
    r->cancelResult = veskCancel(engine, r->cancelToken);
    r->pauseResult = veskPause(engine, r->pauseToken);
    // Static, so the context passed to the new request outlives this callback; each call
    // overwrites it.
    static Tagged startedTag;
    startedTag = Tagged{false, r->started};
    unsigned long token = 0;
    r->sendResult = veskSendRequest(engine, VESK_HTTP_VERB_POST, "https://z/", 0, 0, &startedTag, &token);
    if (r->tryDestroy) {
        // veskDestroy nulls the handle it is given, so it gets a local copy and the engine
        // argument stays intact.
        vesk_engine_handle own = engine;
        r->destroyResult = veskDestroy(&own);
    }
    r->done = true;
}

// Reentrant contexts ignore cancellation and pause notifications; only plain clients record them.
void taggedCancellation(vesk_engine_handle engine, void* context) {
    auto* tagged = static_cast<Tagged*>(context);
    if (!tagged->reentrant) {
        RecordingClient::onCancellation(engine, tagged->object);
    }
}

void taggedPaused(vesk_engine_handle engine, void* context) {
    auto* tagged = static_cast<Tagged*>(context);
    if (!tagged->reentrant) {
        RecordingClient::onPaused(engine, tagged->object);
    }
}

void ignoreStatusLine(vesk_engine_handle, const char*, vesk_http_status, const char*, void*) {}
void ignoreError(vesk_engine_handle, vesk_error, const char*, void*) {}

// Runs once with the callback cancelling, pausing and sending on its own engine, and once also
// trying to destroy that engine.
TEST_F(VeskConcurrencyTest, CallbacksMayCancelPauseAndStartOnTheirOwnEngine) {
    struct Row {
        const char* name;
        bool tryDestroy;
    };
    const Row rows[] = {{"cancel, pause and send", false}, {"and destroy", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestEngine engine = makeTestEngine();
        veskRegisterCompletionCallback(engine.handle, taggedCompletion);
        veskRegisterCancellationCallback(engine.handle, taggedCancellation);
        veskRegisterPausedCallback(engine.handle, taggedPaused);
        veskRegisterStatusLineCallback(engine.handle, ignoreStatusLine);
        veskRegisterErrorCallback(engine.handle, ignoreError);

        RecordingClient held;
        RecordingClient started;
        // Both held transfers share one client, so its counters add up over the two.
        Tagged heldTag{false, &held};
        auto gate = std::make_shared<Gate>();
        engine.factory->setScript(FakeScript{1, FakeOutcome::Complete, gate});
        unsigned long toCancel = 0;
        unsigned long toPause = 0;
        ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, "https://c/", 0, 0, &heldTag, &toCancel), 0);
        ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, "https://p/", 0, 0, &heldTag, &toPause), 0);
        // Both held transfers must be at the gate before the reentrant transfer runs.
        ASSERT_TRUE(testsupport::eventually([&] { return gate->waiting() == 2; }));

        Reentrant reentrant;
        reentrant.cancelToken = toCancel;
        reentrant.pauseToken = toPause;
        reentrant.started = &started;
        reentrant.tryDestroy = row.tryDestroy;
        Tagged reentrantTag{true, &reentrant};
        // The reentrant transfer and the one it starts run without a gate and complete at once.
        engine.factory->setScript(FakeScript{1, FakeOutcome::Complete, nullptr});
        unsigned long token = 0;
        ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, "https://r/", 0, 0, &reentrantTag, &token), 0);

        // A deadlock of the callback against its engine shows as a watchdog failure rather than a
        // hung test.
        runWithWatchdog("a callback calling into its engine", std::chrono::seconds(5), [&] {
            ASSERT_TRUE(testsupport::eventually([&] { return reentrant.done.load(); }, std::chrono::seconds(4)));
            ASSERT_TRUE(testsupport::eventually([&] { return started.completions == 1; }, std::chrono::seconds(4)));
            ASSERT_TRUE(testsupport::eventually([&] { return held.cancellations == 1; }, std::chrono::seconds(4)));
        });
        EXPECT_EQ(reentrant.cancelResult, VESK_ERROR_NONE);
        EXPECT_EQ(reentrant.pauseResult, VESK_ERROR_NONE);
        EXPECT_EQ(reentrant.sendResult, VESK_ERROR_NONE);
        if (row.tryDestroy) {
            // Refused: the engine would wait for the worker running this very callback.
            EXPECT_EQ(reentrant.destroyResult, VESK_ERROR_OPERATION_ERROR);
        }
        // Releasing the gate lets the paused transfer report its pause.
        gate->open();
        EXPECT_TRUE(testsupport::eventually([&] { return held.paused == 1; }));
        EXPECT_EQ(veskDestroy(&engine.handle), VESK_ERROR_NONE);
    }
}

// Counts invalidate calls, which shows whether, and how often, the engine tore its session down.
class CountingSession : public vesk::EngineSession {
public:
    void invalidate() override { ++invalidations; }
    std::atomic<int> invalidations{0};
};

// The completion callback waits until the client has dropped its own handle, so that the handle
// the callback was given is the engine's last.
struct LastHandle {
    // Guards both flags; changed is signalled whenever either flag is set.
    std::mutex mutex;
    std::condition_variable changed;
    bool inCallback = false;
    bool clientDropped = false;
};

void holdUntilTheClientLetsGo(vesk_engine_handle, void* context) {
    auto* last = static_cast<LastHandle*>(context);
    std::unique_lock<std::mutex> lock(last->mutex);
    last->inCallback = true;
    last->changed.notify_all();
    // Bounded at ten seconds so the worker is not stuck forever if the test fails before dropping
    // its handle.
    last->changed.wait_for(lock, std::chrono::seconds(10), [&] { return last->clientDropped; });
}

TEST_F(VeskConcurrencyTest, TheLastHandleGoingInsideACallbackTearsTheEngineDownElsewhere) {
    auto session = std::make_shared<CountingSession>();
    vesk::VeskEngineParts parts = vesk::VeskEngineFactory::defaultParts();
    // The engine gets a shared session the test keeps, so the count can be read after the engine
    // is gone.
    parts.makeSession = [session](const vesk_configuration&, const void*) { return session; };
    TestEngine engine = makeTestEngine(nullptr, parts);
    veskRegisterCompletionCallback(engine.handle, holdUntilTheClientLetsGo);
    veskRegisterStatusLineCallback(engine.handle, ignoreStatusLine);
    veskRegisterErrorCallback(engine.handle, ignoreError);
    veskRegisterCancellationCallback(engine.handle, [](vesk_engine_handle, void*) {});
    LastHandle last;
    unsigned long token = 0;
    ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, "https://x/", 0, 0, &last, &token), 0);
    {
        std::unique_lock<std::mutex> lock(last.mutex);
        // Wait until the worker is inside the callback before dropping the client's handle.
        ASSERT_TRUE(last.changed.wait_for(lock, std::chrono::seconds(10), [&] { return last.inCallback; }));
    }
    // After this, the only handle left is the one the callback holds.
    engine.handle.reset();
    {
        std::lock_guard<std::mutex> lock(last.mutex);
        last.clientDropped = true;
        last.changed.notify_all();
    }
    // The engine is torn down once the callback returns, off the worker, exactly once.
    EXPECT_TRUE(testsupport::eventually([&] { return session->invalidations == 1; }));
    // Checked again after the wait, to catch a second teardown that arrived in between.
    EXPECT_EQ(session->invalidations, 1);
}

// A logging callback on an engine worker either calls veskDestroy or drops the last handle of that
// engine. The first must be refused; the second must tear the engine down once, off that thread.
TEST_F(VeskConcurrencyTest, DestroyingTheEngineFromItsLoggingCallbackOnAnEngineThreadFreesNothingUnderIt) {
    struct Case {
        const char* name;
        bool dropInstead;
    };
    const Case cases[] = {{"veskDestroy", false}, {"the last handle dropped", true}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        auto session = std::make_shared<CountingSession>();
        vesk::VeskEngineParts parts = vesk::VeskEngineFactory::defaultParts();
        parts.makeSession = [session](const vesk_configuration&, const void*) { return session; };
        TestEngine engine = makeTestEngine(nullptr, parts);
        RecordingClient::registerAll(engine.handle);
        RecordingClient client;
        auto gate = std::make_shared<Gate>();
        engine.factory->setScript(FakeScript{1, FakeOutcome::Complete, gate});
        unsigned long token = 0;
        ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, "https://x/", 0, 0, &client, &token), 0);
        ASSERT_TRUE(testsupport::eventually([&] { return gate->waiting() == 1; }));

        DestroysFromItsLog log;
        log.dropInstead = row.dropInstead;
        // Trace level makes sure the worker's logging reaches the callback.
        veskSetLogLevel(VESK_LOG_LEVEL_TRACE);
        veskRegisterLoggingCallback(DestroysFromItsLog::callback, &log);
        {
            // The callback reads handle and armed from a worker, so they are set under its mutex.
            std::lock_guard<std::mutex> lock(log.mutex);
            log.handle = engine.handle;
            log.armed = true;
        }
        if (row.dropInstead) {
            // In this case the log's copy becomes the engine's last handle.
            engine.handle.reset();
        }
        // The worker logs as its unit ends.
        gate->open();
        runWithWatchdog("an engine destroyed from its logging callback", std::chrono::seconds(20), [&] {
            ASSERT_TRUE(testsupport::eventually([&] { return log.tried.load(); }, std::chrono::seconds(10)));
            if (row.dropInstead) {
                // Torn down exactly once, off the engine's thread.
                EXPECT_TRUE(testsupport::eventually([&] { return session->invalidations == 1; },
                                                    std::chrono::seconds(10)));
                return;
            }
            ASSERT_TRUE(testsupport::eventually([&] { return log.answer != -1; }, std::chrono::seconds(10)));
            // Refused, as inside a client callback: the engine goes on as it was.
            EXPECT_EQ(log.answer, VESK_ERROR_OPERATION_ERROR);
            EXPECT_TRUE(testsupport::eventually([&] { return client.completions == 1; }, std::chrono::seconds(10)));
            EXPECT_EQ(session->invalidations, 0);
            engine.factory->setScript(FakeScript{1, FakeOutcome::Complete, nullptr});
            RecordingClient second;
            unsigned long again = 0;
            EXPECT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, "https://y/", 0, 0, &second, &again), 0);
            EXPECT_TRUE(testsupport::eventually([&] { return second.completions == 1; }, std::chrono::seconds(10)));
            EXPECT_EQ(veskDestroy(&engine.handle), VESK_ERROR_NONE);
            // Only this explicit destroy invalidates the session.
            EXPECT_EQ(session->invalidations, 1);
        });
        // The logging callback and level are not tied to one engine, so they are restored for
        // later tests.
        veskRegisterLoggingCallback(nullptr, nullptr);
        veskSetLogLevel(VESK_LOG_LEVEL_WARN);
    }
}

// A transfer paused while it waited in the queue gets its paused callback from a unit of its own;
// a cancel from inside that callback finds it still queued. It must end with its cancellation, not
// be parked as paused after the cancel (where only another call of the client would find it).
struct CancelsWhenPaused {
    bool cancelOnPause = false;
    std::atomic<unsigned long> token{0};
    std::atomic<int> paused{0};
    std::atomic<int> finals{0};
    std::atomic<int> cancellations{0};
};
// Completion callback; completions and cancellations both count as finals.
void countFinal(vesk_engine_handle, void* context) { ++static_cast<CancelsWhenPaused*>(context)->finals; }
void countCancellation(vesk_engine_handle, void* context) {
    auto* client = static_cast<CancelsWhenPaused*>(context);
    // The test waits for `finals`: counted last, so that the cancellation is counted when it sees it.
    ++client->cancellations;
    ++client->finals;
}
// Paused callback; for the queued transfer it cancels the same transfer from inside the
// notification.
void cancelWhenPaused(vesk_engine_handle engine, void* context) {
    auto* client = static_cast<CancelsWhenPaused*>(context);
    ++client->paused;
    if (client->cancelOnPause) veskCancel(engine, client->token);
}

TEST_F(VeskConcurrencyTest, ACancelFromThePausedCallbackOfAQueuedTransferEndsIt) {
    vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
    // With one active transfer allowed, the second request must wait in the queue behind the gated
    // one.
    configuration.activeTransferLimit = 1;
    TestEngine engine = makeTestEngine(&configuration);
    veskRegisterCompletionCallback(engine.handle, countFinal);
    veskRegisterCancellationCallback(engine.handle, countCancellation);
    veskRegisterPausedCallback(engine.handle, cancelWhenPaused);
    veskRegisterStatusLineCallback(engine.handle, ignoreStatusLine);
    veskRegisterErrorCallback(engine.handle, ignoreError);

    // The one transfer that may run holds the queue until the gate opens.
    auto gate = std::make_shared<Gate>();
    engine.factory->setScript(FakeScript{1, FakeOutcome::Complete, gate});
    CancelsWhenPaused blocker;
    unsigned long blockerToken = 0;
    ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, "https://x/", 0, 0, &blocker, &blockerToken), 0);
    ASSERT_TRUE(testsupport::eventually([&] { return gate->waiting() == 1; }));

    engine.factory->setScript(FakeScript{1, FakeOutcome::Complete, nullptr});
    CancelsWhenPaused queued;
    queued.cancelOnPause = true;
    unsigned long token = 0;
    ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, "https://x/", 0, 0, &queued, &token), 0);
    // Stored before the pause, so the paused callback finds the token to cancel.
    queued.token = token;
    // Pauses the transfer while it is still queued.
    ASSERT_EQ(veskPause(engine.handle, token), VESK_ERROR_NONE);
    gate->open();

    // Each transfer must reach exactly one final: the blocker its completion, the queued one its
    // cancellation.
    EXPECT_TRUE(testsupport::eventually([&] { return queued.finals == 1 && blocker.finals == 1; }));
    EXPECT_EQ(queued.paused, 1);
    EXPECT_EQ(queued.cancellations, 1);
    EXPECT_EQ(queued.finals, 1);
    EXPECT_EQ(blocker.finals, 1);
    EXPECT_EQ(veskDestroy(&engine.handle), VESK_ERROR_NONE);
}

// Every transfer whose start succeeded gets exactly one final notification while clients cancel,
// pause and resume at random from two threads.
TEST_F(VeskConcurrencyTest, EveryStartedTransferEndsWithExactlyOneFinalNotification) {
    TestEngine engine = makeTestEngine();
    RecordingClient::registerAll(engine.handle);
    engine.factory->setScript(FakeScript{3, FakeOutcome::Complete, nullptr});
    // Two hundred transfers, steered concurrently by two threads.
    constexpr int kTransfers = 200;
    std::vector<RecordingClient> clients(kTransfers);
    std::vector<unsigned long> tokens(kTransfers, 0);
    for (int i = 0; i < kTransfers; ++i) {
        ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, "https://x/", i % 4, 0, &clients[i], &tokens[i]),
                  0);
    }
    auto steer = [&](unsigned seed) {
        for (int i = 0; i < kTransfers; ++i) {
            // Because 7 and 200 share no factor, (i * 7 + seed) % 200 visits every index once per
            // thread; for example seed 1 goes to indices 1, 8, 15 and so on.
            const unsigned long token = tokens[(i * 7 + seed) % kTransfers];
            // The operation also rotates with i and seed, so the two threads mostly hit a transfer
            // with different operations.
            switch ((i + seed) % 3) {
                case 0:
                    veskCancel(engine.handle, token);
                    break;
                case 1:
                    veskPause(engine.handle, token);
                    break;
                default: {
                    unsigned long resumed = 0;
                    veskResume(engine.handle, token, nullptr, &resumed);
                }
            }
        }
    };
    std::thread a(steer, 1u);
    std::thread b(steer, 2u);
    a.join();
    b.join();
    // Quiescence: whatever is still paused is resumed (or cancelled, which also notifies).
    for (int round = 0; round < 3; ++round) {
        for (unsigned long token : tokens) {
            unsigned long resumed = 0;
            veskResume(engine.handle, token, nullptr, &resumed);
        }
    }
    // Cancelling every token ends whatever is still live; calls on transfers already finished have
    // their results ignored.
    for (unsigned long token : tokens) {
        veskCancel(engine.handle, token);
    }
    // Wait until each client has seen a final notification.
    const bool settled = testsupport::eventually([&] {
        for (const RecordingClient& c : clients) {
            if (c.finals() == 0) {
                return false;
            }
        }
        return true;
    });
    EXPECT_TRUE(settled);
    // A transfer with more than one final fails here, and its token is named in the message.
    for (int i = 0; i < kTransfers; ++i) {
        EXPECT_EQ(clients[i].finals(), 1) << "transfer " << tokens[i];
    }
    EXPECT_EQ(veskDestroy(&engine.handle), VESK_ERROR_NONE);
}

}  // namespace
