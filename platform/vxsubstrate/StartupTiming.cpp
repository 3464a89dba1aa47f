/*
 * Keeps start-up time stamps and intervals by key in one process-wide state and mirrors each
 * record to the journal. In diagnostics mode it registers, once, an exit handler that prints every
 * record to stderr. Tests can force the diagnostics switch and clear the records.
 */
#include "platform/vxsubstrate/StartupTiming.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/foundation/Journal.h"

namespace {

// Main thread only.
struct TimingState {
    std::map<std::string, double> stamps;
    std::map<std::string, double> intervals;
    // -1 defers to the environment; a 0 or 1 set by a test wins.
    int performanceLogsOverride = -1;
    bool reportAtExit = false;
};

// Never destroyed: the report is printed by an exit handler.
TimingState& timing() {
    static auto* s = new TimingState;
    return *s;
}

void printReport() {
    std::string text = "Start-up timings:\n" + vx::StartupTiming::report();
    std::fputs(text.c_str(), stderr);
}

// In diagnostics mode the timings are printed when the process ends; decided at the first record.
void scheduleReport() {
    TimingState& t = timing();
    // Checked at every record until a handler is registered, so the first record made while
    // diagnostics mode is on schedules it, and only once.
    if (!t.reportAtExit && isPerformanceLogsEnabled() != 0) {
        t.reportAtExit = true;
        std::atexit(printReport);
    }
}

std::string seconds(double value) {
    char text[64];
    // Six decimals: 1.5 becomes "1.500000".
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

}  // namespace

void logBeforeEventTimeStamp(const char* key, double time) {
    std::string k = key != nullptr ? key : "";
    // A later record of the same key replaces the earlier value; a null key is stored as the empty
    // key.
    timing().stamps[k] = time;
    scheduleReport();
    platform::Journal::record("logBeforeEventTimeStamp", {k, seconds(time)});
}

void recordTimeInterval(const char* key, double secondsTaken) {
    std::string k = key != nullptr ? key : "";
    timing().intervals[k] = secondsTaken;
    scheduleReport();
    platform::Journal::record("recordTimeInterval", {k, seconds(secondsTaken)});
}

int isPerformanceLogsEnabled() {
    if (timing().performanceLogsOverride >= 0) {
        return timing().performanceLogsOverride;
    }
    const char* env = std::getenv("VXSTANDIN_DIAGNOSTICS");
    // Only the exact value "1" turns it on; "true" or "01" do not.
    return env != nullptr && std::string_view(env) == "1" ? 1 : 0;
}

namespace vx {

std::map<std::string, double> StartupTiming::timeStamps() { return timing().stamps; }

std::map<std::string, double> StartupTiming::intervals() { return timing().intervals; }

std::string StartupTiming::report() {
    std::string text;
    for (const auto& [key, value] : timing().stamps) {
        // A stamp and an interval under the same key give two lines, since the maps are separate.
        text += key + ": " + seconds(value) + "\n";
    }
    for (const auto& [key, value] : timing().intervals) {
        text += key + ": " + seconds(value) + "\n";
    }
    return text;
}

void StartupTiming::setPerformanceLogsEnabledForTest(int enabled) { timing().performanceLogsOverride = enabled; }

void StartupTiming::resetForTest() {
    bool scheduled = timing().reportAtExit;
    timing() = TimingState{};
    timing().reportAtExit = scheduled;  // an exit handler cannot be taken back
}

}  // namespace vx
