/*
 * Tests the transit queue's Lua interface, its retain and release, and direct objects allocated as
 * Lua userdata with a class descriptor. The fixture registers newQueue so scripts can create
 * queues, and retainGlobal takes a native reference that the test must release. Native code builds
 * cargo from tables, booleans and strings, then enqueues it and gives up its own reference in one
 * call. Lua reads the cargo back in order with pop and count. The direct-object tests check that
 * allocation stores the descriptor and zeroes the rest, methods refuse a wrong self, and the
 * finalizer runs once on collection.
 */
#include "platform/vxkernel/VxTransitQueue.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/vxkernel/LuaBoundary.h"
#include "platform/vxkernel/LuaError.h"
#include "platform/vxkernel/LuaUniverse.h"
#include "platform/vxkernel/VxDirectObject.h"
#include "tests/support/LuaStateFixture.h"

namespace {

class VxTransitQueueTest : public testsupport::LuaStateFixture {
protected:
    void SetUp() override {
        LuaStateFixture::SetUp();
        lua_register(L, "newQueue", VxTransitQueue_new_L);
    }

    // A value that is not a queue makes the check raise, and the error reaches the caller as
    // vx::LuaError.
    VxTransitQueue* retainGlobal(const char* name) {
        VxTransitQueue* queue = nullptr;
        vx::protectedRun(L, 0, [&](lua_State* s) {
            lua_getglobal(s, name);
            queue = VxTransitQueue_checkRetainFromLua(s, -1);
        });
        return queue;
    }
};

TEST_F(VxTransitQueueTest, CargoArrivesInOrderOnTheLuaSide) {
    run("queue = newQueue() return ''");
    VxTransitQueue* queue = retainGlobal("queue");
    for (bool reachable : {false, true}) {
        VxTransitCargo* cargo = VxTransitQueue_newCargo();
        // The table is announced with 2 fields, and the two pushes that follow fill it, so pop
        // returns a table with isReachable and host.
        VxTransitCargo_newTable(cargo, 2);
        VxTransitCargo_pushBoolean(cargo, "isReachable", reachable ? 1 : 0);
        VxTransitCargo_pushString(cargo, "host", "example.com");
        VxTransitQueue_enqueueAndReleaseCargo(queue, cargo);
    }
    EXPECT_EQ("2", run("return queue:count()"));
    EXPECT_EQ("false example.com", run("local c = queue:pop() return tostring(c.isReachable) .. ' ' .. c.host"));
    EXPECT_EQ("true", run("return tostring(queue:pop().isReachable)"));
    // An empty queue pops nil and counts 0.
    EXPECT_EQ("nil 0", run("return tostring(queue:pop()) .. ' ' .. queue:count()"));
    VxTransitQueue_release(queue);
}

TEST_F(VxTransitQueueTest, RetainedQueueOutlivesTheLuaObject) {
    // seen is a weak-valued table, so it can report whether the queue's Lua object was collected
    // without keeping it alive.
    run("queue = newQueue() seen = setmetatable({}, {__mode = 'v'}) seen[1] = queue return ''");
    VxTransitQueue* queue = retainGlobal("queue");
    // The Lua object is really gone: what follows reaches a queue that only the retain keeps.
    EXPECT_EQ("true", run("queue = nil collectgarbage() return tostring(seen[1] == nil)"));
    VxTransitCargo* cargo = VxTransitQueue_newCargo();
    VxTransitCargo_pushString(cargo, "k", "v");
    VxTransitQueue_enqueueAndReleaseCargo(queue, cargo);  // nobody reads it, nothing is freed twice
    VxTransitQueue_release(queue);
    // Enqueueing onto a null queue must return normally.
    VxTransitQueue_enqueueAndReleaseCargo(nullptr, VxTransitQueue_newCargo());
}

TEST_F(VxTransitQueueTest, OnlyATransitQueueIsAccepted) {
    lua_pushstring(L, "not a queue");
    lua_setglobal(L, "queue");
    EXPECT_THROW(retainGlobal("queue"), vx::LuaError);
}

// The allocator fills descriptor; counter is the payload that bump uses.
struct Record {
    const VxDirectObjectClass* descriptor;
    int* counter;
};

int gFinalized = 0;

int bump(lua_State* L);

const VxDirectObjectMethod kMethods[] = {{"bump", &bump}, {nullptr, nullptr}};
// The finalizer counts how many Counter objects were collected.
const VxDirectObjectClass kClass = {"Counter", sizeof(Record), kMethods, [](lua_State*) {
                                        ++gFinalized;
                                        return 0;
                                    }};

int bump(lua_State* L) {
    auto* record = static_cast<Record*>(VxDirectObject_checkFromLua(L, 1, &kClass));
    // A fresh object has counter null. This throw becomes the Lua error "Invalidate" that the test
    // checks.
    if (record->counter == nullptr) {
        throw std::runtime_error("Invalidate");
    }
    lua_pushinteger(L, ++*record->counter);
    return 1;
}

TEST_F(VxTransitQueueTest, DirectObjectsCarryTheirClass) {
    gFinalized = 0;
    int counter = 0;
    Record* record = nullptr;
    vx::protectedRun(L, 0, [&](lua_State* s) {
        record = static_cast<Record*>(VxDirectObject_checkPushAllocToLua(s, &kClass));
        lua_setglobal(s, "counter");
    });
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(&kClass, record->descriptor);
    EXPECT_EQ(nullptr, record->counter);  // zeroed
    EXPECT_EQ("false Invalidate", run("local ok, e = pcall(counter.bump, counter) return tostring(ok) .. ' ' .. e"));
    record->counter = &counter;
    EXPECT_EQ("2", run("counter:bump() return counter:bump()"));
    // A plain table passed as self is refused by the class check.
    EXPECT_EQ("false", run("return tostring((pcall(counter.bump, {})))"));
    run("counter = nil collectgarbage() return ''");
    EXPECT_EQ(1, gFinalized);
}

TEST_F(VxTransitQueueTest, DirectObjectTooSmallForItsDescriptorIsRefused) {
    // Allocation is refused for a size too small for the descriptor and for a null descriptor;
    // neither call leaves anything on the stack.
    const VxDirectObjectClass tiny = {"Tiny", 4, nullptr, nullptr};
    int top = lua_gettop(L);
    EXPECT_EQ(nullptr, VxDirectObject_checkPushAllocToLua(L, &tiny));
    EXPECT_EQ(nullptr, VxDirectObject_checkPushAllocToLua(L, nullptr));
    EXPECT_EQ(top, lua_gettop(L));
}

}  // namespace
