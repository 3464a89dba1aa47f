// Native namespaces for the bundle's stand-in scripts, which take the place of the application's
// scripting layer in a headless run: they record what they are asked in the journal, read and
// write user defaults, and can ask the application to quit. Nothing of the application itself
// calls them.

#include <string>
#include <vector>

#include "platform/appkit/Application.h"
#include "platform/foundation/Journal.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/vxkernel/LuaBoundary.h"
#include "platform/vxkernel/LuaChecks.h"
#include "platform/vxsubstrate/VxNamespace.h"
#include "platform/vxui/VxCommand.h"
#include "platform/vxui/VxView.h"

namespace {

// StandinJournal.record(event, ...): one journal line; each further argument as text (nil, booleans
// and numbers by their Lua text).
int record(lua_State* L) {
    return vx::luaBoundary(L, [L] {
        std::string event = VxLua_checkNativeString(L, 1);
        std::vector<std::string> fields;
        for (int i = 2; i <= lua_gettop(L); ++i) {
            if (lua_type(L, i) == LUA_TSTRING || lua_type(L, i) == LUA_TNUMBER) {
                size_t n = 0;
                const char* text = lua_tolstring(L, i, &n);
                fields.emplace_back(text, n);
            } else if (lua_type(L, i) == LUA_TBOOLEAN) {
                fields.emplace_back(lua_toboolean(L, i) ? "true" : "false");
            } else {
                fields.emplace_back(lua_typename(L, lua_type(L, i)));
            }
        }
        platform::Journal::recordFields(event, fields);
        return 0;
    });
}

// StandinDefaults.get(key): the string, boolean or number value, or nil.
int get(lua_State* L) {
    return vx::luaBoundary(L, [L] {
        platform::PropertyList value =
            platform::UserDefaults::standardUserDefaults().objectForKey(VxLua_checkNativeString(L, 1));
        if (const std::string* s = value.stringValue()) {
            lua_pushlstring(L, s->data(), s->size());
        } else if (const bool* b = value.booleanValue()) {
            lua_pushboolean(L, *b ? 1 : 0);
        } else if (const int64_t* i = value.integerValue()) {
            lua_pushnumber(L, static_cast<lua_Number>(*i));
        } else {
            lua_pushnil(L);
        }
        return 1;
    });
}

// StandinDefaults.set(key, value): a string or boolean; nil removes the key.
int set(lua_State* L) {
    return vx::luaBoundary(L, [L] {
        std::string key = VxLua_checkNativeString(L, 1);
        platform::PropertyList value;
        if (lua_type(L, 2) == LUA_TSTRING) {
            value = platform::PropertyList::string(VxLua_checkNativeString(L, 2));
        } else if (lua_type(L, 2) == LUA_TBOOLEAN) {
            value = platform::PropertyList::boolean(lua_toboolean(L, 2) != 0);
        }
        platform::UserDefaults::standardUserDefaults().setObject(key, value);
        return 0;
    });
}

// StandinApplication.terminate(): Quit, on the next turn of the event loop.
int terminate(lua_State* L) {
    return vx::luaBoundary(L, [] {
        platform::Application::postTerminate();
        return 0;
    });
}

// StandinViews.make(name): a new view object of that name, as the scripting layer makes views.
int makeView(lua_State* L) {
    return vx::luaBoundary(L, [L] {
        auto view = std::make_shared<platform::View>(VxLua_checkNativeString(L, 1));
        VxLua_pushCObject(L, std::make_shared<VxView>(std::move(view)));
        return 1;
    });
}

// StandinCommands.setEnabled(identifier, enabled): the scripting layer turns a command off or on
// again, so that menu validation answers accordingly.
int setCommandEnabled(lua_State* L) {
    return vx::luaBoundary(L, [L] {
        vx::Commands::setEnabled(VxLua_checkNativeString(L, 1), VxLua_checkBoolean(L, 2) != 0);
        return 0;
    });
}

}  // namespace

extern "C" int StandinCommands_load(lua_State* L) {
    static const VxNamespaceFunction kFunctions[] = {{"setEnabled", setCommandEnabled}, {nullptr, nullptr}};
    VxNamespace_exportFunctions(L, "StandinCommands", kFunctions);
    return 0;
}

extern "C" int StandinViews_load(lua_State* L) {
    static const VxNamespaceFunction kFunctions[] = {{"make", makeView}, {nullptr, nullptr}};
    VxNamespace_exportFunctions(L, "StandinViews", kFunctions);
    return 0;
}

extern "C" int StandinJournal_load(lua_State* L) {
    static const VxNamespaceFunction kFunctions[] = {{"record", record}, {nullptr, nullptr}};
    VxNamespace_exportFunctions(L, "StandinJournal", kFunctions);
    return 0;
}

extern "C" int StandinDefaults_load(lua_State* L) {
    static const VxNamespaceFunction kFunctions[] = {{"get", get}, {"set", set}, {nullptr, nullptr}};
    VxNamespace_exportFunctions(L, "StandinDefaults", kFunctions);
    return 0;
}

extern "C" int StandinApplication_load(lua_State* L) {
    static const VxNamespaceFunction kFunctions[] = {{"terminate", terminate}, {nullptr, nullptr}};
    VxNamespace_exportFunctions(L, "StandinApplication", kFunctions);
    return 0;
}
