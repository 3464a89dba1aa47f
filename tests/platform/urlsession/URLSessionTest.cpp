#include "platform/urlsession/URLSession.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/urlsession/URLErrorTranslation.h"
#include "tests/platform/urlsession/RecordingSessionDelegate.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/PacedClock.h"
#include "tests/support/RefusingPort.h"
#include "tests/support/URLSessionFixture.h"

namespace {

using namespace std::chrono_literals;
using platform::urlsession::InputStream;
using platform::urlsession::SessionConfiguration;
using platform::urlsession::URLErrorTranslation;
using platform::urlsession::URLRequest;
using platform::urlsession::URLSession;
using platform::urlsession::URLSessionTask;
using testsupport::LoopbackHttpServer;
using testsupport::ScriptedResponse;
using urlsessiontest::RecordingSessionDelegate;
using Clock = std::chrono::steady_clock;

std::string pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// A request body read from memory in slices, on whichever thread reads it; it can fail or end
// early on request.
class MemoryInputStream : public InputStream {
public:
    explicit MemoryInputStream(std::string body, size_t slice = 1000) : body_(std::move(body)), slice_(slice) {}
    void open() override { opened = true; }
    void close() override { closed = true; }
    long read(uint8_t* buffer, size_t maxLength) override {
        readThread = std::this_thread::get_id();
        if (failAt && offset_ >= *failAt) return -1;
        const size_t end = std::min(body_.size(), endAt.value_or(body_.size()));
        const size_t count = std::min({maxLength, slice_, end - std::min(offset_, end)});
        std::memcpy(buffer, body_.data() + offset_, count);
        offset_ += count;
        return static_cast<long>(count);
    }

