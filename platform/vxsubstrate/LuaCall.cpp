/*
 * Wraps every native-to-Lua call in one pattern: skip while the main universe closes, open a
 * temporary state, run the body protected, and end the state before any error leaves.
 */
#include "platform/vxsubstrate/LuaCall.h"

#include <exception>

#include "platform/vxkernel/LuaBoundary.h"
#include "platform/vxkernel/LuaUniverse.h"
#include "platform/vxkernel/TempLuaState.h"
#include "platform/vxsubstrate/VxNamespace.h"

namespace vx {

bool runLua(const std::function<void(lua_State* L)>& body) {
    if (VxLuaUniverse_mainClosing() != 0) {
        return false;
    }
    VxTempLuaState state;
    lua_State* L = VxTempLuaState_begin(&state);
    // The exception is kept so VxTempLuaState_end runs first; the top is restored only on success.
    std::exception_ptr failure;
    try {
        protectedRun(L, 0, body);
        VxTempLuaState_restoreTop(&state, 0);
    } catch (...) {
        // Not around Lua code: protectedRun has already turned every Lua error into an exception of
        // ours. Held only until the state has ended.
        failure = std::current_exception();
    }
    VxTempLuaState_end(&state);
    if (failure) {
        std::rethrow_exception(failure);
    }
    return true;
}

bool callLua(const char* ns, const char* function, const LuaArguments& arguments, int nresults,
             const LuaResults& results, LuaCallOptions options) {
    // A negative count such as LUA_MULTRET is clamped to 0, so the results are always a fixed
    // number.
    if (nresults < 0) {
        nresults = 0;
    }
    return runLua([&](lua_State* s) {
        if (options.cacheKey != nullptr) {
            VxNamespace_importEntryWithCache(s, ns, function, options.cacheKey);
        } else {
            VxNamespace_importEntry(s, ns, function);
        }
        int nargs = arguments ? arguments(s) : 0;
        if (options.onError == OnLuaError::Raise) {
            lua_call(s, nargs, nresults);
        } else {
            pcallIgnoringError(s, nargs, nresults);
        }
        if (results) {
            // With top 5 and nresults 2, the results are at 4 and 5.
            results(s, lua_gettop(s) - nresults + 1);
        }
    });
}

}  // namespace vx
