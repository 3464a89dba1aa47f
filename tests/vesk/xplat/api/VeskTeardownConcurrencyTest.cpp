// Shutting an engine down from wherever a client's code may run: a logging callback on each kind of
// thread that runs the engine's code, a logging callback on the client's own thread inside a call,
// a callback of another engine that is being shut down itself, and a second veskDestroy while the
// first still runs. Nothing may wait for a thread that waits for it.

#include "vesk/xplat/api/vesk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/ScriptedResource.h"
#include "tests/support/TempDir.h"
#include "tests/support/Watchdog.h"
#include "tests/support/vesk/DestroysFromItsLog.h"
#include "tests/support/vesk/EngineTestSupport.h"
#include "tests/support/vesk/StaticProvider.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/engine/VeskEngineFactory.h"
#include "vesk/xplat/seams/EngineSession.h"
#include "vesk/xplat/transfers/ChunkedDownload.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackHttpServer;
using testsupport::runWithWatchdog;
using testsupport::ScriptedResource;
using testsupport::ScriptedResponse;
using vesktest::DestroysFromItsLog;
using vesktest::FakeOutcome;
using vesktest::FakeScript;
using vesktest::Gate;
using vesktest::RecordingClient;

enum class Stack { Stream, Session };

constexpr uint64_t kChunk = 1024 * 1024;

void statusLineUnheeded(vesk_engine_handle, const char*, vesk_http_status, const char*, void*) {}

// The client's side of a transfer whose end a test waits for. While its body is held, an upload's
// progress report waits: the engine reports the body's first bytes on the thread that read them,
// just before it records their rate, so no line of that rate comes before the test lets the body go.
struct Ending {
    std::atomic<int> finals{0};
    std::mutex mutex;
    std::condition_variable changed;
    bool bodyHeld = false;     // guarded by mutex
    bool bodyWaiting = false;  // guarded by mutex: a report waits for the body to go on

    static void onEnd(vesk_engine_handle, void* context) { ++static_cast<Ending*>(context)->finals; }
    static void onError(vesk_engine_handle, vesk_error, const char*, void* context) {
        ++static_cast<Ending*>(context)->finals;
    }
    static void onProgress(vesk_engine_handle, uint64_t, uint64_t, void* context) {
        auto* ending = static_cast<Ending*>(context);
        std::unique_lock<std::mutex> lock(ending->mutex);
        if (!ending->bodyHeld) {
            return;
        }
        ending->bodyWaiting = true;
        ending->changed.notify_all();
        ending->changed.wait_for(lock, 30s, [&] { return !ending->bodyHeld; });
    }
    void holdBody() {
        std::lock_guard<std::mutex> lock(mutex);
        bodyHeld = true;
        bodyWaiting = false;
    }
    bool waitUntilTheBodyWaits() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return bodyWaiting; });
    }
    void letTheBodyGo() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            bodyHeld = false;
        }
        changed.notify_all();
    }
};

void registerEnding(const vesk_engine_handle& engine) {
    veskRegisterStatusLineCallback(engine, statusLineUnheeded);
    veskRegisterErrorCallback(engine, Ending::onError);
    veskRegisterCompletionCallback(engine, Ending::onEnd);
    veskRegisterCancellationCallback(engine, Ending::onEnd);
    veskRegisterResponseBodyCallback(engine, [](vesk_engine_handle, uint64_t, const void*, uint64_t, void*) {});
}

// Makes fake transfers, except that while `idle` is set a send request is a transfer that says it
// has work but hands out none: the workers find nothing and leave, and the pool's timer finds it
// queued with no worker running, every second.
class IdleTransferFactory : public vesktest::FakeTransferFactory {
public:
    std::shared_ptr<vesk::WorkProvider> createSendRequestTransfer(vesk::VeskEngine& engine, vesk_http_verb verb,
                                                                  const char* url, vesk_priority priority,
                                                                  bool requestCompression, void* context) override {
        if (idle) {
            return std::make_shared<vesktest::StaticProvider>(0, priority, 1);
        }
        return FakeTransferFactory::createSendRequestTransfer(engine, verb, url, priority, requestCompression, context);
    }
    std::atomic<bool> idle{true};
};

