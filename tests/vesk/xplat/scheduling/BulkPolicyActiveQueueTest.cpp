/*
 * Tests BulkPolicyActiveQueue through ActiveQueueFixture, which submits StaticProviders by token
 * and work count and records the token of each pick made by next(). Judging by the test with room
 * for two and three submissions, which leaves one waiting in pq, the fixture's argument bounds how
 * many providers are admitted to the active queue. The tests check the round-robin order of the
 * active queue, the skipping of providers without work, and removal under the cursor. They also
 * check admission from the waiting queue at the end of a pass, and the empty case.
 */
#include "vesk/xplat/scheduling/BulkPolicyActiveQueue.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/vesk/ActiveQueueFixture.h"
#include "tests/support/vesk/AssertRecorder.h"
#include "tests/support/vesk/FakeTransfer.h"
#include "tests/support/vesk/Gate.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/support/vesk/ManualClock.h"
#include "tests/support/vesk/StaticProvider.h"
#include "vesk/xplat/scheduling/PriorityQueueImpl.h"

namespace {

using vesktest::StaticProvider;

using BulkQueueFixture = vesktest::ActiveQueueFixture<vesk::BulkPolicyActiveQueue>;

// The expected order shows that a pick does not run a count down here: provider 3, which reports
// 1, is still picked in every round, and all three stay active.
TEST(BulkPolicyActiveQueueTest, ServesAdmittedProvidersInTurnOneEach) {
    BulkQueueFixture f(3);
    f.submit(1, 3);
    f.submit(2, 2);
    f.submit(3, 1);
    EXPECT_EQ(f.next(9), (std::vector<unsigned long>{1, 2, 3, 1, 2, 3, 1, 2, 3}));
    EXPECT_EQ(f.active.size(), 3u);
}

TEST(BulkPolicyActiveQueueTest, SkipsProvidersWithoutWork) {
    BulkQueueFixture f(3);
    f.submit(1);
    auto second = f.submit(2);
    f.submit(3);
    EXPECT_EQ(f.next(3), (std::vector<unsigned long>{1, 2, 3}));
    // Provider 2 stays in the active queue with no work, so the following rounds pass over it
    // rather than drop it.
    second->setWork(0);
    EXPECT_EQ(f.next(4), (std::vector<unsigned long>{1, 3, 1, 3}));
}

// next() gives token 0 when no active provider has work.
TEST(BulkPolicyActiveQueueTest, NothingWithWorkGivesNothingAndStartsOverAtTheFront) {
    BulkQueueFixture f(2);
    auto a = f.submit(1);
    auto b = f.submit(2);
    EXPECT_EQ(f.next(2), (std::vector<unsigned long>{1, 2}));
    a->setWork(0);
    b->setWork(0);
    EXPECT_EQ(f.next(), 0u);
    b->setWork(1);
    // Provider 1 still has no work, so the rescan from the front passes over it and lands on 2.
    EXPECT_EQ(f.next(), 2u);
}

TEST(BulkPolicyActiveQueueTest, RemovingTheProviderUnderTheCursorMovesToTheNext) {
    BulkQueueFixture f(3);
    auto a = f.submit(1, 3);
    auto b = f.submit(2, 2);
    f.submit(3, 1);
    EXPECT_EQ(f.next(4), (std::vector<unsigned long>{1, 2, 3, 1}));  // the cursor now stands on 2
    // Removing the provider the cursor stands on moves the turn to 3, the one after it, and not
    // back to 1.
    EXPECT_TRUE(f.active.removeWorkProvider(b));
    EXPECT_EQ(f.next(3), (std::vector<unsigned long>{3, 1, 3}));
    // The second removal finds nothing, so it reports false.
    EXPECT_FALSE(f.active.removeWorkProvider(b));
}

TEST(BulkPolicyActiveQueueTest, AdmitsWaitingProvidersAsRoomIsMade) {
    BulkQueueFixture f(2);
    auto a = f.submit(1, 3);
    f.submit(2, 2);
    f.submit(3, 1);
    // Only 1 and 2 fit, so 3 waits in pq and is never picked here.
    EXPECT_EQ(f.next(4), (std::vector<unsigned long>{1, 2, 1, 2}));
    EXPECT_EQ(f.pq.size(), 1u);
    EXPECT_TRUE(f.active.removeWorkProvider(a));
    // The end of the pass admits the waiting one at the front, and it gets its turn at once.
    EXPECT_EQ(f.next(4), (std::vector<unsigned long>{3, 2, 3, 2}));
}

TEST(BulkPolicyActiveQueueTest, ProvidersSubmittedDuringAPassAreAdmittedBeforeTheCursor) {
    BulkQueueFixture f(4);
    f.submit(1);
    EXPECT_EQ(f.next(), 1u);
    // Providers 2 and 3 are submitted after 1 has had its turn, while the pass is still open.
    f.submit(2);
    f.submit(3);
    // One pass: 1 at the front; the pass ends, two more are admitted, the first of them at once.
    EXPECT_EQ(f.next(6), (std::vector<unsigned long>{2, 3, 1, 2, 3, 1}));
}

TEST(BulkPolicyActiveQueueTest, EmptyQueuesGiveNothing) {
    BulkQueueFixture f(2);
    EXPECT_EQ(f.next(), 0u);
    // With nothing submitted, removing any provider reports false.
    EXPECT_FALSE(f.active.removeWorkProvider(std::make_shared<StaticProvider>(1, 0, 1)));
}

}  // namespace
