/*
 * Exercises HttpSession against a loopback HTTP server supplied by the fixture as server_, with
 * session_ as the session under test. A request is built by the session, started with invoke, and
 * observed through a Seen record whose handlers the session calls on its delegate queue. The tests
 * cover body and status delivery, failure codes, tasks started after invalidation, configuration
 * and per-task time-outs, the task map's keys, and its overwrite, not-found and redirect logging.
 * A Seen must outlive its task's completion, because its handlers capture this.
 */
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
#include "tests/support/RefusingPort.h"
#include "tests/support/TempDir.h"
#include "tests/support/vesk/AssertRecorder.h"
#include "tests/support/vesk/HttpSessionFixture.h"
#include "tests/support/vesk/LogRecorder.h"
#include "vesk/apple/Error.h"
#include "vesk/apple/HttpTask.h"
#include "vesk/xplat/core/VESKUtils.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackHttpServer;
using testsupport::ScriptedResponse;
using vesk::nsurl::HttpTask;
using vesktest::AssertRecorder;
using vesktest::LogRecorder;

// What a task's handlers saw, filled on the session's delegate queue.
struct Seen {
    // Guards every field below; the handlers write them on the delegate queue, and the test thread
    // reads them once waitForEnd has returned.
    std::mutex mutex;
    std::condition_variable changed;
    std::string body;
    // The task's status code as read during the last data callback; a test expecting 200 here
    // shows the status was set before the body arrived.
    int statusAtData = 0;
    bool ended = false;
    bool succeeded = false;
    std::shared_ptr<vesk::nsurl::Error> error;

    // runToEnd calls this before invoke, so the handler is in place before any data can be
    // delivered.
    void install(HttpTask& task) {
        task._dataHandler = [this](const uint8_t* data, size_t length, const HttpTask::ResponseHead&,
                                   std::shared_ptr<HttpTask> self) {
            std::lock_guard<std::mutex> lock(mutex);
            // Appends each chunk in order, because a body may arrive over several callbacks.
            body.append(reinterpret_cast<const char*>(data), length);
            statusAtData = self->_statusCode;
        };
    }
    HttpTask::CompletionHandler completion() {
        return [this](std::shared_ptr<HttpTask> task, std::shared_ptr<vesk::nsurl::Error> failure) {
            std::lock_guard<std::mutex> lock(mutex);
            ended = true;
            // A non-null task is taken as success; the failure tests expect a null task together
            // with an error.
            succeeded = task != nullptr;
            error = std::move(failure);
            changed.notify_all();
        };
    }
    bool waitForEnd() {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits at most 30 seconds. The predicate covers spurious wake-ups and a completion that
        // ran before the wait began.
        return changed.wait_for(lock, 30s, [&] { return ended; });
    }
    // Starts `task` with these handlers and waits for its end; false when it did not end in time.
    bool runToEnd(HttpTask& task) {
        install(task);
        task.invoke(completion());
        return waitForEnd();
    }
};

class HttpSessionTest : public vesktest::HttpSessionFixture {};

TEST_F(HttpSessionTest, ATaskHandsItsBodyAndEndToItsHandlersAndLeavesTheMap) {
    server_.on("/answer", ScriptedResponse::ok("the answer"));
    auto task = session_->request("GET", server_.url("/answer"), 0);
    Seen seen;
    ASSERT_TRUE(seen.runToEnd(*task));
    EXPECT_TRUE(seen.succeeded);
    EXPECT_EQ(seen.body, "the answer");
    EXPECT_EQ(seen.statusAtData, 200);
    EXPECT_EQ(task->_statusCode, 200);
    // The platform task supplies the identifier used to look the task up in the session's map.
    ASSERT_NE(task->sessionTask(), nullptr);
    // The completion removed the task from the session's map.
    EXPECT_TRUE(
        session_->taskToResponse(task->sessionTask()->taskIdentifier(), session_->getNSURLSession().get()).expired());
    // Waits until the server has recorded the request before reading its headers.
    ASSERT_TRUE(server_.waitForRequests(1, 5s));
    // The request built by the session asks for an unencoded body and carries this Accept-Language
    // value.
    EXPECT_EQ(server_.requests()[0].header("Accept-Encoding").value_or(""), "identity");
    EXPECT_EQ(server_.requests()[0].header("Accept-Language").value_or(""), "*/*");
}

