/*
 * Exercises the map from transfer tokens to request contexts on its own and against a real engine:
 * storing, looking up, replacing and erasing shared contexts, who keeps a stored context alive,
 * and cancelling every stored transfer at once. Contexts here are built with an empty weak map
 * pointer, so nothing they do reaches back into the map under test. The last test sends two GET
 * requests to a loopback server that holds its answer, so both transfers are still open when
 * cancellation is asked for.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "analytics/PendingRequestMap.h"
#include "analytics/VESKClient.h"
#include "analytics/VESKContextImpl.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/vesk/EngineTestSupport.h"
#include "vesk/xplat/api/vesk.h"

namespace {

using analytics::PendingRequestMap;
using analytics::VESKContextImpl;

std::shared_ptr<VESKContextImpl> newContext() {
    // The empty weak pointer binds the context to no map; 100 is the time-out the context reports
    // back from handleSetTimeout.
    return std::make_shared<VESKContextImpl>(std::weak_ptr<PendingRequestMap>(), 100);
}

TEST(PendingRequestMapTest, SetGetEraseAndClear) {
    PendingRequestMap map;
    auto first = newContext();
    auto second = newContext();
    map.set(4, first);
    map.set(9, second);
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.get(4), first);
    EXPECT_EQ(map.get(9), second);
    EXPECT_EQ(map.get(5), nullptr);

    map.erase(5);  // unknown: nothing happens
    EXPECT_EQ(map.size(), 2u);
    map.erase(4);
    EXPECT_EQ(map.get(4), nullptr);
    EXPECT_EQ(map.size(), 1u);
    map.clear();
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.get(9), nullptr);
}

TEST(PendingRequestMapTest, EmptyContextIsIgnoredAndSetReplaces) {
    PendingRequestMap map;
    auto first = newContext();
    auto second = newContext();
    // A null context stores nothing and, as the next steps show, does not drop an existing entry
    // either; only a non-null context replaces one.
    map.set(1, nullptr);
    EXPECT_EQ(map.size(), 0u);
    map.set(1, first);
    map.set(1, nullptr);
    EXPECT_EQ(map.get(1), first);
    map.set(1, second);
    EXPECT_EQ(map.get(1), second);
    EXPECT_EQ(map.size(), 1u);
}

TEST(PendingRequestMapTest, EntryKeepsTheContextAliveUntilErased) {
    PendingRequestMap map;
    auto context = newContext();
    std::weak_ptr<VESKContextImpl> watch = context;
    map.set(2, context);
    // Dropping the test's reference leaves the map as the only owner, so the weak watch stays
    // alive until erase releases the entry.
    context.reset();
    EXPECT_FALSE(watch.expired());
    map.erase(2);
    EXPECT_TRUE(watch.expired());
}

// Every entry's transfer is cancelled (each gets its cancellation callback), and the entries stay
// for those callbacks to remove; an empty engine cancels nothing.
TEST(PendingRequestMapTest, CancelAllRequestsCancelsEveryTransferAndKeepsTheEntries) {
    testsupport::ScopedHome home;
    testsupport::LoopbackHttpServer server;
    testsupport::ScriptedResponse held = testsupport::ScriptedResponse::ok("late");
    held.holdBeforeHead = "answer";
    server.on("/held", held);
    const vesk_configuration configuration = analytics::VESKClient::engineConfiguration();
    vesk_engine_handle engine = veskCreate(&configuration);
    ASSERT_TRUE(engine);
    vesktest::RecordingClient client;
    vesktest::RecordingClient::registerAll(engine);
    PendingRequestMap map;
    std::vector<unsigned long> tokens;
    for (int i = 0; i < 2; ++i) {
        unsigned long token = 0;
        ASSERT_EQ(veskSendRequest(engine, VESK_HTTP_VERB_GET, server.url("/held").c_str(), 0, 0, &client, &token),
                  VESK_ERROR_NONE);
        map.set(token, newContext());
        tokens.push_back(token);
    }
    ASSERT_TRUE(server.waitForRequests(2, std::chrono::seconds(10)));

    // A default-constructed handle counts as no engine, so nothing is cancelled and the count
    // stays at zero.
    map.cancelAllRequests(vesk_engine_handle());
    EXPECT_EQ(client.cancellations.load(), 0);
    map.cancelAllRequests(engine);
    // Cancellation callbacks arrive on engine threads, so the count is polled instead of checked
    // at once.
    ASSERT_TRUE(testsupport::eventually([&] { return client.cancellations.load() == 2; }));
    EXPECT_EQ(client.finals(), 2);
    // Both entries stay because removing them is left to the contexts' own callbacks, and these
    // contexts are bound to no map.
    EXPECT_EQ(map.size(), 2u);
    for (unsigned long token : tokens) {
        EXPECT_NE(map.get(token), nullptr);
    }
    // Releasing the held answer after cancellation must not cause another final callback, which
    // the unchanged count after destroy confirms.
    server.release("answer");
    EXPECT_EQ(veskDestroy(&engine), VESK_ERROR_NONE);
    EXPECT_EQ(client.finals(), 2);
}

}  // namespace
