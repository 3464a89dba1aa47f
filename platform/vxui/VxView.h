#pragma once

#include <memory>

#include <lua.hpp>

#include "platform/appkit/View.h"
#include "platform/vxsubstrate/VxBridgeObject.h"

// A framework view as scripts hold it: a bridge object over a platform view. Main thread only.
class VxView : public VxBridgeObject {
public:
    explicit VxView(std::shared_ptr<platform::View> view) : view(std::move(view)) {}

    const char* bridgeTypeName() const override { return "VxView"; }
    const VxBridgeMethod* bridgeMethods() const override;

    const std::shared_ptr<platform::View> view;
};

// The platform view of the Lua value at `index`; null when it is no view object.
std::shared_ptr<platform::View> NSViewForView(lua_State* L, int index);