TEST_F(HttpSessionTest, FailuresReachTheCompletionAsTheSessionStacksErrors) {
    ScriptedResponse silent = ScriptedResponse::ok("never");
    // The server holds this response back under the name "silent" until it is released, so the
    // client never sees a head.
    silent.holdBeforeHead = "silent";
    server_.on("/silent", silent);
    const testsupport::RefusingPort refusing;
    // The refused-connection case is aimed at this port.
    const uint16_t closedPort = refusing.port();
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
        ASSERT_TRUE(seen.runToEnd(*task));
        EXPECT_FALSE(seen.succeeded);
        ASSERT_NE(seen.error, nullptr);
        // Prints the platform's message on a mismatch.
        EXPECT_EQ(seen.error->code, c.code) << seen.error->message;
    }
    // Releases the hold named "silent" so the server can finish that held connection.
    server_.release("silent");
}

TEST_F(HttpSessionTest, AfterInvalidationATaskEndsAtOnceCancelled) {
    // After invalidate the session has no platform session left to hand a task to.
    session_->invalidate();
    EXPECT_EQ(session_->getNSURLSession(), nullptr);
    auto task = session_->request("GET", server_.url("/never"), 0);
    Seen seen;
    task->invoke(seen.completion());
    // Checked without waiting: invoke must call the completion before it returns once the session
    // is gone.
    EXPECT_TRUE(seen.ended);
    EXPECT_FALSE(seen.succeeded);
    ASSERT_NE(seen.error, nullptr);
    EXPECT_EQ(seen.error->code, vesk::nsurl::Error::kOther);
    // No request may reach the server; 200 ms is only how long the test watches for one.
    EXPECT_FALSE(server_.waitForRequests(1, 200ms));
}

// The configuration gives the session its connections per host and its inactivity time-out.
TEST(HttpSessionConfigurationTest, TheConfigurationGivesTheSessionItsConnectionsAndTimeOut) {
    testsupport::ScopedHome home;
    // Starts from the default configuration and overrides only the two fields under test.
    vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
    configuration.activeTransferLimit = 2;
    configuration.defaultTimeout = 60;
    auto session = HttpSession::initWithConfig(&configuration);
    ASSERT_NE(session->getNSURLSession(), nullptr);
    const auto& platformConfiguration = session->getNSURLSession()->configuration();
    EXPECT_EQ(platformConfiguration.httpMaximumConnectionsPerHost, 2);
    // defaultTimeout is in seconds and is compared with the platform's double interval.
    EXPECT_EQ(platformConfiguration.timeoutIntervalForRequest, 60.0);
    // Invalidated here because this test has no fixture to do it.
    session->invalidate();
}

