/*
 * Runs the analytics client end to end against a loopback HTTP server: the headers and body on the
 * wire, refused inputs, large bodies, completion logging, connection failures, the limit of two
 * transfers in flight, teardown while requests are held, and the lifetime of the shared instance.
 * SetUp registers a recording logger, and tests wait on its lines because answers are handled on
 * engine workers and the log is how a test learns a request has finished. TearDown checks the
 * instance manager holds no clients, so each test must release every shared reference it takes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analytics/AnalyticsLogger.h"
#include "analytics/LogManager.h"
#include "analytics/VESKClient.h"
#include "analytics/VeskInstanceManager.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/RefusingPort.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using analytics::IHTTPClient;
using analytics::VESKClient;
using analytics::VeskInstanceManager;
using testsupport::LoopbackHttpServer;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

// Upper bound for every wait; a passing test returns long before it.
constexpr auto kWait = 20s;

// Start of the one line each answered request logs; tests count it to know how many answers have
// been handled.
const char* const kStatusLinePrefix = "Response status code for requestId ";

// Collects what the client logs; a hook may act on each line on the logging thread.
class RecordingLogger : public analytics::AnalyticsLogger {
public:
    // The hook is copied out under the lock and run without it, so a hook that logs again or tears
    // down the client does not block on this non-recursive mutex.
    void log(analytics::LogLevel level, const std::string& message) override {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(level, message);
            hook = hook_;
        }
        if (hook) hook(message);
        std::lock_guard<std::mutex> lock(mutex_);
        // Counts calls that have returned, hook included, so waitFor can tell a logged line from
        // one whose hook is still running.
        ++finishedCalls_;
        changed_.notify_all();
    }
    void setHook(std::function<void(const std::string&)> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        hook_ = std::move(hook);
    }
    std::vector<std::pair<int, std::string>> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    size_t countStartingWith(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return countLocked(prefix);
    }
    // Waits until `count` lines starting with `prefix` have been logged and their calls returned.
    bool waitFor(const std::string& prefix, size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mutex_);
        // Both conditions are needed: the count alone could be met while the hook run by one of
        // those lines is still working.
        return changed_.wait_for(lock, timeout,
                                 [&] { return countLocked(prefix) >= count && finishedCalls_ == lines_.size(); });
    }

private:
    size_t countLocked(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& line : lines_) n += line.second.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::pair<int, std::string>> lines_;
    size_t finishedCalls_ = 0;
    std::function<void(const std::string&)> hook_;
};

using testsupport::eventually;

std::string pattern(size_t size) {
    std::string text(size, '\0');
    // Printable bytes from '!' cycling through 90 values, with i / 4093 adding a slow drift so the
    // sequence does not simply repeat every 90 bytes; byte 0 is '!' and byte 1 is '('.
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('!' + (i * 7 + i / 4093) % 90);
    return text;
}

class VESKClientE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        logger = std::make_shared<RecordingLogger>();
        analytics::LogManager::registerLogger(logger);
    }
    void TearDown() override {
        analytics::LogManager::unregisterLogger();
        EXPECT_EQ(VeskInstanceManager::getNumberOfClients(), 0u);
    }

    testsupport::ScopedHome home;
    LoopbackHttpServer server;
    std::shared_ptr<RecordingLogger> logger;
};

// The five headers of an analytics request as they arrived, in arrival order.
std::vector<std::pair<std::string, std::string>> analyticsHeaders(const RecordedRequest& request) {
    // Fixes which headers are compared; headers the engine adds itself, such as Content-Length,
    // are left out.
    static const char* const names[] = {"Content-Type", "User-Agent", "X-Request-Id", "cache-control", "x-api-key"};
    std::vector<std::pair<std::string, std::string>> found;
    // Looping over the received headers first keeps the result in arrival order rather than the
    // order of this list.
    for (const auto& header : request.headers) {
        for (const char* name : names) {
            if (header.first == name) found.push_back(header);
        }
    }
    return found;
}

TEST_F(VESKClientE2ETest, RequestArrivesWithTheHeadersAndTheBodyAsSent) {
    // The second case shows an empty request id leaves the X-Request-Id header out altogether
    // rather than sending it empty.
    const struct {
        const char* name;
        std::string requestId;
        std::vector<std::pair<std::string, std::string>> headers;
    } cases[] = {
        {"with a request id",
         "rid-7",
         {{"User-Agent", "Fennoway"},
          {"X-Request-Id", "rid-7"},
          {"cache-control", "non-cache"},
          {"x-api-key", "key-1"},
          {"Content-Type", "application/json"}}},
        {"without a request id",
         "",
         {{"User-Agent", "Fennoway"},
          {"cache-control", "non-cache"},
          {"x-api-key", "key-1"},
          {"Content-Type", "application/json"}}},
    };
    server.on("/ingest", ScriptedResponse::ok(""));
    auto client = std::make_shared<VESKClient>();
    size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = "{\"events\": [{\"project\":\"P\"}]}";
        // The query token and the API key are distinct markers that the loop after the cases
        // searches for in every log line.
        ASSERT_TRUE(client->sendHTTPRequest(server.url("/ingest?token=secret"), "key-1", c.requestId, body));
        ++sent;
        // The answer is logged once the request has been read whole.
        ASSERT_TRUE(logger->waitFor(kStatusLinePrefix, sent, kWait));
        ASSERT_EQ(server.requestCount(), sent);
        const RecordedRequest request = server.requests()[sent - 1];
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/ingest?token=secret");
        EXPECT_EQ(request.body, body);
        EXPECT_TRUE(request.bodyComplete);
        EXPECT_EQ(request.header("Content-Length").value_or(""), std::to_string(body.size()));
        // The engine takes the content type out of the client's headers and sends it with the
        // body; the others keep the order the client handed them over in.
        EXPECT_EQ(analyticsHeaders(request), c.headers);
        EXPECT_EQ(request.headerCount("X-Request-Id"), c.requestId.empty() ? 0u : 1u);
        EXPECT_EQ(request.headerCount("Accept-Encoding"), 0u);
    }
    // No log line carries the URL's query or the API key.
    for (const auto& line : logger->lines()) {
        EXPECT_EQ(line.second.find("secret"), std::string::npos) << line.second;
        EXPECT_EQ(line.second.find("key-1"), std::string::npos) << line.second;
    }
    // Each answered request must leave the pending map; polled because the removal happens on an
    // engine worker.
    EXPECT_TRUE(eventually([&] { return client->getPendingRequestCountForTest() == 0; }, kWait));
}

// A request the client or its engine refuses answers false and leaves nothing pending: no callback
// would ever come for it.
TEST_F(VESKClientE2ETest, RefusedRequestsAnswerFalseAndNothingIsSent) {
    server.on("/ingest", ScriptedResponse::ok(""));
    auto client = std::make_shared<VESKClient>();
    const std::string url = server.url("/ingest");
    const struct {
        const char* name;
        std::string url, apiKey, body;
    } cases[] = {
        {"empty url", "", "key", "{}"},
        {"empty api key", url, "", "{}"},
        {"empty body", url, "key", ""},
        {"all empty", "", "", ""},
        // Not empty to the client, but the engine reads the URL as a C string and refuses it.
        {"a url the engine refuses", std::string(1, '\0') + url, "key", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Refusals come from the client for empty fields and from the engine for the URL that
        // starts with a zero byte.
        EXPECT_FALSE(client->sendHTTPRequest(c.url, c.apiKey, "rid", c.body));
        EXPECT_EQ(client->getPendingRequestCountForTest(), 0u);
    }
    // A request sent afterwards is the first and only one to arrive.
    ASSERT_TRUE(client->sendHTTPRequest(url, "key", "last", "{\"last\":1}"));
    // One answer, then a count of one, shows that none of the refused requests reached the server.
    ASSERT_TRUE(logger->waitFor(kStatusLinePrefix, 1, kWait));
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].body, "{\"last\":1}");
}

TEST_F(VESKClientE2ETest, BodiesAroundAndOverOneMebibyteArriveByteForByte) {
    const struct {
        const char* name;
        size_t size;
    } cases[] = {
        {"one under a mebibyte", 1048575},
        {"exactly a mebibyte", 1048576},
        {"one over a mebibyte", 1048577},
        {"three mebibytes and 17", 3 * 1048576 + 17},
    };
    // Sizes straddle one mebibyte, the size the context tests use as the stream maximum, so bodies
    // of one, two and four such blocks are all sent.
    server.on("/ingest", ScriptedResponse::ok(""));
    auto client = std::make_shared<VESKClient>();
    size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = pattern(c.size);
        ASSERT_TRUE(client->sendHTTPRequest(server.url("/ingest"), "key", "big", body));
        ++sent;
        ASSERT_TRUE(logger->waitFor(kStatusLinePrefix, sent, kWait));
        ASSERT_EQ(server.requestCount(), sent);
        const RecordedRequest request = server.requests()[sent - 1];
        EXPECT_TRUE(request.bodyComplete);
        EXPECT_EQ(request.header("Content-Length").value_or(""), std::to_string(c.size));
        ASSERT_EQ(request.body.size(), body.size());
        // EXPECT_TRUE on == reports only the outcome, so a mismatch does not print megabytes of
        // body.
        EXPECT_TRUE(request.body == body);
    }
}

TEST_F(VESKClientE2ETest, CompletionIsLoggedByTheEchoedRequestId) {
    const struct {
        const char* name;
        int status;
        std::string reason;
        std::string body;
        std::vector<std::string> lines;
    } cases[] = {
        {"success",
         200,
         "OK",
         "accepted",
         {"Response body for requestId abc is: accepted",
          "Response status code for requestId abc is: HTTP Status 2xx (Success)"}},
        {"server error",
         500,
         "Internal Server Error",
         "",
         {"Response status code for requestId abc is: HTTP Status 5xx (Server Error)"}},
    };
    auto client = std::make_shared<VESKClient>();
    size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedResponse response = ScriptedResponse::withStatus(c.status, c.reason, c.body);
        // The server echoes abc while the client sent sent-id; the expected lines name abc, so the
        // log follows the echoed id.
        response.headers.emplace_back("X-Request-ID", "abc");
        // A fresh path per case keeps each case's scripted status apart from the one set up before
        // it.
        const std::string path = "/ingest" + std::to_string(sent);
        server.on(path, response);
        // Starting from this index skips the lines earlier cases logged.
        const size_t before = logger->lines().size();
        ASSERT_TRUE(client->sendHTTPRequest(server.url(path), "key", "sent-id", "{}"));
        ++sent;
        ASSERT_TRUE(logger->waitFor(kStatusLinePrefix, sent, kWait));
        const auto all = logger->lines();
        std::vector<std::string> texts;
        for (size_t i = before; i < all.size(); ++i) {
            EXPECT_EQ(all[i].first, 4);
            texts.push_back(all[i].second);
        }
        // A body line comes before the status line, and only when the answer has a body.
        EXPECT_EQ(texts, c.lines);
        EXPECT_TRUE(eventually([&] { return client->getPendingRequestCountForTest() == 0; }, kWait));
    }
    // A server error is an answer, not a failure: nothing is sent again.
    EXPECT_EQ(server.requestCount(), sent);
}

TEST_F(VESKClientE2ETest, RefusedConnectionEndsTheRequestWithAWarning) {
    // Holds a port that refuses connections for the whole test, so both requests fail at connect.
    const testsupport::RefusingPort refusing;
    const uint16_t port = refusing.port();
    auto client = std::make_shared<VESKClient>();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ingest";
    // Sending still answers true: the failure arrives later, through the engine's error callback.
    EXPECT_TRUE(client->sendHTTPRequest(url, "key", "rid", "{}"));
    EXPECT_TRUE(client->sendHTTPRequest(url, "key", "rid", "{}"));
    EXPECT_TRUE(eventually([&] { return client->getPendingRequestCountForTest() == 0; }, kWait));
    // A failed request logs no status line; it shows only as the warning checked next.
    EXPECT_EQ(logger->countStartingWith(kStatusLinePrefix), 0u);
    // Each lost request is reported once, as a warning naming its request id and the engine error.
    EXPECT_TRUE(logger->waitFor("Request for requestId rid failed with error ", 2, kWait));
    for (const auto& [level, line] : logger->lines()) {
        if (line.rfind("Request for requestId ", 0) != 0) continue;
        EXPECT_EQ(level, analytics::kLogLevelWarning);
    }
    // The client still works afterwards.
    server.on("/ingest", ScriptedResponse::ok(""));
    ASSERT_TRUE(client->sendHTTPRequest(server.url("/ingest"), "key", "rid", "{}"));
    EXPECT_TRUE(logger->waitFor(kStatusLinePrefix, 1, kWait));
}

// Holds the response of the n-th request (from 0) until the test releases "held-<n>".
void holdEveryResponse(LoopbackHttpServer& server, std::shared_ptr<std::atomic<int>> arrived) {
    // Each arriving request takes the next number, so the n-th to arrive is held under held-n
    // whatever it carries; the handler captures the shared counter, so it outlives this function.
    server.on("/ingest", [arrived](const RecordedRequest&) {
        ScriptedResponse response = ScriptedResponse::ok("");
        response.holdBeforeHead = "held-" + std::to_string(arrived->fetch_add(1));
        return response;
    });
}

TEST_F(VESKClientE2ETest, NeverMoreThanTwoRequestsAreInFlight) {
    auto arrived = std::make_shared<std::atomic<int>>(0);
    holdEveryResponse(server, arrived);
    auto client = std::make_shared<VESKClient>();
    constexpr int kRequests = 6;
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_TRUE(client->sendHTTPRequest(server.url("/ingest"), "key", "r" + std::to_string(i),
                                            "{\"n\":" + std::to_string(i) + "}"));
    }
    // Each round, with released answers already done, min(2, remaining) must be held: at released
    // = 5 only one is left, so it waits for six requests and for held-5.
    for (int released = 0; released < kRequests; ++released) {
        SCOPED_TRACE("released " + std::to_string(released));
        const int expectedInFlight = std::min(2, kRequests - released);
        ASSERT_TRUE(server.waitForRequests(released + expectedInFlight, kWait));
        // Waiting until the newest one is held shows both transfers are parked before the check
        // for a third.
        ASSERT_TRUE(server.waitUntilHeld("held-" + std::to_string(released + expectedInFlight - 1), kWait));
        // Give a third request every chance to show up while two are held.
        EXPECT_FALSE(server.waitForRequests(released + expectedInFlight + 1, 300ms));
        // Releasing the oldest frees a transfer slot, so the next queued request may go out in the
        // following round.
        server.release("held-" + std::to_string(released));
        ASSERT_TRUE(logger->waitFor(kStatusLinePrefix, released + 1, kWait));
    }
    EXPECT_EQ(server.requestCount(), static_cast<size_t>(kRequests));
    EXPECT_TRUE(eventually([&] { return client->getPendingRequestCountForTest() == 0; }, kWait));
}

TEST_F(VESKClientE2ETest, TeardownCancelsHeldRequestsAndQueuedOnesNeverArrive) {
    auto arrived = std::make_shared<std::atomic<int>>(0);
    holdEveryResponse(server, arrived);
    std::shared_ptr<IHTTPClient> client = VeskInstanceManager::getVeskInstance();
    // Six are sent; two reach the server and are held, the other four stay queued in the engine.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(client->sendHTTPRequest(server.url("/ingest"), "key", "r" + std::to_string(i), "{}"));
    }
    ASSERT_TRUE(server.waitUntilHeld("held-0", kWait));
    ASSERT_TRUE(server.waitUntilHeld("held-1", kWait));

    // Run on another thread so a teardown that hangs on the held transfers fails the ten-second
    // wait instead of hanging the test.
    auto teardown = std::async(std::launch::async, [&client] { VeskInstanceManager::destroyVeskInstance(client); });
    // The held requests are cancelled; the engine notices within about a second.
    ASSERT_EQ(teardown.wait_for(10s), std::future_status::ready);
    // destroyVeskInstance resets the caller's pointer as well.
    EXPECT_FALSE(client);
    EXPECT_EQ(VeskInstanceManager::getNumberOfClients(), 0u);

    // Answers that come after the teardown reach nobody.
    server.release("held-0");
    server.release("held-1");
    // Waiting for the connections to close makes sure the late answers have gone out before the
    // log is counted.
    EXPECT_TRUE(server.waitForConnectionsClosed(kWait));
    EXPECT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(logger->countStartingWith(kStatusLinePrefix), 0u);
    EXPECT_EQ(logger->countStartingWith("Response body"), 0u);
}

TEST_F(VESKClientE2ETest, SharedClientKeepsItsEngineUntilTheLastUserLetsGo) {
    server.on("/ingest", ScriptedResponse::ok(""));
    std::shared_ptr<IHTTPClient> first = VeskInstanceManager::getVeskInstance();
    std::shared_ptr<IHTTPClient> second = VeskInstanceManager::getVeskInstance();
    // Both users get the same object; the manager counts users, not objects.
    ASSERT_EQ(first, second);
    EXPECT_EQ(VeskInstanceManager::getNumberOfClients(), 2u);
    // The weak watch shows the client object is freed only after the second release.
    std::weak_ptr<IHTTPClient> watch = first;

    VeskInstanceManager::destroyVeskInstance(first);
    EXPECT_EQ(VeskInstanceManager::getNumberOfClients(), 1u);
    ASSERT_TRUE(second->sendHTTPRequest(server.url("/ingest"), "key", "still", "{}"));
    ASSERT_TRUE(logger->waitFor(kStatusLinePrefix, 1, kWait));
    EXPECT_EQ(server.requestCount(), 1u);

    VeskInstanceManager::destroyVeskInstance(second);
    EXPECT_EQ(VeskInstanceManager::getNumberOfClients(), 0u);
    EXPECT_TRUE(watch.expired());
}

TEST_F(VESKClientE2ETest, LastUserLettingGoInsideAHandlerDoesNotWaitOnTheWorker) {
    server.on("/ingest", ScriptedResponse::ok(""));
    const int handedOffBefore = VESKClient::handedOffTeardownsForTest();
    // The reference sits in a shared slot so the hook and the test see the same pointer, and the
    // release inside the hook empties it for both.
    auto held = std::make_shared<std::shared_ptr<IHTTPClient>>(VeskInstanceManager::getVeskInstance());
    std::atomic<bool> released{false};
    // The application's logger drops the last user of the shared client when the answer is logged,
    // on the engine worker that runs the completion handler.
    logger->setHook([held, &released](const std::string& line) {
        // Testing *held makes the hook act only once, since the release empties the slot.
        if (line.rfind(kStatusLinePrefix, 0) == 0 && *held) {
            VeskInstanceManager::destroyVeskInstance(*held);
            released = true;
        }
    });
    ASSERT_TRUE((*held)->sendHTTPRequest(server.url("/ingest"), "key", "rid", "{}"));
    // waitFor also waits for the hook's call to return, so released and the client count are
    // settled once it succeeds.
    ASSERT_TRUE(logger->waitFor(kStatusLinePrefix, 1, kWait));
    EXPECT_TRUE(released);
    EXPECT_EQ(VeskInstanceManager::getNumberOfClients(), 0u);
    // The engine's shutdown left the worker and finished on a thread of its own.
    EXPECT_EQ(VESKClient::handedOffTeardownsForTest(), handedOffBefore + 1);
    // Waits until that handed-off shutdown thread has finished.
    EXPECT_TRUE(VESKClient::waitForHandedOffTeardownsForTest(kWait));
    logger->setHook(nullptr);

    // A new user gets a new engine that delivers.
    std::shared_ptr<IHTTPClient> next = VeskInstanceManager::getVeskInstance();
    ASSERT_TRUE(next->sendHTTPRequest(server.url("/ingest"), "key", "rid", "{}"));
    EXPECT_TRUE(logger->waitFor(kStatusLinePrefix, 2, kWait));
    VeskInstanceManager::destroyVeskInstance(next);
}

// Forty requests answered as soon as they arrive; every entry must still leave the pending map.
TEST_F(VESKClientE2ETest, QuickAnswersLeaveNoRequestPending) {
    server.on("/ingest", ScriptedResponse::ok(""));
    auto client = std::make_shared<VESKClient>();
    constexpr size_t kRequests = 40;
    for (size_t i = 0; i < kRequests; ++i) {
        ASSERT_TRUE(client->sendHTTPRequest(server.url("/ingest"), "key", "q", "{}"));
    }
    ASSERT_TRUE(logger->waitFor(kStatusLinePrefix, kRequests, kWait));
    EXPECT_TRUE(eventually([&] { return client->getPendingRequestCountForTest() == 0; }, kWait));
}

}  // namespace
