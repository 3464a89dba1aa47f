#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "analytics/VeskInstanceManager.h"

namespace {

using namespace std::chrono_literals;
using analytics::IHTTPClient;
using analytics::VeskInstanceManager;

// A shared client whose teardown, like the engine client's (it waits for the engine's workers),
// waits for another thread that asks the manager for the client count meanwhile.
class WaitingTeardownClient : public IHTTPClient {
public:
    struct Seen {
        bool answeredDuringTeardown = false;
        std::optional<uint32_t> clientsDuringTeardown;
        // Kept when the answer did not come in time: waiting for it here would wait for the lock.
        std::future<uint32_t> late;
    };

    explicit WaitingTeardownClient(Seen& seen) : seen_(seen) {}
    ~WaitingTeardownClient() override {
        std::future<uint32_t> answer =
            std::async(std::launch::async, [] { return VeskInstanceManager::getNumberOfClients(); });
        seen_.answeredDuringTeardown = answer.wait_for(10s) == std::future_status::ready;
        if (seen_.answeredDuringTeardown) {
            seen_.clientsDuringTeardown = answer.get();
        } else {
            seen_.late = std::move(answer);
        }
    }
    bool sendHTTPRequest(std::string, std::string, std::string, std::string) override { return true; }
    void clearContext(unsigned long) override {}

private:
    Seen& seen_;
};

TEST(VeskInstanceManagerConcurrencyTest, TheLastClientIsTornDownAfterTheManagersLockIsReleased) {
    WaitingTeardownClient::Seen seen;
    VeskInstanceManager::setMockable(true, [&seen] { return std::make_shared<WaitingTeardownClient>(seen); });
    std::shared_ptr<IHTTPClient> first = VeskInstanceManager::getVeskInstance();
    std::shared_ptr<IHTTPClient> second = VeskInstanceManager::getVeskInstance();
    VeskInstanceManager::destroyVeskInstance(first);
    EXPECT_FALSE(seen.answeredDuringTeardown || seen.late.valid()) << "torn down while a user is left";

    VeskInstanceManager::destroyVeskInstance(second);
    if (seen.late.valid()) {
        seen.late.wait();  // the lock is free now
    }
    EXPECT_TRUE(seen.answeredDuringTeardown) << "the teardown ran under the manager's lock";
    EXPECT_EQ(seen.clientsDuringTeardown, std::optional<uint32_t>(0u));
    VeskInstanceManager::setMockable(false, nullptr);
}

}  // namespace
