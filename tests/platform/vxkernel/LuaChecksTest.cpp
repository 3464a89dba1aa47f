/*
 * Tests the Lua argument checks and stack helpers against a live Lua state from the fixture. Small
 * C functions wrap each check and are registered as globals. Lua calls them inside pcall, so a
 * refused argument shows up as "false" plus the error text instead of ending the test. Other tests
 * drive the helpers on the stack directly: popping nil, pushing named integers from a table ended
 * by a null name, and setting table fields through relative or absolute indices. Where a test
 * records the starting height, it expects the stack to end at that height.
 */
#include "platform/vxkernel/LuaChecks.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/vxkernel/LuaBoundary.h"
#include "platform/vxkernel/LuaError.h"
#include "platform/vxkernel/LuaUniverse.h"
#include "tests/support/LuaStateFixture.h"

namespace {

// Adds nothing of its own; the tests use the fixture's state L and its run helper.
class LuaChecksTest : public testsupport::LuaStateFixture {};

// Echoes its first argument through VxLua_checkString, so an accepted call returns the text
// unchanged and a refused one raises the check's error.
int checkString(lua_State* L) {
    lua_pushstring(L, VxLua_checkString(L, 1));
    return 1;
}

// Round-trips through the native-string check and push, so the Lua length of the result shows
// whether embedded NULs survive: 'a\0b' must come back with length 3.
int checkNativeString(lua_State* L) {
    VxLua_pushNativeString(L, VxLua_checkNativeString(L, 1));
    return 1;
}

// Returns the checked boolean as an integer, 1 or 0, so the expected text does not depend on how a
// boolean prints.
int checkBoolean(lua_State* L) {
    lua_pushinteger(L, VxLua_checkBoolean(L, 1));
    return 1;
}

// Unlike the check variants, the test below expects this round trip to yield nil for a number, a
// table or nil, not an error.
int toNativeString(lua_State* L) {
    VxLua_pushNativeString(L, VxLua_toNativeString(L, 1));
    return 1;
}

TEST_F(LuaChecksTest, ChecksAcceptOnlyTheirOwnType) {
    lua_register(L, "checkString", checkString);
    lua_register(L, "checkNativeString", checkNativeString);
    lua_register(L, "checkBoolean", checkBoolean);
    struct Case {
        const char* name;
        const char* call;
        const char* expected;  // the result, or the error text
    };
    // Every expected value is pcall's first result, "true" or "false", then a space, then the
    // second result.
    const Case cases[] = {
        {"string accepted", "checkString('text')", "true text"},
        {"number refused as text", "checkString(42)",
         "false bad argument #1 to 'checkString' (string expected, got number)"},
        {"nil refused as text", "checkString(nil)",
         "false bad argument #1 to 'checkString' (string expected, got nil)"},
        {"empty text accepted", "checkString('')", "true "},
        {"native string keeps NULs", "#checkNativeString('a\\0b')", "true 3"},
        {"number refused as native string", "checkNativeString(1.5)",
         "false bad argument #1 to 'checkNativeString' (string expected, got number)"},
        {"true", "checkBoolean(true)", "true 1"},
        {"false", "checkBoolean(false)", "true 0"},
        {"nil is not false", "checkBoolean(nil)",
         "false bad argument #1 to 'checkBoolean' (boolean expected, got nil)"},
        {"number is not a boolean", "checkBoolean(1)",
         "false bad argument #1 to 'checkBoolean' (boolean expected, got number)"},
        {"text is not a boolean", "checkBoolean('true')",
         "false bad argument #1 to 'checkBoolean' (boolean expected, got string)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Wraps the call in a closure under pcall and joins ok and the result, e.g.
        // checkString(42) yields "false <position>: bad argument #1 ...".
        std::string source = std::string("local ok, r = pcall(function() return ") + c.call +
                             " end) return tostring(ok) .. ' ' .. tostring(r)";
        std::string result = run(source);
        std::string expected = c.expected;
        // Failure cases match in two parts: "false " must sit at position 0, and the rest
        // (substr(6) drops those six characters) must appear somewhere after the position prefix.
        if (expected.rfind("false ", 0) == 0) {
            // An error carries the caller's position first: "[string ...]:1: bad argument ...".
            EXPECT_EQ(0u, result.rfind("false ", 0)) << result;
            EXPECT_NE(std::string::npos, result.find(expected.substr(6))) << result;
        } else {
            // Success cases match exactly, so the empty-text case "true " proves nothing follows
            // the space.
            EXPECT_EQ(expected, result);
        }
    }
}

TEST_F(LuaChecksTest, ToNativeStringGivesNilForAnythingButText) {
    lua_register(L, "toNativeString", toNativeString);
    EXPECT_EQ("path", run("return toNativeString('path')"));
    EXPECT_EQ("nil", run("return tostring(toNativeString(5))"));
    EXPECT_EQ("nil", run("return tostring(toNativeString({}))"));
    EXPECT_EQ("nil", run("return tostring(toNativeString(nil))"));
}

TEST_F(LuaChecksTest, PopNilTellsAndRemoves) {
    // The final comparison proves that each popNil removed exactly one value, whether that value
    // was nil or not.
    int top = lua_gettop(L);
    lua_pushnil(L);
    EXPECT_NE(0, VxLua_popNil(L));
    lua_pushboolean(L, 0);
    // A pushed false must give zero, so the helper tests for nil itself and not for falsiness.
    EXPECT_EQ(0, VxLua_popNil(L));
    EXPECT_EQ(top, lua_gettop(L));
}

// Values need not be contiguous: 7 follows 1. 3 has no entry, and the tests use it for the unnamed
// case. The null name ends the table.
const VxLuaNamedInteger kCodes[] = {{"success", 0}, {"failure", 1}, {"notFound", 7}, {nullptr, 0}};
const VxLuaNamedIntegerTable kCodeTable = {"Display Page Return Code", kCodes};

int pushCode(lua_State* L) {
    // luaL_checkinteger raises on a non-integer argument before anything is pushed.
    VxLua_pushNamedInteger(L, static_cast<int>(luaL_checkinteger(L, 1)), &kCodeTable);
    return 1;
}

TEST_F(LuaChecksTest, NamedIntegersCarryValueNameAndType) {
    lua_register(L, "code", pushCode);
    struct Case {
        const char* name;
        const char* source;
        const char* expected;
    };
    // A value without an entry still gives an object: its name reads nil and tostring falls back
    // to the number, as for 3.
    const Case cases[] = {
        {"first entry", "local c = code(0) return c.name .. '/' .. c.value .. '/' .. c.type",
         "success/0/Display Page Return Code"},
        {"last entry", "return code(7).name", "notFound"},
        {"unknown value has no name", "return tostring(code(3).name)", "nil"},
        {"tostring is the name", "return tostring(code(1))", "failure"},
        {"tostring without a name is the number", "return tostring(code(3))", "3"},
        {"equal values compare equal", "return tostring(code(7) == code(7))", "true"},
        {"different values differ", "return tostring(code(0) == code(1))", "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, run(c.source));
    }
}

TEST_F(LuaChecksTest, TableSettersUseRelativeIndices) {
    int top = lua_gettop(L);
    lua_newtable(L);
    VxLuaTable_setString(L, -1, "path", "/a");
    VxLuaTable_setStringAtIndex(L, -1, 1, "first");
    // top + 1 is the absolute index of the new table, one above the recorded height; both index
    // forms must reach the same table.
    VxLuaTable_setStringAtIndex(L, top + 1, 2, "second");
    lua_setglobal(L, "t");
    EXPECT_EQ(top, lua_gettop(L));
    // #t is 2 because only indices 1 and 2 were set; "path" is a hash key and does not count.
    EXPECT_EQ("/a first second 2", run("return t.path .. ' ' .. t[1] .. ' ' .. t[2] .. ' ' .. #t"));
}

}  // namespace