// An engine of the flat interface on the stack asked for, with a base folder of its own (so a
// download keeps records), made as veskCreate makes it but with the session maker watched, so that
// a test sees the end of the engine's teardown: the engine lets its session go last.
struct WatchedEngine {
    vesk_engine_handle handle;
    std::shared_ptr<IdleTransferFactory> fakes;  // set when made with fake transfers
    std::shared_ptr<std::weak_ptr<vesk::EngineSession>> session =
        std::make_shared<std::weak_ptr<vesk::EngineSession>>();

    WatchedEngine(Stack stack, const std::string& base, bool fakeTransfers) {
        vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
        configuration.useNSURLSession = stack == Stack::Session ? 1 : 0;
        configuration.baseDirectory = base.c_str();
        configuration.resumableTransfers = 1;
        configuration.chunkedDownload = 1;
        configuration.chunkSize = kChunk;
        vesk::VeskEngineParts parts = vesk::VeskEngineFactory::defaultParts();
        parts.makeSession = [made = parts.makeSession, seen = session](const vesk_configuration& c, const void* owner) {
            std::shared_ptr<vesk::EngineSession> s = made(c, owner);
            *seen = s;
            return s;
        };
        if (fakeTransfers) {
            fakes = std::make_shared<IdleTransferFactory>();
            parts.transferFactory = fakes;
        }
        handle = vesk::VeskEngineFactory::share(vesk::VeskEngineFactory::createEngineForTest(&configuration, parts));
        registerEnding(handle);
    }
    bool tornDown() const { return session->expired(); }
};

// The kinds of thread that run an engine's code, each with what the engine does so that a thread
// of that kind logs, and the function whose line only that thread logs then.
enum class Scene { WorkerEndsAUnit, TimerFindsNoWorker, SessionFollowsARedirect, BodyReaderThrottled, FlusherRecords };

struct ThreadKind {
    const char* name;
    Scene scene;
    const char* function;
    bool sessionOnly;
    bool streamOnly;
};

// clang-format off
const ThreadKind kThreadKinds[] = {
    {"a worker", Scene::WorkerEndsAUnit, "adjustWorkerCountLocked", false, false},
    {"the pool's timer", Scene::TimerFindsNoWorker, "onTimerCallback", false, true},
    {"the session's network thread or delegate queue", Scene::SessionFollowsARedirect, "willPerformHTTPRedirection",
     true, false},
    {"a body reader (a worker on the stream stack)", Scene::BodyReaderThrottled, "recordChunk", false, false},
    {"the download's flusher", Scene::FlusherRecords, "storeRecordsLocked", false, false},
};
// clang-format on

class VeskTeardownConcurrencyTest : public ::testing::TestWithParam<Stack> {
protected:
    void TearDown() override {
        veskRegisterLoggingCallback(nullptr, nullptr);
        veskSetLogLevel(VESK_LOG_LEVEL_WARN);
    }

