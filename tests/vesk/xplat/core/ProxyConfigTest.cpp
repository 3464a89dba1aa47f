#include "vesk/xplat/core/ProxyConfig.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/vesk/LogRecorder.h"

namespace {

using vesk::ProxyConfig;

TEST(ProxyConfigTest, NewConfigHasNoCredentialsAndAutodetect) {
    ProxyConfig config;
    EXPECT_FALSE(config.hasCredentials());
    EXPECT_FALSE(config.isSecure());
    EXPECT_TRUE(config.getAutodetectAvailable());
    EXPECT_TRUE(config.isValid());
    EXPECT_EQ(config.getServerList(), "");
    EXPECT_EQ(config.getBypassList(), "");
    EXPECT_EQ(config.getHost(), "");
    EXPECT_EQ(config.getPort(), 0u);
    std::string user = "x";
    std::string password = "y";
    config.getCredentials(user, password);
    EXPECT_EQ(user, "");
    EXPECT_EQ(password, "");
}

TEST(ProxyConfigTest, CredentialsCountOnlyForASecureProxyWithAUser) {
    const struct {
        const char* name;
        bool secure;
        const char* user;
        bool expected;
    } cases[] = {
        {"secure with user", true, "alice", true},
        {"secure without user", true, "", false},
        {"not secure with user", false, "alice", false},
        {"neither", false, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyConfig config;
        config.setIsSecure(c.secure);
        config.setCredentials(c.user, "pw");
        EXPECT_EQ(config.hasCredentials(), c.expected);
        EXPECT_EQ(config.isSecure(), c.secure);
    }
}

TEST(ProxyConfigTest, EmptyUserKeepsEarlierCredentialsAndWarns) {
    ProxyConfig config;
    ASSERT_TRUE(config.setCredentials("alice", "s3cret-pw"));
    vesktest::LogRecorder log;
    EXPECT_FALSE(config.setCredentials("", "other"));
    std::string user;
    std::string password;
    config.getCredentials(user, password);
    EXPECT_EQ(user, "alice");
    EXPECT_EQ(password, "s3cret-pw");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, VESK_LOG_LEVEL_WARN);
    EXPECT_TRUE(log.anyContains("Empty username specified for secure manual proxy"));
    EXPECT_FALSE(log.anyContains("s3cret-pw"));
    EXPECT_FALSE(log.anyContains("other"));
}

TEST(ProxyConfigTest, EmptyPasswordIsAccepted) {
    ProxyConfig config;
    EXPECT_TRUE(config.setCredentials("alice", ""));
    config.setIsSecure(true);
    EXPECT_TRUE(config.hasCredentials());
}

TEST(ProxyConfigTest, ServerListsNeedServers) {
    ProxyConfig config;
    EXPECT_TRUE(config.setServerLists("proxy:3128", "localhost"));
    EXPECT_EQ(config.getServerList(), "proxy:3128");
    EXPECT_EQ(config.getBypassList(), "localhost");
    vesktest::LogRecorder log;
    EXPECT_FALSE(config.setServerLists("", "other"));
    EXPECT_EQ(config.getServerList(), "proxy:3128");
    EXPECT_EQ(config.getBypassList(), "localhost");
    EXPECT_TRUE(log.anyContains("Empty server list specified for manual proxy"));
}

TEST(ProxyConfigTest, AutodetectFlagRoundTrips) {
    ProxyConfig config;
    config.setAutodetectAvailable(false);
    EXPECT_FALSE(config.getAutodetectAvailable());
    config.setAutodetectAvailable(true);
    EXPECT_TRUE(config.getAutodetectAvailable());
}

}  // namespace
