/*
 * Creates fixed-size userdata for a native class and finds them again from Lua. Both functions key
 * on one registry metatable per class, named from the class's type name and built once, so objects
 * are matched by that name.
 */
#include "platform/vxkernel/VxDirectObject.h"

#include <cstring>
#include <string>

#include "platform/vxkernel/LuaBoundary.h"

namespace {

// For a class named "Font" the registry key is "vx.direct.Font".
std::string metaName(const VxDirectObjectClass* cls) { return std::string("vx.direct.") + cls->name; }

// Pushes the class's metatable, made the first time.
void pushMetatable(lua_State* L, const VxDirectObjectClass* cls) {
    std::string name = metaName(cls);
    // A non-zero result means the table is new and still empty; either way it is left on the stack
    // top.
    if (luaL_newmetatable(L, name.c_str()) == 0) {
        return;
    }
    lua_newtable(L);
    for (const VxDirectObjectMethod* m = cls->methods; m != nullptr && m->name != nullptr; ++m) {
        vx::pushGuardedFunction(L, m->function);
        lua_setfield(L, -2, m->name);
    }
    lua_setfield(L, -2, "__index");
    if (cls->finalize != nullptr) {
        vx::pushGuardedFunction(L, cls->finalize);
        lua_setfield(L, -2, "__gc");
    }
    lua_pushstring(L, cls->name);
    lua_setfield(L, -2, "__name");
}

}  // namespace

void* VxDirectObject_checkPushAllocToLua(lua_State* L, const VxDirectObjectClass* cls) {
    // The descriptor word needs at least pointer size, so a smaller size returns null with nothing
    // pushed.
    if (cls == nullptr || cls->name == nullptr || cls->instanceSize < sizeof(void*)) {
        return nullptr;
    }
    pushMetatable(L, cls);
    void* memory = lua_newuserdata(L, cls->instanceSize);
    std::memset(memory, 0, cls->instanceSize);
    const VxDirectObjectClass* descriptor = cls;
    std::memcpy(memory, &descriptor, sizeof descriptor);
    lua_pushvalue(L, -2);
    lua_setmetatable(L, -2);
    lua_remove(L, -2);
    return memory;
}

void* VxDirectObject_checkFromLua(lua_State* L, int index, const VxDirectObjectClass* cls) {
    return luaL_checkudata(L, index, metaName(cls).c_str());
}
