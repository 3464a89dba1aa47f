#include "vesk/xplat/core/ProxyConfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using vesk::ProxyConfig;

// The client may change the credentials while workers read them for a proxy retry: a reader must
// always see a user and the password that was stored with it, never a torn pair.
TEST(ProxyConfigConcurrencyTest, ReadersSeeMatchingCredentialPairs) {
    ProxyConfig config;
    config.setIsSecure(true);
    ASSERT_TRUE(config.setCredentials("user-0", "password-0"));
    constexpr int kWrites = 2000;
    constexpr int kReaders = 4;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            std::string user;
            std::string password;
            while (!done.load()) {
                config.getCredentials(user, password);
                if (user.substr(5) != password.substr(9) || !config.hasCredentials()) {
                    ++torn;
                }
                config.setAutodetectAvailable(!config.getAutodetectAvailable());
            }
        });
    }
    for (int i = 1; i <= kWrites; ++i) {
        const std::string n = std::to_string(i);
        config.setCredentials("user-" + n, "password-" + n);
    }
    done = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(torn.load(), 0);
    std::string user;
    std::string password;
    config.getCredentials(user, password);
    EXPECT_EQ(user, "user-2000");
    EXPECT_EQ(password, "password-2000");
}

}  // namespace
