/*
 * Checks that a transit queue takes cargo from several native threads at once while the Lua side
 * pops it, with nothing lost or repeated. The main universe creates the queue in Lua, and the test
 * retains a native pointer to it. Each sender thread gets its own retained reference, enqueues 200
 * one-field cargos and then releases that reference. The main thread drains once while the senders
 * run and again after joining them, and the two counts must add up to everything sent.
 */
#include "platform/vxkernel/VxTransitQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/vxkernel/LuaBoundary.h"
#include "platform/vxkernel/LuaUniverse.h"

namespace {

TEST(VxTransitQueueConcurrencyTest, CargoFromManyThreadsArrivesWhole) {
    vx::LuaUniverse::resetForTest();
    VxLuaUniverse_createMainUniverse(nullptr);
    lua_State* L = vx::LuaUniverse::main();
    VxTransitQueue* queue = nullptr;
    // Runs under protectedRun so that a Lua error reaches the test as an exception.
    vx::protectedRun(L, 0, [&](lua_State* s) {
        VxTransitQueue_new_L(s);
        queue = VxTransitQueue_checkRetainFromLua(s, -1);
        lua_setglobal(s, "queue");
    });
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each sender holds its own reference, as a notifier would.
        VxTransitQueue* mine = nullptr;
        // The retain is taken on the main thread before the thread starts; sender threads never
        // touch the Lua state, only their retained pointer.
        vx::protectedRun(L, 0, [&](lua_State* s) {
            lua_getglobal(s, "queue");
            mine = VxTransitQueue_checkRetainFromLua(s, -1);
        });
        // mine and t are captured by value because both change on the next loop iteration.
        threads.emplace_back([mine, t] {
            for (int i = 0; i < kEach; ++i) {
                VxTransitCargo* cargo = VxTransitQueue_newCargo();
                VxTransitCargo_pushString(cargo, "from", std::to_string(t).c_str());
                VxTransitQueue_enqueueAndReleaseCargo(mine, cargo);
            }
            VxTransitQueue_release(mine);
        });
    }
    // The main thread reads while the senders write.
    int popped = 0;
    auto drain = [&] {
        vx::protectedRun(L, 0, [&](lua_State* s) {
            luaL_loadstring(s, "local n = 0 while queue:pop() do n = n + 1 end return n");
            lua_call(s, 0, 1);
            popped += static_cast<int>(lua_tointeger(s, -1));
        });
    };
    // The first drain may pop anything from none to all of the cargo; only the total after the
    // second drain is checked.
    drain();
    for (auto& t : threads) {
        t.join();
    }
    drain();
    EXPECT_EQ(kThreads * kEach, popped);
    // Gives up the test's own retain, taken when the queue was created.
    VxTransitQueue_release(queue);
    vx::LuaUniverse::resetForTest();
}

}  // namespace
