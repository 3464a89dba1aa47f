/*
 * Tests vx::callLua, which calls a function of a namespace script on a temporary state. A push
 * callback supplies the arguments and returns their count. The asked number of results goes to a
 * read callback together with the index of the first, and the return value tells whether the call
 * ran at all. The fixture writes a Probe script and exports a Native namespace whose functions
 * throw a platform error or call back into Probe. The tests check that errors arrive as
 * vx::LuaError after the temporary state has ended, that native exceptions become Lua errors and
 * caller exceptions keep their type, and that the main stack and open-state count stay unchanged.
 */
#include "platform/vxsubstrate/LuaCall.h"

#include <string>
#include <vector>

#include "platform/foundation/ErrorException.h"
#include "platform/vxkernel/LuaChecks.h"
#include "platform/vxkernel/LuaError.h"
#include "tests/platform/vxsubstrate/SubstrateFixture.h"

namespace {

class LuaCallTest : public SubstrateFixture {
protected:
    void SetUp() override {
        SubstrateFixture::SetUp();
        // echo joins type:value for each argument with commas and also returns the count; the
        // extra parentheses around select keep one value. fail uses level 0, so the message has no
        // position prefix and can be compared exactly.
        writeScript(
            "Probe",
            "local Probe = {}\n"
            "function Probe.echo(...)\n"
            "  local parts = {}\n"
            "  for i = 1, select('#', ...) do parts[#parts + 1] = type((select(i, ...))) .. ':' .. tostring((select(i, ...))) end\n"
            "  return table.concat(parts, ','), select('#', ...)\n"
            "end\n"
            "function Probe.fail(text) error(text, 0) end\n"
            "function Probe.number() return 42 end\n"
            "function Probe.count() CALLS = (CALLS or 0) + 1 end\n"
            "function Probe.viaNative(text) local ok, e = pcall(import('Native').throwPlatform, text) return tostring(ok) .. ' ' .. e end\n"
            "function Probe.nativeUnprotected() import('Native').throwPlatform('raw') end\n"
            "function Probe.nested(text) return import('Native').callBack(text) .. '>' end\n"
            "return Probe\n");
        // The export needs the main universe, which the fixture's SetUp has just created.
        static const VxNamespaceFunction kNative[] = {
            {"throwPlatform", &throwPlatform}, {"callBack", &callBack}, {nullptr, nullptr}};
        lua_State* L = vx::LuaUniverse::main();
        VxNamespace_exportFunctions(L, "Native", kNative);
    }

    // Throws a platform error whose localized description is the given text; the tests expect that
    // text inside the resulting Lua error message.
    static int throwPlatform(lua_State* L) {
        std::string reason = VxLua_checkNativeString(L, 1);
        throw platform::ErrorException(platform::Error(platform::kCocoaErrorDomain, 260,
                                                       {{platform::kLocalizedDescriptionKey, reason}}));
    }

