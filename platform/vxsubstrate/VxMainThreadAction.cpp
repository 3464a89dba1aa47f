#include "platform/vxsubstrate/VxMainThreadAction.h"

#include <atomic>

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/vxkernel/LuaBoundary.h"
#include "platform/vxkernel/LuaError.h"
#include "platform/vxkernel/LuaUniverse.h"
#include "platform/vxsubstrate/LuaCall.h"

// Threads: the count is atomic because trigger() may run on any thread; the Lua reference is made
// and dropped on the main thread only (the last release is always there: a trigger's own reference
// is dropped by the block it posted to the main loop).
struct VxMainThreadAction {
    std::atomic<int> count{1};
    int ref = LUA_NOREF;
    lua_State* universe = nullptr;
};

namespace {

void run(VxMainThreadAction* action) {
    if (action->universe == nullptr || action->universe != vx::LuaUniverse::main()) {
        return;
    }
    try {
        vx::runLua([&](lua_State* L) {
            lua_rawgeti(L, LUA_REGISTRYINDEX, action->ref);
            lua_call(L, 0, 0);
        });
    } catch (const std::exception& e) {
        platform::Log::log("Main-thread action failed: %@", {e.what()});
    }
}

}  // namespace

VxMainThreadAction* VxMainThreadAction_copy(lua_State* L, int index) {
    luaL_checktype(L, index, LUA_TFUNCTION);
    auto* action = new VxMainThreadAction;
    lua_pushvalue(L, index);
    action->ref = luaL_ref(L, LUA_REGISTRYINDEX);
    action->universe = vx::LuaUniverse::main();
    return action;
}

void VxMainThreadAction_trigger(VxMainThreadAction* action) {
    if (action == nullptr) {
        return;
    }
    action->count.fetch_add(1);
    platform::RunLoop::main().perform([action] {
        run(action);
        VxMainThreadAction_release(action);
    });
}

void VxMainThreadAction_release(VxMainThreadAction* action) {
    if (action == nullptr || action->count.fetch_sub(1) > 1) {
        return;
    }
    if (action->universe != nullptr && action->universe == vx::LuaUniverse::main()) {
        luaL_unref(action->universe, LUA_REGISTRYINDEX, action->ref);
    }
    delete action;
}
