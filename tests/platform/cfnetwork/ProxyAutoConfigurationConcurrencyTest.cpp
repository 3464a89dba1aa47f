#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/cfnetwork/ProxyAutoConfiguration.h"
#include "platform/cfnetwork/SystemProxySettings.h"
#include "platform/foundation/ErrorException.h"

namespace {

using platform::cfnetwork::ProxyAutoConfiguration;
using platform::cfnetwork::ProxySettings;
using platform::cfnetwork::SystemProxySettings;

// The library has one JavaScript context per process: scripts of several workers at once must
// each get their own answer, and a failing one must not disturb the others.
TEST(ProxyAutoConfigurationConcurrencyTest, ScriptsOfSeveralThreadsKeepTheirOwnAnswers) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 25;
    std::atomic<int> wrong{0};
    std::atomic<int> failuresSeen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong, &failuresSeen] {
            const std::string mine = "PROXY 127.0.0." + std::to_string(t + 1) + ":" + std::to_string(3000 + t);
            const std::string script = "function FindProxyForURL(url, host) { if (host == '10.0.0." +
                                       std::to_string(t) + "') return '" + mine + "'; throw 'not mine'; }";
            for (int round = 0; round < kRounds; ++round) {
                try {
                    auto proxies = ProxyAutoConfiguration::evaluate(script, "http://10.0.0." + std::to_string(t) + "/");
                    if (proxies.size() != 1 || proxies[0].port != static_cast<unsigned>(3000 + t)) ++wrong;
                } catch (const platform::ErrorException&) {
                    ++wrong;
                }
                try {
                    ProxyAutoConfiguration::evaluate(script, "http://10.1.0.0/");
                } catch (const platform::ErrorException&) {
                    ++failuresSeen;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failuresSeen.load(), kThreads * kRounds);
}

TEST(ProxyAutoConfigurationConcurrencyTest, SettingsAreReadWhileTheProviderChanges) {
    std::atomic<bool> done{false};
    std::thread reader([&done] {
        while (!done.load()) (void)SystemProxySettings::copySystemProxySettings();
    });
    for (int i = 0; i < 200; ++i) {
        ProxySettings settings;
        settings.http = {true, "h" + std::to_string(i), 1u};
        SystemProxySettings::setProviderForTest([settings] { return std::optional<ProxySettings>(settings); });
    }
    SystemProxySettings::setProviderForTest({});
    done = true;
    reader.join();
}

}  // namespace
