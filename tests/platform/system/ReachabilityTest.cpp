/*
 * Tests the reachability monitor against loopback listeners that the test opens and closes. The
 * probe connects to a host's port, and a started monitor posts a change notification on the main
 * run loop each time its state changes, also writing a journal line per change. The fixture sets
 * the periodic check interval to ten minutes, so checks come only from startNotifier, checkNow and
 * checkAllNow. It records every notification with its sender's state read at delivery, and waits
 * by running the main loop until enough notifications from one monitor have been heard.
 */
#include "platform/system/Reachability.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/Journal.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/MainRunLoop.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Records every reachability notification with its sender's state at that moment.
class ReachabilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Posted blocks left by an earlier test are dropped first, so no stale notification lands
        // in this test's record.
        RunLoop::main().discardPostedBlocksForTest();
        Journal::clearForTest();
        // Checks come when the test asks; the interval only has to be longer than a test.
        Reachability::setCheckIntervalForTest(std::chrono::minutes(10));
        token_ = NotificationCenter::defaultCenter().addObserver(
            kRReachabilityChangedNotification, nullptr, [this](const Notification& n) {
                // The cast relies on every notification of this name having a Reachability as its
                // sender.
                heard_.push_back({n.sender, static_cast<const Reachability*>(n.sender)->isReachable()});
            });
    }
    void TearDown() override {
        NotificationCenter::defaultCenter().removeObserver(token_);
        // Zero hands the check interval back for other tests; the observer is removed before this,
        // so nothing posted late can reach this fixture's record.
        Reachability::setCheckIntervalForTest(Reachability::Duration::zero());
        RunLoop::main().discardPostedBlocksForTest();
    }

    // The states heard from `monitor`, in order.
    std::vector<bool> heardFrom(const Reachability& monitor) const {
        // Entries are matched by sender address, so the record still answers for a monitor that
        // has since been destroyed.
        std::vector<bool> states;
        for (const auto& h : heard_) {
            if (h.sender == &monitor) {
                states.push_back(h.reachable);
            }
        }
        return states;
    }
    bool waitForCount(const Reachability& monitor, size_t count) {
        // runMainLoopUntil pumps the main loop, where notifications are delivered, until the
        // predicate holds; false means the count was never reached.
        return testsupport::runMainLoopUntil([&] { return heardFrom(monitor).size() >= count; });
    }

    struct Heard {
        // Kept only for comparison by address; it is not dereferenced after recording.
        const void* sender;
        bool reachable;
    };
    std::vector<Heard> heard_;
    NotificationCenter::Token token_ = 0;
};

