/*
 * Implements reference-counted native handles that hold nothing, a copied string, or a registry
 * reference into the main Lua universe. Values are created through make, and each final release
 * lowers gLive, so gLive counts the handles that exist. Pushing, method look-up and method calls
 * all check reachesLua, so a reference from a universe that is no longer the main one is treated
 * as nil rather than used.
 */
#include "platform/vxsubstrate/VxValue.h"

#include "platform/vxkernel/LuaUniverse.h"
#include "platform/vxsubstrate/LuaCall.h"

struct VxValue {
    enum class Kind { Nil, String, Lua };
    Kind kind = Kind::Nil;
    std::string text;
    // Kind::Lua: a registry reference in `universe`, the main state it was made in (a value that
    // outlives its universe no longer reaches Lua).
    int ref = LUA_NOREF;
    lua_State* universe = nullptr;
    // Starts at 1 for the creator; release frees the value when it reaches 0.
    int count = 1;
};

namespace {

int gLive = 0;

VxValue* make() {
    ++gLive;
    return new VxValue;
}

bool reachesLua(const VxValue* v) {
    // Comparing against the current main universe also rejects a reference made in an earlier
    // universe that has since been replaced.
    return v->kind == VxValue::Kind::Lua && v->universe != nullptr && v->universe == vx::LuaUniverse::main();
}

}  // namespace

VxValue* VxValue_makeString(const char* text) {
    VxValue* v = make();
    v->kind = VxValue::Kind::String;
    v->text = text != nullptr ? text : "";
    return v;
}

int VxValue_isNil(const VxValue* value) { return value == nullptr || value->kind == VxValue::Kind::Nil ? 1 : 0; }

VxValue* VxValue_retain(VxValue* value) {
    if (value != nullptr) {
        ++value->count;
    }
    return value;
}

void VxValue_release(VxValue* value) {
    // Null does nothing; only the release that brings the count to 0 frees.
    if (value == nullptr || --value->count > 0) {
        return;
    }
    // The registry slot is freed only while its universe is still the main one.
    if (reachesLua(value)) {
        luaL_unref(value->universe, LUA_REGISTRYINDEX, value->ref);
    }
    --gLive;
    delete value;
}

void VxLua_pushValue(lua_State* L, const VxValue* value) {
    if (value == nullptr || value->kind == VxValue::Kind::Nil) {
        lua_pushnil(L);
    } else if (value->kind == VxValue::Kind::String) {
        lua_pushlstring(L, value->text.data(), value->text.size());
    } else if (reachesLua(value)) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, value->ref);
    } else {
        lua_pushnil(L);
    }
}

VxValue* VxLua_toValue(lua_State* L, int index) {
    VxValue* v = make();
    int type = lua_type(L, index);
    // An absent index and nil both give a Nil value, which is still counted and must be released.
    if (type == LUA_TNIL || type == LUA_TNONE) {
        return v;
    }
    if (type == LUA_TSTRING) {
        size_t len = 0;
        const char* s = lua_tolstring(L, index, &len);
        v->kind = VxValue::Kind::String;
        v->text.assign(s, len);
        return v;
    }
    // luaL_ref pops this copy, so the stack ends as it was.
    lua_pushvalue(L, index);
    v->kind = VxValue::Kind::Lua;
    v->ref = luaL_ref(L, LUA_REGISTRYINDEX);
    v->universe = vx::LuaUniverse::main();
    return v;
}

int VxValue_hasMethod(VxValue* value, const char* method) {
    if (value == nullptr || value->kind != VxValue::Kind::Lua || method == nullptr) {
        return 0;
    }
    bool found = false;
    vx::runLua([&](lua_State* L) {
        VxLua_pushValue(L, value);
        if (lua_istable(L, -1) || lua_isuserdata(L, -1)) {
            lua_getfield(L, -1, method);
            found = lua_isfunction(L, -1);
        }
    });
    return found ? 1 : 0;
}

int VxValue_callMethod(VxValue* value, const char* method) {
    if (value == nullptr || value->kind != VxValue::Kind::Lua || method == nullptr) {
        return 0;
    }
    bool called = false;
    vx::runLua([&](lua_State* L) {
        VxLua_pushValue(L, value);
        if (!lua_istable(L, -1) && !lua_isuserdata(L, -1)) {
            return;
        }
        lua_getfield(L, -1, method);
        if (!lua_isfunction(L, -1)) {
            return;
        }
        // Moves the function below the value, so the value becomes the single self argument of
        // value:method().
        lua_insert(L, -2);
        lua_call(L, 1, 0);
        called = true;
    });
    return called ? 1 : 0;
}

namespace vx {

std::optional<std::string> Value::string(const VxValue* value) {
    if (value == nullptr || value->kind != VxValue::Kind::String) {
        return std::nullopt;
    }
    return value->text;
}

int Value::liveCountForTest() { return gLive; }

}  // namespace vx
