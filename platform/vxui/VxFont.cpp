/*
 * Wraps a platform font as a Lua bridge object with name and size methods, and reads it back
 * through a checked downcast that yields nothing for other values.
 */
#include "platform/vxui/VxFont.h"

namespace {

int name(lua_State* L, VxBridgeObject& self) {
    const std::string& text = static_cast<const VxFont&>(self).font.fontName;
    // Pushing with the length keeps a name that contains NUL bytes whole.
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

int size(lua_State* L, VxBridgeObject& self) {
    lua_pushnumber(L, static_cast<const VxFont&>(self).font.pointSize);
    return 1;
}

}  // namespace

const VxBridgeMethod* VxFont::bridgeMethods() const {
    static const VxBridgeMethod kMethods[] = {{"name", name}, {"size", size}, {nullptr, nullptr}};
    return kMethods;
}

void VxFont_push(lua_State* L, const platform::Font& font) { VxLua_pushCObject(L, std::make_shared<VxFont>(font)); }

std::optional<platform::Font> VxUI_nativeFont(lua_State* L, int index) {
    if (auto object = std::dynamic_pointer_cast<VxFont>(VxLua_toBridgeObject(L, index))) {
        return object->font;
    }
    return std::nullopt;
}
