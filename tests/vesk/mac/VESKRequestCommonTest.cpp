#include "vesk/mac/VESKRequestCommon.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/foundation/AssertionHandler.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/vesk/mac/RequestTestTransfer.h"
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

// Whatever ends a play, the transfer hears of it: an exception of any kind is error 19
// "Unexpected Error: <its text>", the request is finished, and it is not played again.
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

}  // namespace
