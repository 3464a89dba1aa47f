/*
 * Stress tests for how a serial send transfer ends when cancels, errors and the request's own end
 * overlap on different threads. The first test goes through the public API: for each row it builds
 * an engine whose transfer factory makes scripted requests, sends sixty requests, and cancels each
 * one from two threads after a random delay. The second test does the scheduler's work itself: it
 * takes the transfer's request, runs it, then calls onFinish while four notifyError calls and two
 * cancel calls run on their own threads. Both check that each transfer has exactly one final
 * callback, and that a cancellation callback appears exactly when one cancel answered 0.
 */
#include "vesk/xplat/transfers/SerialTransfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/vesk/xplat/transfers/ScriptedRequest.h"
#include "tests/vesk/xplat/transfers/TransferClientRecorder.h"
#include "vesk/xplat/api/vesk.h"
#include "vesk/xplat/engine/VeskEngineFactory.h"
#include "vesk/xplat/transfers/TransferFactory.h"

namespace {

using vesktest::RequestScene;
using vesktest::RequestScript;
using vesktest::TransferClientRecorder;

// One race setup. A status of 0 means no response arrives, so in the "without a response" rows the
// transport error is the only end.
struct RaceRow {
    const char* name;
    vesk_http_verb verb;
    vesk_http_status status;
    vesk_error transportError;
};

// veskCancel is raced against the request's end (completion, or its error) at random moments:
// every transfer must end with exactly one final callback, and the cancel must answer 0 exactly
// when that callback is the cancellation.
TEST(SerialTransferConcurrencyTest, CancelRacingTheEndGivesOneFinalCallback) {
    testsupport::ScopedHome home;
    const RaceRow rows[] = {
        {"GET completes", VESK_HTTP_VERB_GET, 200, VESK_ERROR_NONE},
        {"GET fails without a response", VESK_HTTP_VERB_GET, 0, VESK_ERROR_NETWORK},
        {"GET fails after the status line", VESK_HTTP_VERB_GET, 200, VESK_ERROR_TIMEOUT},
        {"POST completes", VESK_HTTP_VERB_POST, 200, VESK_ERROR_NONE},
        {"POST fails without a response", VESK_HTTP_VERB_POST, 0, VESK_ERROR_NETWORK},
        {"POST fails after the status line", VESK_HTTP_VERB_POST, 200, VESK_ERROR_TIMEOUT},
    };
    // Six rows of sixty transfers each give 360 cancel races.
    constexpr int kTransfersPerRow = 60;
    // The fixed seed makes the spin counts repeat from run to run, but the thread timing still
    // varies.
    std::mt19937 random(20261214);
    for (const RaceRow& row : rows) {
        SCOPED_TRACE(row.name);
        RequestScript script;
        script.status = row.status;
        script.transportError = row.transportError;
        // Each row gets its own scene and engine, because the scene's script applies to every
        // request made through its maker.
        auto scene = std::make_shared<RequestScene>(script);
        auto factory = std::make_shared<vesk::TransferFactory>(scene->maker());
        vesk::VeskEngineParts parts = vesk::VeskEngineFactory::defaultParts();
        parts.transferFactory = factory;
        vesk_engine_handle engine =
            vesk::VeskEngineFactory::share(vesk::VeskEngineFactory::createEngineForTest(nullptr, parts));
        TransferClientRecorder::registerAll(engine);

        std::vector<std::unique_ptr<TransferClientRecorder>> clients;
        std::vector<vesk_error> cancelCodes;
        for (int i = 0; i < kTransfersPerRow; ++i) {
            clients.push_back(std::make_unique<TransferClientRecorder>());
            unsigned long token = vesk::NOTHING_ASYNC_TOKEN;
            ASSERT_EQ(veskSendRequest(engine, row.verb, "https://api.example/race", 0, false, clients.back().get(),
                                      &token),
                      VESK_ERROR_NONE);
            // Between 0 and 400 yields before cancelling spread the cancel across the request's
            // life. Small counts tend to catch the request before a worker starts it, and large
            // counts tend to catch it after its end.
            const int spins = std::uniform_int_distribution<int>(0, 400)(random);
            for (int s = 0; s < spins; ++s) {
                std::this_thread::yield();
            }
            // A second client thread cancels too: at most one of the two may succeed.
            vesk_error other = VESK_ERROR_NONE;
            std::thread second([&] { other = veskCancel(engine, token); });
            const vesk_error mine = veskCancel(engine, token);
            second.join();
            ASSERT_TRUE(clients.back()->waitForFinal());
            const int zeros = (mine == VESK_ERROR_NONE ? 1 : 0) + (other == VESK_ERROR_NONE ? 1 : 0);
            EXPECT_LE(zeros, 1) << mine << " " << other;
            // This stores 0 when either thread's cancel succeeded, and otherwise this thread's
            // answer. The check after destroy compares it against whether the client saw a
            // cancellation.
            cancelCodes.push_back(zeros == 1 ? VESK_ERROR_NONE : mine);
            // A losing cancel may find the transfer already cancelled or not cancellable. It may
            // also find the token unknown, which the engine answers with INVALID_PARAMETERS once
            // the transfer has left it.
            for (vesk_error code : {mine, other}) {
                EXPECT_TRUE(code == VESK_ERROR_NONE || code == VESK_ERROR_CANCELLED ||
                            code == VESK_ERROR_NOT_CANCELLABLE || code == VESK_ERROR_INVALID_PARAMETERS)
                    << code;
            }
        }
        // The counts are read only after the engine is destroyed, so any late extra callback would
        // already have been counted.
        veskDestroy(&engine);
        for (int i = 0; i < kTransfersPerRow; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(clients[i]->finals(), 1);
            EXPECT_EQ(clients[i]->cancellations() == 1, cancelCodes[i] == VESK_ERROR_NONE);
            // If the transfer ended in an error, that error must be the scripted transport error
            // and not one produced by the cancel.
            if (clients[i]->errors() == 1) {
                EXPECT_EQ(clients[i]->errorCode(), row.transportError);
            }
        }
    }
}

// Errors reported from several threads at once: the first recorded is the one the client hears.
TEST(SerialTransferConcurrencyTest, ConcurrentErrorsAndCancelsEndOnce) {
    testsupport::ScopedHome home;
    auto scene = std::make_shared<RequestScene>();
    auto factory = std::make_shared<vesk::TransferFactory>(scene->maker());
    vesk::VeskEngineParts parts = vesk::VeskEngineFactory::defaultParts();
    parts.transferFactory = factory;
    vesk_engine_handle engine =
        vesk::VeskEngineFactory::share(vesk::VeskEngineFactory::createEngineForTest(nullptr, parts));
    TransferClientRecorder::registerAll(engine);
    // Forty rounds share one engine, and each round uses a fresh client and transfer.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        TransferClientRecorder client;
        auto transfer = std::dynamic_pointer_cast<vesk::SerialTransfer>(
            factory->createSendRequestTransfer(*engine, VESK_HTTP_VERB_GET, "https://api.example/", 0, false, &client));
        ASSERT_NE(transfer, nullptr);
        // The transfer's single request, handed out as the scheduler would, which moves it to
        // WAITING_RESPONSE.
        vesk::Work* request = transfer->getNextWork();
        ASSERT_NE(request, nullptr);
        // This runs to its end on this thread with the default script (status 200, no error). Only
        // onFinish, called below, turns that end into the final callback.
        request->startWork();  // its end races the errors and cancels below
        // Four separate error objects let the recorded error be identified by pointer.
        std::vector<std::shared_ptr<vesk::VeskError>> errors;
        for (int i = 0; i < 4; ++i) {
            errors.push_back(vesk::VeskError::MakeShared(VESK_ERROR_NETWORK, "e"));
        }
        std::vector<std::thread> threads;
        // Starting at UNKNOWN means a slot counts as a success only if its cancel thread actually
        // answered 0.
        std::vector<vesk_error> cancelCodes(2, VESK_ERROR_UNKNOWN);
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&, i] { transfer->notifyError(errors[i]); });
        }
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&, i] { cancelCodes[i] = transfer->cancel(false); });
        }
        // The scheduler's onFinish call, racing the four errors and two cancels.
        std::thread ender([&] { transfer->onFinish(request); });
        for (auto& t : threads) {
            t.join();
        }
        ender.join();
        EXPECT_EQ(client.finals(), 1);
        int zeros = 0;
        for (vesk_error code : cancelCodes) {
            zeros += code == VESK_ERROR_NONE ? 1 : 0;
        }
        EXPECT_LE(zeros, 1);
        EXPECT_EQ(client.cancellations() == 1, zeros == 1);
        // The last error must be the very object passed by one of the four notifyError calls,
        // which std::find checks by shared-pointer equality.
        const auto recorded = transfer->getLastError();
        ASSERT_NE(recorded, nullptr);
        EXPECT_NE(std::find(errors.begin(), errors.end(), recorded), errors.end());
    }
    veskDestroy(&engine);
}

}  // namespace
