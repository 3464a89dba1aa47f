/*
 * Strict argument checks and pushes for native functions called from Lua. A check that fails
 * raises a Lua error through luaL_typerror, which does not return. Strings are copied with their
 * length, so embedded NULs survive. Named integers are tables that share one metatable, registered
 * under a fixed name and built on the first push, which gives them tostring and equality. The
 * table setters turn a relative index into an absolute one before pushing, then set raw, bypassing
 * metamethods.
 */
#include "platform/vxkernel/LuaChecks.h"

namespace {

// The absolute index of `index`, so that pushes do not move what it points at.
int absoluteIndex(lua_State* L, int index) {
    // Positive indices and pseudo-indices (all at or below LUA_REGISTRYINDEX) stay as they are;
    // with top 5, index -1 becomes 5 - 1 + 1 = 5.
    if (index > 0 || index <= LUA_REGISTRYINDEX) {
        return index;
    }
    return lua_gettop(L) + index + 1;
}

void checkType(lua_State* L, int index, int type) {
    // lua_type compares exactly, so a number where a string is wanted fails even though Lua could
    // convert it.
    if (lua_type(L, index) != type) {
        luaL_typerror(L, index, lua_typename(L, type));
    }
}

constexpr const char* kNamedIntegerMeta = "vx.NamedInteger";

// The metatable has no __index, so these are plain field reads; {value = 3} with no name gives
// "3".
int namedIntegerToString(lua_State* L) {
    lua_getfield(L, 1, "name");
    if (lua_type(L, -1) == LUA_TSTRING) {
        return 1;
    }
    lua_pop(L, 1);
    lua_getfield(L, 1, "value");
    lua_pushstring(L, lua_tostring(L, -1));
    return 1;
}

// Only the value fields are compared, so two named integers of value 3 with different names or
// tables are equal.
int namedIntegerEquals(lua_State* L) {
    lua_getfield(L, 1, "value");
    lua_getfield(L, 2, "value");
    lua_pushboolean(L, lua_equal(L, -1, -2));
    return 1;
}

}  // namespace

const char* VxLua_checkString(lua_State* L, int index) {
    checkType(L, index, LUA_TSTRING);
    return lua_tostring(L, index);
}

std::string VxLua_checkNativeString(lua_State* L, int index) {
    checkType(L, index, LUA_TSTRING);
    size_t len = 0;
    const char* s = lua_tolstring(L, index, &len);
    return std::string(s, len);
}

int VxLua_checkBoolean(lua_State* L, int index) {
    checkType(L, index, LUA_TBOOLEAN);
    // Normalizes any true to 1.
    return lua_toboolean(L, index) != 0 ? 1 : 0;
}

std::optional<std::string> VxLua_toNativeString(lua_State* L, int index) {
    // A number gives nullopt here, not its text.
    if (lua_type(L, index) != LUA_TSTRING) {
        return std::nullopt;
    }
    size_t len = 0;
    const char* s = lua_tolstring(L, index, &len);
    return std::string(s, len);
}

int VxLua_popNil(lua_State* L) {
    int wasNil = lua_isnil(L, -1) ? 1 : 0;
    lua_pop(L, 1);
    return wasNil;
}

void VxLua_pushNativeString(lua_State* L, std::optional<std::string_view> text) {
    if (text) {
        lua_pushlstring(L, text->data(), text->size());
    } else {
        lua_pushnil(L);
    }
}

void VxLua_pushNamedInteger(lua_State* L, int value, const VxLuaNamedIntegerTable* names) {
    lua_createtable(L, 0, 3);
    lua_pushinteger(L, value);
    lua_setfield(L, -2, "value");
    if (names != nullptr) {
        if (names->tableName != nullptr) {
            lua_pushstring(L, names->tableName);
            lua_setfield(L, -2, "type");
        }
        // The scan ends at a null name or null entries; the first match wins, and no match leaves
        // name nil.
        for (const VxLuaNamedInteger* e = names->entries; e != nullptr && e->name != nullptr; ++e) {
            if (e->value == value) {
                lua_pushstring(L, e->name);
                lua_setfield(L, -2, "name");
                break;
            }
        }
    }
    // Non-zero only when the metatable was just made; it is left on top either way, so index -2 is
    // the new table.
    if (luaL_newmetatable(L, kNamedIntegerMeta) != 0) {
        lua_pushcfunction(L, namedIntegerToString);
        lua_setfield(L, -2, "__tostring");
        lua_pushcfunction(L, namedIntegerEquals);
        lua_setfield(L, -2, "__eq");
    }
    lua_setmetatable(L, -2);
}

void VxLuaTable_setString(lua_State* L, int tableIndex, const char* key, std::string_view text) {
    // Without this, a relative index such as -1 would point at the pushed key instead of the
    // table.
    int t = absoluteIndex(L, tableIndex);
    lua_pushstring(L, key);
    lua_pushlstring(L, text.data(), text.size());
    lua_rawset(L, t);
}

void VxLuaTable_setStringAtIndex(lua_State* L, int tableIndex, int position, std::string_view text) {
    int t = absoluteIndex(L, tableIndex);
    lua_pushlstring(L, text.data(), text.size());
    lua_rawseti(L, t, position);
}
