#pragma once

#include <array>
#include <vector>

// The crash reporter's start. Linux has no crash reporter of the application's maker, so this is a
// model: it records each call (and journals it as "OrvexCrashReporterInitialize\t<a>\t<b>\t<c>\t<d>")
// and installs nothing: no signal handlers, no uploads. The meaning of the four arguments belongs
// to the crash reporter. Main thread only.
void OrvexCrashReporterInitialize(int first, int second, int third, int fourth);

namespace platform {

class CrashReporter {
public:
    // The arguments of every call so far, in order.
    static std::vector<std::array<int, 4>> callsForTest();
    static void resetForTest();
};

}  // namespace platform
