#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "analytics/PendingRequestMap.h"
#include "analytics/VESKContextImpl.h"
#include "tests/support/vesk/FakeVeskEngine.h"
#include "tests/support/vesk/Gate.h"
#include "vesk/xplat/api/vesk.h"

namespace {

using namespace std::chrono_literals;
using analytics::PendingRequestMap;
using analytics::VESKContextImpl;

// An engine whose cancel needs the transfer's locks. A worker that delivers a transfer's final
// callback holds them (the engine's work mutex and the transfer's state lock), and nothing the flat
// interface promises keeps a cancel from taking them. The wait is bounded: a cycle fails the test
// rather than hanging it. (It tries the lock again and again, as the thread sanitizer does not
// follow a timed mutex's timed lock.)
class CancelTakingTheTransfersLocks : public vesktest::FakeVeskEngine {
public:
    explicit CancelTakingTheTransfersLocks(std::mutex& transferLocks) : transferLocks_(transferLocks) {}

    vesk_error cancel(unsigned long) override {
        entered.open();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::unique_lock<std::mutex> lock(transferLocks_, std::defer_lock);
        while (!lock.try_lock()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                gaveUp = true;
                return VESK_ERROR_OPERATION_ERROR;
            }
            std::this_thread::sleep_for(1ms);
        }
        return VESK_ERROR_NONE;
    }

    vesktest::Gate entered;
    std::atomic<bool> gaveUp{false};

private:
    std::mutex& transferLocks_;
};

// Teardown's cancels come while a worker delivers a final callback, which removes the request's
// entry and so takes the map's lock: a cancel made under that lock would wait for the worker,
// which waits for the lock.
TEST(PendingRequestMapConcurrencyTest, TeardownCancelsOutsideTheLockAFinalCallbackTakes) {
    auto map = std::make_shared<PendingRequestMap>();
    auto context = std::make_shared<VESKContextImpl>(map, 100);
    context->setToken(7);
    map->set(7, context);
    std::mutex transferLocks;
    auto engine = std::make_shared<CancelTakingTheTransfersLocks>(transferLocks);
    vesktest::Gate delivering;
    std::atomic<bool> cancelCame{false};
    std::thread worker([&] {
        std::lock_guard<std::mutex> held(transferLocks);
        delivering.open();
        cancelCame = engine->entered.wait(10s);
        // What the analytics client's final callbacks do last.
        context->clearContext();
    });
    const bool started = delivering.wait(10s);
    if (started) map->cancelAllRequests(engine);
    engine->entered.open();  // whatever happened, the worker goes on
    worker.join();
    ASSERT_TRUE(started);
    EXPECT_TRUE(cancelCame.load());
    EXPECT_FALSE(engine->gaveUp.load()) << "the cancel waited for a worker that waited for the map's lock";
    EXPECT_EQ(map->size(), 0u);
}

}  // namespace
