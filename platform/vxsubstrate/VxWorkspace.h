#pragma once

#include <lua.hpp>

// Pushes a boolean: whether the application runs sandboxed. Linux has no application sandbox, so
// this is false unless $VXSTANDIN_SANDBOXED is "1" or a test says otherwise. Returns 1 (one Lua
// result), so it can also serve as a Lua function.
int VxWorkspace_isApplicationSandboxed_L(lua_State* L);

namespace vx {

class Workspace {
public:
    static bool isApplicationSandboxed();
    static void setSandboxedForTest(int sandboxed);  // -1 follows the environment again
};

}  // namespace vx
