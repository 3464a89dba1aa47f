/*
 * Drives one shared analytics client from four threads at once, each taking and releasing its own
 * reference through the instance manager around every request, against a loopback server that
 * answers at once. A logger counts completion lines so the test can wait for all 32 answers. It
 * then polls the client's pending count down to zero and checks that the user count falls from one
 * to zero when the anchoring reference is released.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analytics/AnalyticsLogger.h"
#include "analytics/LogManager.h"
#include "analytics/VESKClient.h"
#include "analytics/VeskInstanceManager.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using analytics::IHTTPClient;
using analytics::VeskInstanceManager;
using testsupport::LoopbackHttpServer;
using testsupport::ScriptedResponse;

// Counts the completion lines the handlers log, from any worker.
class CountingLogger : public analytics::AnalyticsLogger {
public:
    void log(analytics::LogLevel, const std::string& message) override {
        // Only lines starting with the completion prefix count; rfind at position 0 is a
        // starts-with test.
        if (message.rfind("Response status code for requestId ", 0) != 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        ++completions_;
        changed_.notify_all();
    }
    bool waitFor(size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate form rechecks the count after each wake-up and answers false if the
        // timeout passes first.
        return changed_.wait_for(lock, timeout, [&] { return completions_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t completions_ = 0;
};

TEST(VESKClientConcurrencyTest, SendersOnSeveralThreadsShareOneClient) {
    testsupport::ScopedHome home;
    LoopbackHttpServer server;
    server.on("/ingest", ScriptedResponse::ok(""));
    auto logger = std::make_shared<CountingLogger>();
    analytics::LogManager::registerLogger(logger);

    // One user holds the engine for the whole test; the others come and go while sending.
    std::shared_ptr<IHTTPClient> anchor = VeskInstanceManager::getVeskInstance();
    constexpr int kThreads = 4;
    constexpr int kPerThread = 8;
    std::atomic<int> handedOver{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                std::shared_ptr<IHTTPClient> client = VeskInstanceManager::getVeskInstance();
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                if (client->sendHTTPRequest(server.url("/ingest"), "key", id, "{\"id\":\"" + id + "\"}")) {
                    ++handedOver;
                }
                // Releasing right after each send makes references come and go while other threads
                // are still sending.
                VeskInstanceManager::destroyVeskInstance(client);
            }
        });
    }
    for (std::thread& sender : senders) sender.join();
    EXPECT_EQ(handedOver.load(), kThreads * kPerThread);
    EXPECT_TRUE(logger->waitFor(kThreads * kPerThread, 30s));
    EXPECT_EQ(server.requestCount(), static_cast<size_t>(kThreads * kPerThread));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto* client = dynamic_cast<analytics::VESKClient*>(anchor.get());
    ASSERT_NE(client, nullptr);
    // The pending count is polled on its own, since a logged completion alone does not show the
    // entry has been removed.
    while (client->getPendingRequestCountForTest() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(client->getPendingRequestCountForTest(), 0u);
    // Every sender has released its reference, leaving only the anchor counted.
    EXPECT_EQ(VeskInstanceManager::getNumberOfClients(), 1u);
    VeskInstanceManager::destroyVeskInstance(anchor);
    EXPECT_EQ(VeskInstanceManager::getNumberOfClients(), 0u);
    analytics::LogManager::unregisterLogger();
}

}  // namespace