    std::atomic<bool> opened{false};
    std::atomic<bool> closed{false};
    std::thread::id readThread;
    std::optional<size_t> failAt;
    std::optional<size_t> endAt;

private:
    const std::string body_;
    const size_t slice_;
    size_t offset_ = 0;
};

// Each test runs with one network thread and with three (a task keeps to the thread it was given,
// and the per-host connections are shared out between them).
class URLSessionTest : public testsupport::URLSessionFixture {};

TEST_P(URLSessionTest, ATaskDeliversItsResponseBodyAndEndOnTheDelegateQueueInOrder) {
    const std::string body = pattern(200000);
    ScriptedResponse sliced = ScriptedResponse::ok(body);
    sliced.headers.emplace_back("X-Served-By", "loopback");
    sliced.sliceSize = 7000;
    server_.on("/sliced", sliced);
    makeSession();
    auto task = get("/sliced?x=1");
    EXPECT_EQ(task->taskIdentifier(), 1u);
    ASSERT_TRUE(delegate_->waitForCompletion(task->taskIdentifier()));
    auto r = delegate_->record(task->taskIdentifier());
    EXPECT_EQ(r.events, (std::vector<std::string>{"response", "data", "complete"}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, body);
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(r.completions, 1);
    EXPECT_EQ(task->state(), URLSessionTask::State::Completed);
    ASSERT_NE(task->response(), nullptr);
    EXPECT_EQ(task->response()->valueForHTTPHeaderField("x-served-by").value_or(""), "loopback");
    // A session's response has a status code and fields, never the status line it came with.
    ASSERT_NE(task->response()->head, nullptr);
    EXPECT_EQ(task->response()->head->responseStatusCode(), 200);
    EXPECT_FALSE(task->response()->head->copyResponseStatusLine().has_value());
    EXPECT_FALSE(delegate_->overlapped);
    EXPECT_EQ(delegate_->deliveringThreads().count(std::this_thread::get_id()), 0u);
}

TEST_P(URLSessionTest, TheRequestGoesOutAsSetAndItsBodyWhole) {
    ScriptedResponse echo = ScriptedResponse::ok("");
    echo.echoBody = true;
    server_.on("/echo", echo);
    makeSession();
    URLRequest request = URLRequest::requestWithURL(server_.url("/echo?q=1"));
    request.setHTTPMethod("PUT");
    EXPECT_TRUE(request.setValue("one", "X-First"));
    EXPECT_TRUE(request.setValue("identity", "Accept-Encoding"));
    EXPECT_TRUE(request.setValue("gzip", "accept-encoding"));
    EXPECT_FALSE(request.setValue("bad\r\nX-Injected: 1", "X-Bad"));
    EXPECT_TRUE(request.setValue("11", "Content-Length"));
    request.setHTTPBody("hello world");
    auto task = session_->dataTaskWithRequest(request);
    task->resume();
    ASSERT_TRUE(delegate_->waitForCompletion(task->taskIdentifier()));
    EXPECT_EQ(delegate_->record(task->taskIdentifier()).body, "hello world");
    ASSERT_TRUE(server_.waitForRequests(1, 5s));
    const auto seen = server_.requests()[0];
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.target, "/echo?q=1");
    EXPECT_EQ(seen.header("X-First").value_or(""), "one");
    EXPECT_EQ(seen.header("Accept-Encoding").value_or(""), "gzip");
    EXPECT_EQ(seen.headerCount("Accept-Encoding"), 1u);
    EXPECT_FALSE(seen.header("X-Bad").has_value());
    EXPECT_FALSE(seen.header("X-Injected").has_value());
    EXPECT_FALSE(seen.header("Cookie").has_value());
}

TEST_P(URLSessionTest, ConnectionsAreKeptForTheNextTaskToTheSameServer) {
    server_.on("/small", ScriptedResponse::ok("small"));
    makeSession();
    for (int i = 0; i < 20; ++i) {
        auto task = get("/small");
        ASSERT_TRUE(delegate_->waitForCompletion(task->taskIdentifier()));
        EXPECT_EQ(delegate_->record(task->taskIdentifier()).body, "small");
    }
    EXPECT_EQ(server_.requestCount(), 20u);
    EXPECT_EQ(server_.connectionCount(), 1);
}

TEST_P(URLSessionTest, AtMostTheConfiguredConnectionsToOneHostAtOnce) {
    ScriptedResponse held = ScriptedResponse::ok("late");
    held.holdBeforeHead = "held";
    server_.on("/held", held);
    SessionConfiguration configuration;
    configuration.httpMaximumConnectionsPerHost = 2;
    makeSession(configuration);
    std::vector<std::shared_ptr<URLSessionTask>> tasks;
    for (int i = 0; i < 6; ++i) tasks.push_back(get("/held"));
    ASSERT_TRUE(server_.waitForRequests(2, 10s));
    // The others wait for a connection: the server sees no third one while the two are held.
    EXPECT_FALSE(server_.waitForRequests(3, 300ms));
    EXPECT_EQ(server_.connectionCount(), 2);
    server_.release("held");
    for (const auto& task : tasks) {
        ASSERT_TRUE(delegate_->waitForCompletion(task->taskIdentifier()));
        EXPECT_EQ(delegate_->record(task->taskIdentifier()).body, "late");
    }
    EXPECT_EQ(server_.connectionCount(), 2);
}

TEST_P(URLSessionTest, TheConnectionsOfABurstServeTheNextBurst) {
    // libcurl by itself keeps four idle connections for each transfer still running, so the last
    // tasks of a burst would close connections that the next burst then opens again.
    constexpr int kPerHost = 8;
    SessionConfiguration configuration;
    configuration.httpMaximumConnectionsPerHost = kPerHost;
    makeSession(configuration);
    for (int burst = 1; burst <= 3; ++burst) {
        SCOPED_TRACE(burst);
        // Held until the whole burst has arrived, so that it needs every connection at once.
        const std::string gate = "burst " + std::to_string(burst);
        ScriptedResponse held = ScriptedResponse::ok("burst");
        held.holdBeforeHead = gate;
        server_.on("/held", held);
        std::vector<std::shared_ptr<URLSessionTask>> tasks;
        for (int i = 0; i < kPerHost; ++i) tasks.push_back(get("/held"));
        ASSERT_TRUE(server_.waitForRequests(static_cast<size_t>(burst * kPerHost), 10s));
        server_.release(gate);
        for (const auto& task : tasks) {
            ASSERT_TRUE(delegate_->waitForCompletion(task->taskIdentifier()));
            EXPECT_EQ(delegate_->record(task->taskIdentifier()).body, "burst");
        }
        EXPECT_EQ(server_.connectionCount(), kPerHost);
    }
}

TEST_P(URLSessionTest, ACancelledTaskCompletesOnceWithCancelled) {
    ScriptedResponse held = ScriptedResponse::ok("never");
    held.holdBeforeHead = "head";
    server_.on("/before-head", held);
    ScriptedResponse mid = ScriptedResponse::ok(pattern(100000));
    mid.holdAfterBodyBytes = 50000;
    mid.holdMidBody = "mid";
    server_.on("/mid-body", mid);
    makeSession();
    enum class When { BeforeResume, BeforeHead, MidBody };
    struct Case {
        const char* name;
        const char* path;
        When when;
        const char* gate;
    };
    const Case cases[] = {
        {"never resumed", "/before-head", When::BeforeResume, nullptr},
        {"before the head", "/before-head", When::BeforeHead, "head"},
        {"in the middle of the body", "/mid-body", When::MidBody, "mid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = session_->dataTaskWithRequest(URLRequest::requestWithURL(server_.url(c.path)));
        if (c.when != When::BeforeResume) {
            task->resume();
            ASSERT_TRUE(server_.waitUntilHeld(c.gate, 10s));
        }
        if (c.when == When::MidBody) {
            ASSERT_TRUE(testsupport::eventually([&] {
                return delegate_->record(task->taskIdentifier()).body.size() == 50000;
            }));
        }
        const auto cancelled = Clock::now();
        task->cancel();
        ASSERT_TRUE(delegate_->waitForCompletion(task->taskIdentifier()));
        EXPECT_LT(Clock::now() - cancelled, 2s);
        task->resume();
        task->cancel();
        auto r = delegate_->record(task->taskIdentifier());
        ASSERT_TRUE(r.error.has_value());
        EXPECT_EQ(r.error->domain(), platform::kURLErrorDomain);
        EXPECT_EQ(r.error->code(), URLErrorTranslation::kCancelled);
        EXPECT_EQ(r.events.back(), "complete");
        EXPECT_EQ(task->state(), URLSessionTask::State::Completed);
    }
    // Nothing more comes for them, however long one waits for the rest to settle.
    session_->invalidateAndCancel();
    for (auto& [id, r] : delegate_->records) EXPECT_EQ(r.completions, 1) << id;
}

TEST_P(URLSessionTest, ATaskThatHearsNothingForItsTimeoutFailsWithTimedOut) {
    ScriptedResponse silent = ScriptedResponse::ok("late");
    silent.holdBeforeHead = "silent";
    server_.on("/silent", silent);
    ScriptedResponse slow = ScriptedResponse::ok(pattern(5000));
    slow.sliceSize = 1000;
    slow.holdBeforeEachSlice = "slow";
    server_.on("/slow", slow);
    struct Case {
        const char* name;
        double sessionSeconds;
        double requestSeconds;
        const char* path;
        bool timesOut;
    };
    const Case cases[] = {
        {"the session's time-out", 1, 0, "/silent", true},
        {"the request's own time-out wins", 30, 1, "/silent", true},
        {"events keep a slow body alive", 1, 0, "/slow", false},
    };
    makeSession();  // the fixture's session ends what the cases leave
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionConfiguration configuration;
        configuration.timeoutIntervalForRequest = c.sessionSeconds;
        auto session = URLSession::sessionWithConfiguration(configuration, delegate_);
        // Silences are timed on a virtual clock, which a loaded machine cannot slow down; a slow
        // body's slices come 400 ms apart on it, each once the one before has arrived.
        std::shared_ptr<platform::RunLoopClock> clock = std::make_shared<platform::VirtualClock>();
        auto taskId = std::make_shared<std::atomic<uint64_t>>(0);
        if (!c.timesOut) {
            std::vector<testsupport::PacedClock::Step> steps;
            for (size_t slice = 1; slice <= 5; ++slice) {
                steps.push_back({slice * 400ms, [this, slice] { server_.release("slow " + std::to_string(slice)); },
                                 [this, taskId, slice] {
                                     return delegate_->record(*taskId).body.size() >= 1000 * slice;
                                 }});
            }
            clock = std::make_shared<testsupport::PacedClock>(std::move(steps));
        }
        session->setClockForTest(clock);
        URLRequest request = URLRequest::requestWithURL(server_.url(c.path));
        request.setTimeoutInterval(c.requestSeconds);
        auto task = session->dataTaskWithRequest(request);
        *taskId = task->taskIdentifier();
        const auto started = clock->now();
        task->resume();
        ASSERT_TRUE(delegate_->waitForCompletion(task->taskIdentifier(), 60s));
        const auto elapsed = clock->now() - started;
        auto r = delegate_->record(task->taskIdentifier());
        if (c.timesOut) {
            ASSERT_TRUE(r.error.has_value());
            EXPECT_EQ(r.error->code(), URLErrorTranslation::kTimedOut);
            EXPECT_GE(elapsed, 1s);
            EXPECT_LT(elapsed, 2s);
        } else {
            EXPECT_FALSE(r.error.has_value()) << r.error->description();
            EXPECT_EQ(r.body.size(), 5000u);
            EXPECT_GE(elapsed, 2s);  // the last slice's moment
        }
        session->invalidateAndCancel();
        delegate_->records.clear();
    }
    server_.release("silent");
}

// A delegate callback that takes long holds up the session's network thread when that thread runs
// it: the bytes another task's server sent meanwhile were not read yet, and are no silence, even
// when a task started meanwhile has the thread's next turn start with its command.
TEST_P(URLSessionTest, ASlowCallbackOfOneTaskIsNoSilenceOfAnother) {
    if (GetParam() != 1) GTEST_SKIP() << "the tasks must share a network thread";
    server_.on("/first", ScriptedResponse::ok("first"));
    ScriptedResponse steady = ScriptedResponse::ok(pattern(2000));
    steady.sliceSize = 100;
    steady.delayBetweenSlices = 100ms;
    server_.on("/steady", steady);
    SessionConfiguration configuration;
    configuration.timeoutIntervalForRequest = 1;
    makeSession(configuration);
    // Shared with the delegate, which the fixture's session may still call when the test has ended.
    struct Slow {
        std::atomic<bool> slept{false};
        std::atomic<uint64_t> task{0};
        std::shared_ptr<URLSessionTask> third;  // set by the slow callback, read once it has run
    };
    auto slow = std::make_shared<Slow>();
    std::weak_ptr<URLSession> weakSession = session_;
    const std::string thirdUrl = server_.url("/first");
    delegate_->onData = [slow, weakSession, thirdUrl](uint64_t task, size_t) {
        if (task != slow->task || slow->slept.exchange(true)) return;
        auto session = weakSession.lock();
        if (!session) return;
        slow->third = session->dataTaskWithRequest(URLRequest::requestWithURL(thirdUrl));
        slow->third->resume();
        std::this_thread::sleep_for(1500ms);
    };
    auto steadyTask = get("/steady");
    // The steady body is under way before the slow callback starts.
    ASSERT_TRUE(testsupport::eventually([&] { return server_.bodyBytesSent() >= 200; }, 10s));
    auto first = session_->dataTaskWithRequest(URLRequest::requestWithURL(server_.url("/first")));
    slow->task = first->taskIdentifier();
    first->resume();
    ASSERT_TRUE(delegate_->waitForCompletion(steadyTask->taskIdentifier()));
    ASSERT_TRUE(delegate_->waitForCompletion(first->taskIdentifier()));
    ASSERT_TRUE(slow->slept);
    auto third = slow->third;
    ASSERT_TRUE(delegate_->waitForCompletion(third->taskIdentifier()));
    auto r = delegate_->record(steadyTask->taskIdentifier());
    EXPECT_FALSE(r.error.has_value()) << r.error->description();
    EXPECT_EQ(r.body.size(), 2000u);
    EXPECT_FALSE(delegate_->record(third->taskIdentifier()).error.has_value());
}

// The owner lets go of a session while a delegate callback runs on a network thread: the callback's
// block then holds the last reference, which that thread cannot end the session with (it would wait
// for itself). The session ends all the same, its threads with it.
TEST_P(URLSessionTest, ASessionLetGoWhileItsNetworkThreadRunsACallbackEnds) {
    server_.on("/body", ScriptedResponse::ok("body"));
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    delegate_->onData = [gate](uint64_t, size_t) {
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->entered = true;
        gate->changed.notify_all();
        gate->changed.wait_for(lock, 30s, [&] { return gate->open; });
    };
    SessionConfiguration configuration;
    configuration.networkThreadCount = GetParam();
    auto session = URLSession::sessionWithConfiguration(configuration, delegate_);
    std::weak_ptr<URLSession> watched = session;
    auto task = session->dataTaskWithRequest(URLRequest::requestWithURL(server_.url("/body")));
    task->resume();
    {
        std::unique_lock<std::mutex> lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, 30s, [&] { return gate->entered; }));
    }
    session.reset();
    task.reset();
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->open = true;
    }
    gate->changed.notify_all();
    EXPECT_TRUE(testsupport::eventually([&] { return watched.expired(); }, 30s));
    // The destruction ran to its end: it lets go of the delegate last.
    EXPECT_TRUE(testsupport::eventually([&] { return delegate_.use_count() == 1; }, 30s));
}

