#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/vxkernel/LuaBoundary.h"
#include "platform/vxkernel/LuaError.h"
#include "platform/vxkernel/LuaUniverse.h"

namespace testsupport {

// A main Lua universe of the test's own, made anew before each test and reset after it, so that
// no global or registry entry of one test reaches the next.
class LuaStateFixture : public ::testing::Test {
protected:
    void SetUp() override {
        vx::LuaUniverse::resetForTest();
        VxLuaUniverse_createMainUniverse(nullptr);
        L = vx::LuaUniverse::main();
    }
    void TearDown() override { vx::LuaUniverse::resetForTest(); }

    // Runs `source` in protected mode and gives its first result as text (or the error text).
    std::string run(const std::string& source) {
        int top = lua_gettop(L);
        EXPECT_EQ(0, luaL_loadstring(L, source.c_str()));
        vx::pcallOrThrow(L, 0, 1);
        std::string result = vx::errorText(L, -1);
        lua_settop(L, top);
        return result;
    }

    lua_State* L = nullptr;
};

}  // namespace testsupport
