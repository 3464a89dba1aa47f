#include "vesk/xplat/transfers/ChunkedTransfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"
#include "tests/support/vesk/AssertRecorder.h"
#include "tests/vesk/xplat/transfers/ScriptedChunkedTransfer.h"
#include "tests/vesk/xplat/transfers/ScriptedRequest.h"
#include "tests/vesk/xplat/transfers/TransferClientRecorder.h"
#include "vesk/xplat/api/vesk.h"

namespace {

using vesktest::ChunkedEngine;
using vesktest::ChunkPlan;
using vesktest::RequestScene;
using vesktest::RequestScript;
using vesktest::ScriptedChunkedFactory;
using vesktest::TransferClientRecorder;

constexpr int kChunks = 10;

// A scene whose chunks fail at random on their first attempt (a transport failure or an HTTP 503).
std::shared_ptr<RequestScene> randomScene(std::mt19937& random, std::mutex& randomMutex) {
    auto scene = std::make_shared<RequestScene>();
    std::lock_guard<std::mutex> lock(randomMutex);
    for (int chunk = 0; chunk < kChunks; ++chunk) {
        const int roll = std::uniform_int_distribution<int>(0, 9)(random);
        RequestScript script;
        if (roll < 2) {
            script.status = 0;
            script.transportError = VESK_ERROR_NETWORK;
        } else if (roll < 3) {
            script.status = 503;
        }
        scene->setChunkScript(chunk, 1, script);
    }
    return scene;
}

// Makes transfers each with a randomScene of its own; whether a failure is retried is the client's
// answer.
std::shared_ptr<ScriptedChunkedFactory> randomFaultFactory(ChunkPlan plan, unsigned seed) {
    struct Dice {
        std::mutex mutex;
        std::mt19937 random;
    };
    auto dice = std::make_shared<Dice>();
    dice->random.seed(seed);
    return std::make_shared<ScriptedChunkedFactory>([dice] { return randomScene(dice->random, dice->mutex); }, plan);
}

struct Tracked {
    TransferClientRecorder client;
    unsigned long token = vesk::NOTHING_ASYNC_TOKEN;
    std::atomic<int> cancelZeros{0};
};

// Client threads pause, resume and cancel transfers at random while their chunks fail and are
// retried at random: every transfer ends with exactly one final callback, no paused callback
// follows it, a cancel answers 0 exactly for the transfers that end cancelled, and no assertion of
// the engine fails.
TEST(ChunkedTransferConcurrencyTest, PauseResumeCancelAndChunkFaultsRacingEndOnce) {
    testsupport::ScopedHome home;
    vesktest::AssertRecorder asserts;
    ChunkPlan plan;
    plan.initialise = true;
    constexpr int kRounds = 4;
    constexpr int kTransfers = 16;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        auto engine = std::make_unique<ChunkedEngine>(randomFaultFactory(plan, 20261215 + round), 100, 8);
        std::vector<std::unique_ptr<Tracked>> transfers;
        for (int i = 0; i < kTransfers; ++i) {
            transfers.push_back(std::make_unique<Tracked>());
            transfers.back()->client.setRetryAnswer(i % 3 != 0);
        }
        for (auto& tracked : transfers) {
            tracked->token = engine->start(tracked->client, 0, kChunks * 100);
            ASSERT_NE(tracked->token, vesk::NOTHING_ASYNC_TOKEN);
        }
        std::vector<std::thread> clients;
        for (int c = 0; c < 3; ++c) {
            clients.emplace_back([&, c] {
                std::mt19937 mine(1000 * round + c);
                for (int step = 0; step < 200; ++step) {
                    Tracked& tracked = *transfers[std::uniform_int_distribution<int>(0, kTransfers - 1)(mine)];
                    const int what = std::uniform_int_distribution<int>(0, 9)(mine);
                    if (what < 4) {
                        veskPause(engine->handle, tracked.token);
                    } else if (what < 8) {
                        unsigned long resumed = vesk::NOTHING_ASYNC_TOKEN;
                        veskResume(engine->handle, tracked.token, nullptr, &resumed);
                    } else if (what == 8 && std::uniform_int_distribution<int>(0, 3)(mine) == 0) {
                        if (veskCancel(engine->handle, tracked.token) == VESK_ERROR_NONE) {
                            ++tracked.cancelZeros;
                        }
                    }
                    const int spins = std::uniform_int_distribution<int>(0, 200)(mine);
                    for (int s = 0; s < spins; ++s) {
                        std::this_thread::yield();
                    }
                }
            });
        }
        for (auto& thread : clients) {
            thread.join();
        }
        // Whatever is left paused goes on to its end; a resume is refused while a pause has not
        // yet taken effect, so it is asked again until the transfer ends.
        for (size_t i = 0; i < transfers.size(); ++i) {
            SCOPED_TRACE(i);
            Tracked& tracked = *transfers[i];
            ASSERT_TRUE(testsupport::eventually([&] {
                unsigned long resumed = vesk::NOTHING_ASYNC_TOKEN;
                veskResume(engine->handle, tracked.token, nullptr, &resumed);
                return tracked.client.finals() > 0;
            }));
        }
        engine.reset();
        for (size_t i = 0; i < transfers.size(); ++i) {
            SCOPED_TRACE(i);
            Tracked& tracked = *transfers[i];
            EXPECT_EQ(tracked.client.finals(), 1);
            EXPECT_EQ(tracked.client.pausedAfterFinal(), 0);
            EXPECT_LE(tracked.cancelZeros.load(), 1);
            EXPECT_EQ(tracked.client.cancellations() == 1, tracked.cancelZeros.load() == 1);
            if (tracked.client.errors() == 1) {
                const vesk_error code = tracked.client.errorCode();
                EXPECT_TRUE(code == VESK_ERROR_NETWORK || code == VESK_ERROR_CHUNK_RETRY_FAILED) << code;
            }
        }
    }
    EXPECT_TRUE(asserts.failed().empty()) << asserts.failed().front();
}

