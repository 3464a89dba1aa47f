/*
 * Exposes a platform view to Lua as a bridge object with no methods and recovers it through a
 * checked downcast, null for other values.
 */
#include "platform/vxui/VxView.h"

const VxBridgeMethod* VxView::bridgeMethods() const {
    static const VxBridgeMethod kNone[] = {{nullptr, nullptr}};
    return kNone;
}

std::shared_ptr<platform::View> NSViewForView(lua_State* L, int index) {
    if (auto object = std::dynamic_pointer_cast<VxView>(VxLua_toBridgeObject(L, index))) {
        return object->view;
    }
    return nullptr;
}
