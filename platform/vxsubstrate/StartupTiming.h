#pragma once

#include <map>
#include <string>

// Start-up timing. Main thread only. In diagnostics mode every record made is printed to stderr
// when the process ends.

// Records `time` (seconds since the platform's reference date) as the moment before the event loop
// from which `key` is measured ("TimeTillSplashScreenDisappear", "TimeTillTsStart", ...).
void logBeforeEventTimeStamp(const char* key, double time);
// Records how long something took, in seconds ("SubstrateInitTime", "LuaUniverseInitTime", ...).
void recordTimeInterval(const char* key, double seconds);
// Non-zero in diagnostics mode ($VXSTANDIN_DIAGNOSTICS is "1", or a test says so).
int isPerformanceLogsEnabled();

namespace vx {

class StartupTiming {
public:
    // The time stamps and intervals recorded so far, by key (a later record of a key replaces it).
    static std::map<std::string, double> timeStamps();
    static std::map<std::string, double> intervals();
    // One line per record, "<key>: <seconds>", stamps first; what diagnostics mode prints at exit.
    static std::string report();

    static void setPerformanceLogsEnabledForTest(int enabled);  // -1 follows the environment again
    static void resetForTest();
};

}  // namespace vx
