#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <lua.hpp>

// Argument checks and pushes for functions called from Lua. The checks are strict: a number is not
// text and nil is not false. A failed check raises a Lua error ("bad argument #2 to 'f' (string
// expected, got number)"), so they belong inside functions called from Lua (or protectedRun).

// The argument at `index` as text; a Lua error unless it is a string. The pointer lives as long as
// the value stays on the stack.
const char* VxLua_checkString(lua_State* L, int index);
// The same as a native string (embedded NULs kept).
std::string VxLua_checkNativeString(lua_State* L, int index);
// The argument as 0 or 1; a Lua error unless it is a boolean.
int VxLua_checkBoolean(lua_State* L, int index);

// The value at `index` as a native string, or nullopt (nil) for any value that is not a string.
std::optional<std::string> VxLua_toNativeString(lua_State* L, int index);

// Non-zero when the top value is nil. The top value is removed either way.
int VxLua_popNil(lua_State* L);

// Pushes the text, or nil for nullopt.
void VxLua_pushNativeString(lua_State* L, std::optional<std::string_view> text);

// One name of a names table; a table ends with a null name.
struct VxLuaNamedInteger {
    const char* name;
    int value;
};

// A names table: what the integers mean (e.g. "Display Page Return Code") and their names.
struct VxLuaNamedIntegerTable {
    const char* tableName;
    const VxLuaNamedInteger* entries;
};

// Pushes `value` with its meaning: a table {value = n, name = <its name or nil>, type = <table
// name>} whose tostring is the name (or the number when it has none). Named integers compare equal
// when their values are equal.
void VxLua_pushNamedInteger(lua_State* L, int value, const VxLuaNamedIntegerTable* names);

// t[key] = text, and t[position] = text, for the table at `tableIndex` (raw sets).
void VxLuaTable_setString(lua_State* L, int tableIndex, const char* key, std::string_view text);
void VxLuaTable_setStringAtIndex(lua_State* L, int tableIndex, int position, std::string_view text);
