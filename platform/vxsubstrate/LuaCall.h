#pragma once

#include <functional>

#include <lua.hpp>

// The one way native code of the application calls a Lua function of a namespace:
// 1. while the main universe is closing the call is skipped (callLua returns false, and the caller
//    goes on as if the function returned nothing);
// 2. a temporary state is opened on the main universe;
// 3. the function is imported (with a cached look-up when the call gives a cache key);
// 4. `arguments` pushes the arguments and returns how many it pushed; the function is called for
//    `nresults` results;
// 5. `results` reads them (they are at firstResult .. firstResult + nresults - 1);
// 6. the stack top is restored;
// 7. the state is ended, always; an error from steps 3 to 6 is thrown again only after that.
//
// Steps 3 to 5 run inside one protected call, so a Lua error anywhere in them, including a failed
// strict check while reading a result, comes back as vx::LuaError, and an exception thrown by
// `arguments` or `results` comes back as itself. With OnLuaError::Ignore a Lua error of the called
// function is dropped and its results read as nils (a protected call whose status is ignored).
//
// Main thread only. Calls may nest: a Lua function may call native code that calls Lua again.

namespace vx {

enum class OnLuaError { Raise, Ignore };

struct LuaCallOptions {
    // Caches the look-up under this address (unique to the call site, e.g. of a static variable).
    const void* cacheKey = nullptr;
    OnLuaError onError = OnLuaError::Raise;
};

using LuaArguments = std::function<int(lua_State* L)>;
using LuaResults = std::function<void(lua_State* L, int firstResult)>;

bool callLua(const char* ns, const char* function, const LuaArguments& arguments, int nresults,
             const LuaResults& results, LuaCallOptions options = {});

// Steps 1, 2, 6 and 7 around `body`, which runs inside a protected call on the temporary state:
// for native code that must do more than call one namespace function (read a global, call a method
// of a value). Returns false when skipped because the main universe is closing.
bool runLua(const std::function<void(lua_State* L)>& body);

// The same for a call without arguments or results.
inline bool callLua(const char* ns, const char* function, LuaCallOptions options = {}) {
    return callLua(ns, function, nullptr, 0, nullptr, options);
}

}  // namespace vx
