#pragma once

#include <string>

namespace analytics {

// Levels the client logs with; the client application decides what to keep.
enum LogLevel : int {
    kLogLevelError = 1,
    kLogLevelWarning = 2,
    kLogLevelInfo = 3,
    kLogLevelDebug = 4,
};

// The logger a client application may register with LogManager. It is called from whichever
// thread logs (callers' threads and engine workers), so an implementation must be thread-safe.
class AnalyticsLogger {
public:
    virtual void log(LogLevel level, const std::string& message) = 0;
    virtual ~AnalyticsLogger() = default;
};

}  // namespace analytics
