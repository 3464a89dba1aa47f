#pragma once

#include <memory>
#include <optional>

#include <lua.hpp>

#include "platform/appkit/Font.h"
#include "platform/vxsubstrate/VxBridgeObject.h"

// A platform font as scripts hold it: a bridge object with the methods name() and size(). Main
// thread only.
class VxFont : public VxBridgeObject {
public:
    explicit VxFont(platform::Font font) : font(std::move(font)) {}

    const char* bridgeTypeName() const override { return "VxFont"; }
    const VxBridgeMethod* bridgeMethods() const override;

    const platform::Font font;
};

// Pushes the platform font as an object Lua holds.
void VxFont_push(lua_State* L, const platform::Font& font);
// The platform font of the Lua value at `index`; nothing when it is no font object.
std::optional<platform::Font> VxUI_nativeFont(lua_State* L, int index);
