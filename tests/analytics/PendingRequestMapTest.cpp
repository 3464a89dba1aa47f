#include <gtest/gtest.h>

#include <memory>

#include "analytics/PendingRequestMap.h"
#include "analytics/VESKClient.h"
#include "analytics/VESKContextImpl.h"
#include "tests/support/TempDir.h"
#include "vesk/xplat/api/vesk.h"

namespace {

using analytics::PendingRequestMap;
using analytics::VESKContextImpl;

std::shared_ptr<VESKContextImpl> newContext() { return std::make_shared<VESKContextImpl>(std::weak_ptr<PendingRequestMap>(), 100); }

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
    context.reset();
    EXPECT_FALSE(watch.expired());
    map.erase(2);
    EXPECT_TRUE(watch.expired());
}

TEST(PendingRequestMapTest, CancelAllRequestsKeepsTheEntries) {
    testsupport::ScopedHome home;
    const vesk_configuration configuration = analytics::VESKClient::engineConfiguration();
    vesk_engine_handle engine = veskCreate(&configuration);
    ASSERT_TRUE(engine);
    PendingRequestMap map;
    map.set(7, newContext());
    map.set(3, newContext());
    // Tokens the engine does not know: veskCancel answers 4 and the entries stay for the
    // cancellation callbacks to remove.
    map.cancelAllRequests(engine);
    EXPECT_EQ(map.size(), 2u);
    map.cancelAllRequests(vesk_engine_handle());
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(veskDestroy(&engine), VESK_ERROR_NONE);
}

}  // namespace
