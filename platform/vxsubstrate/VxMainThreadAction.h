#pragma once

#include <lua.hpp>

// A Lua function kept to be run later on the main thread (for changes that arrive from elsewhere,
// such as reachability). Copy and release on the main thread; trigger from any thread.
struct VxMainThreadAction;

// Keeps the function at `index` (count 1); a Lua error unless it is a function.
VxMainThreadAction* VxMainThreadAction_copy(lua_State* L, int index);
// Runs the function on the main run loop's next turn, in a temporary state, unless the main
// universe is closing by then. A Lua error of the function is logged and dropped: nobody is left to
// receive it.
void VxMainThreadAction_trigger(VxMainThreadAction* action);
// Drops a reference; a pending trigger keeps its own. Null is allowed.
void VxMainThreadAction_release(VxMainThreadAction* action);
