#pragma once

struct lua_State;

// A function run at every throw of the kernel: before a program error is raised, and when a Lua
// error is raised inside a protected call that native code made (then `L` is the state whose
// stack is still intact, so a traceback can be taken from it). `L` is null when no Lua state is
// involved.
using VxExceptionsThrowHook = void (*)(lua_State* L, const char* message);

// Installs `hook` (null removes it). Main thread only, like every kernel call.
void VxExceptions_setThrowHook(VxExceptionsThrowHook hook);

// The hook for "noisy tracebacks": writes the message and the Lua call stack of `L` to stderr.
// It only reads the stack (no Lua calls), so it is safe inside an error handler.
void VxLua_dumpTraceback(lua_State* L, const char* message);

namespace vx {

class ThrowHook {
public:
    static VxExceptionsThrowHook current();
    // Runs the installed hook, if any. Never throws: a hook is a diagnostic, not a part of the error.
    static void run(lua_State* L, const char* message);
};

}  // namespace vx
