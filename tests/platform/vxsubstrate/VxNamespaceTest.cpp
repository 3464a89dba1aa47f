/*
 * Tests how a namespace is assembled and imported: native loaders found by symbol name (Name_load
 * or private_load_Name), native constructors named Name_new_L, and a Lua script of the same name
 * all add to one table. The tests also cover how import, importOptional and importEntry fail or
 * report absence, and how native exceptions become Lua errors. SubstrateFixture supplies
 * writeScript, evaluate and the main universe. gLoads is shared between TestMixed_load and the
 * tests and is reset in SetUp, so each test counts loader runs from zero.
 */
#include "platform/vxsubstrate/VxNamespace.h"

#include <stdexcept>
#include <string>

#include "platform/vxkernel/LuaBoundary.h"
#include "platform/vxkernel/LuaError.h"
#include "platform/vxkernel/VxDirectObject.h"
#include "tests/platform/vxsubstrate/SubstrateFixture.h"

namespace {

// Incremented by TestMixed_load only; NativeLoaderAndScriptMakeOneNamespace expects 1 after three
// imports.
int gLoads = 0;

int native(lua_State* L) {
    lua_pushstring(L, "native");
    return 1;
}

int nativeShadowed(lua_State* L) {
    lua_pushstring(L, "native part");
    return 1;
}

}  // namespace

// Loaders found by name, as the application's own loaders are.
extern "C" int TestMixed_load(lua_State* L) {
    ++gLoads;
    // Static so the array outlives the call; the {nullptr, nullptr} entry ends the list.
    static const VxNamespaceFunction kFunctions[] = {
        {"fromNative", &native}, {"shadowed", &nativeShadowed}, {nullptr, nullptr}};
    VxNamespace_exportFunctions(L, "TestMixed", kFunctions);
    return 0;
}

extern "C" int private_load_TestPrivate(lua_State* L) {
    // Same shape as TestMixed_load under the private_load_ prefix, which PrivateLoaderNameIsFound
    // checks is also looked up.
    static const VxNamespaceFunction kFunctions[] = {{"fromNative", &native}, {nullptr, nullptr}};
    VxNamespace_exportFunctions(L, "TestPrivate", kFunctions);
    return 0;
}

// A native object constructor found by name, as the application's own constructors are; it throws
// for a negative argument, as a native function may.
extern "C" int TestWidget_new_L(lua_State* L) {
    // luaL_checknumber raises a Lua error for a non-number, while a negative number takes the C++
    // throw path, whose message the test expects pcall to return.
    const lua_Number n = luaL_checknumber(L, 1);
    if (n < 0) {
        throw std::runtime_error("no negative widgets");
    }
    // The %d in lua_pushfstring takes an int, hence the cast; new(3) gives "widget 3".
    lua_pushfstring(L, "widget %d", static_cast<int>(n));
    return 1;
}

// A constructor beside a loader: both parts make the namespace.
extern "C" int TestPrivate_new_L(lua_State* L) {
    lua_pushstring(L, "made");
    return 1;
}

