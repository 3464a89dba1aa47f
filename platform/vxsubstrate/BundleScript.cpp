/*
 * Runs one Lua file from a bundle's resources folder after checking that the name is a plain file
 * name and names a regular file.
 */
#include "platform/vxsubstrate/BundleScript.h"

#include <sys/stat.h>

#include "platform/foundation/Log.h"
#include "platform/vxsubstrate/LuaCall.h"

namespace vx {

bool runLuaScript(const platform::Bundle& bundle, const std::string& name) {
    // Refuses "", ".", ".." and any name with a slash, so the path stays inside the resources
    // folder.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        platform::Log::log("Refusing to run Lua script %@", {name});
        return false;
    }
    std::string path = bundle.resourcePath() + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        platform::Log::log("No Lua script %@ in the bundle", {name});
        return false;
    }
    return runLua([&](lua_State* L) {
        if (luaL_loadfile(L, path.c_str()) != 0) {
            lua_error(L);
        }
        lua_call(L, 0, 0);
    });
}

}  // namespace vx