    // Starts what makes a thread of `kind` log on `engine`: the request it needs waits on the server
    // for `go` (and a download's last chunk for `last`) until the test releases it.
    void startScene(const ThreadKind& kind, WatchedEngine& engine, const std::string& go, const std::string& last) {
        const std::string path = "/" + go;
        unsigned long token = 0;
        switch (kind.scene) {
            case Scene::WorkerEndsAUnit: {
                ScriptedResponse held = ScriptedResponse::ok("fine");
                held.holdBeforeHead = go;
                server_.on(path, held);
                ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, server_.url(path).c_str(), 0, 0, &ending_,
                                          &token),
                          VESK_ERROR_NONE);
                break;
            }
            case Scene::TimerFindsNoWorker:
                ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, "https://x/", 0, 0, &ending_, &token),
                          VESK_ERROR_NONE);
                break;
            case Scene::SessionFollowsARedirect: {
                ScriptedResponse moved = ScriptedResponse::redirect(302, "/ok");
                moved.holdBeforeHead = go;
                server_.on(path, moved);
                ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, server_.url(path).c_str(), 0, 0, &ending_,
                                          &token),
                          VESK_ERROR_NONE);
                break;
            }
            case Scene::BodyReaderThrottled: {
                server_.on(path, ScriptedResponse::ok("stored"));
                // The rate is sampled once a tenth of a second has passed since the engine was
                // made, and with a target set every sample logs. The body is held at its first
                // bytes' progress report, before their rate is recorded: a server that holds the
                // body unread would not do, as the socket's and the streams' buffers can take all
                // of it, with its only sample, before the callback is armed.
                ASSERT_EQ(veskSetTargetDataRates(engine.handle, 1024, 0), VESK_ERROR_NONE);
                std::this_thread::sleep_for(150ms);
                ending_.holdBody();
                veskRegisterProgressCallback(engine.handle, Ending::onProgress);
                ASSERT_EQ(veskUpload(engine.handle, VESK_HTTP_VERB_PUT, server_.url(path).c_str(), upload_.c_str(),
                                     VESK_TRANSFER_TYPE_SERIAL, 0, &ending_, &token),
                          VESK_ERROR_NONE);
                break;
            }
            case Scene::FlusherRecords: {
                // The second chunk's record is written while the last chunk is held: by the
                // flusher, as no worker writes records before the download comes to rest.
                ScriptedResource resource;
                resource.size = 3 * kChunk;
                for (const auto& [first, gate] : {std::pair<uint64_t, std::string>{kChunk, go}, {2 * kChunk, last}}) {
                    testsupport::ResourceFault hold;
                    hold.kind = testsupport::ResourceFault::Kind::Hold;
                    hold.rangeStart = first;
                    hold.attempt = 1;
                    hold.gate = gate;
                    resource.faults.push_back(hold);
                }
                server_.on(path, resource.handler());
                ASSERT_EQ(veskDownload(engine.handle, server_.url(path).c_str(), (dir_ / go).c_str(),
                                       VESK_TRANSFER_TYPE_DEFAULT, 0, &ending_, &token),
                          VESK_ERROR_NONE);
                break;
            }
        }
    }

    void SetUp() override {
        server_.on("/ok", ScriptedResponse::ok("fine"));
        upload_ = (dir_ / "upload").string();
        testsupport::writeWholeFile(upload_, std::string(4 * kChunk, 'u'));
    }

    testsupport::ScopedHome home_;
    testsupport::TempDir dir_;
    LoopbackHttpServer server_;
    Ending ending_;
    std::string upload_;
};

