#include "vesk/mac/VESKRequestCommon.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/foundation/AssertionHandler.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/vesk/mac/RequestTestTransfer.h"
#include "vesk/mac/RequestFactory.h"
#include "vesk/xplat/core/VeskError.h"

namespace {

using requesttest::RecordingCallbackHandler;
using requesttest::RequestTestTransfer;
using vesktest::LogRecorder;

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

// Whatever ends a play, the transfer hears of it: an exception of any kind is
// VESK_ERROR_OPERATION_ERROR "Unexpected Error: <its text>", the request is finished, and it is not
// played again.
TEST(VESKRequestCommonTest, AnyExceptionOutOfAPlayIsError19) {
    const std::system_error noThread(EAGAIN, std::generic_category(), "cannot start a network thread");
    const platform::InternalInconsistencyException brokenPrecondition("Invalid parameter not satisfying: stream");
    const struct {
        const char* name;
        std::function<void()> play;
        std::string description;
    } rows[] = {
        {"a thread that cannot start", [&] { throw noThread; }, noThread.what()},
        {"memory", [] { throw std::bad_alloc(); }, std::bad_alloc().what()},
        {"the platform's broken precondition", [&] { throw brokenPrecondition; }, brokenPrecondition.what()},
        {"not a standard exception", [] { throw 7; }, "Unknown exception"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogRecorder log;
        auto transfer = std::make_shared<RequestTestTransfer>();
        ScriptedPlayRequest request(transfer, row.play);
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

}  // namespace
