/*
 * Runs requests end to end through veskSendRequest on a StreamStackEngine against a
 * LoopbackHttpServer. A RecordingVeskClient waits for each request's end and records what it is
 * handed. The tests check the order of events and the status, headers and inflated body of a
 * gzipped response, the network error of a refused connection, and how many threads held requests
 * add. Each test sets up a ScopedHome before building its own server, engine and clients.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/vesk/RecordingVeskClient.h"
#include "tests/support/TempDir.h"
#include "tests/vesk/mac/StreamStackEngine.h"
#include "vesk/mac/RequestFactory.h"
#include "vesk/mac/SharedConnection.h"
#include "vesk/xplat/transfers/TransferFactory.h"
#include "vesk/xplat/engine/VeskEngineFactory.h"
#include "vesk/xplat/api/vesk.h"
#include "vesk/xplat/core/VESKUtils.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackHttpServer;
using requesttest::StreamStackEngine;
using vesktest::RecordingVeskClient;
using testsupport::ScriptedResponse;

TEST(RequestEndToEndE2ETest, SendRequestDeliversStatusHeadersAndInflatedBodyInOrder) {
    testsupport::ScopedHome home;
    LoopbackHttpServer server;
    // 70000 bytes cycling through the 23 letters from 'A' to 'W' (index 23 is 'A' again), so a
    // lost, repeated or misplaced stretch changes the compared body.
    std::string plain(70000, '\0');
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>('A' + i % 23);
    ScriptedResponse gz = ScriptedResponse::gzipped(plain);
    gz.headers.emplace_back("X-Served-By", "loopback");
    gz.sliceSize = 700;
    server.on("/events", gz);

    StreamStackEngine engine;
    RecordingVeskClient seen;
    unsigned long token = 0;
    ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, server.url("/events?k=v").c_str(), 2, 1, &seen,
                              &token),
              VESK_ERROR_NONE);
    ASSERT_TRUE(seen.waitForEnd());
    // The events must arrive in exactly this order, each once; an extra or early callback fails
    // the comparison.
    EXPECT_EQ(seen.events, (std::vector<std::string>{"status", "headers", "body", "completion"}));
    EXPECT_EQ(seen.status, 200);
    EXPECT_EQ(seen.reason, "OK");
    EXPECT_EQ(seen.body, plain);
    bool servedBy = false;
    for (const auto& [name, value] : seen.headers) {
        // The client receives the body already inflated, so no Content-Encoding header may be
        // passed on with it.
        EXPECT_NE(name, "Content-Encoding");
        servedBy = servedBy || (name == "X-Served-By" && value == "loopback");
    }
    EXPECT_TRUE(servedBy);
    ASSERT_TRUE(server.waitForRequests(1, 5s));
    EXPECT_EQ(server.requests()[0].header("Accept-Encoding").value_or(""), "gzip");
}

TEST(RequestEndToEndE2ETest, RefusedConnectionEndsWithTheNetworkError) {
    testsupport::ScopedHome home;
    uint16_t port = 0;
    {
        LoopbackHttpServer closed;
        port = closed.port();
    }
    StreamStackEngine engine;
    RecordingVeskClient seen;
    unsigned long token = 0;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/gone";
    ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, url.c_str(), 2, 0, &seen, &token), VESK_ERROR_NONE);
    ASSERT_TRUE(seen.waitForEnd());
    EXPECT_EQ(seen.events.back(), "error");
    EXPECT_EQ(seen.error, VESK_ERROR_NETWORK);
}

// Counts this process's threads as the entries under /proc/self/task, one per thread.
size_t threadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// A running request costs its worker and nothing else: the network runs on the worker's own run
// loop, not on a thread beside it. With as many workers as held requests (so no worker idles),
// starting them adds the workers, the pool's timer thread and the scripted server's thread for each
// connection, and nothing more.
TEST(RequestEndToEndE2ETest, ARunningRequestCostsOneThread) {
    testsupport::ScopedHome home;
    LoopbackHttpServer server;
    ScriptedResponse held = ScriptedResponse::ok("late");
    held.holdBeforeHead = "held";
    server.on("/held", held);
    constexpr size_t kRequests = 4;
    vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
    // As many active transfers and worker threads as requests, with adaptiveStrategy set to 0, so
    // every request gets its own worker at once.
    configuration.activeTransferLimit = kRequests;
    configuration.maximumThreadCount = kRequests;
    configuration.adaptiveStrategy = 0;
    StreamStackEngine engine(&configuration);

    // The most threads seen over a short while: threads being started settle within it.
    auto settledCount = [] {
        // Samples the count 21 times over about one second and keeps the largest, so a thread that
        // is still starting at the first sample is counted.
        size_t count = threadCount();
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(50ms);
            count = std::max(count, threadCount());
        }
        return count;
    };
    const size_t before = settledCount();
    std::vector<std::unique_ptr<RecordingVeskClient>> clients;
    for (size_t i = 0; i < kRequests; ++i) {
        clients.push_back(std::make_unique<RecordingVeskClient>());
        unsigned long token = 0;
        ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, server.url("/held").c_str(), 2, 0,
                                  clients.back().get(), &token),
                  VESK_ERROR_NONE);
    }
    // Counting starts only once all four requests have reached the server, so each one is held
    // open on its own connection.
    ASSERT_TRUE(server.waitForRequests(kRequests, 10s));
    const size_t running = settledCount();
    EXPECT_EQ(server.connectionCount(), static_cast<int>(kRequests));
    // With kRequests at 4, the process must have grown by exactly 9 threads: 4 workers, 1 pool
    // timer and 4 server connection threads.
    EXPECT_EQ(running - before, kRequests /* workers */ + 1 /* pool timer */ + kRequests /* server connections */);
    // Releasing the hold lets every held response go out; each client must then end with the body
    // "late".
    server.release("held");
    for (auto& client : clients) {
        ASSERT_TRUE(client->waitForEnd());
        EXPECT_EQ(client->body, "late");
    }
}

}  // namespace
