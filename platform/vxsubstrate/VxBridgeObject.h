#pragma once

#include <memory>

#include <lua.hpp>

// Native objects offered to Lua (the catalogue document, a module): Lua sees a userdata whose
// methods, called as obj:method(...), reach the native object.
//
// Two kinds of reference:
// - VxBridgeObject_push_imp pushes a weak reference: Lua never keeps the object alive, and a method
//   called after the object is gone is a Lua error ("The native object is gone"), never a use of
//   freed memory;
// - VxLua_pushCObject and VxLua_checkPushReleaseCObject push a strong reference: the object lives
//   at least until Lua collects the userdata.
// Two userdata for the same object compare equal. Main thread only.
class VxBridgeObject;

// One Lua method: called with the object (alive for the whole call) and the Lua state, whose
// argument 1 is the userdata; returns the number of results. A C++ exception becomes a Lua error.
using VxBridgeMethodFunction = int (*)(lua_State* L, VxBridgeObject& self);

struct VxBridgeMethod {
    const char* name;
    VxBridgeMethodFunction function;
};

class VxBridgeObject : public std::enable_shared_from_this<VxBridgeObject> {
public:
    virtual ~VxBridgeObject() = default;
    // The type name Lua's tostring shows.
    virtual const char* bridgeTypeName() const = 0;
    // The methods, ended by a null name.
    virtual const VxBridgeMethod* bridgeMethods() const = 0;
};

void VxBridgeObject_push_imp(lua_State* L, const std::shared_ptr<VxBridgeObject>& object);
void VxLua_pushCObject(lua_State* L, std::shared_ptr<VxBridgeObject> object);
// Pushes `object` and takes over the caller's reference; a null object is a program error
// ("Pointer was null: result").
void VxLua_checkPushReleaseCObject(lua_State* L, std::shared_ptr<VxBridgeObject>&& object);

// The object of the userdata at `index`, or null when it is no bridge object or the object is gone.
std::shared_ptr<VxBridgeObject> VxLua_toBridgeObject(lua_State* L, int index);
