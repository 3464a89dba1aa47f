/*
 * Checks that VeskInstanceManager hands out one shared IHTTPClient, counts its users and lets the
 * instance go once the last user destroys its copy. The fixture installs a substitute factory
 * through setMockable that counts how many clients it makes and keeps a weak pointer to the last
 * one, so a test can see both creation and release. SetUp requires zero users beforehand and
 * TearDown turns substitution off and expects zero again, so each test must destroy every instance
 * it obtained. The last test turns substitution off to get the engine-backed VESKClient instead.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "analytics/VESKClient.h"
#include "analytics/VeskInstanceManager.h"
#include "tests/support/TempDir.h"

namespace {

using analytics::IHTTPClient;
using analytics::VeskInstanceManager;

// Stands in for the engine-backed client where only the sharing is under test.
class CountingHttpClient : public IHTTPClient {
public:
    // Counting sends lets a test confirm that a call went to the very instance the factory made.
    bool sendHTTPRequest(std::string, std::string, std::string, std::string) override {
        ++sends;
        return true;
    }
    void clearContext(unsigned long) override {}
    int sends = 0;
};

class VeskInstanceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The manager's state is static and outlives each test, so a user left over from an
        // earlier test would skew every count checked here.
        ASSERT_EQ(VeskInstanceManager::getNumberOfClients(), 0u);
        // The factory captures this, so TearDown replaces it before the fixture goes away.
        VeskInstanceManager::setMockable(true, [this] {
            ++made;
            auto client = std::make_shared<CountingHttpClient>();
            lastMade = client;
            return client;
        });
    }
    void TearDown() override {
        VeskInstanceManager::setMockable(false, nullptr);
        EXPECT_EQ(VeskInstanceManager::getNumberOfClients(), 0u);
    }

    int made = 0;
    // Weak, so watching does not keep the client alive; expired() shows when the manager and every
    // user have let it go.
    std::weak_ptr<CountingHttpClient> lastMade;
};

TEST_F(VeskInstanceManagerTest, ClientsShareOneInstanceUntilTheLastLetsGo) {
    EXPECT_TRUE(VeskInstanceManager::isMockable());
    std::shared_ptr<IHTTPClient> first = VeskInstanceManager::getVeskInstance();
    std::shared_ptr<IHTTPClient> second = VeskInstanceManager::getVeskInstance();
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(VeskInstanceManager::getNumberOfClients(), 2u);

    // Destroying resets the caller's pointer and drops the count from 2 to 1, but the instance
    // stays alive because second still holds it.
    VeskInstanceManager::destroyVeskInstance(first);
    EXPECT_FALSE(first);
    EXPECT_EQ(VeskInstanceManager::getNumberOfClients(), 1u);
    EXPECT_FALSE(lastMade.expired());
    EXPECT_TRUE(second->sendHTTPRequest("http://127.0.0.1:1/", "k", "", "{}"));

    VeskInstanceManager::destroyVeskInstance(second);
    EXPECT_FALSE(second);
    EXPECT_EQ(VeskInstanceManager::getNumberOfClients(), 0u);
    // The weak pointer expires only after the last user leaves.
    EXPECT_TRUE(lastMade.expired());
}

TEST_F(VeskInstanceManagerTest, NextUseAfterTheLastMakesANewInstance) {
    std::shared_ptr<IHTTPClient> first = VeskInstanceManager::getVeskInstance();
    VeskInstanceManager::destroyVeskInstance(first);
    // With the count back at 0, the next get calls the factory again, so made goes from 1 to 2.
    EXPECT_TRUE(lastMade.expired());
    std::shared_ptr<IHTTPClient> second = VeskInstanceManager::getVeskInstance();
    EXPECT_EQ(made, 2);
    EXPECT_TRUE(second);
    EXPECT_EQ(VeskInstanceManager::getNumberOfClients(), 1u);
    VeskInstanceManager::destroyVeskInstance(second);
}

// Destroying a pointer that is not the shared instance must neither reset it nor change the count,
// whether or not a shared instance exists and whether or not the pointer is empty.
TEST_F(VeskInstanceManagerTest, DestroyingAClientThatIsNotTheSharedOneChangesNothing) {
    const struct {
        const char* name;
        bool sharedExists;
        bool emptyArgument;
    } cases[] = {
        {"another client while one is shared", true, false},
        {"an empty pointer while one is shared", true, true},
        {"another client while none is shared", false, false},
        {"an empty pointer while none is shared", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<IHTTPClient> shared;
        if (c.sharedExists) shared = VeskInstanceManager::getVeskInstance();
        const uint32_t before = VeskInstanceManager::getNumberOfClients();
        std::shared_ptr<IHTTPClient> other;
        if (!c.emptyArgument) other = std::make_shared<CountingHttpClient>();
        IHTTPClient* otherAddress = other.get();
        VeskInstanceManager::destroyVeskInstance(other);
        // The argument keeps its address; only holders of the shared instance are reset.
        EXPECT_EQ(other.get(), otherAddress);
        EXPECT_EQ(VeskInstanceManager::getNumberOfClients(), before);
        if (c.sharedExists) {
            EXPECT_FALSE(lastMade.expired());
            // Releasing the shared instance lets the next case, and TearDown, start from zero.
            VeskInstanceManager::destroyVeskInstance(shared);
        }
    }
}

TEST_F(VeskInstanceManagerTest, SubstituteFactoryMakesTheClient) {
    std::shared_ptr<IHTTPClient> client = VeskInstanceManager::getVeskInstance();
    ASSERT_EQ(made, 1);
    EXPECT_EQ(client, lastMade.lock());
    EXPECT_TRUE(client->sendHTTPRequest("http://127.0.0.1:1/", "k", "", "{}"));
    EXPECT_EQ(lastMade.lock()->sends, 1);
    VeskInstanceManager::destroyVeskInstance(client);
}

TEST_F(VeskInstanceManagerTest, EmptyFactoryThrowsToTheCaller) {
    // A null factory leaves an empty std::function, and calling it throws bad_function_call; the
    // count stays 0, so the failed attempt registers no user.
    VeskInstanceManager::setMockable(true, nullptr);
    EXPECT_THROW(VeskInstanceManager::getVeskInstance(), std::bad_function_call);
    EXPECT_EQ(VeskInstanceManager::getNumberOfClients(), 0u);
}

TEST_F(VeskInstanceManagerTest, FactoryAnsweringNoClientSharesNothing) {
    // A factory that returns an empty pointer yields an empty result and counts no user;
    // destroying an empty pointer afterwards also leaves 0.
    VeskInstanceManager::setMockable(true, [] { return std::shared_ptr<IHTTPClient>(); });
    EXPECT_FALSE(VeskInstanceManager::getVeskInstance());
    EXPECT_EQ(VeskInstanceManager::getNumberOfClients(), 0u);
    std::shared_ptr<IHTTPClient> none;
    VeskInstanceManager::destroyVeskInstance(none);
    EXPECT_EQ(VeskInstanceManager::getNumberOfClients(), 0u);
}

TEST_F(VeskInstanceManagerTest, WithoutSubstitutionTheEngineClientIsMade) {
    testsupport::ScopedHome home;
    VeskInstanceManager::setMockable(false, nullptr);
    EXPECT_FALSE(VeskInstanceManager::isMockable());
    std::shared_ptr<IHTTPClient> client = VeskInstanceManager::getVeskInstance();
    std::weak_ptr<IHTTPClient> watch = client;
    // Without substitution the manager builds a VESKClient itself and never calls the factory, so
    // made stays 0.
    ASSERT_NE(dynamic_cast<analytics::VESKClient*>(client.get()), nullptr);
    EXPECT_EQ(made, 0);
    VeskInstanceManager::destroyVeskInstance(client);
    // As the only user, destroying it releases the engine client.
    EXPECT_TRUE(watch.expired());
}

}  // namespace
