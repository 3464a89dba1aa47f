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
#include <cstring>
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
#include "tests/support/vesk/EngineTestSupport.h"
#include "tests/support/vesk/StaticProvider.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/engine/VeskEngineFactory.h"
#include "vesk/xplat/seams/EngineSession.h"
#include "vesk/xplat/transfers/ChunkedDownload.h"

namespace {

using namespace std::chrono_literals;
using testsupport::runWithWatchdog;
using vesktest::FakeOutcome;
using vesktest::FakeScript;
using vesktest::Gate;
using vesktest::RecordingClient;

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
