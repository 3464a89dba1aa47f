#include "platform/urlsession/URLSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/urlsession/URLErrorTranslation.h"
#include "tests/platform/urlsession/RecordingSessionDelegate.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/URLSessionFixture.h"

namespace {

using namespace std::chrono_literals;
using platform::urlsession::SessionConfiguration;
using platform::urlsession::URLErrorTranslation;
using platform::urlsession::URLRequest;
using platform::urlsession::URLSession;
using platform::urlsession::URLSessionTask;
using testsupport::LoopbackHttpServer;
using testsupport::ScriptedResponse;
using urlsessiontest::RecordingSessionDelegate;

// Each test runs with one network thread and with three.
class URLSessionConcurrencyTest : public testsupport::URLSessionFixture {};

// Tasks made, started and cancelled from several threads at once, with cancels racing the
// tasks' own ends: every task ends exactly once, last, and its events come in order.
TEST_P(URLSessionConcurrencyTest, TasksFromManyThreadsEachEndOnceAndInOrder) {
    LoopbackHttpServer server;
    ScriptedResponse sliced = ScriptedResponse::ok(std::string(20000, 'b'));
    sliced.sliceSize = 2500;
    server.on("/sliced", sliced);
    auto delegate = std::make_shared<RecordingSessionDelegate>();
    auto session = URLSession::sessionWithConfiguration(configuration(4), delegate);

    constexpr int kThreads = 4;
    constexpr int kTasks = 25;
    std::vector<std::thread> threads;
    std::mutex tasksMutex;
    std::vector<std::shared_ptr<URLSessionTask>> tasks;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kTasks; ++i) {
                auto task = session->dataTaskWithRequest(URLRequest::requestWithURL(server.url("/sliced")));
                task->resume();
                // Every third task is cancelled at once, every fifth a little later.
                if ((i + t) % 3 == 0) task->cancel();
                if ((i + t) % 5 == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200 * i));
                    task->cancel();
                }
                std::lock_guard<std::mutex> lock(tasksMutex);
                tasks.push_back(task);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& task : tasks) ASSERT_TRUE(delegate->waitForCompletion(task->taskIdentifier()));
    session->invalidateAndCancel();

    std::lock_guard<std::mutex> lock(delegate->mutex);
    ASSERT_EQ(delegate->records.size(), static_cast<size_t>(kThreads * kTasks));
    for (auto& [id, r] : delegate->records) {
        SCOPED_TRACE(id);
        EXPECT_EQ(r.completions, 1);
        EXPECT_EQ(r.events.back(), "complete");
        // response, then data, then the end; any prefix may be missing for a cancelled task.
        const std::vector<std::string> order{"response", "data", "complete"};
        size_t at = 0;
        for (const auto& event : r.events) {
            while (at < order.size() && order[at] != event) ++at;
            EXPECT_LT(at, order.size()) << event;
        }
        if (!r.error) {
            EXPECT_EQ(r.body.size(), 20000u);
        } else {
            EXPECT_EQ(r.error->code(), URLErrorTranslation::kCancelled);
        }
    }
    EXPECT_EQ(delegate->invalidations, 1);
    // One at a time, whichever thread ran them.
    EXPECT_FALSE(delegate->overlapped);
}

// Invalidation while other threads still make and cancel tasks: each task made before it ends
// once, the ones after it are refused, and nothing comes after the invalidation.
TEST_P(URLSessionConcurrencyTest, InvalidationRacingNewTasksLeavesNoneBehind) {
    LoopbackHttpServer server;
    ScriptedResponse held = ScriptedResponse::ok("held");
    held.holdBeforeHead = "held";
    server.on("/held", held);
    server.on("/quick", ScriptedResponse::ok("quick"));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto delegate = std::make_shared<RecordingSessionDelegate>();
        auto session = URLSession::sessionWithConfiguration(configuration(6), delegate);
        std::atomic<bool> stop{false};
        std::atomic<int> made{0};
        std::vector<std::thread> makers;
        for (int t = 0; t < 3; ++t) {
            makers.emplace_back([&, t] {
                while (!stop) {
                    auto task = session->dataTaskWithRequest(URLRequest::requestWithURL(server.url(t == 0 ? "/held"
                                                                                                          : "/quick")));
                    if (!task) return;
                    ++made;
                    task->resume();
                    if (t == 2) task->cancel();
                }
            });
        }
        const bool enough = testsupport::eventually([&] { return made >= 30; });
        session->invalidateAndCancel();
        stop = true;
        for (auto& maker : makers) maker.join();
        EXPECT_TRUE(enough);
        std::lock_guard<std::mutex> lock(delegate->mutex);
        EXPECT_EQ(delegate->invalidations, 1);
        EXPECT_EQ(delegate->eventsAfterInvalid, 0);
        EXPECT_EQ(delegate->records.size(), static_cast<size_t>(made.load()));
        for (auto& [id, r] : delegate->records) EXPECT_EQ(r.completions, 1) << id;
    }
    server.release("held");
}

INSTANTIATE_TEST_SUITE_P(NetworkThreads, URLSessionConcurrencyTest, ::testing::Values(1L, 3L),
                         [](const ::testing::TestParamInfo<long>& info) {
                             return std::to_string(info.param) + "Threads";
                         });

}  // namespace
