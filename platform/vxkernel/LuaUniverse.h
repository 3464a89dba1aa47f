#pragma once

#include <functional>

#include <lua.hpp>

#include "platform/vxkernel/Kernel.h"

// The main Lua universe: the one Lua state of the process on which every temporary state is made.
// Main thread only.

// Creates the main universe (standard libraries open) with the debugger `handle` (may be null).
// A second call while one exists keeps the existing universe.
void VxLuaUniverse_createMainUniverse(KrDebugger* handle);

// Non-zero from the moment the main universe starts closing; native code then makes no more calls
// into Lua.
int VxLuaUniverse_mainClosing();

// Marks the main universe as closing (the application is terminating).
void VxLuaUniverse_beginClosing();

// Marks it closing and closes it. When temporary states are still open (the close was asked for
// from inside a Lua call) the state is closed when the last of them ends, never under a running
// call.
void VxLuaUniverse_closeMainUniverse();

namespace vx {

class LuaUniverse {
public:
    // The main universe's state, or null when there is none (not yet created, or closed).
    static lua_State* main();
    static KrDebugger* debugger();

    // Runs `hook` on the main state each time a main universe is created (at once when one exists),
    // inside a protected call. The substrate installs its globals this way.
    static void addCreationHook(std::function<void(lua_State*)> hook);

    // How many temporary states are open now.
    static int openTemporaryStates();

    // Closes the universe at once, forgets the closing mark and the creation hooks.
    static void resetForTest();

    // Kept by the temporary states.
    static void temporaryStateOpened();
    static void temporaryStateEnded();
};

}  // namespace vx