// A cancel from two client threads races a transfer's end, with chunk retries on the way: exactly
// one final callback, and at most one cancel answers 0, exactly when the callback is the cancellation.
TEST(ChunkedTransferConcurrencyTest, CancelRacingTheEndGivesOneFinalCallback) {
    testsupport::ScopedHome home;
    vesktest::AssertRecorder asserts;
    ChunkPlan plan;
    plan.initialise = true;
    plan.finalise = true;
    ChunkedEngine engine(randomFaultFactory(plan, 20261216), 100, 8);
    std::mt19937 random(20261217);
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        TransferClientRecorder client;
        client.setRetryAnswer(i % 2 == 0);
        const unsigned long token = engine.start(client, 0, kChunks * 100);
        ASSERT_NE(token, vesk::NOTHING_ASYNC_TOKEN);
        const int spins = std::uniform_int_distribution<int>(0, 3000)(random);
        for (int s = 0; s < spins; ++s) {
            std::this_thread::yield();
        }
        vesk_error other = VESK_ERROR_NONE;
        std::thread second([&] { other = veskCancel(engine.handle, token); });
        const vesk_error mine = veskCancel(engine.handle, token);
        second.join();
        ASSERT_TRUE(client.waitForFinal());
        const int zeros = (mine == VESK_ERROR_NONE ? 1 : 0) + (other == VESK_ERROR_NONE ? 1 : 0);
        EXPECT_LE(zeros, 1) << mine << " " << other;
        EXPECT_EQ(client.cancellations() == 1, zeros == 1);
        // Wait for the transfer to leave the engine before its client goes.
        ASSERT_TRUE(testsupport::eventually([&] {
            return veskCancel(engine.handle, token) == VESK_ERROR_INVALID_PARAMETERS;
        }));
        EXPECT_EQ(client.finals(), 1);
    }
    EXPECT_TRUE(asserts.failed().empty()) << asserts.failed().front();
}

}  // namespace
