/*
 * Tests that a VxReachability object made from Lua reports changes in its URL's host reachability
 * by filling a VxTransitQueue and running its action on the main thread. The tests also check that
 * it stops after invalidateReference or garbage collection, and that bad arguments raise Lua
 * errors. SetUp stretches the check interval, records the notification observer count, exports
 * TestThread and loads the watcher script. After the first finding, each test drives changes with
 * checkAllNow and a loopback listener it closes and reopens. It compares the observer count with
 * the SetUp count to show that an object left nothing behind.
 */
#include "shell/VxReachability.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/system/Reachability.h"
#include "platform/vxkernel/LuaError.h"
#include "platform/vxsubstrate/LuaCall.h"
#include "tests/shell/ShellFixture.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/MainRunLoop.h"

namespace {

using namespace std::chrono_literals;

// TestThread.isMain(): whether Lua runs on the main thread now.
int isMain(lua_State* L) {
    // The watcher script calls this from its drain action to tag any entry that ran off the main
    // thread.
    lua_pushboolean(L, platform::RunLoop::isMainThread() ? 1 : 0);
    return 1;
}

// The scripting layer's side: a queue and an action per object; the action drains the queue into
// the global list seen[<name>] as "true"/"false", marked "off main" if it ever ran elsewhere.
constexpr const char* kWatcher = R"(
seen = seen or {}
objects = objects or {}
function watch(name, url)
    local queue = import('VxTransitQueue').new()
    seen[name] = {}
    local function drain()
        while true do
            local cargo = queue:pop()
            if cargo == nil then break end
            local text = tostring(cargo.isReachable)
            if not import('TestThread').isMain() then text = text .. ' off main' end
            table.insert(seen[name], text)
        end
    end
    objects[name] = import('VxReachability').new(queue, drain, url)
end
)";

class VxReachabilityTest : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        // With a ten-minute interval, a later finding inside a short test comes from checkAllNow,
        // not from the periodic check.
        platform::Reachability::setCheckIntervalForTest(std::chrono::minutes(10));
        // Taken after the shell is up but before any object exists, so equality later means every
        // object made by the test has stopped observing.
        observersBefore_ = platform::NotificationCenter::defaultCenter().observerCountForTest();
        // The null pair ends the function table.
        static const VxNamespaceFunction kThread[] = {{"isMain", isMain}, {nullptr, nullptr}};
        run([](lua_State* L) { VxNamespace_exportFunctions(L, "TestThread", kThread); });
        lua(kWatcher);
    }
    void TearDown() override {
        // A zero duration undoes the ten-minute interval from SetUp.
        platform::Reachability::setCheckIntervalForTest(platform::Reachability::Duration::zero());
        ShellFixture::TearDown();
        // Drops blocks that objects posted to the main loop during the test, so they cannot run in
        // the next test.
        platform::RunLoop::main().discardPostedBlocksForTest();
    }

    void run(const std::function<void(lua_State*)>& body) { vx::runLua(body); }
    // Runs Lua code; a Lua error comes back as vx::LuaError.
    void lua(const std::string& code) {
        run([&](lua_State* L) {
            // On a syntax error, the message is on the stack and lua_error raises it.
            if (luaL_loadstring(L, code.c_str()) != 0) {
                lua_error(L);
            }
            // No arguments and no results; runtime errors propagate the same way as load errors.
            lua_call(L, 0, 0);
        });
    }
    // Returns an empty list when seen[name] is not a table. Reading stops at the first missing
    // index.
    std::vector<std::string> seen(const std::string& name) {
        std::vector<std::string> values;
        run([&](lua_State* L) {
            lua_getglobal(L, "seen");
            lua_getfield(L, -1, name.c_str());
            // lua_pop removes only the element, so the table stays at the top and the condition
            // keeps holding until the break.
            for (int i = 1; lua_istable(L, -1); ++i) {
                lua_rawgeti(L, -1, i);
                if (lua_isnil(L, -1)) {
                    break;
                }
                values.push_back(lua_tostring(L, -1));
                lua_pop(L, 1);
            }
        });
        return values;
    }
    bool waitForSeen(const std::string& name, size_t count) {
        // The result is runMainLoopUntil's, which the tests assert on.
        return testsupport::runMainLoopUntil([&] { return seen(name).size() >= count; });
    }
    void settle() {
        // The predicate never holds, so the main loop runs for the full 300ms and any late or
        // duplicate post lands before the exact comparison.
        testsupport::runMainLoopUntil([] { return false; }, 300ms);
    }
    std::string url(uint16_t port, const char* host = "127.0.0.1") {
        return "http://" + std::string(host) + ":" + std::to_string(port) + "/catalog/sync";
    }

    size_t observersBefore_ = 0;
};