    // Native code called from Lua that calls into Lua again through the helper.
    static int callBack(lua_State* L) {
        std::string text = VxLua_checkNativeString(L, 1);
        std::string echoed;
        // Asks echo for one result, which for a single string argument is "string:<text>";
        // Probe.nested then appends '>'.
        vx::callLua(
            "Probe", "echo",
            [&](lua_State* s) {
                lua_pushstring(s, text.c_str());
                return 1;
            },
            1, [&](lua_State* s, int first) { echoed = VxLua_checkNativeString(s, first); });
        // echoed was copied into a std::string during the nested call, so it can still be pushed
        // after that call has returned.
        lua_pushstring(L, echoed.c_str());
        return 1;
    }
};

TEST_F(LuaCallTest, ScriptSeesItsArguments) {
    struct Case {
        const char* name;
        // A null push means the call gets no arguments.
        std::function<int(lua_State*)> push;
        std::string expected;
        int expectedCount;
    };
    const Case cases[] = {
        {"none", nullptr, "", 0},
        {"text, integer, boolean",
         [](lua_State* L) {
             lua_pushstring(L, "a b");
             lua_pushinteger(L, 7);
             lua_pushboolean(L, 1);
             return 3;
         },
         "string:a b,number:7,boolean:true", 3},
        {"nil in the middle",
         [](lua_State* L) {
             lua_pushstring(L, "x");
             lua_pushnil(L);
             lua_pushstring(L, "");
             return 3;
         },
         "string:x,nil:nil,string:", 3},
        {"a table",
         [](lua_State* L) {
             lua_createtable(L, 1, 0);
             VxLuaTable_setStringAtIndex(L, -1, 1, "/p/a.jpg");
             return 1;
         },
         "table:", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string seen;
        int count = -1;
        // Two results are asked for: the joined description and the argument count.
        EXPECT_TRUE(vx::callLua("Probe", "echo", c.push, 2, [&](lua_State* L, int first) {
            seen = VxLua_checkNativeString(L, first);
            count = static_cast<int>(lua_tointeger(L, first + 1));
        }));
        // Only a prefix is compared, because a table prints as "table:" followed by an address.
        EXPECT_EQ(0u, seen.rfind(c.expected, 0)) << seen;
        EXPECT_EQ(c.expectedCount, count);
        // Each call must have ended its temporary state by the time it returns, even when the read
        // callback is used.
        EXPECT_EQ(0, vx::LuaUniverse::openTemporaryStates());
    }
}

TEST_F(LuaCallTest, LuaErrorIsRethrownOnlyAfterTheStateEnded) {
    int openDuringCall = -1;
    try {
        vx::callLua(
            "Probe", "fail",
            [&](lua_State* L) {
                // Sampled inside push: one temporary state is open during the call, and none once
                // the exception arrives.
                openDuringCall = vx::LuaUniverse::openTemporaryStates();
                lua_pushstring(L, "script failed");
                return 1;
            },
            0, nullptr);
        FAIL() << "no exception";
    } catch (const vx::LuaError& e) {
        EXPECT_STREQ("script failed", e.what());
        EXPECT_EQ(0, vx::LuaUniverse::openTemporaryStates());
    }
    EXPECT_EQ(1, openDuringCall);
}

TEST_F(LuaCallTest, CallIsSkippedWhileTheUniverseCloses) {
    EXPECT_TRUE(vx::callLua("Probe", "count"));
    // Once closing has begun, the call returns false without running push, the script or read, so
    // CALLS stays at 1 from the first call.
    VxLuaUniverse_beginClosing();
    bool pushed = false;
    bool read = false;
    EXPECT_FALSE(vx::callLua(
        "Probe", "count",
        [&](lua_State*) {
            pushed = true;
            return 0;
        },
        0, [&](lua_State*, int) { read = true; }));
    EXPECT_FALSE(pushed);
    EXPECT_FALSE(read);
    EXPECT_EQ(0, vx::LuaUniverse::openTemporaryStates());
    EXPECT_EQ("1", evaluate("return tostring(CALLS)"));
}

TEST_F(LuaCallTest, StrictCheckOfAResultRefusesANumber) {
    try {
        // The strict check refuses the number 42 on the result side too, and that error leaves
        // callLua as vx::LuaError.
        vx::callLua("Probe", "number", nullptr, 1, [](lua_State* L, int first) { VxLua_checkString(L, first); });
        FAIL() << "no exception";
    } catch (const vx::LuaError& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("string expected, got number")) << e.what();
    }
    EXPECT_EQ(0, vx::LuaUniverse::openTemporaryStates());
}

TEST_F(LuaCallTest, NativeExceptionReachesTheScriptAsALuaError) {
    std::string seen;
    vx::callLua(
        "Probe", "viaNative",
        [](lua_State* L) {
            lua_pushstring(L, "The file is missing.");
            return 1;
        },
        1, [&](lua_State* L, int first) { seen = VxLua_checkNativeString(L, first); });
    // The Lua error carries the exception's text: for a platform error, its description.
    EXPECT_EQ("false Error Domain=NSCocoaErrorDomain Code=260 \"The file is missing.\"", seen);
}

TEST_F(LuaCallTest, NativeExceptionNotCaughtByTheScriptComesBackAsLuaError) {
    try {
        // The script has no pcall, so the native error passes through Lua and out of callLua with
        // the exception's text as its message.
        vx::callLua("Probe", "nativeUnprotected");
        FAIL() << "no exception";
    } catch (const vx::LuaError& e) {
        EXPECT_STREQ("Error Domain=NSCocoaErrorDomain Code=260 \"raw\"", e.what());
    }
    EXPECT_EQ(0, vx::LuaUniverse::openTemporaryStates());
}

TEST_F(LuaCallTest, ExceptionOfTheCallerKeepsItsType) {
    EXPECT_THROW(vx::callLua("Probe", "echo", nullptr, 1,
                             [](lua_State*, int) {
                                 // An exception thrown by the read callback passes through as it
                                 // is, not wrapped as a LuaError.
                                 throw platform::ErrorException(platform::Error(platform::kPOSIXErrorDomain, 5));
                             }),
                 platform::ErrorException);
    EXPECT_EQ(0, vx::LuaUniverse::openTemporaryStates());
}

TEST_F(LuaCallTest, IgnoredErrorReadsAsNilResults) {
    int type = -1;
    EXPECT_TRUE(vx::callLua(
        "Probe", "fail",
        [](lua_State* L) {
            lua_pushstring(L, "ignored");
            return 1;
        },
        1, [&](lua_State* L, int first) { type = lua_type(L, first); }, {nullptr, vx::OnLuaError::Ignore}));
    EXPECT_EQ(LUA_TNIL, type);
}

TEST_F(LuaCallTest, MissingFunctionOrNamespaceIsALuaError) {
    // A missing function and a missing namespace script both raise.
    EXPECT_THROW(vx::callLua("Probe", "absent"), vx::LuaError);
    EXPECT_THROW(vx::callLua("Absent", "absent"), vx::LuaError);
    EXPECT_EQ(0, vx::LuaUniverse::openTemporaryStates());
}

TEST_F(LuaCallTest, CallsNestThroughNativeCode) {
    std::string seen;
    vx::callLua(
        "Probe", "nested",
        [](lua_State* L) {
            lua_pushstring(L, "inner");
            return 1;
        },
        1, [&](lua_State* L, int first) { seen = VxLua_checkNativeString(L, first); });
    // "string:inner" is echo's description from the inner call; nested adds the final '>'.
    EXPECT_EQ("string:inner>", seen);
    EXPECT_EQ(0, vx::LuaUniverse::openTemporaryStates());
}

TEST_F(LuaCallTest, CachedLookUpKeepsTheFirstFunction) {
    // The options carry kKey's address as the cache key.
    static const int kKey = 0;
    vx::LuaCallOptions cached{&kKey, vx::OnLuaError::Raise};
    std::string seen;
    auto read = [&](lua_State* L, int first) { seen = VxLua_checkNativeString(L, first); };
    vx::callLua("Probe", "echo", nullptr, 1, read, cached);
    EXPECT_EQ("", seen);
    // Replaces echo in the Probe table. The cached call keeps the first echo, whose no-argument
    // result is "", while the uncached call sees the replacement.
    evaluate("import('Probe').echo = function() return 'replaced' end return ''");
    vx::callLua("Probe", "echo", nullptr, 1, read, cached);
    EXPECT_EQ("", seen);
    vx::callLua("Probe", "echo", nullptr, 1, read);
    EXPECT_EQ("replaced", seen);
}

TEST_F(LuaCallTest, MainStateStackIsLeftAlone) {
    lua_State* L = vx::LuaUniverse::main();
    // Neither a successful call nor a failing one may leave values on the main state's stack.
    int top = lua_gettop(L);
    vx::callLua("Probe", "echo", nullptr, 2, nullptr);
    EXPECT_THROW(vx::callLua("Probe", "fail"), vx::LuaError);
    EXPECT_EQ(top, lua_gettop(L));
}

}  // namespace
