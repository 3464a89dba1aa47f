#pragma once

#include <string>

// The kernel's start-up calls. All run on the main thread, before the event loop; each is recorded
// in the journal under its own name so that the order of start-up can be read back.

// Readies the kernel. Called once, before any other kernel call.
void KrInit();

// A handle on the Lua debugger. Opaque to callers; null means no debugger.
struct KrDebugger;

// Opens the debugger for the five-digit port text `port`. Linux has no debugger front end, so this
// gives null unless $VXSTANDIN_DEBUGGER is "1", and then a handle that listens nowhere. A text that
// is not five decimal digits gives null.
KrDebugger* KrDebugger_open(const char* port);
// Turns code capturing on (non-zero) or off for the debugger `handle`.
void VxLua_setCodeCapturing(KrDebugger* handle, int on);

void KrLuaCoverage_enableLineCoverage();
void KrLuaCoverage_enableInstructionCoverage();
void KrLuaCoverage_initCoverage();

namespace vx {

// What the kernel's start-up calls have set, for tests and for the universe.
class Kernel {
public:
    static bool initialized();
    static bool lineCoverageEnabled();
    static bool instructionCoverageEnabled();
    static bool coverageInitialized();
    static bool codeCapturing(const KrDebugger* handle);
    static std::string debuggerPort(const KrDebugger* handle);

    // Forgets everything the start-up calls set, and the debugger handle opened, if any.
    static void resetForTest();
};

}  // namespace vx
