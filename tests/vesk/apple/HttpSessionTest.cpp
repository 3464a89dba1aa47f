#include "vesk/apple/HttpSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/urlsession/URLSession.h"
#include "platform/urlsession/URLSessionTask.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/vesk/HttpSessionFixture.h"
#include "vesk/apple/Error.h"
#include "vesk/apple/HttpTask.h"
#include "vesk/xplat/core/VESKUtils.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackHttpServer;
using testsupport::ScriptedResponse;
using vesk::nsurl::HttpTask;

// What a task's handlers saw, filled on the session's delegate queue.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::string body;
    int statusAtData = 0;
    bool ended = false;
    bool succeeded = false;
    std::shared_ptr<vesk::nsurl::Error> error;

    void install(HttpTask& task) {
        task._dataHandler = [this](const uint8_t* data, size_t length, const HttpTask::ResponseHead&,
                                   std::shared_ptr<HttpTask> self) {
            std::lock_guard<std::mutex> lock(mutex);
            body.append(reinterpret_cast<const char*>(data), length);
            statusAtData = self->_statusCode;
        };
    }
    HttpTask::CompletionHandler completion() {
        return [this](std::shared_ptr<HttpTask> task, std::shared_ptr<vesk::nsurl::Error> failure) {
            std::lock_guard<std::mutex> lock(mutex);
            ended = true;
            succeeded = task != nullptr;
            error = std::move(failure);
            changed.notify_all();
        };
    }
    bool waitForEnd() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return ended; });
    }
};

class HttpSessionTest : public vesktest::HttpSessionFixture {};

TEST_F(HttpSessionTest, ATaskHandsItsBodyAndEndToItsHandlersAndLeavesTheMap) {
    server_.on("/answer", ScriptedResponse::ok("the answer"));
    auto task = session_->request("GET", server_.url("/answer"), 0);
    Seen seen;
    seen.install(*task);
    task->invoke(seen.completion());
    ASSERT_TRUE(seen.waitForEnd());
    EXPECT_TRUE(seen.succeeded);
    EXPECT_EQ(seen.body, "the answer");
    EXPECT_EQ(seen.statusAtData, 200);
    EXPECT_EQ(task->_statusCode, 200);
    ASSERT_NE(task->sessionTask(), nullptr);
    // The completion removed the task from the session's map.
    EXPECT_TRUE(
        session_->taskToResponse(task->sessionTask()->taskIdentifier(), session_->getNSURLSession().get()).expired());
    ASSERT_TRUE(server_.waitForRequests(1, 5s));
    EXPECT_EQ(server_.requests()[0].header("Accept-Encoding").value_or(""), "identity");
    EXPECT_EQ(server_.requests()[0].header("Accept-Language").value_or(""), "*/*");
}

TEST_F(HttpSessionTest, FailuresReachTheCompletionAsTheSessionStacksErrors) {
    ScriptedResponse silent = ScriptedResponse::ok("never");
    silent.holdBeforeHead = "silent";
    server_.on("/silent", silent);
    uint16_t closedPort = 0;
    {
        LoopbackHttpServer closed;
        closedPort = closed.port();
    }
    struct Case {
        const char* name;
        std::string url;
        unsigned seconds;
        int code;
    };
    const Case cases[] = {
        {"silent server", server_.url("/silent"), 1, vesk::nsurl::Error::kTimeout},
        {"refused connection", "http://127.0.0.1:" + std::to_string(closedPort) + "/", 0, vesk::nsurl::Error::kOther},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = session_->request("GET", c.url, c.seconds);
        Seen seen;
        seen.install(*task);
        task->invoke(seen.completion());
        ASSERT_TRUE(seen.waitForEnd());
        EXPECT_FALSE(seen.succeeded);
        ASSERT_NE(seen.error, nullptr);
        EXPECT_EQ(seen.error->code, c.code) << seen.error->message;
    }
    server_.release("silent");
}

TEST_F(HttpSessionTest, AfterInvalidationATaskEndsAtOnceCancelled) {
    session_->invalidate();
    EXPECT_EQ(session_->getNSURLSession(), nullptr);
    auto task = session_->request("GET", server_.url("/never"), 0);
    Seen seen;
    task->invoke(seen.completion());
    EXPECT_TRUE(seen.ended);
    EXPECT_FALSE(seen.succeeded);
    ASSERT_NE(seen.error, nullptr);
    EXPECT_EQ(seen.error->code, vesk::nsurl::Error::kOther);
    EXPECT_FALSE(server_.waitForRequests(1, 200ms));
}

}  // namespace