TEST_P(URLSessionTest, AZeroTimeoutWaitsAsLongAsItTakes) {
    ScriptedResponse late = ScriptedResponse::ok("late");
    late.delayBeforeHead = 1500ms;
    server_.on("/late", late);
    SessionConfiguration configuration;
    configuration.timeoutIntervalForRequest = 0;
    makeSession(configuration);
    auto task = get("/late");
    ASSERT_TRUE(delegate_->waitForCompletion(task->taskIdentifier()));
    auto r = delegate_->record(task->taskIdentifier());
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(r.body, "late");
}

TEST_P(URLSessionTest, AGzipBodyArrivesDecodedWithItsHeadUnchanged) {
    const std::string body = pattern(100000);
    server_.on("/gz", ScriptedResponse::gzipped(body));
    makeSession();
    URLRequest request = URLRequest::requestWithURL(server_.url("/gz"));
    request.setValue("gzip", "Accept-Encoding");
    auto task = session_->dataTaskWithRequest(request);
    task->resume();
    ASSERT_TRUE(delegate_->waitForCompletion(task->taskIdentifier()));
    auto r = delegate_->record(task->taskIdentifier());
    EXPECT_FALSE(r.error.has_value());
    EXPECT_TRUE(r.body == body) << r.body.size();
    EXPECT_EQ(task->response()->valueForHTTPHeaderField("Content-Encoding").value_or(""), "gzip");
}

