/*
 * Tests LogManager's single global logger slot. Logging with nothing registered is dropped, and
 * registering null is refused while the current logger stays. Replacing or unregistering stops
 * delivery to the old logger. A logger may log or unregister from inside its own log call, and a
 * throwing logger never fails the caller. TearDown empties the slot so no test inherits another's
 * logger.
 */
#include "analytics/LogManager.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tests/analytics/InstanceTestSupport.h"

namespace analytics {
namespace {

using testing::RecordingLogger;

class LogManagerTest : public ::testing::Test {
protected:
    void TearDown() override { LogManager::unregisterLogger(); }
};

TEST_F(LogManagerTest, LogsReachTheRegisteredLogger) {
    auto logger = std::make_shared<RecordingLogger>();
    EXPECT_FALSE(LogManager::isLoggerSet());
    // Nothing is registered yet, so this line goes nowhere; the recorded lines below start at "w".
    LogManager::log(kLogLevelInfo, "dropped before registration");
    ASSERT_TRUE(LogManager::registerLogger(logger));
    EXPECT_TRUE(LogManager::isLoggerSet());
    LogManager::log(kLogLevelWarning, "w");
    LogManager::log(kLogLevelDebug, "d");
    // Warning is stored as level 2 and debug as 4, in call order.
    EXPECT_EQ(logger->lines(), (std::vector<std::pair<int, std::string>>{{2, "w"}, {4, "d"}}));
}

TEST_F(LogManagerTest, EmptyLoggerIsRefusedAndThePreviousStays) {
    auto logger = std::make_shared<RecordingLogger>();
    ASSERT_TRUE(LogManager::registerLogger(logger));
    // Registering null returns false and does not clear the slot.
    EXPECT_FALSE(LogManager::registerLogger(nullptr));
    EXPECT_TRUE(LogManager::isLoggerSet());
    LogManager::log(kLogLevelInfo, "still here");
    ASSERT_EQ(logger->lines().size(), 1u);
}

TEST_F(LogManagerTest, ReplacingAndUnregisteringStopDelivery) {
    auto first = std::make_shared<RecordingLogger>();
    auto second = std::make_shared<RecordingLogger>();
    ASSERT_TRUE(LogManager::registerLogger(first));
    ASSERT_TRUE(LogManager::registerLogger(second));
    LogManager::log(kLogLevelInfo, "to second");
    LogManager::unregisterLogger();
    EXPECT_FALSE(LogManager::isLoggerSet());
    LogManager::log(kLogLevelInfo, "to nobody");
    // The first logger was replaced before any message was logged, so it got nothing.
    EXPECT_TRUE(first->lines().empty());
    EXPECT_EQ(second->lines().size(), 1u);
}

// A logger that logs or unregisters from inside log must not deadlock.
class ReentrantLogger : public AnalyticsLogger {
public:
    // The nested call reaches this same logger again, so one outer "nested" makes calls 2.
    void log(LogLevel, const std::string& message) override {
        ++calls;
        if (message == "nested") {
            LogManager::log(kLogLevelDebug, "inner");
        } else if (message == "unregister") {
            LogManager::unregisterLogger();
        }
    }
    int calls = 0;
};

TEST_F(LogManagerTest, LoggerMayLogAndUnregisterFromInsideLog) {
    auto logger = std::make_shared<ReentrantLogger>();
    ASSERT_TRUE(LogManager::registerLogger(logger));
    LogManager::log(kLogLevelInfo, "nested");
    EXPECT_EQ(logger->calls, 2);
    std::weak_ptr<ReentrantLogger> watch = logger;
    // Once the local pointer is reset, the slot is the only owner. Unregistering from inside log
    // then destroys the logger, and the expired weak pointer shows it was released without a
    // crash.
    logger.reset();  // the slot is now the only owner
    LogManager::log(kLogLevelInfo, "unregister");
    EXPECT_FALSE(LogManager::isLoggerSet());
    EXPECT_TRUE(watch.expired());
}

TEST_F(LogManagerTest, AThrowingLoggerDoesNotFailTheCaller) {
    class ThrowingLogger : public AnalyticsLogger {
    public:
        void log(LogLevel, const std::string& message) override {
            ++calls;
            // A std::exception and, below, a non-standard thrown value are both swallowed by
            // LogManager::log.
            if (message == "std") throw std::runtime_error("disk full");
            throw 42;
        }
        int calls = 0;
    };
    auto logger = std::make_shared<ThrowingLogger>();
    ASSERT_TRUE(LogManager::registerLogger(logger));
    EXPECT_NO_THROW(LogManager::log(kLogLevelError, "std"));
    EXPECT_NO_THROW(LogManager::log(kLogLevelError, "other"));
    // Both messages reached the logger and it stays registered after throwing.
    EXPECT_EQ(logger->calls, 2);
    EXPECT_TRUE(LogManager::isLoggerSet());
}

}  // namespace
}  // namespace analytics
