#pragma once

#include <memory>
#include <string>

#include "analytics/AnalyticsLogger.h"

namespace analytics {

// The process-wide slot for the client application's logger.
// Threads: any thread may log, register or unregister.
// Locks: one mutex guards the slot; a flag mirrors whether it is filled, so logging with no logger
//   takes no lock.
// Callbacks: the logger is called with no lock held (a copy of the reference keeps it alive), so a
//   logger may itself log or unregister without deadlocking. What the logger throws stays here.
// Lifetime: the slot shares ownership of the logger; one unregistered while a call is under way
//   lives until that call returns.
class LogManager {
public:
    // An empty reference is refused and the registered logger stays.
    static bool registerLogger(std::shared_ptr<AnalyticsLogger> logger);
    static void log(LogLevel level, const std::string& message);
    static void unregisterLogger();
    static bool isLoggerSet();
};

}  // namespace analytics