TEST_P(VeskTeardownConcurrencyTest, DestroyingTheEngineFromALoggingCallbackOnAnyOfItsThreadsIsRefusedAndHangsNothing) {
    vesk::ChunkedDownload::setRecordBatchBoundsForTest(uint64_t{1} << 40, 50ms);
    struct Variant {
        const char* name;
        bool dropInstead;
    };
    const Variant variants[] = {{"veskDestroy", false}, {"the last handle dropped", true}};
    int round = 0;
    for (const ThreadKind& kind : kThreadKinds) {
        if ((kind.sessionOnly && GetParam() != Stack::Session) || (kind.streamOnly && GetParam() != Stack::Stream)) {
            continue;
        }
        for (const Variant& variant : variants) {
            SCOPED_TRACE(std::string(kind.name) + ", " + variant.name);
            ++round;
            const std::string go = "go" + std::to_string(round);
            const std::string last = "last" + std::to_string(round);
            WatchedEngine engine(GetParam(), (dir_ / ("base" + std::to_string(round))).string(),
                                 kind.scene == Scene::TimerFindsNoWorker);
            DestroysFromItsLog log;
            log.function = kind.function;
            log.dropInstead = variant.dropInstead;
            veskSetLogLevel(VESK_LOG_LEVEL_TRACE);
            veskRegisterLoggingCallback(DestroysFromItsLog::callback, &log);
            {
                std::lock_guard<std::mutex> lock(log.mutex);
                log.handle = engine.handle;
            }
            startScene(kind, engine, go, last);
            if (kind.scene == Scene::BodyReaderThrottled) {
                ASSERT_TRUE(ending_.waitUntilTheBodyWaits());
            } else if (kind.scene != Scene::TimerFindsNoWorker) {
                ASSERT_TRUE(server_.waitUntilHeld(go, 30s));
            }
            if (kind.scene == Scene::FlusherRecords) {
                // The last chunk runs: the end of the second, once released, is not the end that
                // settles the download on its worker.
                ASSERT_TRUE(server_.waitUntilHeld(last, 30s));
            }
            if (variant.dropInstead) {
                // The callback's copy is the last: the client has let go of its own.
                engine.handle.reset();
            }
            {
                std::lock_guard<std::mutex> lock(log.mutex);
                log.armed = true;
            }
            // Every scene waits for this, so that its line comes once the callback is armed.
            server_.release(go);
            ending_.letTheBodyGo();
            runWithWatchdog("an engine destroyed from a logging callback on one of its threads", 60s, [&] {
                ASSERT_TRUE(testsupport::eventually([&] { return log.tried.load(); }, 30s))
                    << "no line of " << kind.function << " came";
                server_.release(last);
                veskSetTargetDataRates(engine.handle, 0, 0);
                if (variant.dropInstead) {
                    // Torn down on a thread of its own, to the end.
                    EXPECT_TRUE(testsupport::eventually([&] { return engine.tornDown(); }, 30s));
                    return;
                }
                ASSERT_TRUE(testsupport::eventually([&] { return log.answer != -1; }, 30s));
                // Refused, as inside a client callback: the engine goes on as it was.
                EXPECT_EQ(log.answer, VESK_ERROR_OPERATION_ERROR);
                EXPECT_FALSE(engine.tornDown());
                Ending after;
                unsigned long token = 0;
                if (engine.fakes) {
                    engine.fakes->idle = false;
                }
                EXPECT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, server_.url("/ok").c_str(), 0, 0, &after,
                                          &token),
                          VESK_ERROR_NONE);
                EXPECT_TRUE(testsupport::eventually([&] { return after.finals == 1; }, 30s));
                EXPECT_EQ(veskDestroy(&engine.handle), VESK_ERROR_NONE);
                EXPECT_TRUE(engine.tornDown());
            });
            veskRegisterLoggingCallback(nullptr, nullptr);
        }
    }
    vesk::ChunkedDownload::setRecordBatchBoundsForTest(vesk::ChunkRecordBatch::kDefaultByteBound,
                                                       vesk::ChunkRecordBatch::kDefaultDelay);
}

// Two engines whose completion callbacks each destroy the other engine while both callbacks run:
// one teardown would wait for the other's worker and the other for the first's. One of them is
// refused, and the other ends.
struct MutualDestroy {
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;                // guarded by mutex
    vesk_engine_handle target[2];  // engine i's callback destroys target[i], a copy of the other's
    std::atomic<int> answer[2] = {-1, -1};
    std::atomic<int> returned{0};
};

struct MutualSide {
    MutualDestroy* shared;
    int index;
};

void destroyTheOtherEngine(vesk_engine_handle, void* context) {
    auto* side = static_cast<MutualSide*>(context);
    MutualDestroy& m = *side->shared;
    {
        std::unique_lock<std::mutex> lock(m.mutex);
        ++m.inside;
        m.changed.notify_all();
        m.changed.wait_for(lock, 20s, [&] { return m.inside == 2; });
    }
    m.answer[side->index] = veskDestroy(&m.target[side->index]);
    ++m.returned;
}

