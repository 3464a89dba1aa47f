/*
 * Answers whether the application is sandboxed, from a test override first and from the
 * environment otherwise.
 */
#include "platform/vxsubstrate/VxWorkspace.h"

#include <cstdlib>
#include <string_view>

namespace {

int& sandboxedOverride() {
    // -1 means no override; 0 is false, and any other non-negative value is true.
    static int value = -1;
    return value;
}

}  // namespace

int VxWorkspace_isApplicationSandboxed_L(lua_State* L) {
    lua_pushboolean(L, vx::Workspace::isApplicationSandboxed() ? 1 : 0);
    return 1;
}

namespace vx {

bool Workspace::isApplicationSandboxed() {
    if (sandboxedOverride() >= 0) {
        return sandboxedOverride() != 0;
    }
    const char* env = std::getenv("VXSTANDIN_SANDBOXED");
    // Only exactly "1" counts; "true" or "01" give false.
    return env != nullptr && std::string_view(env) == "1";
}

void Workspace::setSandboxedForTest(int sandboxed) { sandboxedOverride() = sandboxed; }

}  // namespace vx
