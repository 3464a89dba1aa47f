/*
 * Runs HttpReadStream on several threads at once against one LoopbackHttpServer. The first test
 * gives each of six threads its own mix of downloads and streamed uploads through runExchange.
 * Each thread and round uses its own size and byte pattern, so bytes that crossed between
 * exchanges would show up as a mismatch. The second test has two threads that each schedule four
 * streams on their own thread's RunLoop and drive the loop by hand until all four end. Worker
 * threads only add to a shared atomic failure count, which is checked once every thread has
 * joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/cfnetwork/HttpReadStream.h"
#include "platform/foundation/RunLoop.h"
#include "tests/platform/cfnetwork/StreamExchange.h"
#include "tests/support/LoopbackHttpServer.h"

namespace {

using namespace std::chrono_literals;
using namespace platform::cfnetwork;
using cfnetworktest::ExchangeOptions;
using cfnetworktest::runExchange;
using platform::RunLoop;
using testsupport::LoopbackHttpServer;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

// Each byte depends on its position and the seed, so bodies with a different seed or length never
// compare equal. Every byte lies between seed and seed + 22. With seed 'A', index 0 gives 'A',
// index 1 gives 'N' (13), and index 2 gives 'D' (26 mod 23 = 3).
std::string patterned(size_t size, char seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 13 + i / 97) % 23);
    return s;
}

// Each thread runs its own run loop and its own requests, downloads and streamed uploads mixed;
// every byte must arrive where it belongs.
TEST(HttpReadStreamConcurrencyTest, ThreadsWithTheirOwnRunLoopsDoNotMixTheirExchanges) {
    LoopbackHttpServer server;
    server.on("/data", [](const RecordedRequest& r) {
        // The size and pattern are named in the query, so each thread can check its own bytes.
        size_t size = std::stoul(r.target.substr(r.target.find("size=") + 5));
        char seed = r.target[r.target.find("seed=") + 5];
        ScriptedResponse response = ScriptedResponse::ok(patterned(size, seed));
        // The body goes out in slices of 8192 bytes, so the client receives it over several reads.
        response.sliceSize = 8192;
        return response;
    });
    ScriptedResponse echo;
    echo.echoBody = true;
    server.on("/echo", echo);

    constexpr int kThreads = 6;
    constexpr int kRounds = 6;
    // Workers add to this counter instead of asserting; the main thread checks it once all of them
    // have joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied, so each thread keeps its own index; the server and the failure count are
        // shared by reference.
        threads.emplace_back([&, t] {
            const char seed = static_cast<char>('A' + t);
            for (int round = 0; round < kRounds; ++round) {
                // Sizes differ for every thread and round. For example, thread 5 in round 5 asks
                // for 1000 + 350005 + 250105 = 601110 bytes.
                const size_t size = 1000 + static_cast<size_t>(t * 70001 + round * 50021);
                // Even rounds download from /data. Odd rounds upload the same pattern to /echo and
                // expect it back unchanged.
                if (round % 2 == 0) {
                    auto request = HttpMessage::createRequest("GET", server.url("/data?size=" + std::to_string(size) +
                                                                                "&seed=" + std::string(1, seed)));
                    auto result = runExchange(request);
                    if (result.error || !result.ended || result.body != patterned(size, seed)) ++failures;
                } else {
                    ExchangeOptions options;
                    options.streamedBody = patterned(size, seed);
                    // A writer slice that differs per thread makes each thread's upload reach the
                    // stream in pieces of its own size.
                    options.writeSlice = 5000 + static_cast<size_t>(t);
                    auto result = runExchange(HttpMessage::createRequest("POST", server.url("/echo")), options);
                    if (result.error || !result.ended || result.body != *options.streamedBody) ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Each exchange makes exactly one request, so 6 threads times 6 rounds gives 36.
    EXPECT_EQ(server.requestCount(), static_cast<size_t>(kThreads * kRounds));
}

// Several streams scheduled on one run loop at once, each finishing in its own time.
TEST(HttpReadStreamConcurrencyTest, StreamsSharingOneRunLoopAllFinish) {
    LoopbackHttpServer server;
    // The four resources differ in length (200000 to 200003) and seed ('a' to 'd'). Their pauses
    // of 0 to 3 ms between slices make the streams finish at different times.
    for (int i = 0; i < 4; ++i) {
        ScriptedResponse response =
            ScriptedResponse::ok(patterned(200000 + static_cast<size_t>(i), static_cast<char>('a' + i)));
        response.sliceSize = 16384;
        response.delayBetweenSlices = std::chrono::milliseconds(i);
        server.on("/s" + std::to_string(i), response);
    }
    std::atomic<int> failures{0};
    // Both threads run this body. Each call takes its own thread's run loop and keeps its own
    // streams, bodies and open count, so only the server and the failure count are shared.
    auto work = [&] {
        RunLoop& loop = RunLoop::current();
        std::vector<std::shared_ptr<HttpReadStream>> streams;
        std::vector<std::string> bodies(4);
        // Counts the streams that have neither ended nor failed; the last stream to finish stops
        // the loop.
        int open = 4;
        for (int i = 0; i < 4; ++i) {
            auto stream = HttpReadStream::createForHTTPRequest(
                HttpMessage::createRequest("GET", server.url("/s" + std::to_string(i))));
            stream->setClient(kStreamEventHasBytesAvailable | kStreamEventEndEncountered | kStreamEventErrorOccurred,
                              [&, i](ReadStream& s, StreamEvent e) {
                                  if (e == kStreamEventHasBytesAvailable) {
                                      uint8_t buffer[32768];
                                      long n = s.read(buffer, sizeof buffer);
                                      if (n > 0)
                                          bodies[static_cast<size_t>(i)].append(reinterpret_cast<char*>(buffer),
                                                                                static_cast<size_t>(n));
                                      return;
                                  }
                                  if (e == kStreamEventErrorOccurred) ++failures;
                                  // An end and an error both close the stream and count it as
                                  // finished, so one failing stream cannot keep the loop running
                                  // until the deadline.
                                  s.close();
                                  if (--open == 0) loop.stop();
                              });
            stream->scheduleWithRunLoop(loop, RunLoop::kDefaultMode);
            if (!stream->open()) ++failures;
            // The vector holds a shared_ptr to every stream, which keeps all four alive until work
            // returns.
            streams.push_back(stream);
        }
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (open > 0 && std::chrono::steady_clock::now() < deadline) loop.runInMode(RunLoop::kDefaultMode, 1.0);
        if (open != 0) ++failures;
        for (int i = 0; i < 4; ++i) {
            if (bodies[static_cast<size_t>(i)] !=
                patterned(200000 + static_cast<size_t>(i), static_cast<char>('a' + i)))
                ++failures;
        }
    };
    std::thread a(work);
    std::thread b(work);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