// The host starts reachable, then closing and reopening the port must give exactly one entry each.
TEST_F(VxReachabilityTest, ChangesOfARealPortReachLuaOnTheMainThread) {
    testsupport::LoopbackListener server;
    lua("watch('server', '" + url(server.port()) + "')");
    ASSERT_TRUE(waitForSeen("server", 1));
    server.close();
    platform::Reachability::checkAllNow();
    ASSERT_TRUE(waitForSeen("server", 2));
    // The URL names this port, so the listener must listen again for the host to become reachable.
    ASSERT_TRUE(server.listen());
    platform::Reachability::checkAllNow();
    ASSERT_TRUE(waitForSeen("server", 3));
    settle();
    EXPECT_EQ(seen("server"), (std::vector<std::string>{"true", "false", "true"}));
}

TEST_F(VxReachabilityTest, TwoObjectsForTwoHostsEachReportTheirOwnHostAtEveryChange) {
    testsupport::LoopbackListener first;
    testsupport::LoopbackListener second;
    // Closed from the start, so the second host's first finding is false.
    second.close();
    // The second object is made once the first has its own host's first finding: an object that
    // hears the other monitor's change before its own monitor has looked reports its host as not
    // reachable yet, and which monitor looks first is up to the machine.
    lua("watch('first', '" + url(first.port()) + "')");
    ASSERT_TRUE(waitForSeen("first", 1));
    lua("watch('second', '" + url(second.port(), "localhost") + "')");
    // The second monitor's first finding is a change that both objects hear.
    ASSERT_TRUE(waitForSeen("second", 1));
    ASSERT_TRUE(waitForSeen("first", 2));
    // The first object's second entry comes from hearing the second monitor's change, and it still
    // reports its own host as true.
    EXPECT_EQ(seen("first"), (std::vector<std::string>{"true", "true"}));
    EXPECT_EQ(seen("second"), (std::vector<std::string>{"false"}));
    ASSERT_TRUE(second.listen());
    platform::Reachability::checkAllNow();
    ASSERT_TRUE(waitForSeen("second", 2));
    // The first object again hears the second monitor's change and reports its own host.
    ASSERT_TRUE(waitForSeen("first", 3));
    settle();
    EXPECT_EQ(seen("first"), (std::vector<std::string>{"true", "true", "true"}));
    EXPECT_EQ(seen("second"), (std::vector<std::string>{"false", "true"}));
}

TEST_F(VxReachabilityTest, NothingIsPostedAfterInvalidateReferenceAndASecondOneRaises) {
    testsupport::LoopbackListener server;
    lua("watch('server', '" + url(server.port()) + "')");
    ASSERT_TRUE(waitForSeen("server", 1));
    lua("objects.server:invalidateReference()");
    // The count matching the SetUp count shows that invalidateReference removed the object's
    // observer at once.
    EXPECT_EQ(platform::NotificationCenter::defaultCenter().observerCountForTest(), observersBefore_)
        << "the broker stopped observing";
    server.close();
    platform::Reachability::checkAllNow();
    settle();
    // Only the first finding is kept; the close after invalidation is never reported.
    EXPECT_EQ(seen("server"), std::vector<std::string>{"true"});
    try {
        lua("objects.server:invalidateReference()");
        ADD_FAILURE() << "a second invalidateReference should raise";
    } catch (const vx::LuaError& e) {
        // The error text only has to contain "Invalidate".
        EXPECT_NE(std::string(e.what()).find("Invalidate"), std::string::npos) << e.what();
    }
}