TEST_P(URLSessionTest, RedirectsAreFollowedAndToldBeforeTheResponse) {
    server_.on("/a", ScriptedResponse::redirect(302, "/b"));
    server_.on("/b", ScriptedResponse::redirect(307, server_.url("/c")));
    server_.on("/c", ScriptedResponse::ok("arrived"));
    makeSession();
    auto task = get("/a");
    ASSERT_TRUE(delegate_->waitForCompletion(task->taskIdentifier()));
    auto r = delegate_->record(task->taskIdentifier());
    EXPECT_EQ(r.events, (std::vector<std::string>{"redirect", "response", "data", "complete"}));
    EXPECT_EQ(r.redirects, (std::vector<std::string>{"302 " + server_.url("/b"), "307 " + server_.url("/c")}));
    EXPECT_EQ(r.body, "arrived");
    EXPECT_EQ(task->response()->url, server_.url("/c"));
}

TEST_P(URLSessionTest, FailuresAreURLLoadingErrors) {
    const testsupport::RefusingPort refusing;
    const uint16_t closedPort = refusing.port();
    ScriptedResponse reset = ScriptedResponse::ok(pattern(50000));
    reset.resetAfterBodyBytes = 1000;
    server_.on("/reset", reset);
    ScriptedResponse garbled = ScriptedResponse::ok("x");
    garbled.headers.emplace_back("Content-Length", "7");
    server_.on("/conflicting-length", garbled);
    struct Case {
        const char* name;
        std::string url;
        long code;
    };
    const Case cases[] = {
        {"refused connection", "http://127.0.0.1:" + std::to_string(closedPort) + "/x?token=secret",
         URLErrorTranslation::kCannotConnectToHost},
        {"refused connection to a URL with user information",
         "http://user:secret@127.0.0.1:" + std::to_string(closedPort) + "/x",
         URLErrorTranslation::kCannotConnectToHost},
        {"reset in the middle of the body", server_.url("/reset"), URLErrorTranslation::kNetworkConnectionLost},
        {"a response whose length cannot be known", server_.url("/conflicting-length"),
         URLErrorTranslation::kBadServerResponse},
        {"a scheme the session does not speak", "ftp://127.0.0.1/file", URLErrorTranslation::kBadURL},
    };
    makeSession();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = session_->dataTaskWithRequest(URLRequest::requestWithURL(c.url));
        task->resume();
        ASSERT_TRUE(delegate_->waitForCompletion(task->taskIdentifier()));
        auto r = delegate_->record(task->taskIdentifier());
        ASSERT_TRUE(r.error.has_value());
        EXPECT_EQ(r.error->domain(), platform::kURLErrorDomain);
        EXPECT_EQ(r.error->code(), c.code) << r.error->description();
        EXPECT_EQ(r.error->description().find("secret"), std::string::npos);
        for (const auto& [key, value] : r.error->userInfo()) EXPECT_EQ(value.find("secret"), std::string::npos) << key;
    }
}

