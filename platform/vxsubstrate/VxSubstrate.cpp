/*
 * Holds the substrate's start-up flag and the debugger handle. On the first initialisation it
 * registers a creation hook with the Lua universe, so each universe created afterwards gets the
 * import global and the VxTransitQueue namespace.
 */
#include "platform/vxsubstrate/VxSubstrate.h"

#include "platform/foundation/Journal.h"
#include "platform/vxkernel/LuaUniverse.h"
#include "platform/vxkernel/VxTransitQueue.h"
#include "platform/vxsubstrate/VxNamespace.h"

namespace {

// Main thread only.
struct SubstrateState {
    bool initialized = false;
    KrDebugger* debugger = nullptr;
};

SubstrateState& substrate() {
    static SubstrateState s;
    return s;
}

}  // namespace

void VxSubstrate_init() {
    // Journaled before the check, so a repeated call is still recorded.
    platform::Journal::record("VxSubstrate_init");
    if (substrate().initialized) {
        return;
    }
    substrate().initialized = true;
    // Registered only once; the hook then runs for each universe created after this point.
    vx::LuaUniverse::addCreationHook([](lua_State* L) {
        vx::Namespaces::installGlobals(L);
        static const VxNamespaceFunction kTransitQueue[] = {{"new", &VxTransitQueue_new_L}, {nullptr, nullptr}};
        VxNamespace_exportFunctions(L, "VxTransitQueue", kTransitQueue);
    });
}

void VxSubstrate_setSharedDebugger(KrDebugger* handle) {
    substrate().debugger = handle;
    platform::Journal::record("VxSubstrate_setSharedDebugger", {handle != nullptr ? "handle" : "null"});
}

namespace vx {

bool Substrate::initialized() { return substrate().initialized; }

KrDebugger* Substrate::sharedDebugger() { return substrate().debugger; }

// Clears both the flag and the debugger handle.
void Substrate::resetForTest() { substrate() = SubstrateState{}; }

}  // namespace vx
