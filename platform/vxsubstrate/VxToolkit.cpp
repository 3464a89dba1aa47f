/*
 * Keeps toolkits keyed by identifier. They come from registerToolkit and, lazily on the first
 * look-up through find, from the StandinToolkits script namespace; titleForToolkit and
 * toolkitForID both go through find. The interface language is a separate string, "en" until set
 * from Lua. resetForTest clears the toolkits, the read flag and the language.
 */
#include "platform/vxsubstrate/VxToolkit.h"

#include <map>

#include "platform/vxkernel/LuaChecks.h"
#include "platform/vxsubstrate/LuaCall.h"
#include "platform/vxsubstrate/VxNamespace.h"

namespace {

struct Toolkit {
    std::string title;
    VxValue* table = nullptr;  // owned; null when registered from native code
};

// Main thread only.
struct ToolkitState {
    bool scriptRead = false;
    std::map<std::string, Toolkit, std::less<>> toolkits;
    std::string language = "en";

    // Releases every script table before the map is emptied, so no value outlives its entry.
    void clear() {
        for (auto& [id, toolkit] : toolkits) {
            VxValue_release(toolkit.table);
        }
        toolkits.clear();
        scriptRead = false;
    }
};

// Never destroyed: it holds values of the main universe, which outlives every exit handler.
ToolkitState& state() {
    static auto* s = new ToolkitState;
    return *s;
}

void readScriptOnce() {
    ToolkitState& s = state();
    if (s.scriptRead) {
        return;
    }
    // Set before the script runs, so a missing namespace or a failing script is not tried again.
    s.scriptRead = true;
    vx::runLua([&](lua_State* L) {
        if (VxNamespace_importOptional(L, "StandinToolkits") == 0) {
            return;
        }
        lua_pushnil(L);
        while (lua_next(L, -2) != 0) {
            // Entries already present, such as those registered from native code, keep their
            // title. Keys that are not strings are ignored.
            if (lua_type(L, -2) == LUA_TSTRING && s.toolkits.count(lua_tostring(L, -2)) == 0) {
                Toolkit toolkit;
                if (lua_type(L, -1) == LUA_TSTRING) {
                    toolkit.title = lua_tostring(L, -1);
                } else if (lua_istable(L, -1)) {
                    lua_getfield(L, -1, "title");
                    toolkit.title = VxLua_toNativeString(L, -1).value_or("");
                    lua_pop(L, 1);
                    // Takes the table itself, which is back on top once its title is popped. Other
                    // value types give an empty title and no table.
                    toolkit.table = VxLua_toValue(L, -1);
                }
                s.toolkits.emplace(lua_tostring(L, -2), std::move(toolkit));
            }
            // Pops the value and keeps the key for lua_next.
            lua_pop(L, 1);
        }
    });
}

const Toolkit* find(std::string_view identifier) {
    readScriptOnce();
    auto it = state().toolkits.find(identifier);
    return it != state().toolkits.end() ? &it->second : nullptr;
}

}  // namespace

std::optional<std::string> VxToolkit::titleForToolkit(std::string_view moduleId) {
    const Toolkit* t = find(moduleId);
    if (t == nullptr) {
        return std::nullopt;
    }
    return t->title;
}

VxValue* VxToolkit::toolkitForID(std::string_view identifier) {
    const Toolkit* t = find(identifier);
    if (t == nullptr) {
        return nullptr;  // a nil value (VxValue_isNil)
    }
    if (t->table != nullptr) {
        return VxValue_retain(t->table);
    }
    // Makes a fresh string value on each call, so the caller owns it and releases it.
    return VxValue_makeString(std::string(identifier).c_str());
}

int VxToolkit::getAppLanguage_L(lua_State* L) {
    VxLua_pushNativeString(L, state().language);
    return 1;
}

int VxToolkit::setAppLanguage_L(lua_State* L) {
    state().language = VxLua_checkNativeString(L, 1);
    return 0;
}

std::string VxToolkit::appLanguage() { return state().language; }

void VxToolkit::registerToolkit(const std::string& identifier, const std::string& title) {
    // Creates the entry or overwrites its title, and leaves any script table in place.
    Toolkit& t = state().toolkits[identifier];
    t.title = title;
}

void VxToolkit::resetForTest() {
    state().clear();
    state().language = "en";
}
