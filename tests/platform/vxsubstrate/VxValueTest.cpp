/*
 * Tests VxValue handles, which hold either a string or a reference to a Lua value, with
 * retain/release counting, method calls that stop once the universe is closing, and errors that
 * surface after their temporary state ends. Related pieces are also tested: toolkit lookup that
 * merges registered titles with a bundle script, the app language set from Lua, main-thread
 * actions queued on the run loop, and running bundle scripts by file name. SetUp records the live
 * value count and TearDown requires it again, so each test must release what it takes.
 */
#include "platform/vxsubstrate/VxValue.h"

#include <chrono>

#include "platform/foundation/RunLoop.h"
#include "platform/vxkernel/LuaBoundary.h"
#include "platform/vxkernel/LuaError.h"
#include "platform/vxsubstrate/BundleScript.h"
#include "platform/vxsubstrate/LuaCall.h"
#include "platform/vxsubstrate/VxMainThreadAction.h"
#include "platform/vxsubstrate/VxToolkit.h"
#include "tests/platform/vxsubstrate/SubstrateFixture.h"

namespace {

class VxValueTest : public SubstrateFixture {
protected:
    void SetUp() override {
        SubstrateFixture::SetUp();
        live_ = vx::Value::liveCountForTest();
        VxToolkit::resetForTest();
    }
    void TearDown() override {
        VxToolkit::resetForTest();
        EXPECT_EQ(live_, vx::Value::liveCountForTest());
        SubstrateFixture::TearDown();
    }

    // A value of the result of `source`, taken on a temporary state.
    VxValue* valueOf(const std::string& source) {
        VxValue* v = nullptr;
        // runLua runs the callback on a temporary state; the chunk's single result is turned into
        // a value before that state ends.
        vx::runLua([&](lua_State* L) {
            luaL_loadstring(L, source.c_str());
            lua_call(L, 0, 1);
            v = VxLua_toValue(L, -1);
        });
        return v;
    }

