#pragma once

#include <string>
#include <string_view>

namespace platform {

// Makes chosen platform calls fail the way the real platform can make them fail, so that tests
// reach the error paths of the code above: `Raise` throws platform::ErrorException from the call
// (as the platform's file and user-defaults calls may raise), `Fail` makes the call report an
// ordinary failure (false, no value, an error out-parameter).
//
// The operations are named after the call: "fileExistsAtPath", "attributesOfItemAtPath",
// "copyItemAtPath", "linkItemAtPath", "removeItemAtPath", "contentsAtPath",
// "dictionaryWithContentsOfFile", "registerDefaults", "setObject", "objectForKey", "persistentDomainForName".
//
// In-process tests arm it with armForTest(); a child process reads $VXSTANDIN_FAULTS once, a
// comma-separated list of "<operation>=raise" or "<operation>=fail" (nothing is armed when unset).
//
// Threads: any thread.
class FaultInjection {
public:
    enum class Kind { Raise, Fail };

    // `times` < 0: every call; otherwise that many calls, then the fault is gone.
    static void armForTest(const std::string& operation, Kind kind, int times = -1);
    static void clearForTest();

    // Called at the start of each named platform call. Throws platform::ErrorException when the
    // operation is armed to raise; returns true when it is armed to fail.
    static bool check(std::string_view operation, const std::string& path);
};

}  // namespace platform
