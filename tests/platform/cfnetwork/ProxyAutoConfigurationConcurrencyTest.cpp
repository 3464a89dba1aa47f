#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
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
    constexpr int kRounds = 10;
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

// A script runs where no lock of this process can be held: many evaluations at once, while other
// threads allocate without pause as the engine's workers do, each end in the time their script
// takes. One whose runner waited for a lock another thread held when it was made would end only
// at the time limit, its request gone direct: such evaluations are counted, and none may occur.
TEST(ProxyAutoConfigurationConcurrencyTest, ConcurrentEvaluationsNeverWaitForALockOfTheProcess) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 10;
    constexpr int kAllocators = 2;
    const std::string script = "function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:3128'; }";
    std::atomic<bool> evaluating{true};
    std::vector<std::thread> allocators;
    for (int a = 0; a < kAllocators; ++a) {
        allocators.emplace_back([&evaluating] {
            // Bursts with pauses between them: the allocator's lock is taken often, and the
            // evaluations keep the processors they need even on a busy machine.
            std::vector<std::unique_ptr<char[]>> kept(64);
            for (size_t i = 0; evaluating.load(std::memory_order_relaxed); ++i) {
                kept[i % kept.size()] = std::make_unique<char[]>(64 + i % 4096);
                if (i % 256 == 255) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    std::atomic<int> atTheLimit{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                const auto started = std::chrono::steady_clock::now();
                try {
                    const auto proxies = ProxyAutoConfiguration::evaluate(script, "http://10.0.0.1/");
                    if (proxies.size() != 1 || proxies[0].port != 3128u) ++failed;
                } catch (const platform::ErrorException&) {
                    ++failed;
                }
                if (std::chrono::steady_clock::now() - started >= ProxyAutoConfiguration::kScriptTimeLimit) {
                    ++atTheLimit;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    evaluating = false;
    for (auto& allocator : allocators) allocator.join();
    EXPECT_EQ(atTheLimit.load(), 0) << atTheLimit.load() << " of " << kThreads * kRounds
                                    << " evaluations ran until the time limit";
    EXPECT_EQ(failed.load(), 0);
}

// Each provider's settings name their own port (host "h<i>", port i + 1): a read that mixed two
// providers' settings, or read one that was being replaced, would show a host with another's port.
TEST(ProxyAutoConfigurationConcurrencyTest, SettingsAreReadWhileTheProviderChanges) {
    constexpr int kProviders = 200;
    std::atomic<bool> done{false};
    std::atomic<int> providersRead{0};
    std::atomic<int> mismatched{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::optional<ProxySettings> read = SystemProxySettings::copySystemProxySettings();
            if (!read || read->http.host.size() < 2 || read->http.host[0] != 'h' ||
                read->http.host.find_first_not_of("0123456789", 1) != std::string::npos) {
                continue;  // the environment's
            }
            ++providersRead;
            const unsigned index = static_cast<unsigned>(std::stoul(read->http.host.substr(1)));
            if (!read->http.enable || read->http.port != index + 1) ++mismatched;
        }
    });
    for (int i = 0; i < kProviders; ++i) {
        ProxySettings settings;
        settings.http = {true, "h" + std::to_string(i), static_cast<unsigned>(i + 1)};
        SystemProxySettings::setProviderForTest([settings] { return std::optional<ProxySettings>(settings); });
    }
    // The last provider stays until the reader has read through one (bounded: it only stops a hang).
    const auto hangGuard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (providersRead.load() == 0 && std::chrono::steady_clock::now() < hangGuard) std::this_thread::yield();
    const std::optional<ProxySettings> last = SystemProxySettings::copySystemProxySettings();
    SystemProxySettings::setProviderForTest({});
    const std::optional<ProxySettings> after = SystemProxySettings::copySystemProxySettings();
    done = true;
    reader.join();
    EXPECT_GT(providersRead.load(), 0);
    EXPECT_EQ(mismatched.load(), 0);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->http.host, "h" + std::to_string(kProviders - 1));
    EXPECT_EQ(last->http.port, static_cast<unsigned>(kProviders));
    // Without a provider the settings come from the environment again.
    EXPECT_TRUE(!after || after->http.host != last->http.host);
}

}  // namespace
