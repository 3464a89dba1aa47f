#pragma once

#include <lua.hpp>

// The scripting layer's reachability object (direct-object class "VxReachability"): made by
// VxReachability_new_L(queue, action, url), it watches the host of the URL (ReachabilityBroker) and
// turns every report into a cargo {isReachable = <boolean>} in the transit queue, then triggers
// the main-thread action, so the change reaches Lua on the main thread.
//
// Lua: VxReachability_new_L takes exactly three arguments (otherwise the Lua error "Wrong number of
// arguments to create VxReachability"): a transit queue, a main-thread action (a function) and the
// URL string, each checked before anything is made; it answers the object. The object's one
// method, invalidateReference(), drops its reference: at none left it stops watching and lets go
// of the queue and the action, and nothing is posted afterwards; a second call raises the program
// error "Invalidate". The kernel publishes the constructor as VxReachability.new.
//
// Lifetime: the object's native record is shared by the object and the broker's report callback;
// Lua collecting the object without invalidateReference tears the record down as invalidateReference
// would, so nothing keeps watching for an object no one holds and nothing in use is freed.
//
// Threads: main thread only; the reference count is atomic with a full barrier.
extern "C" int VxReachability_new_L(lua_State* L);