TEST_P(URLSessionTest, AStreamedBodyIsReadOnAThreadOfItsOwnAndArrivesWhole) {
    ScriptedResponse echo = ScriptedResponse::ok("");
    echo.echoBody = true;
    server_.on("/upload", echo);
    makeSession();
    for (size_t size : {size_t{1}, size_t{32768}, size_t{3} << 20}) {
        SCOPED_TRACE(size);
        const std::string body = pattern(size);
        auto stream = std::make_shared<MemoryInputStream>(body, 5000);
        URLRequest request = URLRequest::requestWithURL(server_.url("/upload"));
        request.setHTTPMethod("PUT");
        request.setValue(std::to_string(size), "Content-Length");
        request.setHTTPBodyStream(stream);
        auto task = session_->uploadTaskWithStreamedRequest(request);
        EXPECT_TRUE(task->isStreamedUpload());
        task->resume();
        ASSERT_TRUE(delegate_->waitForCompletion(task->taskIdentifier()));
        auto r = delegate_->record(task->taskIdentifier());
        EXPECT_FALSE(r.error.has_value()) << r.error->description();
        EXPECT_TRUE(r.body == body) << r.body.size();
        EXPECT_EQ(r.bytesSent, static_cast<int64_t>(size));
        EXPECT_TRUE(stream->opened);
        EXPECT_TRUE(testsupport::eventually([&] { return stream->closed.load(); }));
        EXPECT_NE(stream->readThread, std::this_thread::get_id());
        EXPECT_EQ(delegate_->deliveringThreads().count(stream->readThread), 0u);
    }
}