TEST_P(VeskTeardownConcurrencyTest, TwoEnginesDestroyingEachOtherFromTheirCallbacksWaitForNoThreadThatWaitsForThem) {
    WatchedEngine a(GetParam(), (dir_ / "a").string(), false);
    WatchedEngine b(GetParam(), (dir_ / "b").string(), false);
    MutualDestroy m;
    m.target[0] = b.handle;
    m.target[1] = a.handle;
    MutualSide sides[2] = {{&m, 0}, {&m, 1}};
    veskRegisterCompletionCallback(a.handle, destroyTheOtherEngine);
    veskRegisterCompletionCallback(b.handle, destroyTheOtherEngine);
    unsigned long token = 0;
    ASSERT_EQ(veskSendRequest(a.handle, VESK_HTTP_VERB_GET, server_.url("/ok").c_str(), 0, 0, &sides[0], &token), 0);
    ASSERT_EQ(veskSendRequest(b.handle, VESK_HTTP_VERB_GET, server_.url("/ok").c_str(), 0, 0, &sides[1], &token), 0);
    runWithWatchdog("two engines destroying each other from their callbacks", 60s, [&] {
        ASSERT_TRUE(testsupport::eventually([&] { return m.returned == 2; }, 40s));
        std::vector<int> answers = {m.answer[0].load(), m.answer[1].load()};
        std::sort(answers.begin(), answers.end());
        EXPECT_EQ(answers, (std::vector<int>{VESK_ERROR_NONE, VESK_ERROR_OPERATION_ERROR}));
        EXPECT_NE(a.tornDown(), b.tornDown());
        EXPECT_EQ(veskDestroy(&a.handle), VESK_ERROR_NONE);
        EXPECT_EQ(veskDestroy(&b.handle), VESK_ERROR_NONE);
        EXPECT_TRUE(a.tornDown());
        EXPECT_TRUE(b.tornDown());
    });
}

INSTANTIATE_TEST_SUITE_P(BothStacks, VeskTeardownConcurrencyTest, ::testing::Values(Stack::Stream, Stack::Session),
                         [](const ::testing::TestParamInfo<Stack>& info) {
                             return info.param == Stack::Stream ? std::string("Stream") : std::string("Session");
                         });

// The teardown of an engine whose completion callback is held: a second veskDestroy through
// another copy of the handle returns only once the first teardown has ended, so that no callback
// runs after it returns either.
struct HeldCompletion {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;  // guarded by mutex
    bool letGo = false;   // guarded by mutex
    std::atomic<bool> ended{false};
};

void holdTheCompletion(vesk_engine_handle, void* context) {
    auto* held = static_cast<HeldCompletion*>(context);
    std::unique_lock<std::mutex> lock(held->mutex);
    held->inside = true;
    held->changed.notify_all();
    held->changed.wait_for(lock, 20s, [&] { return held->letGo; });
    held->ended = true;
}

TEST(VeskTeardownTest, ALaterDestroyOfTheSameEngineReturnsOnlyOnceTheFirstHasEnded) {
    testsupport::ScopedHome home;
    vesktest::TestEngine engine = vesktest::makeTestEngine();
    registerEnding(engine.handle);
    veskRegisterCompletionCallback(engine.handle, holdTheCompletion);
    HeldCompletion held;
    unsigned long token = 0;
    ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, "https://x/", 0, 0, &held, &token), 0);
    {
        std::unique_lock<std::mutex> lock(held.mutex);
        ASSERT_TRUE(held.changed.wait_for(lock, 20s, [&] { return held.inside; }));
    }
    vesk_engine_handle second = engine.handle;
    vesk_engine_handle probe = engine.handle;
    std::atomic<bool> firstReturned{false};
    std::atomic<bool> secondReturned{false};
    std::atomic<bool> callbackEndedBeforeTheSecondReturned{false};
    runWithWatchdog("two destroys of one engine", 60s, [&] {
        std::thread first([&] {
            EXPECT_EQ(veskDestroy(&engine.handle), VESK_ERROR_NONE);
            firstReturned = true;
        });
        // The first teardown has begun: the engine answers as a destroyed one.
        EXPECT_TRUE(testsupport::eventually(
            [&] { return veskSetTargetDataRates(probe, 0, 0) == VESK_ERROR_INSTANCE_RELEASED; }, 20s));
        std::thread later([&] {
            EXPECT_EQ(veskDestroy(&second), VESK_ERROR_NONE);
            callbackEndedBeforeTheSecondReturned = held.ended.load();
            secondReturned = true;
        });
        // Time for a later destroy that does not wait to return (it must not).
        testsupport::eventually([&] { return secondReturned.load(); }, 500ms);
        {
            std::lock_guard<std::mutex> lock(held.mutex);
            held.letGo = true;
            held.changed.notify_all();
        }
        first.join();
        later.join();
    });
    EXPECT_TRUE(callbackEndedBeforeTheSecondReturned);
    EXPECT_TRUE(firstReturned);
    EXPECT_EQ(second, nullptr);
}