    int live_ = 0;
};

TEST_F(VxValueTest, StringValuesNeedNoLua) {
    VxValue* v = VxValue_makeString("vx.file.new");
    EXPECT_EQ(0, VxValue_isNil(v));
    // value_or("") gives an empty string when the value holds no string.
    EXPECT_EQ("vx.file.new", vx::Value::string(v).value_or(""));
    // Retain returns the same handle, so creation plus retain needs two releases; the text is
    // still readable after the first.
    EXPECT_EQ(v, VxValue_retain(v));
    VxValue_release(v);
    EXPECT_EQ("vx.file.new", vx::Value::string(v).value_or(""));
    VxValue_release(v);
    // A null handle counts as nil.
    EXPECT_NE(0, VxValue_isNil(nullptr));
}

TEST_F(VxValueTest, LuaValuesRoundTripAndCallMethods) {
    VxValue* module =
        valueOf("return { printDocument = function(self) PRINTED = (PRINTED or 0) + 1 end, name = 'print' }");
    VxValue* nothing = valueOf("return nil");
    EXPECT_NE(0, VxValue_isNil(nothing));
    EXPECT_EQ(0, VxValue_isNil(module));
    EXPECT_EQ(1, VxValue_hasMethod(module, "printDocument"));
    EXPECT_EQ(0, VxValue_hasMethod(module, "name"));
    EXPECT_EQ(0, VxValue_hasMethod(module, "absent"));
    // 1 means the method existed and ran, and 0 means there was nothing to call, such as the
    // non-function name.
    EXPECT_EQ(1, VxValue_callMethod(module, "printDocument"));
    EXPECT_EQ(0, VxValue_callMethod(module, "absent"));
    EXPECT_EQ("1", evaluate("return tostring(PRINTED)"));
    std::string name;
    vx::runLua([&](lua_State* L) {
        VxLua_pushValue(L, module);
        lua_getfield(L, -1, "name");
        name = lua_tostring(L, -1);
    });
    EXPECT_EQ("print", name);
    VxLuaUniverse_beginClosing();
    // Once closing has begun, calls return 0 without running, but the handles must still be
    // released for the live count to match.
    EXPECT_EQ(0, VxValue_callMethod(module, "printDocument"));
    VxValue_release(module);
    VxValue_release(nothing);
}

TEST_F(VxValueTest, MethodErrorIsThrownAfterTheStateEnded) {
    VxValue* v = valueOf("return { fail = function() error('method failed', 0) end }");
    try {
        VxValue_callMethod(v, "fail");
        ADD_FAILURE() << "no exception";
    } catch (const vx::LuaError& e) {
        EXPECT_STREQ("method failed", e.what());
        // The error is thrown only after the temporary state used for the call is closed.
        EXPECT_EQ(0, vx::LuaUniverse::openTemporaryStates());
    }
    VxValue_release(v);
}

TEST_F(VxValueTest, ToolkitsComeFromRegistrationAndTheBundleScript) {
    // An entry maps an id either to a title string or to a table whose title field gives it.
    writeScript("StandinToolkits",
                "return { ['com.orvex.vx.library'] = 'Library',\n"
                "         ['com.orvex.vx.print'] = { title = 'Print', printDocument = function() end } }");
    VxToolkit::registerToolkit("com.orvex.vx.map", "Map");
    EXPECT_EQ("Library", VxToolkit::titleForToolkit("com.orvex.vx.library").value_or("-"));
    EXPECT_EQ("Print", VxToolkit::titleForToolkit("com.orvex.vx.print").value_or("-"));
    EXPECT_EQ("Map", VxToolkit::titleForToolkit("com.orvex.vx.map").value_or("-"));
    EXPECT_FALSE(VxToolkit::titleForToolkit("com.orvex.vx.gone").has_value());

    VxValue* unknown = VxToolkit::toolkitForID("com.orvex.vx.gone");
    EXPECT_NE(0, VxValue_isNil(unknown));
    VxValue* print = VxToolkit::toolkitForID("com.orvex.vx.print");
    EXPECT_EQ(1, VxValue_hasMethod(print, "printDocument"));
    VxValue* library = VxToolkit::toolkitForID("com.orvex.vx.library");
    EXPECT_EQ(0, VxValue_isNil(library));
    VxValue_release(print);
    VxValue_release(library);
}

TEST_F(VxValueTest, LanguageIsReadAndSetFromLua) {
    lua_State* L = vx::LuaUniverse::main();
    lua_register(L, "getLanguage",
                 [](lua_State* s) { return vx::luaBoundary(s, [s] { return VxToolkit::getAppLanguage_L(s); }); });
    lua_register(L, "setLanguage",
                 [](lua_State* s) { return vx::luaBoundary(s, [s] { return VxToolkit::setAppLanguage_L(s); }); });
    EXPECT_EQ("en", evaluate("return getLanguage()"));
    EXPECT_EQ("de", evaluate("setLanguage('de') return getLanguage()"));
    // The outer parentheses keep only pcall's status; a number is refused and the language stays
    // "de".
    EXPECT_EQ("false", evaluate("return tostring((pcall(setLanguage, 7)))"));
    EXPECT_EQ("de", VxToolkit::appLanguage());
}

TEST_F(VxValueTest, MainThreadActionRunsOnTheNextTurnUnlessClosing) {
    lua_State* L = vx::LuaUniverse::main();
    VxMainThreadAction* action = nullptr;
    vx::protectedRun(L, 0, [&](lua_State* s) {
        luaL_loadstring(s, "RUNS = (RUNS or 0) + 1");
        action = VxMainThreadAction_copy(s, -1);
    });
    VxMainThreadAction_trigger(action);
    VxMainThreadAction_trigger(action);
    VxMainThreadAction_release(action);  // the pending triggers keep it alive
    EXPECT_EQ("nil", evaluate("return tostring(RUNS)"));
    // A zero timeout handles pending work once; both triggers run, so RUNS becomes 2.
    platform::RunLoop::main().runInMode(platform::RunLoop::kDefaultMode, 0.0);
    EXPECT_EQ("2", evaluate("return tostring(RUNS)"));

    vx::protectedRun(L, 0, [&](lua_State* s) {
        luaL_loadstring(s, "RUNS = RUNS + 1");
        action = VxMainThreadAction_copy(s, -1);
    });
    VxMainThreadAction_trigger(action);
    VxLuaUniverse_beginClosing();
    // Closing has begun, so the pending action is skipped and RUNS stays 2.
    platform::RunLoop::main().runInMode(platform::RunLoop::kDefaultMode, 0.0);
    VxMainThreadAction_release(action);
    EXPECT_EQ("2", evaluate("return tostring(RUNS)"));
}

TEST_F(VxValueTest, MainThreadActionNeedsAFunction) {
    lua_State* L = vx::LuaUniverse::main();
    EXPECT_THROW(vx::protectedRun(L, 0,
                                  [](lua_State* s) {
                                      lua_pushstring(s, "not a function");
                                      // Copying anything other than a function raises a LuaError.
                                      VxMainThreadAction_copy(s, -1);
                                  }),
                 vx::LuaError);
}

TEST_F(VxValueTest, FailingMainThreadActionIsLoggedAndDropped) {
    lua_State* L = vx::LuaUniverse::main();
    VxMainThreadAction* action = nullptr;
    vx::protectedRun(L, 0, [&](lua_State* s) {
        luaL_loadstring(s, "error('action failed', 0)");
        action = VxMainThreadAction_copy(s, -1);
    });
    VxMainThreadAction_trigger(action);
    VxMainThreadAction_release(action);
    // The failure is written to stderr rather than thrown, so stderr is captured around the
    // run-loop turn.
    testing::internal::CaptureStderr();
    platform::RunLoop::main().runInMode(platform::RunLoop::kDefaultMode, 0.0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("action failed")) << err;
    EXPECT_EQ(0, vx::LuaUniverse::openTemporaryStates());
}

TEST_F(VxValueTest, BundleScriptRunsByFileNameOnly) {
    testsupport::TempDir bundleDir;
    std::filesystem::create_directories(bundleDir / "Tessaline.app/Contents/Resources");
    std::ofstream(bundleDir / "Tessaline.app/Contents/Resources/ProgressCenter.lua") << "ProgressCenter = {}";
    std::ofstream(bundleDir / "Tessaline.app/Contents/Resources/Broken.lua") << "error('script broke', 0)";
    platform::Bundle bundle((bundleDir / "Tessaline.app").string());
    struct Case {
        const char* name;
        bool ran;
    };
    // Only a plain name of an existing file in Resources runs; a path with "..", an empty name,
    // ".." and a missing file all return false.
    const Case cases[] = {{"ProgressCenter.lua", true},
                          {"Missing.lua", false},
                          {"../Resources/ProgressCenter.lua", false},
                          {"", false},
                          {"..", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.ran, vx::runLuaScript(bundle, c.name));
    }
    EXPECT_EQ("table", evaluate("return type(ProgressCenter)"));
    // A script that raises throws a LuaError instead of returning false.
    EXPECT_THROW(vx::runLuaScript(bundle, "Broken.lua"), vx::LuaError);
    VxLuaUniverse_beginClosing();
    // After closing begins, even a valid script is not run.
    EXPECT_FALSE(vx::runLuaScript(bundle, "ProgressCenter.lua"));
}

}  // namespace
