#pragma once

#include <lua.hpp>

// Transit queues carry small tables (cargo) from native code to Lua: native code builds a cargo
// and enqueues it; the Lua side takes it with queue:pop() (nil when empty) and counts with
// queue:count(). A Lua script makes a queue with VxTransitQueue_new_L (published by the substrate
// as VxTransitQueue.new).
//
// Threads: building and enqueuing cargo, retain and release may happen on any thread; the Lua side
// runs on the main thread. Locks: one mutex per queue guards its list of cargo; nothing is called
// while it is held. Lifetime: reference counted; the Lua userdata holds one reference.
struct VxTransitQueue;
struct VxTransitCargo;

// The queue at `index`, retained; a Lua error when the value is no transit queue.
VxTransitQueue* VxTransitQueue_checkRetainFromLua(lua_State* L, int index);
void VxTransitQueue_release(VxTransitQueue* queue);

VxTransitCargo* VxTransitQueue_newCargo();
// Starts the cargo's table; `entryCount` is a size hint.
void VxTransitCargo_newTable(VxTransitCargo* cargo, int entryCount);
void VxTransitCargo_pushString(VxTransitCargo* cargo, const char* key, const char* value);
void VxTransitCargo_pushBoolean(VxTransitCargo* cargo, const char* key, int value);
// Hands the cargo to the queue (the cargo is gone afterwards, also when the queue is null).
void VxTransitQueue_enqueueAndReleaseCargo(VxTransitQueue* queue, VxTransitCargo* cargo);

// Lua: VxTransitQueue.new() returns a new queue.
int VxTransitQueue_new_L(lua_State* L);
