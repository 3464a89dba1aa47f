/*
 * Tests the kernel's C entry points: whether a debugger handle is opened, the code-capturing flag
 * kept on that handle, the journal of start-up calls and the creation and closing of the main Lua
 * universe. The kernel, the Lua universe, the journal and the throw hook are all shared static
 * state, so SetUp and TearDown reset them and unset VXSTANDIN_DEBUGGER around every test. That
 * keeps a handle, universe, journal line or hook left by one test from changing what the next one
 * expects.
 */
#include "platform/vxkernel/Kernel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/foundation/Journal.h"
#include "platform/vxkernel/LuaUniverse.h"
#include "platform/vxkernel/ThrowHook.h"

namespace {

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        vx::Kernel::resetForTest();
        vx::LuaUniverse::resetForTest();
        ::unsetenv("VXSTANDIN_DEBUGGER");
        platform::Journal::clearForTest();
    }
    void TearDown() override {
        ::unsetenv("VXSTANDIN_DEBUGGER");
        vx::Kernel::resetForTest();
        vx::LuaUniverse::resetForTest();
        // StartUpCallsAreJournalledInCallOrder installs VxLua_dumpTraceback, and without this it
        // would stay installed for later tests in the binary.
        VxExceptions_setThrowHook(nullptr);
    }
};

TEST_F(KernelTest, DebuggerHandleOnlyWhenAskedForAndTheTextIsFiveDigits) {
    struct Case {
        const char* name;
        const char* env;  // null: unset
        const char* port;
        bool handle;
    };
    // Only the variable set to "1" together with exactly five digits yields a handle; "5829" (four
    // digits), "582941" (six), "58a94", a null text and the value "0" each yield null.
    const Case cases[] = {
        {"not asked for", nullptr, "58294", false},     {"asked for", "1", "58294", true},
        {"asked for, four digits", "1", "5829", false}, {"asked for, six digits", "1", "582941", false},
        {"asked for, not digits", "1", "58a94", false}, {"asked for, null text", "1", nullptr, false},
        {"other value", "0", "58294", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The variable stays set between cases, so each case sets or unsets it explicitly rather
        // than relying on the previous one.
        if (c.env != nullptr) {
            ::setenv("VXSTANDIN_DEBUGGER", c.env, 1);
        } else {
            ::unsetenv("VXSTANDIN_DEBUGGER");
        }
        KrDebugger* h = KrDebugger_open(c.port);
        EXPECT_EQ(c.handle, h != nullptr);
        if (h != nullptr) {
            // The handle keeps the port text it was opened with.
            EXPECT_EQ(c.port, vx::Kernel::debuggerPort(h));
        }
    }
}

TEST_F(KernelTest, CodeCapturingIsKeptOnTheHandle) {
    ::setenv("VXSTANDIN_DEBUGGER", "1", 1);
    KrDebugger* h = KrDebugger_open("58294");
    ASSERT_NE(nullptr, h);
    EXPECT_FALSE(vx::Kernel::codeCapturing(h));
    VxLua_setCodeCapturing(h, 1);
    EXPECT_TRUE(vx::Kernel::codeCapturing(h));
    VxLua_setCodeCapturing(nullptr, 1);  // a null handle is normal and changes nothing
    // Creating the universe with a handle makes that handle the universe's debugger.
    VxLuaUniverse_createMainUniverse(h);
    EXPECT_EQ(h, vx::LuaUniverse::debugger());
}

TEST_F(KernelTest, StartUpCallsAreJournalledInCallOrder) {
    KrInit();
    KrLuaCoverage_enableLineCoverage();
    VxExceptions_setThrowHook(VxLua_dumpTraceback);
    KrLuaCoverage_initCoverage();
    KrDebugger* h = KrDebugger_open("58294");
    VxLuaUniverse_createMainUniverse(h);
    // Fields are tab-separated; SetUp left the variable unset, so no handle is made and both the
    // open line and the universe line end in null.
    const std::vector<std::string> expected = {
        "KrInit",
        "KrLuaCoverage_enableLineCoverage",
        "VxExceptions_setThrowHook\tVxLua_dumpTraceback",
        "KrLuaCoverage_initCoverage",
        "KrDebugger_open\t58294\tnull",
        "VxLuaUniverse_createMainUniverse\tnull",
    };
    EXPECT_EQ(expected, platform::Journal::linesForTest());
    EXPECT_TRUE(vx::Kernel::initialized());
    EXPECT_TRUE(vx::Kernel::lineCoverageEnabled());
    // Only line coverage was enabled, so instruction coverage stays off.
    EXPECT_FALSE(vx::Kernel::instructionCoverageEnabled());
    EXPECT_TRUE(vx::Kernel::coverageInitialized());
}

TEST_F(KernelTest, SecondUniverseCreationKeepsTheFirst) {
    VxLuaUniverse_createMainUniverse(nullptr);
    lua_State* first = vx::LuaUniverse::main();
    lua_pushinteger(first, 5);
    // The global marks the first state, so a replaced state could not pass for it.
    lua_setglobal(first, "kept");
    VxLuaUniverse_createMainUniverse(nullptr);
    EXPECT_EQ(first, vx::LuaUniverse::main());
    // The closing flag reads zero until VxLuaUniverse_beginClosing is called, and nonzero
    // afterwards.
    EXPECT_EQ(0, VxLuaUniverse_mainClosing());
    VxLuaUniverse_beginClosing();
    EXPECT_NE(0, VxLuaUniverse_mainClosing());
}

}  // namespace
