/*
 * Tests temporary Lua states borrowed from the main universe. Begin hands out a lua_State, end
 * gives it back, and restoreTop trims its stack. Begin must come after the main universe is
 * created; without one it throws a ProgramError and leaves L null. A static counter of open
 * temporary states must be back at zero after each test. Closing the universe while a state is
 * open postpones the teardown until the last end. The fixture resets the universe before and after
 * every test so this static state does not carry over.
 */
#include "platform/vxkernel/TempLuaState.h"

#include <gtest/gtest.h>

#include "platform/vxkernel/LuaBoundary.h"
#include "platform/vxkernel/LuaUniverse.h"
#include "platform/vxkernel/ProgramError.h"

namespace {

class TempLuaStateTest : public ::testing::Test {
protected:
    void SetUp() override { vx::LuaUniverse::resetForTest(); }
    void TearDown() override { vx::LuaUniverse::resetForTest(); }
};

TEST_F(TempLuaStateTest, BeginWithoutUniverseIsAProgramError) {
    VxTempLuaState state;
    EXPECT_THROW(VxTempLuaState_begin(&state), vx::ProgramError);
    EXPECT_EQ(nullptr, state.L);
    EXPECT_EQ(0, vx::LuaUniverse::openTemporaryStates());
}

TEST_F(TempLuaStateTest, SharesTheGlobalsOfTheMainUniverse) {
    VxLuaUniverse_createMainUniverse(nullptr);
    VxTempLuaState first;
    lua_State* L1 = VxTempLuaState_begin(&first);
    // A global set through one temporary state is read back through a later one, so both use the
    // main universe's globals.
    lua_pushstring(L1, "ENABLED");
    lua_setglobal(L1, "UNIT_TEST_EVENT_LOOP");
    VxTempLuaState_end(&first);

    VxTempLuaState second;
    lua_State* L2 = VxTempLuaState_begin(&second);
    lua_getglobal(L2, "UNIT_TEST_EVENT_LOOP");
    EXPECT_STREQ("ENABLED", lua_tostring(L2, -1));
    // Keeping 0 drops the one value that getglobal pushed.
    VxTempLuaState_restoreTop(&second, 0);
    EXPECT_EQ(0, lua_gettop(L2));
    VxTempLuaState_end(&second);
    EXPECT_EQ(0, vx::LuaUniverse::openTemporaryStates());
}

TEST_F(TempLuaStateTest, RestoreTopKeepsTheAskedValues) {
    VxLuaUniverse_createMainUniverse(nullptr);
    struct Case {
        const char* name;
        int pushed;
        int keep;
        int expectedTop;
        int expectedFirst;  // value at index 1 afterwards, 0 when empty
    };
    // Keep counts from the top: with 1,2,3 pushed and keep 2, the stack becomes 2,3, so index 1
    // holds 2. Keeping 5 of 2 keeps both and adds nothing.
    const Case cases[] = {
        {"nothing pushed", 0, 0, 0, 0},    {"drop all", 3, 0, 0, 0}, {"keep one", 3, 1, 1, 3},
        {"keep two of three", 3, 2, 2, 2}, {"keep all", 3, 3, 3, 1}, {"keep more than there is", 2, 5, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VxTempLuaState state;
        lua_State* L = VxTempLuaState_begin(&state);
        for (int i = 1; i <= c.pushed; ++i) {
            lua_pushinteger(L, i);
        }
        VxTempLuaState_restoreTop(&state, c.keep);
        EXPECT_EQ(c.expectedTop, lua_gettop(L));
        if (c.expectedTop > 0) {
            EXPECT_EQ(c.expectedFirst, lua_tointeger(L, 1));
            // Whenever anything is kept, the top value is the last one pushed, which equals
            // pushed.
            EXPECT_EQ(c.pushed, lua_tointeger(L, c.expectedTop));
        }
        VxTempLuaState_end(&state);
    }
}

TEST_F(TempLuaStateTest, EndTwiceIsHarmless) {
    VxLuaUniverse_createMainUniverse(nullptr);
    VxTempLuaState state;
    VxTempLuaState_begin(&state);
    VxTempLuaState_end(&state);
    // A second end on the same state changes nothing, and the counter does not drop below zero.
    VxTempLuaState_end(&state);
    EXPECT_EQ(0, vx::LuaUniverse::openTemporaryStates());
}

TEST_F(TempLuaStateTest, ClosingDuringACallWaitsForTheLastStateToEnd) {
    VxLuaUniverse_createMainUniverse(nullptr);
    VxTempLuaState state;
    lua_State* L = VxTempLuaState_begin(&state);
    // Closing while a state is open only marks the universe as closing; main() still answers until
    // that state ends.
    VxLuaUniverse_closeMainUniverse();
    EXPECT_NE(0, VxLuaUniverse_mainClosing());
    // Still usable: the call that asked for the close has not returned yet.
    ASSERT_NE(nullptr, vx::LuaUniverse::main());
    lua_pushinteger(L, 1);
    VxTempLuaState_end(&state);
    // After the last end main() is null, and mainClosing still reports nonzero.
    EXPECT_EQ(nullptr, vx::LuaUniverse::main());
    EXPECT_NE(0, VxLuaUniverse_mainClosing());
}

TEST_F(TempLuaStateTest, StatesOpenAfterTheFirstAreCounted) {
    VxLuaUniverse_createMainUniverse(nullptr);
    VxTempLuaState a;
    VxTempLuaState b;
    VxTempLuaState_begin(&a);
    VxTempLuaState_begin(&b);
    // Each begin is counted, a state opened while another is open included.
    EXPECT_EQ(2, vx::LuaUniverse::openTemporaryStates());
    VxTempLuaState_end(&b);
    VxTempLuaState_end(&a);
    EXPECT_EQ(0, vx::LuaUniverse::openTemporaryStates());
}

}  // namespace