// A logging callback on the client's own thread that destroys the engine on a line the engine
// raised inside one of the client's calls (with the scheduler's lock held, so it was held back).
struct DestroysOnTheClientsLine {
    std::atomic<std::thread::id> clientThread;
    std::mutex mutex;
    vesk_engine_handle handle;  // guarded by mutex; armed once set
    bool armed = false;         // guarded by mutex
    std::atomic<int> answer{-1};
};

void destroyOnTheClientsLine(vesk_log_level, const char*, const char*, const char*, int, void* userData) {
    auto* d = static_cast<DestroysOnTheClientsLine*>(userData);
    if (std::this_thread::get_id() != d->clientThread.load()) {
        return;
    }
    vesk_engine_handle own;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (!d->armed) {
            return;
        }
        d->armed = false;
        own = std::move(d->handle);
    }
    d->answer = veskDestroy(&own);
}

TEST(VeskTeardownTest, ALoggingCallbackOnTheClientsThreadMayDestroyTheEngineDuringACall) {
    enum class Call { Send, Cancel, Pause, Resume };
    struct Row {
        const char* name;
        Call call;
    };
    const Row rows[] = {{"veskSendRequest", Call::Send},
                        {"veskCancel", Call::Cancel},
                        {"veskPause", Call::Pause},
                        {"veskResume", Call::Resume}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::ScopedHome home;
        auto factory = std::make_shared<IdleTransferFactory>();
        vesk::VeskEngineParts parts = vesk::VeskEngineFactory::defaultParts();
        parts.transferFactory = factory;
        vesktest::TestEngine engine{
            factory, vesk::VeskEngineFactory::share(vesk::VeskEngineFactory::createEngineForTest(nullptr, parts))};
        RecordingClient::registerAll(engine.handle);
        RecordingClient client;
        auto gate = std::make_shared<Gate>();
        unsigned long token = 0;
        factory->idle = row.call == Call::Cancel || row.call == Call::Pause;
        if (factory->idle) {
            // Queued, with nothing running.
            ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, "https://x/", 0, 0, &client, &token), 0);
        }
        if (row.call == Call::Resume) {
            // Paused while its unit ran: resumed, it still has its end to give.
            factory->setScript(FakeScript{1, FakeOutcome::Complete, gate});
            ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, "https://x/", 0, 0, &client, &token), 0);
            ASSERT_TRUE(testsupport::eventually([&] { return gate->waiting() == 1; }));
            ASSERT_EQ(veskPause(engine.handle, token), VESK_ERROR_NONE);
            gate->open();
            ASSERT_TRUE(testsupport::eventually([&] { return client.paused == 1; }));
        }
        DestroysOnTheClientsLine log;
        veskSetLogLevel(VESK_LOG_LEVEL_TRACE);
        veskRegisterLoggingCallback(destroyOnTheClientsLine, &log);
        vesk_engine_handle copy = engine.handle;
        {
            std::lock_guard<std::mutex> lock(log.mutex);
            log.handle = engine.handle;
            log.armed = true;
        }
        runWithWatchdog("an engine destroyed from a line of a call on the client's thread", 30s, [&] {
            // The watchdog's thread is the client's thread for this call.
            log.clientThread = std::this_thread::get_id();
            unsigned long other = 0;
            switch (row.call) {
                case Call::Send:
                    veskSendRequest(copy, VESK_HTTP_VERB_GET, "https://y/", 0, 0, &client, &other);
                    break;
                case Call::Cancel:
                    veskCancel(copy, token);
                    break;
                case Call::Pause:
                    veskPause(copy, token);
                    break;
                case Call::Resume:
                    veskResume(copy, token, nullptr, &other);
                    break;
            }
        });
        gate->open();
        veskRegisterLoggingCallback(nullptr, nullptr);
        veskSetLogLevel(VESK_LOG_LEVEL_WARN);
        // The line came after the call had let go of the engine: the destroy went through.
        EXPECT_EQ(log.answer, VESK_ERROR_NONE);
        EXPECT_EQ(veskCancel(copy, token), VESK_ERROR_INSTANCE_RELEASED);
        EXPECT_EQ(veskDestroy(&engine.handle), VESK_ERROR_NONE);
    }
}

}  // namespace
