#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "analytics/VESKClient.h"

namespace {

TEST(VESKClientTest, EngineConfigurationKeepsTheDefaultsExceptTheAnalyticsFields) {
    const vesk_configuration c = analytics::VESKClient::engineConfiguration();
    // The fields the analytics engine sets.
    EXPECT_EQ(c.activeTransferLimit, 2u);
    EXPECT_EQ(c.maximumThreadCount, 4u);
    EXPECT_EQ(c.adaptiveStrategy, 0);
    EXPECT_EQ(c.tryToCache, 0);
    EXPECT_EQ(c.defaultTimeout, 60u);
    EXPECT_EQ(c.resumableTransfers, 0);
    EXPECT_EQ(c.disableLogs, 1);
    // Engine defaults it relies on: the stream stack, user queue policy, 2 threads at least, no
    // persistent connections, the default whole-request time-out and client name.
    EXPECT_EQ(c.useNSURLSession, 0);
    EXPECT_EQ(c.queuePolicy, 0);
    EXPECT_EQ(c.minimumThreadCount, 2u);
    EXPECT_EQ(c.usePersistentConnections, 0);
    EXPECT_EQ(c.defaultTimeoutResource, 86400u);
    EXPECT_EQ(c.baseDirectory, nullptr);
    ASSERT_NE(c.clientName, nullptr);
    EXPECT_STREQ(c.clientName, "fennoway");
}

}  // namespace
