#include "vesk/xplat/engine/VeskEngineImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "tests/support/TempDir.h"
#include "tests/support/vesk/EngineTestSupport.h"
#include "tests/support/vesk/FakeTransfer.h"
#include "tests/support/vesk/Gate.h"
#include "vesk/xplat/api/vesk.h"
#include "vesk/xplat/engine/VeskEngineFactory.h"
#include "vesk/xplat/seams/ClientCallbackHandler.h"
#include "vesk/xplat/seams/EngineTransferFactory.h"

namespace {

using vesktest::FakeTransfer;
using vesktest::Gate;
using vesktest::RecordingClient;

// A transfer whose cancel waits for another client thread's call into the same engine, as a real
// transfer's cancel waits for its request to stop while that request's data callback calls into
// the engine. The other call's future is kept past the cancel, so that a call held up by the
// cancelling thread can still finish once the cancel has returned.
class CancelWaitingOnAnotherCall : public FakeTransfer {
public:
    using FakeTransfer::FakeTransfer;

    vesk_error cancel(bool quiet) override {
        if (!quiet && otherCall) {
            otherAnswer_ = std::async(std::launch::async, otherCall);
            answeredDuringCancel = otherAnswer_.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        }
        return FakeTransfer::cancel(quiet);
    }

    // Bounded: a call held up past the cancel ends once the cancel has returned.
    bool otherCallEnded() {
        return !otherAnswer_.valid() || otherAnswer_.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }

    std::function<vesk_error()> otherCall;
    std::atomic<bool> answeredDuringCancel{false};

private:
    std::future<vesk_error> otherAnswer_;
};

// Makes every send request a CancelWaitingOnAnotherCall whose one unit waits at `gate`.
class WaitingCancelFactory : public vesk::EngineTransferFactory {
public:
    explicit WaitingCancelFactory(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}

    std::shared_ptr<CancelWaitingOnAnotherCall> last() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }

    std::shared_ptr<vesk::WorkProvider> createSendRequestTransfer(vesk::VeskEngine& engine, vesk_http_verb, const char*,
                                                                  vesk_priority priority, bool,
                                                                  void* context) override {
        auto handler = std::make_shared<vesk::ClientCallbackHandler>(&engine, engine.getCallbackRegistry(), context);
        auto transfer = std::make_shared<CancelWaitingOnAnotherCall>(1, priority, true, std::move(handler));
        transfer->behaviourFor = [gate = gate_](uint32_t) {
            vesktest::UnitBehaviour behaviour;
            behaviour.gate = gate;
            return behaviour;
        };
        std::lock_guard<std::mutex> lock(mutex_);
        last_ = transfer;
        return transfer;
    }
    std::shared_ptr<vesk::WorkProvider> createDownloadToMemoryTransfer(vesk::VeskEngine&, const char*,
                                                                       vesk_transfer_type, vesk_priority,
                                                                       void*) override {
        throw std::logic_error("only send requests are made here");
    }
    std::shared_ptr<vesk::WorkProvider> createDownloadRangeToMemoryTransfer(vesk::VeskEngine&, const char*, uint64_t,
                                                                            uint64_t, vesk_transfer_type, vesk_priority,
                                                                            void*) override {
        throw std::logic_error("only send requests are made here");
    }
    std::shared_ptr<vesk::WorkProvider> createUploadFromMemoryTransfer(vesk::VeskEngine&, vesk_http_verb, const char*,
                                                                       vesk_priority, void*) override {
        throw std::logic_error("only send requests are made here");
    }
    std::shared_ptr<vesk::WorkProvider> createDownloadTransfer(vesk::VeskEngine&, const char*, const char*,
                                                               vesk_transfer_type, vesk_priority, long long,
                                                               void*) override {
        throw std::logic_error("only send requests are made here");
    }
    std::shared_ptr<vesk::WorkProvider> createUploadTransfer(vesk::VeskEngine&, vesk_http_verb, const char*,
                                                             const char*, vesk_transfer_type, vesk_priority,
                                                             void*) override {
        throw std::logic_error("only send requests are made here");
    }

private:
    std::shared_ptr<Gate> gate_;
    std::mutex mutex_;
    std::shared_ptr<CancelWaitingOnAnotherCall> last_;
};

// The engine's own lock covers the look-up of a token only: while one client thread's cancel runs
// in the transfer, another client thread's call into the engine is answered. Held across the
// cancel, the lock would deadlock a cancel that waits for a request whose callback calls in.
TEST(VeskEngineImplLockConcurrencyTest, ACancelInProgressHoldsUpNoOtherCallIntoTheEngine) {
    testsupport::ScopedHome home;
    auto gate = std::make_shared<Gate>();
    auto factory = std::make_shared<WaitingCancelFactory>(gate);
    vesk::VeskEngineParts parts = vesk::VeskEngineFactory::defaultParts();
    parts.transferFactory = factory;
    vesk_engine_handle engine =
        vesk::VeskEngineFactory::share(vesk::VeskEngineFactory::createEngineForTest(nullptr, std::move(parts)));
    RecordingClient::registerAll(engine);
    RecordingClient client;
    unsigned long token = 0;
    ASSERT_EQ(veskSendRequest(engine, VESK_HTTP_VERB_GET, "https://x/", 0, 0, &client, &token), VESK_ERROR_NONE);
    ASSERT_TRUE(testsupport::eventually([&] { return gate->waiting() == 1; }));
    const std::shared_ptr<CancelWaitingOnAnotherCall> transfer = factory->last();
    ASSERT_NE(transfer, nullptr);
    vesk_error otherAnswer = VESK_ERROR_NONE;
    transfer->otherCall = [&] { return otherAnswer = veskPause(engine, token + 1000); };

    EXPECT_EQ(veskCancel(engine, token), VESK_ERROR_NONE);
    EXPECT_TRUE(transfer->answeredDuringCancel) << "another client's call waited for the cancel to end";
    ASSERT_TRUE(transfer->otherCallEnded());
    EXPECT_EQ(otherAnswer, VESK_ERROR_INVALID_PARAMETERS);  // an unknown token, looked up and answered
    EXPECT_TRUE(testsupport::eventually([&] { return client.cancellations == 1; }));
    gate->open();
    EXPECT_EQ(veskDestroy(&engine), VESK_ERROR_NONE);
}

}  // namespace
