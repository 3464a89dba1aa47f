#pragma once

#include <exception>
#include <functional>
#include <string>

#include <lua.hpp>

// How Lua errors and C++ exceptions cross between Lua and native code.
//
// Lua here is the C++ build: a Lua error is a C++ exception of Lua's own type, and a protected call
// catches everything that reaches it, turning a foreign exception into an error without a message.
// So the rules are:
// - native code enters Lua only through a protected call (pcallOrThrow, protectedRun), and a
//   failure comes back as a C++ exception thrown after that call has returned;
// - a function called from Lua lets no C++ exception escape: luaBoundary turns one into a Lua error
//   with the exception's message;
// - nothing catches everything around Lua code, since that would swallow Lua's own unwinding.

namespace vx {

// Raises a Lua error with `message` on L. Never returns normally.
int raiseLuaError(lua_State* L, const std::string& message);

// Runs `body()` (which returns the number of Lua results) as the body of a function called from
// Lua: a C++ exception derived from std::exception becomes a Lua error with its what() text.
template <class Body>
int luaBoundary(lua_State* L, Body&& body) {
    std::string message;
    try {
        return body();
    } catch (const std::exception& e) {
        message = e.what();
    }
    return raiseLuaError(L, message);
}

// Pushes a Lua function that calls `fn` inside luaBoundary, for native functions handed to Lua
// (namespace functions, methods of direct objects) that may throw. Arguments, results and a Lua
// error `fn` raises pass through unchanged. Stack: +1.
void pushGuardedFunction(lua_State* L, lua_CFunction fn);

// Calls the function below the top `nargs` values of L in protected mode, like lua_call. On an error
// the throw hook sees the error while the Lua stack is intact, the error value is popped and a
// vx::LuaError with its text is thrown.
void pcallOrThrow(lua_State* L, int nargs, int nresults);

// The same call with the error dropped: on an error the stack holds `nresults` nils where the
// results would be (LUA_MULTRET leaves none). Returns false when the call failed.
bool pcallIgnoringError(lua_State* L, int nargs, int nresults);

// Runs `body(L)` inside a protected call on L. A Lua error raised by anything `body` does comes back
// as vx::LuaError; a C++ exception thrown by `body` comes back as that same exception. In both
// cases the stack is as it was before. On success the top `nresults` values that `body` left
// remain (others are dropped).
void protectedRun(lua_State* L, int nresults, const std::function<void(lua_State*)>& body);

// The text of the value at `index` for an error message ("(error object is a table value)" when it
// is not a string or number).
std::string errorText(lua_State* L, int index);

}  // namespace vx
