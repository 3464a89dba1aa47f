/*
 * Tests the boundary between native code and Lua in both directions. luaBoundary wraps the body of
 * a lua_CFunction so that a platform exception, a program error or a Lua error reaches the Lua
 * caller as an error carrying its message. pcallOrThrow, pcallIgnoringError and protectedRun call
 * into Lua, turn a failure back into a C++ exception or nil results, and leave the stack top as it
 * was. The throw hook set with VxExceptions_setThrowHook is global and receives the message while
 * the Lua stack still exists, so the fixture clears it on both sides of every test; L and run come
 * from LuaStateFixture.
 */
#include "platform/vxkernel/LuaBoundary.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/ErrorException.h"
#include "platform/vxkernel/LuaError.h"
#include "platform/vxkernel/LuaUniverse.h"
#include "platform/vxkernel/ProgramError.h"
#include "platform/vxkernel/ThrowHook.h"
#include "tests/support/LuaStateFixture.h"

namespace {

class LuaBoundaryTest : public testsupport::LuaStateFixture {
protected:
    void SetUp() override {
        VxExceptions_setThrowHook(nullptr);
        LuaStateFixture::SetUp();
    }
    void TearDown() override {
        VxExceptions_setThrowHook(nullptr);
        LuaStateFixture::TearDown();
    }
};

// Counts destructions, to show that a Lua error unwinding through a native function runs its
// destructors (the C++ build of Lua throws instead of jumping).
int gDestroyed = 0;
struct Guard {
    ~Guard() { ++gDestroyed; }
};

int throwsPlatformError(lua_State* L) {
    return vx::luaBoundary(L, []() -> int {
        throw platform::ErrorException(platform::Error(platform::kPOSIXErrorDomain, 2));
    });
}

int throwsProgramError(lua_State* L) {
    return vx::luaBoundary(L, []() -> int { VxThrowProgramError("Pointer was null: result"); });
}

int raisesLuaErrorWithGuard(lua_State* L) {
    return vx::luaBoundary(L, [L]() -> int {
        Guard guard;
        // luaL_error does not return; the return statement only gives the lambda its int type.
        return luaL_error(L, "refused");
    });
}

int returnsTwo(lua_State* L) {
    return vx::luaBoundary(L, [L] {
        lua_pushinteger(L, 1);
        lua_pushinteger(L, 2);
        // The returned count tells Lua that the two pushed values are results, so the Lua chunk
        // sees 1 and 2 and returns "3".
        return 2;
    });
}

// Deliberately not wrapped: a C++ exception meets Lua's own protected call.
int throwsUnwrapped(lua_State*) { throw std::runtime_error("escaped"); }

TEST_F(LuaBoundaryTest, NativeExceptionsReachLuaAsErrorsWithTheirMessage) {
    struct Case {
        const char* name;
        lua_CFunction fn;
        std::string expected;
    };
    // The platform case builds its expectation from the same exception's what(), so the test does
    // not depend on that message's wording.
    const Case cases[] = {
        {"platform error", throwsPlatformError,
         platform::ErrorException(platform::Error(platform::kPOSIXErrorDomain, 2)).what()},
        {"program error", throwsProgramError, "Pointer was null: result"},
        {"Lua error", raisesLuaErrorWithGuard, "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lua_pushcfunction(L, c.fn);
        lua_setglobal(L, "native");
        // The chunk joins pcall's status and error value, giving "false " followed by the message
        // for every case.
        EXPECT_EQ("false " + c.expected, run("local ok, e = pcall(native) return tostring(ok) .. ' ' .. tostring(e)"));
    }
}

TEST_F(LuaBoundaryTest, LuaErrorRunsDestructorsOfTheNativeFrame) {
    gDestroyed = 0;
    lua_pushcfunction(L, raisesLuaErrorWithGuard);
    lua_setglobal(L, "native");
    EXPECT_EQ("false", run("return tostring((pcall(native)))"));
    // Exactly one destruction shows the guard was destroyed once, neither skipped by the error nor
    // run twice.
    EXPECT_EQ(1, gDestroyed);
}

TEST_F(LuaBoundaryTest, ResultsPassThroughTheBoundary) {
    lua_pushcfunction(L, returnsTwo);
    lua_setglobal(L, "native");
    EXPECT_EQ("3", run("local a, b = native() return a + b"));
}

TEST_F(LuaBoundaryTest, LuaErrorComesBackAsExceptionAfterTheCallReturned) {
    int top = lua_gettop(L);
    // Level 0 adds no position prefix, so the message is exactly "broken".
    ASSERT_EQ(0, luaL_loadstring(L, "error('broken', 0)"));
    try {
        vx::pcallOrThrow(L, 0, 0);
        FAIL() << "no exception";
    } catch (const vx::LuaError& e) {
        EXPECT_STREQ("broken", e.what());
    }
    // An unchanged top means the error value was popped before the exception left pcallOrThrow.
    EXPECT_EQ(top, lua_gettop(L));
}

TEST_F(LuaBoundaryTest, ForeignExceptionThroughLuaBecomesLuaError) {
    int top = lua_gettop(L);
    lua_pushcfunction(L, throwsUnwrapped);
    // The runtime_error is not wrapped by luaBoundary, yet the caller gets a LuaError rather than
    // the original type.
    EXPECT_THROW(vx::pcallOrThrow(L, 0, 0), vx::LuaError);
    EXPECT_EQ(top, lua_gettop(L));
}

TEST_F(LuaBoundaryTest, IgnoredErrorLeavesNilResults) {
    int top = lua_gettop(L);
    ASSERT_EQ(0, luaL_loadstring(L, "error('ignored')"));
    // Returns false on error and still pushes nil for each of the two asked results, so the caller
    // always finds a fixed number of values.
    EXPECT_FALSE(vx::pcallIgnoringError(L, 0, 2));
    ASSERT_EQ(top + 2, lua_gettop(L));
    EXPECT_TRUE(lua_isnil(L, -1));
    EXPECT_TRUE(lua_isnil(L, -2));
    lua_settop(L, top);
}

TEST_F(LuaBoundaryTest, ProtectedRunKeepsTheTypeOfANativeException) {
    int top = lua_gettop(L);
    try {
        vx::protectedRun(L, 0, [](lua_State* s) {
            lua_pushinteger(s, 7);
            throw platform::ErrorException(platform::Error(platform::kCocoaErrorDomain, 4));
        });
        FAIL() << "no exception";
    } catch (const platform::ErrorException& e) {
        EXPECT_EQ(4, e.error().code());
    }
    EXPECT_EQ(top, lua_gettop(L));
}

TEST_F(LuaBoundaryTest, ProtectedRunTurnsALuaErrorIntoLuaError) {
    int top = lua_gettop(L);
    // Indexing nil raises a Lua error from inside the API call; outside a protected call this would
    // end the process.
    EXPECT_THROW(vx::protectedRun(L, 0,
                                  [](lua_State* s) {
                                      lua_pushnil(s);
                                      lua_getfield(s, -1, "field");
                                  }),
                 vx::LuaError);
    EXPECT_EQ(top, lua_gettop(L));
}

TEST_F(LuaBoundaryTest, ProtectedRunKeepsTheAskedResults) {
    int top = lua_gettop(L);
    // With two results asked for, only the top two of the three pushed values stay, 2 and 3; the 1
    // is dropped.
    vx::protectedRun(L, 2, [](lua_State* s) {
        lua_pushinteger(s, 1);
        lua_pushinteger(s, 2);
        lua_pushinteger(s, 3);
    });
    ASSERT_EQ(top + 2, lua_gettop(L));
    EXPECT_EQ(2, lua_tointeger(L, -2));
    EXPECT_EQ(3, lua_tointeger(L, -1));
    lua_settop(L, top);
}

std::vector<std::string> gHookMessages;
int gHookDepth = -1;

// Records the message, then counts the levels lua_getstack can fill at that moment; a null state
// leaves the depth at 0.
void recordingHook(lua_State* L, const char* message) {
    gHookMessages.push_back(message);
    lua_Debug ar;
    gHookDepth = 0;
    while (L != nullptr && lua_getstack(L, gHookDepth, &ar) != 0) {
        ++gHookDepth;
    }
}

TEST_F(LuaBoundaryTest, ThrowHookSeesTheLuaStackBeforeItUnwinds) {
    gHookMessages.clear();
    VxExceptions_setThrowHook(recordingHook);
    ASSERT_EQ(0, luaL_loadstring(L,
                                 "local function inner() error('deep', 0) end\n"
                                 "local function outer() inner() end\n"
                                 "outer()"));
    EXPECT_THROW(vx::pcallOrThrow(L, 0, 0), vx::LuaError);
    ASSERT_EQ(1u, gHookMessages.size());
    // Level 0 on the error call keeps the position prefix out of the recorded message.
    EXPECT_EQ("deep", gHookMessages[0]);
    // error, inner, outer, the chunk: the stack was still there.
    EXPECT_GE(gHookDepth, 3);
}

TEST_F(LuaBoundaryTest, ThrowHookRunsForProgramErrors) {
    gHookMessages.clear();
    VxExceptions_setThrowHook(recordingHook);
    EXPECT_THROW(VxThrowProgramError("Invalidate"), vx::ProgramError);
    EXPECT_EQ(std::vector<std::string>{"Invalidate"}, gHookMessages);
    VxExceptions_setThrowHook(nullptr);
    // With the hook cleared the second throw records nothing, so the count stays at one.
    EXPECT_THROW(VxThrowProgramError("Invalidate"), vx::ProgramError);
    EXPECT_EQ(1u, gHookMessages.size());
}

TEST_F(LuaBoundaryTest, TracebackHookWritesTheStack) {
    ASSERT_EQ(0, luaL_loadstring(L, "local function named() error('with trace', 0) end named()"));
    VxExceptions_setThrowHook(VxLua_dumpTraceback);
    // VxLua_dumpTraceback writes to stderr, so stderr is captured to check the message, the "stack
    // traceback:" header and the name of the function that raised the error.
    testing::internal::CaptureStderr();
    EXPECT_THROW(vx::pcallOrThrow(L, 0, 0), vx::LuaError);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, out.find("with trace"));
    EXPECT_NE(std::string::npos, out.find("stack traceback:"));
    EXPECT_NE(std::string::npos, out.find("named"));
}

}  // namespace
