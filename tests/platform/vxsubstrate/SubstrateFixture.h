#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/foundation/Journal.h"
#include "platform/vxkernel/Kernel.h"
#include "platform/vxkernel/LuaUniverse.h"
#include "platform/vxkernel/ThrowHook.h"
#include "platform/vxsubstrate/VxNamespace.h"
#include "platform/vxsubstrate/VxSubstrate.h"
#include "tests/support/TempDir.h"

// A started substrate with a fresh main universe whose namespace scripts come from a temporary
// folder, and a temporary home.
class SubstrateFixture : public ::testing::Test {
protected:
    void SetUp() override {
        vx::LuaUniverse::resetForTest();
        vx::Substrate::resetForTest();
        vx::Kernel::resetForTest();
        VxExceptions_setThrowHook(nullptr);
        vx::Namespaces::setScriptFolderForTest(scripts_.str());
        platform::Journal::clearForTest();
        VxSubstrate_init();
        VxLuaUniverse_createMainUniverse(nullptr);
    }
    void TearDown() override {
        vx::LuaUniverse::resetForTest();
        vx::Substrate::resetForTest();
        vx::Namespaces::setScriptFolderForTest("");
        VxExceptions_setThrowHook(nullptr);
    }

    void writeScript(const std::string& ns, const std::string& source) {
        std::ofstream(scripts_ / (ns + ".lua")) << source;
    }

    // Runs `source` on the main state and gives its one result as text; a Lua error fails the test.
    std::string evaluate(const std::string& source) {
        lua_State* L = vx::LuaUniverse::main();
        int top = lua_gettop(L);
        std::string result;
        if (luaL_loadstring(L, source.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
            ADD_FAILURE() << lua_tostring(L, -1);
        } else if (lua_isstring(L, -1)) {
            result = lua_tostring(L, -1);
        } else {
            result = luaL_typename(L, -1);
        }
        lua_settop(L, top);
        return result;
    }

    testsupport::ScopedHome home_;
    testsupport::TempDir scripts_;
};