TEST_P(URLSessionTest, AStreamedBodyThatFailsOrEndsShortFailsItsTask) {
    ScriptedResponse echo = ScriptedResponse::ok("");
    echo.echoBody = true;
    server_.on("/upload", echo);
    makeSession();
    struct Case {
        const char* name;
        std::optional<size_t> failAt;
        std::optional<size_t> endAt;
    };
    const Case cases[] = {
        {"the stream fails", 40000, std::nullopt},
        {"the stream ends before its length", std::nullopt, 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = std::make_shared<MemoryInputStream>(pattern(100000), 5000);
        stream->failAt = c.failAt;
        stream->endAt = c.endAt;
        URLRequest request = URLRequest::requestWithURL(server_.url("/upload"));
        request.setHTTPMethod("PUT");
        request.setValue("100000", "Content-Length");
        request.setHTTPBodyStream(stream);
        auto task = session_->uploadTaskWithStreamedRequest(request);
        task->resume();
        ASSERT_TRUE(delegate_->waitForCompletion(task->taskIdentifier()));
        auto r = delegate_->record(task->taskIdentifier());
        ASSERT_TRUE(r.error.has_value());
        EXPECT_EQ(r.error->domain(), platform::kURLErrorDomain);
        EXPECT_NE(r.status, 200);
    }
}

// A server may close a kept connection while it is idle, just as the next task takes it: a request
// sent on it gets no answer. A body the task holds whole goes out again on a new connection; a
// streamed one, which cannot be read again, goes out on a new connection from the start.
TEST_P(URLSessionTest, ARequestOnAKeptConnectionTheServerClosedGoesOutWholeOnANewOne) {
    struct Case {
        const char* name;
        bool streamed;
        // The connections the request went out on: the kept one, then a new one, or a new one only.
        std::vector<bool> onKeptConnection;
    };
    const Case cases[] = {
        {"a body held whole", false, {true, false}},
        {"a streamed body", true, {false}},
    };
    makeSession();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/put-") + (c.streamed ? "streamed" : "whole");
        server_.on("/warm", ScriptedResponse::ok("warm"));
        auto warm = get("/warm");
        ASSERT_TRUE(delegate_->waitForCompletion(warm->taskIdentifier()));
        ASSERT_TRUE(server_.waitForRequests(1, 5s));
        const int kept = server_.requests().back().connection;
        // The server closes the kept connection once a request arrives on it, without an answer.
        server_.on(path, [kept](const testsupport::RecordedRequest& head) {
            ScriptedResponse echo = ScriptedResponse::ok("");
            echo.echoBody = true;
            echo.closeBeforeHead = head.connection == kept;
            return echo;
        });

        const std::string body = pattern(size_t{3} << 20);
        URLRequest request = URLRequest::requestWithURL(server_.url(path));
        request.setHTTPMethod("PUT");
        request.setValue(std::to_string(body.size()), "Content-Length");
        std::shared_ptr<URLSessionTask> task;
        if (c.streamed) {
            request.setHTTPBodyStream(std::make_shared<MemoryInputStream>(body, 5000));
            task = session_->uploadTaskWithStreamedRequest(request);
        } else {
            request.setHTTPBody(body);
            task = session_->dataTaskWithRequest(request);
        }
        task->resume();
        ASSERT_TRUE(delegate_->waitForCompletion(task->taskIdentifier()));
        auto r = delegate_->record(task->taskIdentifier());
        EXPECT_FALSE(r.error.has_value()) << r.error->description();
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body == body) << r.body.size();
        std::vector<bool> onKept;
        for (const auto& seen : server_.requests()) {
            if (seen.path() != path) continue;
            onKept.push_back(seen.connection == kept);
            EXPECT_TRUE(seen.body == body) << seen.body.size();
        }
        EXPECT_EQ(onKept, c.onKeptConnection);
    }
}

