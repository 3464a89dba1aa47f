/*
 * Exposes the colour object to Lua and converts it both ways: components are copied from a
 * platform colour, a Lua value yields a colour only through a checked downcast, and the reverse
 * builds a calibrated RGB colour.
 */
#include "platform/vxui/VxColor.h"

namespace {

// components(): red, green, blue, alpha.
int components(lua_State* L, VxBridgeObject& self) {
    const auto& color = static_cast<const VxColor&>(self);
    lua_pushnumber(L, color.red);
    lua_pushnumber(L, color.green);
    lua_pushnumber(L, color.blue);
    lua_pushnumber(L, color.alpha);
    return 4;
}

}  // namespace

const VxBridgeMethod* VxColor::bridgeMethods() const {
    static const VxBridgeMethod kMethods[] = {{"components", components}, {nullptr, nullptr}};
    return kMethods;
}

std::shared_ptr<VxColor> VxColor_newFromNSColor(const platform::Color& color) {
    return std::make_shared<VxColor>(color.red, color.green, color.blue, color.alpha);
}

std::shared_ptr<VxColor> VxColor_fromCObject(lua_State* L, int index) {
    // The downcast gives null for a bridge object of another type, so a font or view here is no
    // colour.
    return std::dynamic_pointer_cast<VxColor>(VxLua_toBridgeObject(L, index));
}

platform::Color VxColor_asNSColor(const VxColor& color) {
    return platform::Color::calibratedRGB(color.red, color.green, color.blue, color.alpha);
}
