#pragma once

#include <memory>

#include <lua.hpp>

#include "platform/appkit/Color.h"
#include "platform/vxsubstrate/VxBridgeObject.h"

// The framework's colour object, which scripts hold: RGBA components from 0 to 1. Lua sees it as a
// bridge object with the method components() (four numbers). Main thread only.
class VxColor : public VxBridgeObject {
public:
    VxColor(double red, double green, double blue, double alpha) : red(red), green(green), blue(blue), alpha(alpha) {}

    const char* bridgeTypeName() const override { return "VxColor"; }
    const VxBridgeMethod* bridgeMethods() const override;

    const double red;
    const double green;
    const double blue;
    const double alpha;
};

// A colour object for the platform colour.
std::shared_ptr<VxColor> VxColor_newFromNSColor(const platform::Color& color);
// The colour object of the Lua value at `index`; null when it is no colour object.
std::shared_ptr<VxColor> VxColor_fromCObject(lua_State* L, int index);
// The platform colour of a colour object.
platform::Color VxColor_asNSColor(const VxColor& color);