namespace {

class VxNamespaceTest : public SubstrateFixture {
protected:
    void SetUp() override {
        SubstrateFixture::SetUp();
        // Runs after the base SetUp so nothing done there is counted.
        gLoads = 0;
    }
};

TEST_F(VxNamespaceTest, NativeLoaderAndScriptMakeOneNamespace) {
    // The script imports its own namespace while it is being loaded, so the native part must
    // already be in the table; its shadowed entry replaces the native one ("script part").
    writeScript("TestMixed",
                "local self = import('TestMixed')\n"
                "return { fromScript = function() return 'script saw ' .. self.fromNative() end,\n"
                "         shadowed = function() return 'script part' end }\n");
    EXPECT_EQ("native", evaluate("return import('TestMixed').fromNative()"));
    EXPECT_EQ("script saw native", evaluate("return import('TestMixed').fromScript()"));
    EXPECT_EQ("script part", evaluate("return import('TestMixed').shadowed()"));
    // Three imports and one loader run, so the namespace is built once and reused.
    EXPECT_EQ(1, gLoads);
}

TEST_F(VxNamespaceTest, PrivateLoaderNameIsFound) {
    EXPECT_EQ("native", evaluate("return import('TestPrivate').fromNative()"));
}

TEST_F(VxNamespaceTest, NativeConstructorBecomesTheNamespacesNew) {
    EXPECT_EQ("widget 3", evaluate("return import('TestWidget').new(3)"));
    // pcall returns false and the exception's message as e.
    EXPECT_EQ("no negative widgets", evaluate("local ok, e = pcall(import('TestWidget').new, -1) return e"));
    EXPECT_EQ("made", evaluate("return import('TestPrivate').new()"));
    EXPECT_EQ("native", evaluate("return import('TestPrivate').fromNative()"));
}

TEST_F(VxNamespaceTest, ScriptOnlyNamespace) {
    writeScript("TestScript", "return { answer = function() return 'script' end }");
    EXPECT_EQ("script", evaluate("return import('TestScript').answer()"));
}

TEST_F(VxNamespaceTest, OptionalImportTellsWhetherTheNamespaceExists) {
    writeScript("TestScript", "return {}");
    // Each case checks both the return value and the stack: 1 pushes exactly one table, 0 pushes
    // nothing.
    lua_State* L = vx::LuaUniverse::main();
    struct Case {
        const char* name;
        int exists;
    };
    const Case cases[] = {
        {"TestScript", 1},
        {"TestMixed", 1},
        {"VxImageCapture", 0},
        // liblua exports lua_load: a library's symbol is no namespace loader.
        {"lua", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int top = lua_gettop(L);
        // Starts at -1 so a lambda that never ran cannot pass as 0 or 1.
        int exists = -1;
        vx::protectedRun(L, 0, [&](lua_State* s) {
            exists = VxNamespace_importOptional(s, c.name);
            EXPECT_EQ(top + c.exists, lua_gettop(s));
            if (c.exists != 0) {
                EXPECT_TRUE(lua_istable(s, -1));
            }
        });
        EXPECT_EQ(c.exists, exists);
    }
}

TEST_F(VxNamespaceTest, NamesThatAreNotIdentifiersAreRefused) {
    // The final check that EVIL is still nil shows that none of the refused names ran this script.
    std::ofstream(home_.path() / "Evil.lua") << "EVIL = true return {}";
    // Empty, a parent path, a dot, a leading digit, a space and a slash must each raise "Invalid
    // namespace name".
    const char* names[] = {"", "../Evil", "a.b", "1abc", "a b", "a/b"};
    lua_State* L = vx::LuaUniverse::main();
    for (const char* name : names) {
        SCOPED_TRACE(name);
        try {
            vx::protectedRun(L, 0, [&](lua_State* s) { VxNamespace_import(s, name); });
            // Reached only when import returned without raising.
            ADD_FAILURE() << "accepted";
        } catch (const vx::LuaError& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find("Invalid namespace name")) << e.what();
        }
    }
    EXPECT_EQ("nil", evaluate("return tostring(EVIL)"));
}

TEST_F(VxNamespaceTest, FailedScriptIsTriedAgain) {
    // Level 0 keeps a position prefix off the message, so it compares equal to "broken script".
    writeScript("TestBroken", "error('broken script', 0)");
    lua_State* L = vx::LuaUniverse::main();
    try {
        vx::protectedRun(L, 0, [](lua_State* s) { VxNamespace_import(s, "TestBroken"); });
        FAIL() << "no exception";
    } catch (const vx::LuaError& e) {
        EXPECT_STREQ("broken script", e.what());
    }
    // Importing again after the failure reads the rewritten script, so a failed load is not kept.
    writeScript("TestBroken", "return { fixed = function() return 'fixed' end }");
    EXPECT_EQ("fixed", evaluate("return import('TestBroken').fixed()"));
}

TEST_F(VxNamespaceTest, ScriptWithSyntaxErrorIsALuaError) {
    writeScript("TestSyntax", "return {");
    lua_State* L = vx::LuaUniverse::main();
    // The unclosed table constructor fails at load time, and that failure also surfaces as a
    // LuaError.
    EXPECT_THROW(vx::protectedRun(L, 0, [](lua_State* s) { VxNamespace_import(s, "TestSyntax"); }), vx::LuaError);
}

TEST_F(VxNamespaceTest, EntryOfAMissingNamespaceIsALuaErrorAndOfAMissingFunctionNil) {
    writeScript("TestScript", "return {}");
    lua_State* L = vx::LuaUniverse::main();
    // An unknown namespace raises, whereas a missing key in a known namespace pushes nil.
    EXPECT_THROW(vx::protectedRun(L, 0, [](lua_State* s) { VxNamespace_importEntry(s, "Nowhere", "f"); }),
                 vx::LuaError);
    int type = -1;
    vx::protectedRun(L, 0, [&](lua_State* s) {
        VxNamespace_importEntry(s, "TestScript", "absent");
        type = lua_type(s, -1);
    });
    EXPECT_EQ(LUA_TNIL, type);
}

TEST_F(VxNamespaceTest, ExportedFunctionsTurnNativeExceptionsIntoLuaErrors) {
    static const VxNamespaceFunction kFunctions[] = {
        {"fails", [](lua_State*) -> int { throw std::runtime_error("native failure"); }}, {nullptr, nullptr}};
    VxNamespace_exportFunctions(vx::LuaUniverse::main(), "TestDirect", kFunctions);
    EXPECT_EQ("false native failure",
              evaluate("local ok, e = pcall(import('TestDirect').fails) return tostring(ok) .. ' ' .. e"));
}

// One native function reached from Lua both as a namespace function and as a method of a direct
// object: its last argument says what it does.
int probe(lua_State* L) {
    // Counts every argument, including self and trailing nils.
    const int count = lua_gettop(L);
    // The last argument is the command; if it is absent or not a string or number, lua_tostring
    // gives null, the command is empty and the default branch reports the count.
    const char* command = count > 0 ? lua_tostring(L, count) : nullptr;
    const std::string what = command != nullptr ? command : "";
    if (what == "throw") {
        throw std::runtime_error("thrown by native code");
    }
    if (what == "raise") {
        // luaL_error does not return; the return only gives the branch a result type.
        return luaL_error(L, "raised by native code");
    }
    if (what == "two of three") {
        lua_pushstring(L, "a");
        lua_pushstring(L, "b");
        lua_pushstring(L, "c");
        // Three values are pushed and 2 returned, so Lua takes the top two: x = "b", y = "c", z =
        // nil, giving "bcnil".
        return 2;
    }
    if (what == "none") {
        return 0;
    }
    // For example, F(nil, 2, nil) gives 3 and F(object, 'x') gives 2.
    lua_pushinteger(L, count);
    return 1;
}

const VxDirectObjectMethod kProbeMethods[] = {{"probe", &probe}, {nullptr, nullptr}};
const VxDirectObjectClass kProbeClass = {"Probe", sizeof(void*), kProbeMethods, nullptr};

TEST_F(VxNamespaceTest, NamespaceFunctionsAndDirectObjectMethodsCrossIntoNativeCodeAlike) {
    static const VxNamespaceFunction kFunctions[] = {{"probe", &probe}, {nullptr, nullptr}};
    lua_State* L = vx::LuaUniverse::main();
    VxNamespace_exportFunctions(L, "TestProbe", kFunctions);
    // Makes one Probe object and stores it as the global object, which the scripts index with a
    // dot so that no self is added.
    vx::protectedRun(L, 0, [](lua_State* s) {
        ASSERT_NE(nullptr, VxDirectObject_checkPushAllocToLua(s, &kProbeClass));
        lua_setglobal(s, "object");
    });
    struct Case {
        const char* name;
        const char* script;  // F stands for the native function, reached one way or the other
        std::string expected;
    };
    const Case cases[] = {
        {"no arguments, no self", "return F()", "0"},
        {"nils and a trailing nil are counted", "return F(nil, 2, nil)", "3"},
        {"self is just the first argument", "return F(object, 'x')", "2"},
        {"no results", "return select('#', F('none'))", "0"},
        {"the top results are the ones returned",
         "local x, y, z = F('two of three') "
         "return tostring(x) .. tostring(y) .. tostring(z)",
         "bcnil"},
        {"a C++ exception is a Lua error with its message",
         "local ok, e = pcall(F, 'throw') return tostring(ok) .. ' ' .. e", "false thrown by native code"},
        {"a Lua error passes as it is", "local ok, e = pcall(F, 'raise') return tostring(ok) .. ' ' .. e",
         "false raised by native code"},
    };
    const struct {
        const char* name;
        const char* function;
    } users[] = {{"namespace function", "import('TestProbe').probe"}, {"direct object method", "object.probe"}};
    // Every case runs once through the namespace function and once through the object method, and
    // both must give the same result; evaluate runs "local F = ..." followed by the case script.
    for (const auto& user : users) {
        SCOPED_TRACE(user.name);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::string script = std::string("local F = ") + user.function + "\n" + c.script;
            EXPECT_EQ(c.expected, evaluate(script));
        }
    }
}

}  // namespace
