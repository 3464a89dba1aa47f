#include "platform/cfnetwork/CurlHttpExchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/cfnetwork/CurlMultiDriver.h"
#include "platform/cfnetwork/HttpMessage.h"
#include "platform/foundation/RunLoop.h"
#include "tests/platform/cfnetwork/StreamExchange.h"
#include "tests/support/LoopbackHttpServer.h"

namespace {

using cfnetworktest::ExchangeResult;
using cfnetworktest::runExchange;
using platform::RunLoop;
using platform::cfnetwork::CurlHttpExchange;
using platform::cfnetwork::CurlMultiDriver;
using platform::cfnetwork::HttpMessage;
using testsupport::LoopbackHttpServer;
using testsupport::ScriptedResponse;

// Records the body an exchange hands on and how it ended.
class Recorder : public CurlHttpExchange::Delegate {
public:
    void exchangeReceivedResponse(const std::shared_ptr<const HttpMessage>&) override {}
    bool exchangeReceivedData(const char* data, size_t length) override {
        body.append(data, length);
        return true;
    }
    void exchangeEnded(const std::optional<platform::Error>& failure) override {
        ended = true;
        error = failure;
    }

    std::string body;
    bool ended = false;
    std::optional<platform::Error> error;
};

// A GET of `url` on the calling thread's driver (the one its streams share), run to its end.
Recorder exchangeOnThisThread(const std::string& url, bool decodeContent) {
    Recorder recorder;
    auto driver = CurlMultiDriver::forRunLoop(RunLoop::current());
    auto exchange = std::make_shared<CurlHttpExchange>(recorder);
    // Scheduled as a stream of this thread schedules it, for as long as the exchange runs.
    driver->scheduleInMode(RunLoop::kDefaultMode);
    CurlHttpExchange::Options options;
    options.persistentConnection = true;
    options.decodeContent = decodeContent;
    if (exchange->configure(HttpMessage::createRequest("GET", url), nullptr, options, driver) ||
        exchange->start(driver)) {
        ADD_FAILURE() << "the exchange did not start";
        driver->unscheduleFromMode(RunLoop::kDefaultMode);
        return recorder;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!recorder.ended && std::chrono::steady_clock::now() < deadline) {
        RunLoop::current().runInMode(RunLoop::kDefaultMode, std::chrono::milliseconds(50));
    }
    exchange->detach();
    driver->unscheduleFromMode(RunLoop::kDefaultMode);
    return recorder;
}

bool isGzip(const std::string& body) {
    return body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1f &&
           static_cast<unsigned char>(body[1]) == 0x8b;
}

// A handle a plain GET gives back keeps its options for the next exchange; whether it decodes
// bodies must still follow each exchange's own options, in both directions.
TEST(CurlHttpExchangeTest, AKeptHandleDecodesAsEachExchangeAsks) {
    LoopbackHttpServer server;
    const std::string text(20000, 't');
    server.on("/gz", ScriptedResponse::gzipped(text));
    auto driver = CurlMultiDriver::forRunLoop(RunLoop::current());

    Recorder decoded = exchangeOnThisThread(server.url("/gz"), true);
    ASSERT_TRUE(decoded.ended);
    ASSERT_FALSE(decoded.error.has_value()) << decoded.error->description();
    EXPECT_EQ(decoded.body, text);
    EXPECT_EQ(driver->keptEasyHandles(), 1u);

    // The stream stack's exchange on the same driver: the body as sent.
    ExchangeResult raw = runExchange(HttpMessage::createRequest("GET", server.url("/gz")));
    ASSERT_FALSE(raw.error.has_value()) << raw.error->description();
    EXPECT_TRUE(isGzip(raw.body));
    EXPECT_LT(raw.body.size(), text.size());

    Recorder again = exchangeOnThisThread(server.url("/gz"), true);
    ASSERT_TRUE(again.ended);
    ASSERT_FALSE(again.error.has_value()) << again.error->description();
    EXPECT_EQ(again.body, text);

    Recorder rawAgain = exchangeOnThisThread(server.url("/gz"), false);
    ASSERT_TRUE(rawAgain.ended);
    EXPECT_TRUE(isGzip(rawAgain.body));
    // Every exchange took the handle the one before gave back.
    EXPECT_EQ(driver->keptEasyHandles(), 1u);
}

}  // namespace