// A task's own time-out replaces the session's; a warning says when the session would wait longer,
// and a task without one sets none.
TEST_F(HttpSessionTest, ATaskWithItsOwnTimeOutWarnsWhenTheSessionWouldWaitLonger) {
    // The warning text shows that the fixture's session waits 30 seconds. Only a task time-out
    // below that warns (10 does, 30 and 45 do not). A task time-out of 0 means none, so the
    // request keeps 0 and nothing is logged.
    const struct {
        const char* name;
        unsigned seconds;
        double timeout;
        std::vector<std::string> warnings;
    } rows[] = {
        {"none of its own", 0, 0, {}},
        {"shorter than the session's",
         10,
         10,
         {"request_timeout: [10 sec] is less than session_timeout_for_request: [30.000000 sec]"}},
        {"as long as the session's", 30, 30, {}},
        {"longer than the session's", 45, 45, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh recorder for each row, so one row's warning is not counted in the next.
        LogRecorder log;
        auto task = session_->request("GET", server_.url("/t"), row.seconds);
        // The time-out is already on the request when request returns, before any invoke.
        EXPECT_EQ(task->_request.timeoutInterval(), row.timeout);
        EXPECT_EQ(log.lines(VESK_LOG_LEVEL_WARN), row.warnings);
    }
}

// The map names each task by its key: "vesk_fg_" and the task's identifier.
TEST_F(HttpSessionTest, TheTaskMapIsKeyedByTheTaskPrefix) {
    auto task = session_->request("GET", server_.url("/k"), 0);
    auto platformSession = session_->getNSURLSession();
    // Enters the task directly under identifier 7 without invoking it, so the key format can be
    // checked without a real platform task.
    session_->addTask(task, 7, platformSession);
    EXPECT_EQ(session_->taskKeysForTest(), std::vector<std::string>{"vesk_fg_7"});
    EXPECT_EQ(session_->taskToResponse(7, platformSession.get()).lock(), task);
    // removeTask hands back the entry it removed, which is the same task.
    EXPECT_EQ(session_->removeTask(7, platformSession.get()).lock(), task);
    EXPECT_TRUE(session_->taskKeysForTest().empty());
}

// A second task entered under an identifier still in the map is an error: logged with both URLs
// (without their queries) and asserted, and the later task is the one kept.
TEST_F(HttpSessionTest, EnteringATaskUnderAKeyInUseLogsAssertsAndKeepsTheLaterTask) {
    LogRecorder log;
    AssertRecorder asserts;
    auto platformSession = session_->getNSURLSession();
    // The queries carry a marker that must not reach the log; the error line is expected with the
    // URLs cut before their queries.
    auto first = session_->request("GET", server_.url("/first?sig=SECRET"), 0);
    auto second = session_->request("GET", server_.url("/second?sig=SECRET"), 0);
    session_->addTask(first, 41, platformSession);
    EXPECT_TRUE(asserts.failed().empty());
    // Uses the same identifier 41 as the first add, which takes the overwrite path.
    session_->addTask(second, 41, platformSession);
    EXPECT_EQ(log.lines(VESK_LOG_LEVEL_ERROR),
              std::vector<std::string>{"overwriting task 41, old_url " + server_.url("/first") + " new_url " +
                                       server_.url("/second")});
    // The recorder holds the failed assertion's expression text.
    EXPECT_EQ(asserts.failed(), std::vector<std::string>{"false"});
    EXPECT_EQ(session_->taskToResponse(41, platformSession.get()).lock(), second);
    // No logged line, at any level, may contain the query value.
    EXPECT_FALSE(log.anyContains("SECRET"));
}

// Removing a task the map does not hold logs its identifier and key, and finds nothing; a look-up
// that finds nothing is silent.
TEST_F(HttpSessionTest, RemovingATaskTheMapDoesNotHoldLogsItsKey) {
    LogRecorder log;
    auto platformSession = session_->getNSURLSession();
    // A look-up that misses returns an empty pointer and logs no error.
    EXPECT_TRUE(session_->taskToResponse(99, platformSession.get()).expired());
    EXPECT_TRUE(log.lines(VESK_LOG_LEVEL_ERROR).empty());
    EXPECT_TRUE(session_->removeTask(99, platformSession.get()).expired());
    // The key in the message has the same form as addTask's key: the prefix followed by the
    // identifier.
    EXPECT_EQ(log.lines(VESK_LOG_LEVEL_ERROR), std::vector<std::string>{"NOT FOUND task 99 vesk_fg_99"});
}

// Each hop of a redirect chain is logged once, and the chain is followed to its end.
TEST_F(HttpSessionTest, EachRedirectHopIsLoggedAndFollowed) {
    // Two redirects with different statuses, 302 and then 307, before the final answer.
    server_.on("/hop1", ScriptedResponse::redirect(302, server_.url("/hop2")));
    server_.on("/hop2", ScriptedResponse::redirect(307, server_.url("/end")));
    server_.on("/end", ScriptedResponse::ok("arrived"));
    LogRecorder log;
    auto task = session_->request("GET", server_.url("/hop1"), 0);
    Seen seen;
    ASSERT_TRUE(seen.runToEnd(*task));
    EXPECT_TRUE(seen.succeeded);
    EXPECT_EQ(seen.body, "arrived");
    // One warning per hop: two hops give two identical lines, and the final 200 adds none.
    EXPECT_EQ(log.lines(VESK_LOG_LEVEL_WARN),
              (std::vector<std::string>{"Redirection for request", "Redirection for request"}));
}

}  // namespace
