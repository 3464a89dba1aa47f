/*
 * Manages temporary states: begin makes a Lua thread on the main state in a protected call,
 * anchors it in the registry, records its stack top and counts it open; restoreTop trims the
 * thread back to that top; end drops the reference and uncounts it, which may finish a deferred
 * close.
 */
#include "platform/vxkernel/TempLuaState.h"

#include "platform/vxkernel/LuaBoundary.h"
#include "platform/vxkernel/LuaUniverse.h"
#include "platform/vxkernel/ProgramError.h"

lua_State* VxTempLuaState_begin(VxTempLuaState* state) {
    lua_State* main = vx::LuaUniverse::main();
    if (main == nullptr) {
        VxThrowProgramError("There is no main Lua universe");
    }
    lua_State* thread = nullptr;
    int ref = LUA_NOREF;
    vx::protectedRun(main, 0, [&](lua_State* L) {
        thread = lua_newthread(L);
        ref = luaL_ref(L, LUA_REGISTRYINDEX);
    });
    state->L = thread;
    state->threadRef = ref;
    state->top = lua_gettop(thread);
    vx::LuaUniverse::temporaryStateOpened();
    return thread;
}

void VxTempLuaState_restoreTop(VxTempLuaState* state, int keep) {
    if (state->L == nullptr) {
        return;
    }
    int top = lua_gettop(state->L);
    if (keep <= 0 || top <= state->top) {
        lua_settop(state->L, state->top);
        return;
    }
    // With saved top 2, current top 7 and keep 3, values 5..7 move to 3..5 and the top becomes 5;
    // keep 9 is clamped to 5.
    if (keep > top - state->top) {
        keep = top - state->top;
    }
    // Moves the kept values down, lowest first: no source is overwritten before it is read.
    for (int i = 0; i < keep; ++i) {
        lua_pushvalue(state->L, top - keep + 1 + i);
        lua_replace(state->L, state->top + 1 + i);
    }
    lua_settop(state->L, state->top + keep);
}

void VxTempLuaState_end(VxTempLuaState* state) {
    if (state->L == nullptr) {
        return;
    }
    lua_State* main = vx::LuaUniverse::main();
    // When the main state is already gone, the record is only reset and the count still drops.
    if (main != nullptr) {
        luaL_unref(main, LUA_REGISTRYINDEX, state->threadRef);
    }
    state->L = nullptr;
    state->threadRef = LUA_NOREF;
    state->top = 0;
    vx::LuaUniverse::temporaryStateEnded();
}
