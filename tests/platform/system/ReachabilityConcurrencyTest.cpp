#include "platform/system/Reachability.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/MainRunLoop.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Many watcher threads checking at once, asked for checks from another thread, while the port
// opens and closes and the monitors are stopped and destroyed under them: every monitor settles on
// the port's state, and none is heard from after it stopped.
TEST(ReachabilityConcurrencyTest, WatchersCheckingAtOnceSettleAndStopCleanly) {
    RunLoop::main().discardPostedBlocksForTest();
    Reachability::setCheckIntervalForTest(5ms);
    testsupport::LoopbackListener server;

    std::map<const void*, std::vector<bool>> heard;
    std::map<const void*, bool> stopped;
    size_t heardAfterStop = 0;
    const auto token = NotificationCenter::defaultCenter().addObserver(
        kRReachabilityChangedNotification, nullptr, [&](const Notification& n) {
            heard[n.sender].push_back(static_cast<const Reachability*>(n.sender)->isReachable());
            heardAfterStop += stopped[n.sender] ? 1 : 0;
        });

    std::vector<std::shared_ptr<Reachability>> monitors;
    for (int i = 0; i < 8; ++i) {
        monitors.push_back(Reachability::reachabilityWithHostName(i % 2 == 0 ? "127.0.0.1" : "localhost",
                                                                  server.port()));
        ASSERT_TRUE(monitors.back()->startNotifier());
    }
    std::atomic<bool> asking{true};
    std::thread asker([&] {
        while (asking.load()) {
            Reachability::checkAllNow();
            std::this_thread::yield();
        }
    });
    const auto allAre = [&](bool state) {
        for (const auto& m : monitors) {
            if (m->isReachable() != state || heard[m.get()].empty() || heard[m.get()].back() != state) {
                return false;
            }
        }
        return true;
    };
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return allAre(true); }, 20s)) << "round " << round;
        server.close();
        ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return allAre(false); }, 20s)) << "round " << round;
        ASSERT_TRUE(server.listen());
    }
    // Half stopped, half destroyed, while checks are still being asked for.
    for (size_t i = 0; i < monitors.size(); ++i) {
        stopped[monitors[i].get()] = true;
        if (i % 2 == 0) {
            monitors[i]->stopNotifier();
        } else {
            monitors[i].reset();
        }
    }
    server.close();
    testsupport::runMainLoopUntil([] { return false; }, 200ms);
    asking.store(false);
    asker.join();
    EXPECT_EQ(heardAfterStop, 0u);
    NotificationCenter::defaultCenter().removeObserver(token);
    monitors.clear();
    Reachability::setCheckIntervalForTest(Reachability::Duration::zero());
    RunLoop::main().discardPostedBlocksForTest();
}

}  // namespace
}  // namespace platform
