#pragma once

#include <optional>
#include <string>

#include <lua.hpp>

// Values: native handles on Lua values (a command identifier, a toolkit, a module), reference
// counted. A value made from text needs no Lua; a value taken from Lua keeps the Lua value alive in
// the main universe until its last release. Main thread only.
struct VxValue;

// A value holding `text` (count 1).
VxValue* VxValue_makeString(const char* text);
// Non-zero for nil, and for a null pointer.
int VxValue_isNil(const VxValue* value);
// Adds a reference; returns `value`. Null is allowed.
VxValue* VxValue_retain(VxValue* value);
// Drops a reference; the last one frees the value. Null is allowed.
void VxValue_release(VxValue* value);
// Non-zero when value[method] is a function (0 while the main universe closes).
int VxValue_hasMethod(VxValue* value, const char* method);
// Calls value:method() through the call pattern; a Lua error is thrown as vx::LuaError once the
// temporary state has ended. Returns 0 when nothing was called (closing, nil value, no such method).
int VxValue_callMethod(VxValue* value, const char* method);

// Pushes the value (nil for null).
void VxLua_pushValue(lua_State* L, const VxValue* value);
// A value of the Lua value at `index` (count 1; nil gives a nil value).
VxValue* VxLua_toValue(lua_State* L, int index);

namespace vx {

class Value {
public:
    // The text of a value that is a string, else nullopt.
    static std::optional<std::string> string(const VxValue* value);
    // How many values exist now, for leak checks in tests.
    static int liveCountForTest();
};

}  // namespace vx