TEST_P(URLSessionTest, BytesTheDelegateHasNotTakenHoldTheServerBackAndAreNotSilence) {
    const std::string body = pattern(size_t{48} << 20);
    server_.setSendBufferSize(64 * 1024);
    server_.on("/big", ScriptedResponse::ok(body));
    SessionConfiguration configuration;
    // Room for the test server on a loaded machine to build the large answer (seconds, when pages
    // are scarce); the holding below lasts longer.
    configuration.timeoutIntervalForRequest = 15;
    makeSession(configuration);
    // Shared with the delegate queue, which may still wait on it when the test has ended.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        void release() {
            {
                std::lock_guard<std::mutex> lock(mutex);
                open = true;
            }
            changed.notify_all();
        }
    };
    auto gate = std::make_shared<Gate>();
    delegate_->onData = [gate](uint64_t, size_t) {
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->changed.wait_for(lock, 120s, [&] { return gate->open; });
    };
    auto task = get("/big");
    // The delegate takes nothing: the server stops when the session's holding is full, and stays
    // stopped for longer than the time-out.
    size_t last = 0;
    auto settledAt = Clock::now();
    const bool settled = testsupport::eventually(
        [&] {
            const size_t sent = server_.bodyBytesSent();
            if (sent != last) {
                last = sent;
                settledAt = Clock::now();
            }
            // A task that ended meanwhile (it must not) ends the wait too.
            return (sent > 0 && Clock::now() - settledAt > 15500ms) ||
                   delegate_->record(task->taskIdentifier()).completions > 0;
        },
        90s, 10ms);
    gate->release();
    ASSERT_TRUE(settled);
    EXPECT_EQ(delegate_->record(task->taskIdentifier()).completions, 0)
        << "ended while held back, after " << last << " bytes";
    EXPECT_LT(last, body.size() / 4);
    ASSERT_TRUE(delegate_->waitForCompletion(task->taskIdentifier()));
    auto r = delegate_->record(task->taskIdentifier());
    EXPECT_FALSE(r.error.has_value()) << r.error->description();
    EXPECT_TRUE(r.body == body);
}

