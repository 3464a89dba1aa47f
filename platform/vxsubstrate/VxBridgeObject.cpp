/*
 * Exposes shared-pointer native objects to Lua as userdata holding a BridgeSlot with either a weak
 * or a strong reference. All such userdata share one registry metatable whose __index builds a
 * closure per method lookup; calling that closure locks the slot, checks that the method belongs
 * to the object and runs it under luaBoundary. __eq compares the locked objects, __tostring shows
 * the type name, and __gc runs the slot's destructor to drop its reference.
 */
#include "platform/vxsubstrate/VxBridgeObject.h"

#include <cstring>
#include <new>
#include <string_view>

#include "platform/vxkernel/LuaBoundary.h"
#include "platform/vxkernel/ProgramError.h"

namespace {

constexpr const char* kMeta = "vx.BridgeObject";

// The userdata's contents: both references, one of them empty.
struct BridgeSlot {
    std::weak_ptr<VxBridgeObject> weak;
    std::shared_ptr<VxBridgeObject> strong;

    // A strong slot never expires; a weak one yields null once the last owner outside Lua lets go.
    std::shared_ptr<VxBridgeObject> lock() const { return strong ? strong : weak.lock(); }
};

BridgeSlot* slotAt(lua_State* L, int index) { return static_cast<BridgeSlot*>(luaL_checkudata(L, index, kMeta)); }

int collect(lua_State* L) {
    // Lua frees the block itself, so only the destructor is run, ending the reference held.
    slotAt(L, 1)->~BridgeSlot();
    return 0;
}

bool offers(const VxBridgeObject& object, VxBridgeMethodFunction fn) {
    for (const VxBridgeMethod* m = object.bridgeMethods(); m != nullptr && m->name != nullptr; ++m) {
        if (m->function == fn) return true;
    }
    return false;
}

int callMethod(lua_State* L) {
    VxBridgeMethodFunction fn = nullptr;
    // The upvalue is a userdata holding the raw bytes of the function pointer, copied in by index.
    std::memcpy(&fn, lua_touserdata(L, lua_upvalueindex(1)), sizeof fn);
    std::shared_ptr<VxBridgeObject> self = slotAt(L, 1)->lock();
    if (!self) {
        return luaL_error(L, "The native object is gone");
    }
    // A method taken from one object may be called on another (`font.name(color)`): the native
    // function would then read the other object as its own type.
    if (!offers(*self, fn)) {
        return luaL_error(L, "The method does not belong to this %s", self->bridgeTypeName());
    }
    // self is held for the whole call, so the object cannot die while fn runs.
    return vx::luaBoundary(L, [&] { return fn(L, *self); });
}

int index(lua_State* L) {
    std::shared_ptr<VxBridgeObject> self = slotAt(L, 1)->lock();
    // Non-string keys and a gone object give nil instead of an error.
    if (!self || lua_type(L, 2) != LUA_TSTRING) {
        lua_pushnil(L);
        return 1;
    }
    std::string_view name = lua_tostring(L, 2);
    for (const VxBridgeMethod* m = self->bridgeMethods(); m != nullptr && m->name != nullptr; ++m) {
        if (name == m->name && m->function != nullptr) {
            // Each lookup makes a new closure carrying its function pointer as upvalue 1.
            void* slot = lua_newuserdata(L, sizeof m->function);
            std::memcpy(slot, &m->function, sizeof m->function);
            lua_pushcclosure(L, callMethod, 1);
            return 1;
        }
    }
    lua_pushnil(L);
    return 1;
}

int equals(lua_State* L) {
    std::shared_ptr<VxBridgeObject> a = slotAt(L, 1)->lock();
    std::shared_ptr<VxBridgeObject> b = slotAt(L, 2)->lock();
    // Two userdata whose object is gone compare unequal, since a null a fails the test.
    lua_pushboolean(L, a && a == b);
    return 1;
}

int toString(lua_State* L) {
    std::shared_ptr<VxBridgeObject> self = slotAt(L, 1)->lock();
    lua_pushstring(L, self ? self->bridgeTypeName() : "(gone)");
    return 1;
}

// The metatable comes first, so that once the slot is constructed nothing can fail before the
// userdata has its __gc (which releases the reference).
void push(lua_State* L, BridgeSlot slot) {
    if (luaL_newmetatable(L, kMeta) != 0) {
        lua_pushcfunction(L, collect);
        lua_setfield(L, -2, "__gc");
        lua_pushcfunction(L, index);
        lua_setfield(L, -2, "__index");
        lua_pushcfunction(L, equals);
        lua_setfield(L, -2, "__eq");
        lua_pushcfunction(L, toString);
        lua_setfield(L, -2, "__tostring");
    }
    void* memory = lua_newuserdata(L, sizeof(BridgeSlot));
    new (memory) BridgeSlot(std::move(slot));
    lua_pushvalue(L, -2);
    lua_setmetatable(L, -2);
    lua_remove(L, -2);
}

}  // namespace

void VxBridgeObject_push_imp(lua_State* L, const std::shared_ptr<VxBridgeObject>& object) {
    if (!object) {
        lua_pushnil(L);
        return;
    }
    // Weak slot: only weak is set, so Lua never extends the object's life.
    push(L, BridgeSlot{object, nullptr});
}

void VxLua_pushCObject(lua_State* L, std::shared_ptr<VxBridgeObject> object) {
    if (!object) {
        lua_pushnil(L);
        return;
    }
    push(L, BridgeSlot{{}, std::move(object)});
}

void VxLua_checkPushReleaseCObject(lua_State* L, std::shared_ptr<VxBridgeObject>&& object) {
    if (!object) {
        VxThrowProgramError("Pointer was null: result");
    }
    VxLua_pushCObject(L, std::move(object));
}

std::shared_ptr<VxBridgeObject> VxLua_toBridgeObject(lua_State* L, int index) {
    void* p = lua_touserdata(L, index);
    if (p == nullptr || lua_getmetatable(L, index) == 0) {
        return nullptr;
    }
    luaL_getmetatable(L, kMeta);
    // Compared by identity with the registry metatable, so userdata of other types, direct objects
    // included, give null.
    bool isBridge = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return isBridge ? static_cast<BridgeSlot*>(p)->lock() : nullptr;
}