TEST_F(VxReachabilityTest, InvalidatedInTheTurnItWasMadeItNeverReports) {
    testsupport::LoopbackListener server;
    // Both calls run in one chunk, before the main loop turns, so no first finding is ever
    // delivered.
    lua("watch('server', '" + url(server.port()) + "') objects.server:invalidateReference()");
    settle();
    EXPECT_TRUE(seen("server").empty());
    EXPECT_EQ(platform::NotificationCenter::defaultCenter().observerCountForTest(), observersBefore_);
}

TEST_F(VxReachabilityTest, AnObjectCollectedWithoutInvalidateReferenceStopsWatching) {
    testsupport::LoopbackListener server;
    lua("watch('server', '" + url(server.port()) + "')");
    ASSERT_TRUE(waitForSeen("server", 1));
    // Two collection cycles are run because an object with a finalizer is finalized in one cycle
    // and freed in the next.
    lua("objects.server = nil collectgarbage() collectgarbage()");
    EXPECT_EQ(platform::NotificationCenter::defaultCenter().observerCountForTest(), observersBefore_);
    server.close();
    platform::Reachability::checkAllNow();
    settle();
    EXPECT_EQ(seen("server"), std::vector<std::string>{"true"});
    // Collected before it ever started: torn down as well.
    lua("watch('early', '" + url(server.port()) + "') objects.early = nil collectgarbage() collectgarbage()");
    settle();
    EXPECT_TRUE(seen("early").empty());
    EXPECT_EQ(platform::NotificationCenter::defaultCenter().observerCountForTest(), observersBefore_);
}

TEST_F(VxReachabilityTest, AUrlWithoutAHostCannotStartItsNotifierAndReportsNothing) {
    // One text has no scheme at all and the other is a file URL; neither has a host.
    for (const char* text : {"no url at all", "file:///Users/Shared/catalog"}) {
        SCOPED_TRACE(text);
        // logged_ comes from ShellFixture and is cleared so each case checks only its own log.
        logged_.clear();
        lua(std::string("watch('nohost', '") + text + "')");
        settle();
        EXPECT_TRUE(logged("Cannot start reachability notifier"));
        EXPECT_TRUE(seen("nohost").empty());
        // Invalidated so that the next case reuses the name 'nohost' with no object still
        // watching.
        lua("objects.nohost:invalidateReference()");
    }
}

TEST_F(VxReachabilityTest, BadArgumentsAreLuaErrorsThatKeepNothing) {
    struct Case {
        const char* name;
        const char* call;
        const char* message;
    };
    // Wrong counts get VxReachability's own message. Wrong types get Lua's standard "bad argument
    // #n" wording.
    const Case cases[] = {
        {"no arguments", "R.new()", "Wrong number of arguments to create VxReachability"},
        {"two", "R.new(Q, f)", "Wrong number of arguments to create VxReachability"},
        {"four", "R.new(Q, f, 'http://127.0.0.1/', 1)", "Wrong number of arguments to create VxReachability"},
        {"no queue", "R.new({}, f, 'http://127.0.0.1/')", "bad argument #1"},
        {"no action", "R.new(Q, 'f', 'http://127.0.0.1/')", "bad argument #2"},
        {"a URL that is no string", "R.new(Q, f, 42)", "bad argument #3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The action must not be kept by a call that failed: a weak table sees it collected.
        const std::string code = std::string(
                                     "local R = import('VxReachability') local Q = import('VxTransitQueue').new() "
                                     "local f = function() end weak = setmetatable({}, {__mode = 'k'}) weak[f] = true "
                                     "local ok, e = pcall(function() return ") +
                                 c.call +
                                 " end) failure = e f = nil collectgarbage() collectgarbage() "
                                 "actionKept = next(weak) ~= nil";
        lua(code);
        std::string failure;
        // Starts true so that a missing global fails the check below.
        bool actionKept = true;
        run([&](lua_State* L) {
            lua_getglobal(L, "failure");
            // When pcall succeeds, e is not a string, failure stays empty and the find below
            // fails.
            failure = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
            lua_getglobal(L, "actionKept");
            actionKept = lua_toboolean(L, -1) != 0;
        });
        EXPECT_NE(failure.find(c.message), std::string::npos) << failure;
        EXPECT_FALSE(actionKept);
    }
    // No failed call left an observer registered.
    EXPECT_EQ(platform::NotificationCenter::defaultCenter().observerCountForTest(), observersBefore_);
}

}  // namespace
