#include "vesk/mac/VESKRequestCommon.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/foundation/AssertionHandler.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/RefusingPort.h"
#include "tests/support/TempDir.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/vesk/mac/NetworkStackEngine.h"
#include "tests/vesk/mac/RequestTestTransfer.h"
#include "vesk/apple/HttpSession.h"
#include "vesk/mac/RequestFactory.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/core/VeskError.h"

namespace {

using requesttest::RecordingCallbackHandler;
using requesttest::RequestTestTransfer;
using testsupport::LoopbackHttpServer;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;
using vesktest::LogRecorder;
using Stack = requesttest::NetworkStack;

// A request whose play is whatever the test says: the common base's own steps around it.
class ScriptedPlayRequest : public VESKRequestCommon {
public:
    ScriptedPlayRequest(std::shared_ptr<RequestTestTransfer> transfer, std::function<void()> play)
        : VESKRequestCommon(transfer, std::make_shared<RecordingCallbackHandler>(), VESK_HTTP_VERB_GET,
                            "http://127.0.0.1:9/items", vesk::Request::OP_SEND_REQUEST, std::nullopt,
                            vesk::VeskNumberedRange(0, 0, -1), "", ""),
          play_(std::move(play)) {}

    int plays = 0;

protected:
    void playRequest() override {
        ++plays;
        play_();
    }
    bool setRequestHeader(const std::string&, const std::string&) override { return true; }
    void stopExchange() override {}
    std::string finalURL() override { return {}; }
    void cleanupRequestState() override {}

private:
    std::function<void()> play_;
};

// The platform's broken precondition that ends a play is VESK_ERROR_OPERATION_ERROR
// "Unexpected Error: <its text>", and the request is finished. Any other exception passes on to the
// worker unreported, leaving the request unfinished, which its transfer ends as failed. Neither is
// played again.
TEST(VESKRequestCommonTest, APlatformExceptionOutOfAPlayIsError19AndAnyOtherPassesOn) {
    const std::system_error noThread(EAGAIN, std::generic_category(), "cannot start a network thread");
    const platform::InternalInconsistencyException brokenPrecondition("Invalid parameter not satisfying: stream");
    const struct {
        const char* name;
        std::function<void()> play;
        std::string description;  // empty: it passes on
    } rows[] = {
        {"the platform's broken precondition", [&] { throw brokenPrecondition; }, brokenPrecondition.what()},
        {"a thread that cannot start", [&] { throw noThread; }, ""},
        {"memory", [] { throw std::bad_alloc(); }, ""},
        {"not a standard exception", [] { throw 7; }, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogRecorder log;
        auto transfer = std::make_shared<RequestTestTransfer>();
        ScriptedPlayRequest request(transfer, row.play);
        if (row.description.empty()) {
            EXPECT_ANY_THROW(request.startWork());
            EXPECT_FALSE(request.isFinished());
            EXPECT_TRUE(transfer->errors.empty());
            EXPECT_EQ(log.countLinesContaining("Caught unexpected error"), 0);
            EXPECT_EQ(request.plays, 1);
            continue;
        }
        EXPECT_NO_THROW(request.startWork());
        EXPECT_TRUE(request.isFinished());
        EXPECT_EQ(request.plays, 1);
        ASSERT_EQ(transfer->errors.size(), 1u);
        EXPECT_EQ(transfer->errors[0]->getCode(), VESK_ERROR_OPERATION_ERROR);
        EXPECT_NE(transfer->errors[0]->getMessage().find("Unexpected Error: " + row.description + "\n"),
                  std::string::npos)
            << transfer->errors[0]->getMessage();
        EXPECT_EQ(request.lastReceivedError.load(), VESK_ERROR_OPERATION_ERROR);
        EXPECT_EQ(log.countLinesContaining("Caught unexpected error \u200b" + row.description), 1);
    }
}

// A transfer asks for the body's length when it makes the request, before the request plays: the
// length is known then, the client is asked for it once, and the first play sends that body.
TEST(VESKRequestCommonTest, BodyLengthIsKnownBeforeThePlayAndAskedOnce) {
    testsupport::ScopedHome home;
    testsupport::LoopbackHttpServer server;
    server.on("/items", testsupport::ScriptedResponse::ok("stored"));
    const struct {
        const char* name;
        vesk_http_verb verb;
        vesk::Request::OperationType operation;
        uint64_t length;
    } rows[] = {
        {"a PUT send request", VESK_HTTP_VERB_PUT, vesk::Request::OP_SEND_REQUEST, 4096},
        {"a POST upload from memory", VESK_HTTP_VERB_POST, vesk::Request::OP_UPLOAD_FROM_MEMORY, 10},
        {"a GET has no body", VESK_HTTP_VERB_GET, vesk::Request::OP_SEND_REQUEST, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto transfer = std::make_shared<RequestTestTransfer>();
        auto handler = std::make_shared<RecordingCallbackHandler>();
        handler->requestBody = std::string(row.length, 'b');
        handler->claimedLength = row.length;
        transfer->url = server.url("/items");
        std::unique_ptr<vesk::Work> request(vesk::RequestFactory::createRequest(transfer, row.verb, transfer->url,
                                                                                row.operation, "", false, handler));
        auto* asRequest = dynamic_cast<vesk::Request*>(request.get());
        ASSERT_NE(asRequest, nullptr);
        EXPECT_EQ(asRequest->getSourceLength(), row.length);
        EXPECT_EQ(asRequest->getSourceLength(), row.length);
        request->startWork();
        EXPECT_TRUE(transfer->errors.empty());
        EXPECT_EQ(transfer->bytesUp, row.length);
        EXPECT_EQ(handler->lengthAsked.load(), row.verb == VESK_HTTP_VERB_GET ? 0 : 1);
    }
    ASSERT_TRUE(server.waitForRequests(3, std::chrono::seconds(5)));
    EXPECT_EQ(server.requests()[0].body, std::string(4096, 'b'));
}

// The request's own steps on either network stack, against the scripted server. A transfer that
// carries a session gets session-stack requests from the factory.
class VESKRequestCommonStacksTest : public ::testing::TestWithParam<Stack> {
protected:
    void SetUp() override {
        if (GetParam() == Stack::Session) {
            vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
            session_ = HttpSession::initWithConfig(&configuration);
        }
    }
    void TearDown() override {
        if (session_) session_->invalidate();
    }

    bool onSessionStack() const { return GetParam() == Stack::Session; }
    std::shared_ptr<RequestTestTransfer> makeTransfer() const {
        auto transfer = std::make_shared<RequestTestTransfer>();
        transfer->session = session_;
        return transfer;
    }
    // The tail the session stack gives the shared log lines: the request's URL without its query.
    std::string forURL(const std::string& url) const { return onSessionStack() ? " for url " + url : ""; }
    // The lines logged at `level` that contain `text`.
    static std::vector<std::string> linesAt(const LogRecorder& log, vesk_log_level level, const std::string& text) {
        std::vector<std::string> out;
        for (const std::string& line : log.lines(level)) {
            if (line.find(text) != std::string::npos) out.push_back(line);
        }
        return out;
    }
    // A URL on a port that refuses connections for the whole test, which no other test's server
    // can take meanwhile.
    std::string closedPortURL(const std::string& pathAndQuery) const { return refusing_.url(pathAndQuery); }

    testsupport::ScopedHome home_;
    LoopbackHttpServer server_;
    testsupport::RefusingPort refusing_;
    std::shared_ptr<HttpSession> session_;
};

// A failed chunk whose retry the transfer grants is logged, with the status it got, and reported
// to nobody: the request ends without an error.
TEST_P(VESKRequestCommonStacksTest, AFailedChunkThatTheTransferRetriesIsLoggedAndNotReported) {
    server_.on("/busy", ScriptedResponse::withStatus(503, "Service Unavailable", "later"));
    const struct {
        const char* name;
        std::string url;
        std::string status;
    } rows[] = {
        {"an error status", server_.url("/busy?sig=SECRET"), "503"},
        {"a refused connection", closedPortURL("/gone?sig=SECRET"), "0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogRecorder log;
        auto transfer = makeTransfer();
        transfer->chunkingAllowed = true;
        transfer->retryChunks = true;
        transfer->requestRange = vesk::VeskRange(0, 300);
        auto handler = std::make_shared<RecordingCallbackHandler>();
        auto request = requesttest::runRequest(transfer, handler, VESK_HTTP_VERB_GET, row.url,
                                               vesk::Request::OP_DOWNLOAD_RANGE_TO_MEMORY, "",
                                               vesk::VeskNumberedRange(100, 50, 3));
        EXPECT_EQ(transfer->retryAsks, std::vector<int>{3});
        EXPECT_TRUE(transfer->errors.empty());
        const std::string url = row.url.substr(0, row.url.find('?'));
        const auto retried = linesAt(log, VESK_LOG_LEVEL_WARN,
                                     "Chunk 3 failed - Retrying. ErrorCode: " + row.status + " ErrorMessage: ");
        ASSERT_EQ(retried.size(), 1u);
        EXPECT_TRUE(retried[0].ends_with(forURL(url))) << retried[0];
        EXPECT_EQ(retried[0].find(" for url ") != std::string::npos, onSessionStack()) << retried[0];
        EXPECT_FALSE(log.anyContains("transfer notifyError with veskError"));
        EXPECT_FALSE(log.anyContains("SECRET"));
    }
}

// A ranged download answered with the whole resource, or with 416, while the transfer's range
// starts elsewhere is ignored: one WARN line, nothing handed on, no error.
TEST_P(VESKRequestCommonStacksTest, ARangeAnsweredForAnotherStartIsIgnoredWithAWarning) {
    const std::string resource = requesttest::patterned(300);
    server_.on("/whole", [&](const RecordedRequest& head) {
        return ScriptedResponse::ranged(head, resource, ScriptedResponse::RangeMode::IgnoreRange);
    });
    server_.on("/unsatisfiable", [&](const RecordedRequest& head) {
        return ScriptedResponse::ranged(head, resource, ScriptedResponse::RangeMode::NotSatisfiable);
    });
    const struct {
        const char* name;
        std::string path;
        std::string line;
    } rows[] = {
        {"the whole resource", "/whole", "Ignoring full resource transfer for out of range request."},
        {"range not satisfiable", "/unsatisfiable", "Ignoring HTTP_RANGE_NOT_SATISFIABLE."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogRecorder log;
        auto transfer = makeTransfer();
        transfer->requestRange = vesk::VeskRange(0, 300);
        auto handler = std::make_shared<RecordingCallbackHandler>();
        requesttest::runRequest(transfer, handler, VESK_HTTP_VERB_GET, server_.url(row.path + "?sig=SECRET"),
                                vesk::Request::OP_DOWNLOAD_RANGE_TO_MEMORY, "", vesk::VeskNumberedRange(100, 50, 1));
        const std::string expected =
            row.line + " Transfer range 0:300 Request Range 100:50" + forURL(server_.url(row.path));
        EXPECT_EQ(linesAt(log, VESK_LOG_LEVEL_WARN, row.line), std::vector<std::string>{expected});
        EXPECT_TRUE(transfer->errors.empty());
        EXPECT_TRUE(transfer->statuses.empty());
        EXPECT_TRUE(transfer->headerLists.empty());
        EXPECT_TRUE(handler->body().empty());
        EXPECT_FALSE(log.anyContains("SECRET"));
    }
}

// The first failure of an exchange is the one reported; a later one is only logged.
TEST_P(VESKRequestCommonStacksTest, ASecondFailureOfOneExchangeIsOnlyLoggedAndTheFirstStands) {
    ScriptedResponse failing = ScriptedResponse::withStatus(500, "Internal Server Error", "broken");
    failing.headers = {{"Content-Range", "bytes 0-49/1000"}};
    server_.on("/failing", failing);
    LogRecorder log;
    auto transfer = makeTransfer();
    transfer->chunkingAllowed = true;
    transfer->requestRange = vesk::VeskRange(0, 300);
    auto handler = std::make_shared<RecordingCallbackHandler>();
    requesttest::runRequest(transfer, handler, VESK_HTTP_VERB_GET, server_.url("/failing"),
                            vesk::Request::OP_DOWNLOAD_RANGE_TO_MEMORY, "", vesk::VeskNumberedRange(100, 50, 1));
    ASSERT_EQ(transfer->errors.size(), 1u);
    EXPECT_EQ(transfer->errors[0]->getCode(), VESK_ERROR_CHUNK_RETRY_FAILED);
    const auto secondary = linesAt(log, VESK_LOG_LEVEL_INFO, "SecondaryResponseError: ");
    ASSERT_EQ(secondary.size(), 1u);
    EXPECT_NE(secondary[0].find("Invalid content-range header: bytes 0-49/1000"), std::string::npos) << secondary[0];
}

// The platform's streams report a server that closes before answering as a lost connection: no
// stream of either stack ends without a response head and without an error.
TEST_P(VESKRequestCommonStacksTest, AServerThatClosesBeforeAnsweringIsALostConnection) {
    ScriptedResponse nothing;
    nothing.closeBeforeHead = true;
    server_.on("/nothing", nothing);
    auto transfer = makeTransfer();
    auto handler = std::make_shared<RecordingCallbackHandler>();
    requesttest::runRequest(transfer, handler, VESK_HTTP_VERB_GET, server_.url("/nothing"),
                            vesk::Request::OP_SEND_REQUEST, "");
    ASSERT_TRUE(server_.waitForRequests(1, std::chrono::seconds(5)));
    ASSERT_EQ(transfer->errors.size(), 1u);
    EXPECT_EQ(transfer->errors[0]->getCode(), VESK_ERROR_NETWORK) << transfer->errors[0]->getMessage();
    EXPECT_TRUE(transfer->statuses.empty());
}

// The failure report's lines; the session stack ends them with the request's URL and adds its own.
TEST_P(VESKRequestCommonStacksTest, FailureLinesNameTheRequestsUrlOnTheSessionStack) {
    server_.on("/h", ScriptedResponse::ok("x"));
    const std::string refused = closedPortURL("/gone");
    const struct {
        const char* name;
        std::string url;
        std::string shown;  // the URL as the log shows it: no user information, no query
        vesk::AbstractTransfer::PairList headers;
        bool raised;  // the failure is raised before the exchange, not handed back by it
    } rows[] = {
        {"a refused connection", "http://user:SECRET@" + refused.substr(7) + "?sig=SECRET", refused, {}, false},
        {"a header the request refuses",
         server_.url("/h?sig=SECRET"),
         server_.url("/h"),
         {{"X-Evil", "a\r\nX-Injected: 1"}},
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogRecorder log;
        auto transfer = makeTransfer();
        transfer->headers = row.headers;
        auto handler = std::make_shared<RecordingCallbackHandler>();
        requesttest::runRequest(transfer, handler, VESK_HTTP_VERB_GET, row.url, vesk::Request::OP_SEND_REQUEST, "");
        ASSERT_EQ(transfer->errors.size(), 1u);
        const std::string& url = row.shown;
        const auto notifying = linesAt(log, VESK_LOG_LEVEL_INFO, "VeskRequest (GET to " + url + ") Notifying error: ");
        ASSERT_EQ(notifying.size(), 1u);
        EXPECT_TRUE(notifying[0].ends_with(forURL(url))) << notifying[0];
        EXPECT_EQ(notifying[0].find(" for url ") != std::string::npos, onSessionStack()) << notifying[0];
        EXPECT_EQ(linesAt(log, VESK_LOG_LEVEL_INFO, "transfer notifyError with veskError for url " + url).size(),
                  onSessionStack() ? 1u : 0u);
        EXPECT_EQ(linesAt(log, VESK_LOG_LEVEL_WARN, "VeskRequest handle sendAndReceiveData error ").size(),
                  onSessionStack() && row.raised ? 1u : 0u);
        EXPECT_FALSE(log.anyContains("SECRET"));
    }
}

// The platform's broken precondition out of the play is error 19, with a line that the session
// stack ends with the request's URL; any other exception passes on from the worker's own thread.
TEST_P(VESKRequestCommonStacksTest, AnExceptionOutOfThePlayIsError19OnlyWhenItIsThePlatforms) {
    const std::string url = server_.url("/p");
    const struct {
        const char* name;
        std::function<void()> throwIt;
        bool reported;
    } rows[] = {
        {"the platform's broken precondition",
         [] { throw platform::InternalInconsistencyException("Invalid parameter not satisfying: parameters"); }, true},
        {"any other exception", [] { throw std::runtime_error("parameters unavailable"); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogRecorder log;
        auto transfer = makeTransfer();
        transfer->whenParametersAsked = row.throwIt;
        transfer->url = url + "?sig=SECRET";
        std::unique_ptr<vesk::Work> request(vesk::RequestFactory::createRequest(
            transfer, VESK_HTTP_VERB_GET, transfer->url, vesk::Request::OP_SEND_REQUEST, "", false,
            std::make_shared<RecordingCallbackHandler>()));
        if (!row.reported) {
            EXPECT_ANY_THROW(request->startWork());
            EXPECT_FALSE(request->isFinished());
            EXPECT_TRUE(transfer->errors.empty());
            continue;
        }
        request->startWork();
        ASSERT_EQ(transfer->errors.size(), 1u);
        EXPECT_EQ(transfer->errors[0]->getCode(), VESK_ERROR_OPERATION_ERROR);
        EXPECT_NE(
            transfer->errors[0]->getMessage().find("Unexpected Error: Invalid parameter not satisfying: parameters\n"),
            std::string::npos);
        const std::string line = "VeskRequest (GET to " + url +
                                 ") Caught unexpected error \u200bInvalid parameter not satisfying: parameters" +
                                 forURL(url);
        EXPECT_EQ(linesAt(log, VESK_LOG_LEVEL_INFO, "Caught unexpected error"), std::vector<std::string>{line});
        EXPECT_FALSE(log.anyContains("SECRET"));
    }
}

// Whatever ends the status's handling, the transfer still hears the status line and the headers.
// An exception that is no platform error then passes on from the worker's own thread (the stream
// stack); on the session stack's delegate queue, where nothing could take it, it fails the request
// with error 19.
TEST_P(VESKRequestCommonStacksTest, TheStatusAndHeadersReachTheTransferWhateverEndsTheResponseHead) {
    ScriptedResponse answer = ScriptedResponse::ok("body");
    answer.headers = {{"X-Seen", "yes"}};
    server_.on("/filtered", answer);
    auto transfer = makeTransfer();
    transfer->statusFilter = [](vesk_http_status) -> vesk_http_status {
        throw std::runtime_error("the status filter failed");
    };
    transfer->url = server_.url("/filtered");
    std::unique_ptr<vesk::Work> request(
        vesk::RequestFactory::createRequest(transfer, VESK_HTTP_VERB_GET, transfer->url, vesk::Request::OP_SEND_REQUEST,
                                            "", false, std::make_shared<RecordingCallbackHandler>()));
    if (onSessionStack()) {
        request->startWork();
    } else {
        EXPECT_ANY_THROW(request->startWork());
    }
    EXPECT_EQ(transfer->statuses, std::vector<int>{200});
    ASSERT_EQ(transfer->headerLists.size(), 1u);
    const auto& headers = transfer->headerLists[0];
    EXPECT_NE(std::find(headers.begin(), headers.end(), std::pair<std::string, std::string>{"X-Seen", "yes"}),
              headers.end());
    if (!onSessionStack()) {
        EXPECT_TRUE(transfer->errors.empty());
        return;
    }
    ASSERT_EQ(transfer->errors.size(), 1u);
    EXPECT_EQ(transfer->errors[0]->getCode(), VESK_ERROR_OPERATION_ERROR);
    EXPECT_NE(transfer->errors[0]->getMessage().find("Unexpected Error: the status filter failed\n"), std::string::npos)
        << transfer->errors[0]->getMessage();
}

// A download to a file names the file and the URL it comes from on the session stack.
TEST_P(VESKRequestCommonStacksTest, ADownloadToAFileIsLoggedWithItsFileAndUrlOnTheSessionStack) {
    const std::string resource = requesttest::patterned(300);
    server_.on("/r", [&](const RecordedRequest& head) { return ScriptedResponse::ranged(head, resource); });
    testsupport::TempDir folder;
    const struct {
        const char* name;
        vesk::Request::OperationType operation;
        std::optional<vesk::VeskNumberedRange> range;
        std::string line;
    } rows[] = {
        {"the whole resource", vesk::Request::OP_DOWNLOAD_TO_FILE, std::nullopt, "Full file download for file "},
        {"a range of it", vesk::Request::OP_DOWNLOAD_RANGE_TO_FILE, vesk::VeskNumberedRange(0, 100, 0),
         "Chunked file download for file "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogRecorder log;
        auto transfer = makeTransfer();
        transfer->requestRange = vesk::VeskRange(0, 300);
        auto handler = std::make_shared<RecordingCallbackHandler>();
        const std::string path = (folder / (std::string(row.name) + ".bin")).string();
        requesttest::runRequest(transfer, handler, VESK_HTTP_VERB_GET, server_.url("/r?sig=SECRET"), row.operation,
                                path, row.range);
        EXPECT_TRUE(transfer->errors.empty());
        const std::string expected = row.line + path + " for url " + server_.url("/r");
        EXPECT_EQ(linesAt(log, VESK_LOG_LEVEL_INFO, expected).size(), onSessionStack() ? 1u : 0u);
        EXPECT_FALSE(log.anyContains("SECRET"));
    }
}

INSTANTIATE_TEST_SUITE_P(BothStacks, VESKRequestCommonStacksTest, ::testing::Values(Stack::Stream, Stack::Session),
                         [](const ::testing::TestParamInfo<Stack>& info) {
                             return std::string(requesttest::networkStackName(info.param));
                         });

}  // namespace
