/*
 * Carries small key/value tables from native threads to Lua through a reference-counted queue.
 * Native code fills a cargo with string and boolean entries and appends it under the queue's
 * mutex; Lua's pop takes the oldest cargo and turns it into a table. The userdata holds just a
 * pointer and one reference, dropped by its __gc, so native holders can keep the queue after Lua
 * collects it.
 */
#include "platform/vxkernel/VxTransitQueue.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <variant>
#include <vector>

struct VxTransitCargo {
    std::vector<std::pair<std::string, std::variant<std::string, bool>>> entries;
};

struct VxTransitQueue {
    // Starts at 1 for the reference owned by the Lua userdata that made the queue.
    std::atomic<int> count{1};
    std::mutex mutex;
    std::deque<VxTransitCargo> cargo;  // guarded by mutex
};

namespace {

constexpr const char* kMeta = "vx.TransitQueue";

// A reference to the pointer inside the userdata, so collect can clear it after releasing.
VxTransitQueue*& slotAt(lua_State* L, int index) {
    return *static_cast<VxTransitQueue**>(luaL_checkudata(L, index, kMeta));
}

// The live queue at `index`; a Lua error when it was never completed or is already collected.
VxTransitQueue* queueAt(lua_State* L, int index) {
    VxTransitQueue* queue = slotAt(L, index);
    if (queue == nullptr) {
        luaL_error(L, "The transit queue is gone");
    }
    return queue;
}

int pop(lua_State* L) {
    VxTransitQueue* queue = queueAt(L, 1);
    // The cargo is moved out under the lock and the Lua table is built after the lock is gone, so
    // no Lua call, which can raise an error, runs with the mutex held.
    VxTransitCargo cargo;
    {
        std::lock_guard<std::mutex> guard(queue->mutex);
        if (queue->cargo.empty()) {
            lua_pushnil(L);
            return 1;
        }
        cargo = std::move(queue->cargo.front());
        queue->cargo.pop_front();
    }
    lua_createtable(L, 0, static_cast<int>(cargo.entries.size()));
    for (const auto& [key, value] : cargo.entries) {
        if (const auto* text = std::get_if<std::string>(&value)) {
            lua_pushlstring(L, text->data(), text->size());
        } else {
            lua_pushboolean(L, std::get<bool>(value) ? 1 : 0);
        }
        // A key pushed twice ends with its last value, since each setfield overwrites the previous
        // one.
        lua_setfield(L, -2, key.c_str());
    }
    return 1;
}

int count(lua_State* L) {
    VxTransitQueue* queue = queueAt(L, 1);
    size_t n = 0;
    {
        std::lock_guard<std::mutex> guard(queue->mutex);
        n = queue->cargo.size();
    }
    lua_pushinteger(L, static_cast<lua_Integer>(n));
    return 1;
}

int collect(lua_State* L) {
    VxTransitQueue*& queue = slotAt(L, 1);
    VxTransitQueue_release(queue);
    queue = nullptr;
    return 0;
}

}  // namespace

VxTransitQueue* VxTransitQueue_checkRetainFromLua(lua_State* L, int index) {
    VxTransitQueue* queue = queueAt(L, index);
    queue->count.fetch_add(1);
    return queue;
}

void VxTransitQueue_release(VxTransitQueue* queue) {
    // fetch_sub returns the old count: 1 means this call dropped the last reference, e.g. the
    // userdata's __gc after every native holder has released.
    if (queue != nullptr && queue->count.fetch_sub(1) == 1) {
        delete queue;
    }
}

VxTransitCargo* VxTransitQueue_newCargo() { return new VxTransitCargo; }

void VxTransitCargo_newTable(VxTransitCargo* cargo, int entryCount) {
    if (cargo != nullptr && entryCount > 0) {
        cargo->entries.reserve(static_cast<size_t>(entryCount));
    }
}

void VxTransitCargo_pushString(VxTransitCargo* cargo, const char* key, const char* value) {
    if (cargo != nullptr && key != nullptr) {
        cargo->entries.emplace_back(key, std::string(value != nullptr ? value : ""));
    }
}

void VxTransitCargo_pushBoolean(VxTransitCargo* cargo, const char* key, int value) {
    if (cargo != nullptr && key != nullptr) {
        cargo->entries.emplace_back(key, value != 0);
    }
}

void VxTransitQueue_enqueueAndReleaseCargo(VxTransitQueue* queue, VxTransitCargo* cargo) {
    if (queue != nullptr && cargo != nullptr) {
        std::lock_guard<std::mutex> guard(queue->mutex);
        queue->cargo.push_back(std::move(*cargo));
    }
    // Deleted on every path, including a null queue; after a move it is an empty shell.
    delete cargo;
}

int VxTransitQueue_new_L(lua_State* L) {
    if (luaL_newmetatable(L, kMeta) != 0) {
        lua_newtable(L);
        lua_pushcfunction(L, pop);
        lua_setfield(L, -2, "pop");
        lua_pushcfunction(L, count);
        lua_setfield(L, -2, "count");
        lua_setfield(L, -2, "__index");
        lua_pushcfunction(L, collect);
        lua_setfield(L, -2, "__gc");
    }
    // The slot is nulled right after allocation, before it gets the metatable with __gc, so a
    // collect on a userdata whose queue is not yet set releases null, which does nothing.
    auto** slot = static_cast<VxTransitQueue**>(lua_newuserdata(L, sizeof(VxTransitQueue*)));
    *slot = nullptr;
    lua_pushvalue(L, -2);
    lua_setmetatable(L, -2);
    lua_remove(L, -2);
    *slot = new VxTransitQueue;
    return 1;
}