TEST_P(URLSessionTest, InvalidationCancelsWhatRunsThenSaysSoAndMakesNoMoreTasks) {
    ScriptedResponse held = ScriptedResponse::ok("never");
    held.holdBeforeHead = "held";
    server_.on("/held", held);
    makeSession();
    auto running = get("/held");
    auto suspended = session_->dataTaskWithRequest(URLRequest::requestWithURL(server_.url("/held")));
    ASSERT_TRUE(server_.waitUntilHeld("held", 10s));
    session_->invalidateAndCancel();
    EXPECT_TRUE(session_->isInvalidated());
    {
        std::lock_guard<std::mutex> lock(delegate_->mutex);
        EXPECT_EQ(delegate_->invalidations, 1);
        for (uint64_t id : {running->taskIdentifier(), suspended->taskIdentifier()}) {
            auto& r = delegate_->records[id];
            EXPECT_EQ(r.completions, 1) << id;
            ASSERT_TRUE(r.error.has_value());
            EXPECT_EQ(r.error->code(), URLErrorTranslation::kCancelled);
        }
    }
    EXPECT_EQ(session_->dataTaskWithRequest(URLRequest::requestWithURL(server_.url("/held"))), nullptr);
    session_->invalidateAndCancel();
    EXPECT_EQ(delegate_->invalidations, 1);
    EXPECT_EQ(delegate_->eventsAfterInvalid, 0);
    server_.release("held");
}

TEST_P(URLSessionTest, ASessionThatNeverRanIsInvalidatedWithoutThreads) {
    makeSession();
    session_->invalidateAndCancel();
    EXPECT_EQ(delegate_->invalidations, 1);
    EXPECT_TRUE(delegate_->deliveringThreads().count(std::this_thread::get_id()));
}

INSTANTIATE_TEST_SUITE_P(NetworkThreads, URLSessionTest, ::testing::Values(1L, 3L),
                         [](const ::testing::TestParamInfo<long>& info) {
                             return std::to_string(info.param) + "Threads";
                         });

// Left to choose, a session counts the processors its creator may run on, not the machine's: a
// process confined to a few (a container's CPU set, taskset) gets no more network threads than
// it has processors. Cases that need more processors than this machine gives are passed over.
TEST(URLSessionNetworkThreads, TheChosenCountFollowsTheProcessorsTheCreatorMayRunOn) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> processors;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) processors.push_back(cpu);
    }
    struct Case {
        size_t processors;
        long perHost;  // 0: no limit
        size_t threads;
    };
    const Case cases[] = {
        // clang-format off
        {1, 16, 1}, {1, 0, 1}, {2, 16, 2}, {2, 0, 2}, {2, 1, 1},
        // Four processors: one thread for each eight connections; eight: for each four.
        {4, 16, 2}, {4, 6, 1}, {8, 16, 4}, {8, 6, 1}, {8, 0, 4},
        // clang-format on
    };
    for (const Case& c : cases) {
        if (processors.size() < c.processors) continue;
        size_t threads = 0;
        std::thread([&] {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (size_t i = 0; i < c.processors; ++i) CPU_SET(processors[i], &set);
            ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof set, &set), 0);
            SessionConfiguration configuration;
            configuration.httpMaximumConnectionsPerHost = c.perHost;
            auto session =
                URLSession::sessionWithConfiguration(configuration, std::make_shared<RecordingSessionDelegate>());
            threads = session->networkThreadCount();
            session->invalidateAndCancel();
        }).join();
        EXPECT_EQ(threads, c.threads) << c.processors << " processors, " << c.perHost << " connections per host";
    }
}

}  // namespace
