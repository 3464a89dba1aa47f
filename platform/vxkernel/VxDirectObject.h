#pragma once

#include <cstddef>

#include <lua.hpp>

// Direct objects: Lua userdata of a fixed size whose memory the native class uses as it likes, with
// the class's methods. The first word holds the class descriptor; the rest is the class's, zeroed
// when made. Main thread only.

struct VxDirectObjectMethod {
    const char* name;
    lua_CFunction function;
};

struct VxDirectObjectClass {
    const char* name;                     // the Lua type name, unique per class
    size_t instanceSize;                  // bytes, the descriptor word included
    const VxDirectObjectMethod* methods;  // ended by a null name
    lua_CFunction finalize;               // run when Lua collects an object; may be null
};

// Makes an object of `cls`, pushes it and returns its memory; null (nothing pushed) when the class
// cannot hold its descriptor word. Methods and the finaliser turn C++ exceptions into Lua errors.
void* VxDirectObject_checkPushAllocToLua(lua_State* L, const VxDirectObjectClass* cls);

// The memory of the object of `cls` at `index`; a Lua error when the value is not one.
void* VxDirectObject_checkFromLua(lua_State* L, int index, const VxDirectObjectClass* cls);
