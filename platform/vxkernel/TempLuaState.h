#pragma once

#include <lua.hpp>

// A temporary Lua state on the main universe: a Lua thread that shares the universe's globals,
// anchored for as long as the caller's record says it is open. The record lives on the caller's
// stack. Main thread only.
struct VxTempLuaState {
    lua_State* L = nullptr;
    int threadRef = LUA_NOREF;
    int top = 0;
};

// Opens a temporary state into `state` and returns it. Raises a program error when there is no main
// universe, and vx::LuaError when Lua cannot make the thread.
lua_State* VxTempLuaState_begin(VxTempLuaState* state);

// Sets the stack back to where it was at begin, keeping the top `keep` values (0 keeps none).
void VxTempLuaState_restoreTop(VxTempLuaState* state, int keep);

// Ends the state; ending a record that is not open does nothing, so the call is safe on every path.
void VxTempLuaState_end(VxTempLuaState* state);
