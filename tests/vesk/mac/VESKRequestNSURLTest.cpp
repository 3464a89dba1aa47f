#include "vesk/mac/VESKRequestNSURL.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/FaultInjection.h"
#include "platform/urlsession/HTTPURLResponse.h"
#include "platform/urlsession/URLSession.h"
#include "platform/urlsession/URLSessionTask.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/vesk/Gate.h"
#include "tests/support/vesk/HttpSessionFixture.h"
#include "tests/vesk/mac/FileTestHelpers.h"
#include "tests/vesk/mac/RequestTestTransfer.h"
#include "vesk/apple/HttpSession.h"
#include "vesk/mac/RequestFactory.h"
#include "vesk/mac/RequestWrapper.h"
#include "vesk/xplat/core/VESKUtils.h"

namespace {

// A slow disk, for one file: while armed, this binary's fdatasync runs `gSyncHook` before it
// synchronises the file whose name ends in `gSyncName` (the test's fake; every other call, the
// SQLite files' among them, goes straight to the system).
std::mutex gSyncHookMutex;
std::string gSyncName;
std::function<void()> gSyncHook;

std::string pathOfDescriptor(int fd) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

}  // namespace

extern "C" int fdatasync(int fd) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(gSyncHookMutex);
        if (!gSyncName.empty() && pathOfDescriptor(fd).ends_with(gSyncName)) {
            hook = std::move(gSyncHook);
            gSyncName.clear();
        }
    }
    if (hook) hook();
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace {

using namespace std::chrono_literals;
using requesttest::RecordingCallbackHandler;
using requesttest::RequestTestTransfer;
using testsupport::LoopbackHttpServer;
using testsupport::ScriptedResponse;

using requesttest::patterned;

// One request of a test on the session stack: a transfer with plain answers that carries the
// session, a recording handler, and the request made by the factory as a transfer would make it.
struct SessionExchange {
    explicit SessionExchange(std::shared_ptr<HttpSession> session) { transfer->session = std::move(session); }

    std::shared_ptr<RequestTestTransfer> transfer = std::make_shared<RequestTestTransfer>();
    std::shared_ptr<RecordingCallbackHandler> handler = std::make_shared<RecordingCallbackHandler>();
    std::unique_ptr<vesk::Request> request;

    void make(vesk_http_verb verb, const std::string& url, vesk::Request::OperationType operation) {
        transfer->url = url;
        request.reset(static_cast<vesk::Request*>(vesk::RequestFactory::createRequest(transfer, verb, url, operation,
                                                                                      "", false, handler)));
    }
    void run(vesk_http_verb verb, const std::string& url, vesk::Request::OperationType operation) {
        make(verb, url, operation);
        request->startWork();
        ASSERT_TRUE(request->isFinished());
    }
    int errorCode(size_t index = 0) const {
        return index < transfer->errors.size() ? transfer->errors[index]->getCode() : -1;
    }
    std::string errorMessage(size_t index = 0) const {
        return index < transfer->errors.size() ? transfer->errors[index]->getMessage() : "";
    }
};

class VESKRequestNSURLTest : public vesktest::HttpSessionFixture {};

TEST_F(VESKRequestNSURLTest, TheFactoryMakesASessionRequestWhoseAnswerHasNoStatusLine) {
    const std::string body = patterned(100000);
    ScriptedResponse sliced = ScriptedResponse::ok(body);
    sliced.sliceSize = 3000;
    server_.on("/answer", sliced);
    SessionExchange exchange(session_);
    exchange.run(VESK_HTTP_VERB_GET, server_.url("/answer"), vesk::Request::OP_SEND_REQUEST);
    auto object =
        std::dynamic_pointer_cast<VESKRequestNSURL>(dynamic_cast<RequestWrapper&>(*exchange.request).requestObject());
    EXPECT_NE(object, nullptr);
    EXPECT_TRUE(exchange.transfer->errors.empty()) << exchange.errorMessage();
    EXPECT_EQ(exchange.transfer->statuses, std::vector<int>{200});
    EXPECT_EQ(exchange.transfer->versions, std::vector<std::string>{""});
    EXPECT_EQ(exchange.transfer->reasonPhrases, std::vector<std::string>{""});
    EXPECT_TRUE(exchange.handler->body() == body);
    EXPECT_EQ(exchange.transfer->bytesDown, body.size());
    ASSERT_TRUE(server_.waitForRequests(1, 5s));
    const auto request = server_.requests()[0];
    EXPECT_EQ(request.header("Accept-Language").value_or(""), "*/*");
    EXPECT_EQ(request.header("Accept-Encoding").value_or(""), "identity");
}

TEST_F(VESKRequestNSURLTest, UnusableRequestsFailBeforeAnythingIsSent) {
    server_.on("/h", ScriptedResponse::ok("x"));
    struct Case {
        const char* name;
        std::string url;
        RequestTestTransfer::PairList headers;
        int code;
        const char* inMessage;
    };
    const Case cases[] = {
        {"no URL", "", {}, VESK_ERROR_NO_URL_FOR_REQUEST, ""},
        {"no scheme", "127.0.0.1/h", {}, VESK_ERROR_OPERATION_ERROR, "Url not proper"},
        {"no host", "http:///h", {}, VESK_ERROR_OPERATION_ERROR, "Url not proper"},
        {"header value with a line break",
         server_.url("/h"),
         {{"X-Evil", "a\r\nX-Injected: 1"}},
         VESK_ERROR_OPERATION_ERROR,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionExchange exchange(session_);
        exchange.transfer->headers = c.headers;
        exchange.run(VESK_HTTP_VERB_GET, c.url, vesk::Request::OP_SEND_REQUEST);
        ASSERT_EQ(exchange.transfer->errors.size(), 1u);
        EXPECT_EQ(exchange.errorCode(), c.code);
        EXPECT_NE(exchange.errorMessage().find(c.inMessage), std::string::npos) << exchange.errorMessage();
    }
    EXPECT_FALSE(server_.waitForRequests(1, 300ms));
}

TEST_F(VESKRequestNSURLTest, ABodySourceThatEndsShortSendsNothingAndFails) {
    ScriptedResponse echo;
    echo.echoBody = true;
    server_.on("/body", echo);
    struct Case {
        const char* name;
        std::string body;
        uint64_t claimed;
        int code;  // 0: success with the body echoed
    };
    const Case cases[] = {
        {"whole", "1234567890", 10, 0},
        {"short", "123456789", 10, VESK_ERROR_NOT_ENOUGH_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionExchange exchange(session_);
        exchange.handler->requestBody = c.body;
        exchange.handler->claimedLength = c.claimed;
        const size_t before = server_.requestCount();
        exchange.run(VESK_HTTP_VERB_POST, server_.url("/body"), vesk::Request::OP_SEND_REQUEST);
        if (c.code == 0) {
            EXPECT_TRUE(exchange.transfer->errors.empty()) << exchange.errorMessage();
            EXPECT_EQ(exchange.handler->body(), c.body);
            EXPECT_EQ(server_.requestCount(), before + 1);
        } else {
            ASSERT_EQ(exchange.transfer->errors.size(), 1u);
            EXPECT_EQ(exchange.errorCode(), c.code);
            EXPECT_EQ(server_.requestCount(), before);
        }
    }
}

// Two clocks end a silent exchange: the session's inactivity time-out and the worker's resource
// time-out; both are the time-out error, each with its own text.
TEST_F(VESKRequestNSURLTest, ASilentServerEndsTheRequestByEitherTimeOut) {
    ScriptedResponse silent = ScriptedResponse::ok("never");
    silent.holdBeforeHead = "silent";
    server_.on("/silent", silent);
    // The session's silence is timed on its network thread's clock, here a virtual one that a
    // loaded machine cannot slow down; the worker waits for the resource's time-out on the real
    // clock, so that case keeps the session on the real one, whose 30 s lets the worker's come first.
    struct Case {
        const char* name;
        uint32_t timeout;
        uint32_t timeoutResource;
        const char* inMessage;
        bool virtualClock;
        std::chrono::milliseconds below;
    };
    const Case cases[] = {
        {"inactivity", 1, 0, "HTTP timeout", true, 2s},
        {"resource", 30, 1, "Canceled after time out", false, 5s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
        std::shared_ptr<HttpSession> session = HttpSession::initWithConfig(&configuration);
        std::shared_ptr<platform::RunLoopClock> clock = platform::RunLoopClock::steady();
        if (c.virtualClock) clock = std::make_shared<platform::VirtualClock>();
        session->getNSURLSession()->setClockForTest(clock);
        SessionExchange exchange(session);
        exchange.transfer->timeoutSeconds = c.timeout;
        exchange.transfer->timeoutResourceSeconds = c.timeoutResource;
        const auto start = clock->now();
        exchange.run(VESK_HTTP_VERB_GET, server_.url("/silent"), vesk::Request::OP_SEND_REQUEST);
        const auto elapsed = clock->now() - start;
        session->invalidate();
        ASSERT_EQ(exchange.transfer->errors.size(), 1u);
        EXPECT_EQ(exchange.errorCode(), VESK_ERROR_TIMEOUT);
        EXPECT_NE(exchange.errorMessage().find(c.inMessage), std::string::npos) << exchange.errorMessage();
        EXPECT_GE(elapsed, 900ms);
        EXPECT_LT(elapsed, c.below);
    }
    server_.release("silent");
}

TEST_F(VESKRequestNSURLTest, CancelDuringTheBodyEndsThePlayWithoutAnError) {
    ScriptedResponse slow = ScriptedResponse::ok(patterned(100000));
    slow.holdAfterBodyBytes = 1000;
    slow.holdMidBody = "mid";
    server_.on("/slow", slow);
    SessionExchange exchange(session_);
    // A time-out far beyond the test: only the stop can end the request while the server holds
    // the body. Should the stop not end it, the server lets the body go after a bound that only
    // stops a hang, and the request ending only then shows the fault, however loaded the machine.
    exchange.transfer->timeoutSeconds = 3600;
    exchange.make(VESK_HTTP_VERB_GET, server_.url("/slow"), vesk::Request::OP_SEND_REQUEST);
    std::atomic<bool> returned{false};
    std::atomic<bool> releasedForAHang{false};
    std::thread canceller([&] {
        if (server_.waitUntilHeld("mid", 10s)) {
            exchange.transfer->cancelled = true;
            exchange.request->stopWork();
            constexpr auto kHangGuard = 60s;
            if (!testsupport::eventually([&] { return returned.load(); }, kHangGuard, 10ms)) {
                releasedForAHang = true;
                server_.release("mid");
            }
        }
    });
    exchange.request->startWork();
    returned = true;
    canceller.join();
    server_.release("mid");
    EXPECT_FALSE(releasedForAHang.load()) << "the request ended only when the server let the body go";
    EXPECT_TRUE(exchange.transfer->errors.empty()) << exchange.errorMessage();
    EXPECT_LE(exchange.handler->body().size(), 1000u);
}

TEST_F(VESKRequestNSURLTest, AFileBeingSynchronisedHoldsUpNoOtherTransferOfItsNetworkThread) {
    // A per-host limit of two gives the session one network thread, which both requests share.
    vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
    configuration.activeTransferLimit = 2;
    std::shared_ptr<HttpSession> session = HttpSession::initWithConfig(&configuration);
    ASSERT_EQ(session->getNSURLSession()->networkThreadCount(), 1u);
    const std::string body = patterned(200000);
    server_.on("/file", ScriptedResponse::ok(body));
    ScriptedResponse held = ScriptedResponse::ok("late");
    held.holdBeforeHead = "late";
    server_.on("/held", held);

    // The other request waits for its answer on the same network thread.
    SessionExchange other(session);
    std::atomic<bool> otherEnded{false};
    std::thread otherWorker([&] {
        other.run(VESK_HTTP_VERB_GET, server_.url("/held"), vesk::Request::OP_SEND_REQUEST);
        otherEnded = true;
    });
    ASSERT_TRUE(server_.waitUntilHeld("late", 10s));

    // While the download's file is being synchronised, the other answer is let go: it must reach
    // its request meanwhile, not after the synchronisation.
    testsupport::TempDir folder;
    std::atomic<bool> synchronising{false};
    std::atomic<bool> otherEndedMeanwhile{false};
    {
        std::lock_guard<std::mutex> lock(gSyncHookMutex);
        gSyncName = "/synchronised.bin";
        gSyncHook = [&] {
            synchronising = true;
            server_.release("late");
            otherEndedMeanwhile = testsupport::eventually([&] { return otherEnded.load(); }, 5s);
        };
    }
    auto transfer = std::make_shared<RequestTestTransfer>();
    transfer->session = session;
    auto handler = std::make_shared<RecordingCallbackHandler>();
    const std::string path = (folder / "synchronised.bin").string();
    auto request = requesttest::runRequest(transfer, handler, VESK_HTTP_VERB_GET, server_.url("/file"),
                                           vesk::Request::OP_DOWNLOAD_TO_FILE, path);
    {
        std::lock_guard<std::mutex> lock(gSyncHookMutex);
        gSyncName.clear();
        gSyncHook = nullptr;
    }
    server_.release("late");
    otherWorker.join();
    session->invalidate();

    EXPECT_TRUE(transfer->errors.empty()) << (transfer->errors.empty() ? "" : transfer->errors[0]->getMessage());
    EXPECT_TRUE(filetest::readFile(path) == body);
    ASSERT_TRUE(synchronising.load());
    EXPECT_TRUE(otherEndedMeanwhile.load());
    EXPECT_TRUE(other.transfer->errors.empty()) << other.errorMessage();
    EXPECT_TRUE(other.handler->body() == "late");
}

TEST_F(VESKRequestNSURLTest, ProxyAuthenticationIsNeverPlayedAgain) {
    server_.on("/proxy", ScriptedResponse::withStatus(407, "Proxy Authentication Required", "no"));
    SessionExchange exchange(session_);
    exchange.run(VESK_HTTP_VERB_GET, server_.url("/proxy"), vesk::Request::OP_SEND_REQUEST);
    EXPECT_EQ(server_.requestCount(), 1u);
    EXPECT_EQ(exchange.transfer->statuses, std::vector<int>{407});
}

// Records the body as its base does, but the first block is held inside the data handler until the
// test has stopped the request, and then until the worker has left startWork (which it must not
// do while the handler runs: the fixed worker waits, and the handler leaves after a moment).
class HoldingHandler : public RecordingCallbackHandler {
public:
    void invokeResponseBodyCallback(uint64_t offset, const void* data, uint64_t length) override {
        const bool first = !held_.exchange(true);
        if (first) {
            inside = true;
            entered.open();
            stopped.wait(10s);
            workerLeft.wait(1s);
        }
        RecordingCallbackHandler::invokeResponseBodyCallback(offset, data, length);
        if (first) inside = false;
    }

    std::atomic<bool> inside{false};
    vesktest::Gate entered;
    vesktest::Gate stopped;
    vesktest::Gate workerLeft;

private:
    std::atomic<bool> held_{false};
};

TEST_F(VESKRequestNSURLTest, AStopWhileTheFirstDataHandlerRunsIsWaitedForBeforeTheWorkerLeaves) {
    server_.on("/body", ScriptedResponse::ok(patterned(1000)));
    SessionExchange exchange(session_);
    auto holding = std::make_shared<HoldingHandler>();
    exchange.handler = holding;
    exchange.make(VESK_HTTP_VERB_GET, server_.url("/body"), vesk::Request::OP_SEND_REQUEST);
    auto request =
        std::dynamic_pointer_cast<VESKRequestNSURL>(dynamic_cast<RequestWrapper&>(*exchange.request).requestObject());
    ASSERT_NE(request, nullptr);
    // The worker is held after starting the task until the first data handler runs; then the
    // request is stopped, as a pause or cancel from a client callback would.
    request->setAfterTaskStartsForTest([&] {
        if (holding->entered.wait(10s)) {
            exchange.transfer->cancelled = true;
            exchange.request->stopWork();
        }
        holding->stopped.open();
    });
    exchange.request->startWork();
    const bool handlerStillRunning = holding->inside.load();
    holding->workerLeft.open();
    EXPECT_TRUE(holding->entered.isOpen());
    EXPECT_FALSE(handlerStillRunning) << "the worker left while the data handler still ran";
    // Before the request goes, whatever this build did.
    EXPECT_TRUE(testsupport::eventually([&] { return !holding->inside.load(); }, 10s));
}

// A body the session stack holds whole that cannot be allocated ends the request with 19 and its
// reason, before anything is sent; the process goes on.
TEST_F(VESKRequestNSURLTest, ARequestBodyThatCannotBeAllocatedEndsWith19AndSendsNothing) {
    ScriptedResponse echo;
    echo.echoBody = true;
    server_.on("/unallocated", echo);
    SessionExchange exchange(session_);
    exchange.handler->requestBody = "1234567890";
    exchange.handler->claimedLength = 10;
    platform::FaultInjection::armForTest("dataWithLength", platform::FaultInjection::Kind::Fail, 1);
    exchange.run(VESK_HTTP_VERB_POST, server_.url("/unallocated"), vesk::Request::OP_SEND_REQUEST);
    platform::FaultInjection::clearForTest();
    ASSERT_EQ(exchange.transfer->errors.size(), 1u);
    EXPECT_EQ(exchange.errorCode(), VESK_ERROR_OPERATION_ERROR);
    EXPECT_NE(exchange.errorMessage().find("Request body of 10 bytes cannot be allocated"), std::string::npos)
        << exchange.errorMessage();
    EXPECT_EQ(server_.requestCount(), 0u);
}

// As on the stream stack, a failing part's error body is kept up to 1 MiB.
TEST_F(VESKRequestNSURLTest, AnErrorBodyIsKeptUpToItsBound) {
    const std::string body = patterned(1024 * 1024 + 5000);
    server_.on("/large-error", ScriptedResponse::withStatus(502, "Bad Gateway", body));
    SessionExchange exchange(session_);
    exchange.transfer->chunkingAllowed = true;
    exchange.run(VESK_HTTP_VERB_GET, server_.url("/large-error"), vesk::Request::OP_SEND_REQUEST);
    ASSERT_EQ(exchange.transfer->errors.size(), 1u);
    EXPECT_EQ(exchange.errorCode(), VESK_ERROR_CHUNK_RETRY_FAILED);
    EXPECT_EQ(exchange.handler->body().size(), 1024u * 1024);
    EXPECT_TRUE(exchange.handler->body() == body.substr(0, 1024 * 1024));
}

// A download whose first range the server cannot satisfy is played again as a whole download: the
// same request, so it carries the parameters the client gave for the first play, in the URL or as
// the form body, and the client is not asked for them again.
TEST_F(VESKRequestNSURLTest, AReplaySendsTheFirstPlaysParametersWithoutAskingAgain) {
    const std::string resource = patterned(300);
    server_.on("/restarted", [&](const testsupport::RecordedRequest& head) {
        return ScriptedResponse::ranged(head, resource, ScriptedResponse::RangeMode::NotSatisfiable);
    });
    struct Case {
        const char* name;
        vesk_http_verb verb;
        std::string target;  // of both requests
        std::string body;    // of both requests
    };
    // A form body writes a space as '+', a query as %20; a parameter sent in the body must not
    // also appear in the URL.
    const Case cases[] = {
        {"in the URL", VESK_HTTP_VERB_GET, "/restarted?k=v%201&sig=a%26b", ""},
        {"as the form body", VESK_HTTP_VERB_POST, "/restarted", "k=v+1&sig=a%26b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = server_.requestCount();
        auto transfer = std::make_shared<RequestTestTransfer>();
        transfer->session = session_;
        transfer->requestRange = vesk::VeskRange(0, 300);
        transfer->parameters = {{"k", "v 1"}, {"sig", "a&b"}};
        std::atomic<int> asked{0};
        transfer->whenParametersAsked = [&asked] { ++asked; };
        auto handler = std::make_shared<RecordingCallbackHandler>();
        requesttest::runRequest(transfer, handler, c.verb, server_.url("/restarted"),
                                vesk::Request::OP_DOWNLOAD_RANGE_TO_MEMORY, "", vesk::VeskNumberedRange(0, 50, 0));
        EXPECT_TRUE(transfer->errors.empty()) << (transfer->errors.empty() ? "" : transfer->errors[0]->getMessage());
        EXPECT_TRUE(handler->body() == resource);
        EXPECT_EQ(asked.load(), 1);
        ASSERT_EQ(server_.requestCount(), before + 2);
        const auto requests = server_.requests();
        const auto& first = requests[before];
        const auto& replay = requests[before + 1];
        EXPECT_TRUE(first.header("Range").has_value());
        EXPECT_FALSE(replay.header("Range").has_value());
        EXPECT_EQ(first.target, c.target);
        EXPECT_EQ(replay.target, c.target);
        EXPECT_EQ(first.body, c.body);
        EXPECT_EQ(replay.body, c.body);
    }
}

// The session's only task, as its map holds it (null when it holds none or several).
std::shared_ptr<vesk::nsurl::HttpTask> onlyTaskOf(HttpSession& session) {
    const std::vector<std::string> keys = session.taskKeysForTest();
    if (keys.size() != 1) return nullptr;
    const uint64_t identifier = std::stoull(keys[0].substr(keys[0].find_last_of('_') + 1));
    return session.taskToResponse(identifier, session.getNSURLSession().get()).lock();
}

// What the task of an earlier play still delivers once a replay runs (a block of its body, or its
// end) belongs to no play: it neither reaches the client nor ends the replay. The platform hands
// every task's callbacks over in order and the worker waits for a play's end before the next, so
// the test delivers the first play's callbacks itself, late, with the handlers that play installed.
TEST_F(VESKRequestNSURLTest, ALateCallbackOfAnEarlierPlayIsDropped) {
    const std::string resource = patterned(300);
    struct Case {
        const char* name;
        bool block;  // a body block, else the end
    };
    const Case cases[] = {{"a body block", true}, {"the end", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.block ? "/late-block" : "/late-end";
        const std::string firstGate = path + "-first";
        const std::string replayGate = path + "-replay";
        // The first play (a range) gets 416 and is played again as a whole download, whose answer
        // waits until the late callback has been delivered.
        server_.on(path, [&resource, firstGate, replayGate](const testsupport::RecordedRequest& head) {
            const bool first = head.header("Range").has_value();
            ScriptedResponse response =
                ScriptedResponse::ranged(head, resource, ScriptedResponse::RangeMode::NotSatisfiable);
            response.holdBeforeHead = first ? firstGate : replayGate;
            return response;
        });
        auto transfer = std::make_shared<RequestTestTransfer>();
        transfer->session = session_;
        transfer->url = server_.url(path);
        transfer->requestRange = vesk::VeskRange(0, 300);
        auto handler = std::make_shared<RecordingCallbackHandler>();
        std::unique_ptr<vesk::Request> request(static_cast<vesk::Request*>(vesk::RequestFactory::createRangeRequest(
            transfer, VESK_HTTP_VERB_GET, transfer->url, vesk::Request::OP_DOWNLOAD_RANGE_TO_MEMORY, "",
            vesk::VeskNumberedRange(0, 50, 0), false, handler)));
        auto object =
            std::dynamic_pointer_cast<VESKRequestNSURL>(dynamic_cast<RequestWrapper&>(*request).requestObject());
        ASSERT_NE(object, nullptr);
        std::shared_ptr<vesk::nsurl::HttpTask> firstTask;
        vesk::nsurl::HttpTask::DataHandler lateBlock;
        vesk::nsurl::HttpTask::CompletionHandler lateEnd;
        bool captured = false;
        object->setAfterTaskStartsForTest([&] {
            if (captured) return;
            captured = true;
            // The server holds the first answer: nothing of this task has reached its handlers yet.
            firstTask = onlyTaskOf(*session_);
            if (firstTask) {
                lateBlock = firstTask->_dataHandler;
                lateEnd = firstTask->_completionHandler;
            }
            server_.release(firstGate);
        });
        std::thread worker([&] { request->startWork(); });
        const bool replayWaits = server_.waitUntilHeld(replayGate, 10s);
        const bool delivered = replayWaits && lateBlock && lateEnd;
        if (delivered) {
            std::shared_ptr<const platform::urlsession::HTTPURLResponse> head416 = firstTask->sessionTask()->response();
            const std::string late = "LATE";
            if (c.block) {
                lateBlock(reinterpret_cast<const uint8_t*>(late.data()), late.size(), head416 ? head416->head : nullptr,
                          firstTask);
            } else {
                lateEnd(firstTask, nullptr);
            }
        }
        server_.release(replayGate);
        worker.join();
        // The first play's handlers hold the request.
        lateBlock = nullptr;
        lateEnd = nullptr;
        firstTask.reset();
        ASSERT_TRUE(delivered) << "the replay's request never came, or the first play's handlers were not found";
        EXPECT_TRUE(request->isFinished());
        EXPECT_TRUE(transfer->errors.empty()) << (transfer->errors.empty() ? "" : transfer->errors[0]->getMessage());
        EXPECT_TRUE(handler->body() == resource) << handler->body().size();
    }
}

}  // namespace
