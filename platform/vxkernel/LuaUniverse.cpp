/*
 * Holds the process's one main Lua state and its bookkeeping in a singleton that is never freed.
 * Creation opens the standard libraries in a protected call, then runs each registered creation
 * hook in order, each in its own protected call. A hook added later runs at once on an existing
 * state and is kept for later creations. Closing waits for open temporary states: close sets
 * closePending, and temporaryStateEnded frees the state once the count drops to zero. The debugger
 * handle is only stored, never owned.
 */
#include "platform/vxkernel/LuaUniverse.h"

#include <memory>
#include <vector>

#include "platform/foundation/Journal.h"
#include "platform/vxkernel/LuaBoundary.h"
#include "platform/vxkernel/ProgramError.h"

namespace {

// Lets the unique_ptr close the state with lua_close.
struct LuaStateCloser {
    void operator()(lua_State* L) const { lua_close(L); }
};

// Main thread only, like every Lua call of the application.
struct UniverseState {
    std::unique_ptr<lua_State, LuaStateCloser> main;
    KrDebugger* debugger = nullptr;
    bool closing = false;
    bool closePending = false;
    int openTemporaryStates = 0;
    // Kept after a close, so a universe created again gets the same hooks.
    std::vector<std::function<void(lua_State*)>> creationHooks;
};

// Never destroyed: the process may end inside a Lua call (a terminate asked for by a script), and
// closing the state from an exit handler would run Lua under a call still in progress.
UniverseState& universe() {
    static auto* s = new UniverseState;
    return *s;
}

// A failing hook comes back as vx::LuaError or as its own exception, out of the caller.
void runCreationHook(lua_State* L, const std::function<void(lua_State*)>& hook) { vx::protectedRun(L, 0, hook); }

}  // namespace

void VxLuaUniverse_createMainUniverse(KrDebugger* handle) {
    platform::Journal::record("VxLuaUniverse_createMainUniverse", {handle != nullptr ? "handle" : "null"});
    UniverseState& u = universe();
    // The call is journaled before this, but the existing universe keeps its old handle.
    if (u.main) {
        return;
    }
    // The state is installed only after the libraries open, so a failure there closes it and
    // leaves no universe.
    std::unique_ptr<lua_State, LuaStateCloser> L(luaL_newstate());
    if (!L) {
        VxThrowProgramError("Cannot create the main Lua universe");
    }
    vx::protectedRun(L.get(), 0, [](lua_State* s) { luaL_openlibs(s); });
    u.main = std::move(L);
    u.debugger = handle;
    // Cleared so that a universe made after a close does not report closing.
    u.closing = false;
    u.closePending = false;
    // A hook that throws stops the later ones; the universe stays created.
    for (const auto& hook : u.creationHooks) {
        runCreationHook(u.main.get(), hook);
    }
}

int VxLuaUniverse_mainClosing() { return universe().closing ? 1 : 0; }

void VxLuaUniverse_beginClosing() { universe().closing = true; }

void VxLuaUniverse_closeMainUniverse() {
    UniverseState& u = universe();
    u.closing = true;
    // With two temporary states open, close only marks; the state goes when both have ended.
    if (u.openTemporaryStates > 0) {
        u.closePending = true;
        return;
    }
    u.main.reset();
    u.debugger = nullptr;
}

namespace vx {

lua_State* LuaUniverse::main() { return universe().main.get(); }

KrDebugger* LuaUniverse::debugger() { return universe().debugger; }

void LuaUniverse::addCreationHook(std::function<void(lua_State*)> hook) {
    UniverseState& u = universe();
    u.creationHooks.push_back(std::move(hook));
    if (u.main) {
        runCreationHook(u.main.get(), u.creationHooks.back());
    }
}

int LuaUniverse::openTemporaryStates() { return universe().openTemporaryStates; }

void LuaUniverse::resetForTest() {
    UniverseState& u = universe();
    u.main.reset();
    u.debugger = nullptr;
    u.closing = false;
    u.closePending = false;
    u.openTemporaryStates = 0;
    u.creationHooks.clear();
}

void LuaUniverse::temporaryStateOpened() { ++universe().openTemporaryStates; }

void LuaUniverse::temporaryStateEnded() {
    UniverseState& u = universe();
    // Kept at zero, so an extra end cannot make the count negative.
    if (u.openTemporaryStates > 0) {
        --u.openTemporaryStates;
    }
    // Completes a close that was deferred while states were open.
    if (u.openTemporaryStates == 0 && u.closePending) {
        u.closePending = false;
        u.main.reset();
        u.debugger = nullptr;
    }
}

}  // namespace vx
