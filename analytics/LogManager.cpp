#include "analytics/LogManager.h"

#include <atomic>
#include <mutex>

namespace analytics {

namespace {

struct LoggerSlot {
    std::mutex mutex;
    std::shared_ptr<AnalyticsLogger> logger;  // guarded by mutex
    std::atomic<bool> isSet{false};           // written under mutex, read freely
};

LoggerSlot& slot() {
    static LoggerSlot instance;
    return instance;
}

}  // namespace

bool LogManager::registerLogger(std::shared_ptr<AnalyticsLogger> logger) {
    if (!logger) {
        return false;
    }
    std::shared_ptr<AnalyticsLogger> previous;  // released after the lock
    {
        std::lock_guard<std::mutex> lock(slot().mutex);
        previous = std::move(slot().logger);
        slot().logger = std::move(logger);
        slot().isSet.store(true);
    }
    return true;
}

void LogManager::log(LogLevel level, const std::string& message) {
    if (!slot().isSet.load()) {
        return;
    }
    std::shared_ptr<AnalyticsLogger> logger;
    {
        std::lock_guard<std::mutex> lock(slot().mutex);
        logger = slot().logger;
    }
    if (logger) {
        // The application's logger failing must not fail the analytics code that logged: a line
        // is logged in the middle of sending, draining and ending requests.
        try {
            logger->log(level, message);
        } catch (...) {
        }
    }
}

void LogManager::unregisterLogger() {
    std::shared_ptr<AnalyticsLogger> previous;  // released after the lock
    std::lock_guard<std::mutex> lock(slot().mutex);
    previous = std::move(slot().logger);
    slot().logger.reset();
    slot().isSet.store(false);
}

bool LogManager::isLoggerSet() { return slot().isSet.load(); }

}  // namespace analytics
