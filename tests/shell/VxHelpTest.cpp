/*
 * Checks the scripting-layer wrappers around the help client, for displaying a page and for
 * initializing the client. Each call runs a Lua chunk through the fixture's run helper, and the
 * help client's test hooks choose the result code. The test then reads back the named integer the
 * wrapper returns, along with the calls the help client recorded. Arguments that are not strings
 * must raise a Lua error before the client is asked.
 */
#include "shell/VxHelp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/system/HelpClient.h"
#include "platform/vxkernel/LuaError.h"
#include "platform/vxsubstrate/LuaCall.h"
#include "shell/VxHelpWorker.h"
#include "tests/shell/ShellFixture.h"

namespace {

class VxHelpTest : public ShellFixture {
protected:
    // The help client's recorded calls and queued results are reset on both sides, so the call
    // counts checked below start from zero.
    void SetUp() override {
        ShellFixture::SetUp();
        platform::HelpClient::resetForTest();
    }
    void TearDown() override {
        platform::HelpClient::resetForTest();
        ShellFixture::TearDown();
    }

    // Runs a Lua chunk as the scripting layer would and gives its one result as text; a Lua error
    // comes back as vx::LuaError.
    std::string run(const std::string& code) {
        std::string result;
        vx::runLua([&](lua_State* L) {
            // A compile error is raised as a Lua error, so it reaches the caller the same way a
            // runtime error does.
            if (luaL_loadstring(L, code.c_str()) != 0) {
                lua_error(L);
            }
            lua_call(L, 0, 1);
            // Only the chunk's one result is kept: nil becomes the text nil, and a value Lua
            // cannot turn into a string makes luaL_checkstring raise.
            result = lua_isnil(L, -1) ? "nil" : luaL_checkstring(L, -1);
        });
        return result;
    }
    // "<value> <name or nil> <table name>" of the named integer the chunk answers.
    std::string named(const std::string& call) {
        // r.type is concatenated without tostring, so a result lacking a type field raises instead
        // of printing. tostring(r) yields the name when there is one and the number otherwise, as
        // the expectations below show.
        return run("local r = " + call +
                   " return tostring(r.value) .. ' ' .. tostring(r.name) .. ' ' .. r.type .. ' ' .. tostring(r)");
    }
};

TEST_F(VxHelpTest, EveryDisplayPageCodeArrivesWithItsName) {
    const char* names[] = {
        "success",       "helpAppLaunchFailure",  "browserLaunchFailure", "invalidArgument",        "missingConfig",
        "invalidConfig", "invalidInitialization", "pageidDoesNotExist",   "invalidOnlineUrlPrefix", "notAllowedOnline",
        "notOnline",     "unexpectedResult"};
    // Codes 0 to 11 each have a name, and names is indexed by the code.
    for (int code = 0; code <= 11; ++code) {
        SCOPED_TRACE(code);
        platform::HelpClient::setDisplayPageResultForTest(code);
        EXPECT_EQ(named("import('VxHelp').displayClientPage('page " + std::to_string(code) + "')"),
                  std::to_string(code) + " " + names[code] + " Display Page Return Code " + names[code]);
    }
    // Codes outside 0 to 11, negative ones included, come back with a nil name and print as their
    // number.
    for (int code : {12, -1, 1000}) {
        SCOPED_TRACE(code);
        platform::HelpClient::setDisplayPageResultForTest(code);
        EXPECT_EQ(named("import('VxHelp').displayClientPage('x')"),
                  std::to_string(code) + " nil Display Page Return Code " + std::to_string(code));
    }
    const auto calls = platform::HelpClient::callsForTest();
    // Twelve named and three unnamed codes make 15 calls. Call 3 is the one made with the argument
    // "page 3", and its completion has no target.
    ASSERT_EQ(calls.size(), 15u);
    EXPECT_EQ(calls[3].function, "DisplayOrvexHelpClientPage");
    EXPECT_EQ(calls[3].arguments, std::vector<std::string>{"page 3"});
    EXPECT_FALSE(calls[3].completionHasTarget) << "the completion is a function object without target";
}

TEST_F(VxHelpTest, EveryInitCodeArrivesWithItsNameAndTheArgumentsKeepTheirOrder) {
    const char* names[] = {"success",        "invalidArgument",        "missingHelpMap",
                           "invalidHelpMap", "missingOnlineUrlPrefix", "invalidOnlineUrlPrefix",
                           "missingConfig",  "invalidConfig"};
    for (int code = 0; code <= 7; ++code) {
        SCOPED_TRACE(code);
        platform::HelpClient::setInitializeResultForTest(code);
        EXPECT_EQ(named("import('VxHelpWorker').initializeClient('map', 'prefix', 'config')"),
                  std::to_string(code) + " " + names[code] + " Init Return Code " + names[code]);
    }
    platform::HelpClient::setInitializeResultForTest(8);
    // Code 8 is one past the last name, so it has none; together with the eight named codes that
    // makes 9 calls.
    EXPECT_EQ(named("import('VxHelpWorker').initializeClient('a', 'b', 'c')"), "8 nil Init Return Code 8");
    const auto calls = platform::HelpClient::callsForTest();
    ASSERT_EQ(calls.size(), 9u);
    EXPECT_EQ(calls[0].function, "InitializeOrvexHelpClient");
    EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"map", "prefix", "config"}));
    EXPECT_EQ(calls[0].flags, 0);
    EXPECT_FALSE(calls[0].completionHasTarget);
    // The journal entry keeps the three arguments in the order they were passed.
    EXPECT_TRUE(journalHas("InitializeOrvexHelpClient\tmap\tprefix\t0\tconfig\t0"));
}

TEST_F(VxHelpTest, ArgumentsThatAreNotStringsAreLuaErrorsAndTheViewerIsNotAsked) {
    const char* calls[] = {
        "import('VxHelp').displayClientPage(42)",
        "import('VxHelp').displayClientPage()",
        "import('VxHelp').displayClientPage({})",
        "import('VxHelpWorker').initializeClient(1, 'b', 'c')",
        "import('VxHelpWorker').initializeClient('a', 2, 'c')",
        "import('VxHelpWorker').initializeClient('a', 'b', 3)",
        "import('VxHelpWorker').initializeClient('a', 'b')",
    };
    for (const char* call : calls) {
        SCOPED_TRACE(call);
        // A missing argument counts as a non-string too; every call here must raise.
        EXPECT_THROW(run(std::string("return ") + call), vx::LuaError);
    }
    // None of the bad calls reached the help client, and the raised errors left no temporary Lua
    // state open.
    EXPECT_TRUE(platform::HelpClient::callsForTest().empty());
    EXPECT_EQ(vx::LuaUniverse::openTemporaryStates(), 0);
}

TEST_F(VxHelpTest, TheHelpMenuPageGoesThroughTheNativePart) {
    platform::HelpClient::setDisplayPageResultForTest(7);
    // The help menu action goes through the native code with page home. Result 7 is names[7] in
    // the display test, so the journal shows pageidDoesNotExist.
    delegate_->showHelp(nullptr);
    EXPECT_TRUE(journalHas("DisplayOrvexHelpClientPage\thome\t7"));
    EXPECT_TRUE(journalHas("openPage_home\tpageidDoesNotExist"));
}

}  // namespace
