/*
 * Keeps what the kernel's start-up calls set as flags in one function-local state, and journals
 * each call; the vx::Kernel getters read those flags back. KrDebugger_open makes at most one
 * debugger object, owned by that state, and gives the same pointer on every later successful open.
 * resetForTest replaces the whole state and destroys that object, so a handle opened before a
 * reset must not be used after it.
 */
#include "platform/vxkernel/Kernel.h"

#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/foundation/Journal.h"

// port holds the text of the last successful open; codeCapturing is set only by
// VxLua_setCodeCapturing.
struct KrDebugger {
    std::string port;
    bool codeCapturing = false;
};

namespace {

// Main thread only: the kernel's start-up runs before any other thread exists.
struct KernelState {
    bool initialized = false;
    bool lineCoverage = false;
    bool instructionCoverage = false;
    bool coverageInitialized = false;
    std::unique_ptr<KrDebugger> debugger;
};

// Built on first use; resetForTest assigns a fresh KernelState over it.
KernelState& state() {
    static KernelState s;
    return s;
}

// Exactly five ASCII digits, with no range check: "08172" and "99999" pass, "8172" and "8172a"
// fail.
bool isFiveDigits(std::string_view text) {
    if (text.size() != 5) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

void KrInit() {
    state().initialized = true;
    platform::Journal::record("KrInit");
}

KrDebugger* KrDebugger_open(const char* port) {
    // A null port counts as empty text, so it fails the digit check and is journaled as "".
    std::string_view text = port != nullptr ? port : "";
    const char* wanted = std::getenv("VXSTANDIN_DEBUGGER");
    KrDebugger* handle = nullptr;
    if (isFiveDigits(text) && wanted != nullptr && std::string_view(wanted) == "1") {
        // A second open reuses the object: a new port overwrites the old one, and codeCapturing is
        // kept.
        if (!state().debugger) {
            state().debugger = std::make_unique<KrDebugger>();
        }
        state().debugger->port = std::string(text);
        handle = state().debugger.get();
    }
    platform::Journal::record("KrDebugger_open", {text, handle != nullptr ? "handle" : "null"});
    return handle;
}

void VxLua_setCodeCapturing(KrDebugger* handle, int on) {
    if (handle != nullptr) {
        // Any non-zero counts as on, e.g. 2 sets true; a null handle is only journaled.
        handle->codeCapturing = on != 0;
    }
    platform::Journal::record("VxLua_setCodeCapturing", {handle != nullptr ? "handle" : "null", on != 0 ? "1" : "0"});
}

void KrLuaCoverage_enableLineCoverage() {
    state().lineCoverage = true;
    platform::Journal::record("KrLuaCoverage_enableLineCoverage");
}

void KrLuaCoverage_enableInstructionCoverage() {
    state().instructionCoverage = true;
    platform::Journal::record("KrLuaCoverage_enableInstructionCoverage");
}

void KrLuaCoverage_initCoverage() {
    state().coverageInitialized = true;
    platform::Journal::record("KrLuaCoverage_initCoverage");
}

namespace vx {

bool Kernel::initialized() { return state().initialized; }

bool Kernel::lineCoverageEnabled() { return state().lineCoverage; }

bool Kernel::instructionCoverageEnabled() { return state().instructionCoverage; }

bool Kernel::coverageInitialized() { return state().coverageInitialized; }

bool Kernel::codeCapturing(const KrDebugger* handle) { return handle != nullptr && handle->codeCapturing; }

std::string Kernel::debuggerPort(const KrDebugger* handle) { return handle != nullptr ? handle->port : std::string(); }

void Kernel::resetForTest() { state() = KernelState{}; }

}  // namespace vx