TEST_F(ReachabilityTest, ProbeConnectsToTheHostsPort) {
    testsupport::LoopbackListener listening;
    testsupport::LoopbackListener closed;
    closed.close();
    struct Case {
        const char* name;
        std::string host;
        uint16_t port;
        bool reachable;
    };
    // Port 0 needs only the name to resolve, while an empty host fails even with a listening port.
    const Case cases[] = {
        {"a listening port", "127.0.0.1", listening.port(), true},
        {"a listening port by the name the hosts file gives", "localhost", listening.port(), true},
        {"a closed port", "127.0.0.1", closed.port(), false},
        {"port 0: the name alone", "127.0.0.1", 0, true},
        {"no host", "", listening.port(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Reachability::probe(c.host, c.port, 2s), c.reachable);
    }
}

TEST_F(ReachabilityTest, EveryChangeIsPostedOnTheMainLoopWithTheStateOfThatChange) {
    testsupport::LoopbackListener server;
    auto monitor = Reachability::reachabilityWithHostName("127.0.0.1", server.port());
    EXPECT_FALSE(monitor->isReachable()) << "unknown until the first check";
    ASSERT_TRUE(monitor->startNotifier());
    // The first check is heard as a change from unknown to reachable.
    ASSERT_TRUE(waitForCount(*monitor, 1));
    EXPECT_TRUE(monitor->isReachable());

    // No change, no notification: the check runs, nothing is heard.
    monitor->checkNow();
    server.close();
    Reachability::checkAllNow();
    // A stray notification from the checkNow above would also reach a count of 2; the sequence
    // check below rules that out.
    ASSERT_TRUE(waitForCount(*monitor, 2));
    EXPECT_FALSE(monitor->isReachable());
    ASSERT_TRUE(server.listen());
    monitor->checkNow();
    ASSERT_TRUE(waitForCount(*monitor, 3));
    EXPECT_EQ(heardFrom(*monitor), (std::vector<bool>{true, false, true}));
    const std::string port = std::to_string(server.port());
    const auto lines = Journal::linesForTest();
    // Two reachable lines and one unreachable match the three changes, so a check that finds no
    // change writes no journal line.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "reachability\t127.0.0.1\t" + port + "\treachable"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "reachability\t127.0.0.1\t" + port + "\tunreachable"), 1);
}

TEST_F(ReachabilityTest, TwoMonitorsForTwoHostsReportTheirOwnStates) {
    testsupport::LoopbackListener first;
    testsupport::LoopbackListener second;
    second.close();
    auto a = Reachability::reachabilityWithHostName("127.0.0.1", first.port());
    // b differs from a in both the host string and the state, so each can only report its own.
    auto b = Reachability::reachabilityWithHostName("localhost", second.port());
    ASSERT_TRUE(a->startNotifier());
    ASSERT_TRUE(b->startNotifier());
    ASSERT_TRUE(waitForCount(*a, 1));
    ASSERT_TRUE(waitForCount(*b, 1));
    EXPECT_EQ(heardFrom(*a), std::vector<bool>{true});
    EXPECT_EQ(heardFrom(*b), std::vector<bool>{false});
    ASSERT_TRUE(second.listen());
    // One checkAllNow rechecks both monitors, yet only b changed, so a hears nothing new.
    Reachability::checkAllNow();
    ASSERT_TRUE(waitForCount(*b, 2));
    EXPECT_EQ(heardFrom(*b), (std::vector<bool>{false, true}));
    EXPECT_EQ(heardFrom(*a), std::vector<bool>{true});
}

TEST_F(ReachabilityTest, NothingIsPostedAfterStopNotifier) {
    testsupport::LoopbackListener server;
    auto monitor = Reachability::reachabilityWithHostName("127.0.0.1", server.port());
    ASSERT_TRUE(monitor->startNotifier());
    // Stopped in the same turn: the first check may already be on its way, and is dropped.
    monitor->stopNotifier();
    testsupport::runMainLoopUntil([] { return false; }, 300ms);
    EXPECT_TRUE(heardFrom(*monitor).empty());
    // The dropped check left the state unknown, which isReachable reports as false.
    EXPECT_FALSE(monitor->isReachable());
    // Started again, it reports; destroyed while checks are asked for, it reports nothing more.
    ASSERT_TRUE(monitor->startNotifier());
    ASSERT_TRUE(monitor->startNotifier()) << "starting twice is starting once";
    ASSERT_TRUE(waitForCount(*monitor, 1));
    // Only the address is kept, so notifications from the destroyed monitor can still be counted.
    const void* gone = monitor.get();
    server.close();
    Reachability::checkAllNow();
    monitor.reset();
    testsupport::runMainLoopUntil([] { return false; }, 300ms);
    size_t fromGone = 0;
    for (const auto& h : heard_) {
        fromGone += h.sender == gone ? 1 : 0;
    }
    // The one entry is the reachable report from the restart; the change that checkAllNow could
    // find for the closed port never reaches the observer once the monitor is destroyed.
    EXPECT_EQ(fromGone, 1u);
}

TEST_F(ReachabilityTest, AMonitorForNoHostCannotStart) {
    auto monitor = Reachability::reachabilityWithHostName("", 80);
    // An empty host cannot start, in line with probe returning false for no host.
    EXPECT_FALSE(monitor->startNotifier());
    EXPECT_FALSE(monitor->isReachable());
    monitor->checkNow();  // nothing to check
    testsupport::runMainLoopUntil([] { return false; }, 100ms);
    // heard_ holds notifications from every sender, so empty means nothing at all was posted.
    EXPECT_TRUE(heard_.empty());
}

}  // namespace
}  // namespace platform
