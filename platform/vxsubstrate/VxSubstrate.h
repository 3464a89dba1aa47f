#pragma once

#include "platform/vxkernel/Kernel.h"

// The substrate's start-up calls. Main thread only; each is recorded in the journal.

// Starts the substrate: from now on every main universe gets the substrate's globals (import) and
// its own namespaces (VxTransitQueue.new).
// Called once, after the kernel and the version record; a second call changes nothing.
void VxSubstrate_init();
// Keeps the debugger handle (null is normal: no debugger).
void VxSubstrate_setSharedDebugger(KrDebugger* handle);

namespace vx {

class Substrate {
public:
    static bool initialized();
    static KrDebugger* sharedDebugger();
    static void resetForTest();
};

}  // namespace vx
