/*
 * Keeps one process-wide throw hook, journals each change by a readable name, and runs the hook
 * for code about to report an error. The built-in VxLua_dumpTraceback writes the message to stderr
 * and, given a Lua state, one line per active call level. run catches std::exception from the
 * hook, so the error it was reporting still goes on.
 */
#include "platform/vxkernel/ThrowHook.h"

#include <cstdio>
#include <string>

#include <lua.hpp>

#include "platform/foundation/Journal.h"

namespace {

VxExceptionsThrowHook gHook = nullptr;

std::string hookName(VxExceptionsThrowHook hook) {
    if (hook == nullptr) {
        return "none";
    }
    // Compared by address: only the built-in gets a name, and any other hook is journaled as
    // "custom".
    if (hook == &VxLua_dumpTraceback) {
        return "VxLua_dumpTraceback";
    }
    return "custom";
}

}  // namespace

void VxExceptions_setThrowHook(VxExceptionsThrowHook hook) {
    gHook = hook;
    platform::Journal::record("VxExceptions_setThrowHook", {hookName(hook)});
}

void VxLua_dumpTraceback(lua_State* L, const char* message) {
    std::string text = "Exception thrown: ";
    text += message != nullptr ? message : "";
    text += '\n';
    if (L != nullptr) {
        text += "stack traceback:\n";
        lua_Debug ar;
        // Level 0 is the running function; the loop ends when lua_getstack finds no further level.
        for (int level = 0; lua_getstack(L, level, &ar) != 0; ++level) {
            if (lua_getinfo(L, "Sln", &ar) == 0) {
                break;
            }
            text += "\t";
            text += ar.short_src;
            if (ar.currentline > 0) {
                text += ":" + std::to_string(ar.currentline);
            }
            text += ": in ";
            if (ar.name != nullptr) {
                text += std::string("function '") + ar.name + "'";
            } else if (*ar.what == 'm') {
                text += "main chunk";
            } else if (*ar.what == 'C') {
                text += "native function";
            } else {
                text += "function <" + std::string(ar.short_src) + ":" + std::to_string(ar.linedefined) + ">";
            }
            text += '\n';
        }
    }
    std::fputs(text.c_str(), stderr);
}

namespace vx {

VxExceptionsThrowHook ThrowHook::current() { return gHook; }

void ThrowHook::run(lua_State* L, const char* message) {
    VxExceptionsThrowHook hook = gHook;
    if (hook == nullptr) {
        return;
    }
    try {
        hook(L, message);
    } catch (const std::exception&) {
        // A failing diagnostic must not replace the error it was reporting.
    }
}

}  // namespace vx
