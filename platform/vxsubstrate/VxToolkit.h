#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <lua.hpp>

#include "platform/vxsubstrate/VxValue.h"

// The application's toolkits (its modules: library, develop, print, ...), known by identifier, and
// the interface language.
//
// The toolkits are those registered from native code and those the bundle's script namespace
// "StandinToolkits" lists, read the first time a toolkit is asked for: a table from identifier to
// either a title or a table with a "title" (and whatever else the toolkit offers to the catalogue,
// e.g. methods). Main thread only.
class VxToolkit {
public:
    // titleForToolkit: the title, or nullopt for an unknown identifier.
    static std::optional<std::string> titleForToolkit(std::string_view moduleId);
    // toolkitForID: a new value for the toolkit (its table when the script gave one, else its
    // identifier); null, which is a nil value, for an unknown identifier. The caller releases it.
    static VxValue* toolkitForID(std::string_view identifier);

    // Lua functions over the interface language: get pushes it and returns 1; set takes the
    // language text as argument 1 (strict) and returns 0.
    static int getAppLanguage_L(lua_State* L);
    static int setAppLanguage_L(lua_State* L);
    static std::string appLanguage();

    static void registerToolkit(const std::string& identifier, const std::string& title);
    static void resetForTest();
};
