/*
 * Checks that NullWork, built around a parent provider, counts as finished only once startWork has
 * run, since stopWork alone leaves it unfinished. It also checks that NullWork reports its parent,
 * status 0, error 0 and no timeout.
 */
#include "vesk/xplat/scheduling/NullWork.h"

#include <gtest/gtest.h>

#include "tests/support/Eventually.h"
#include "tests/support/vesk/AssertRecorder.h"
#include "tests/support/vesk/FakeTransfer.h"
#include "tests/support/vesk/Gate.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/support/vesk/ManualClock.h"
#include "tests/support/vesk/StaticProvider.h"

namespace {

TEST(NullWorkTest, IsFinishedOnlyAfterStartWorkAndReportsNothingElse) {
    auto parent = std::make_shared<vesktest::StaticProvider>(3, 0, 1);
    vesk::NullWork work(parent);
    EXPECT_FALSE(work.isFinished());
    // Stopping before a start does not mark it finished.
    work.stopWork();
    EXPECT_FALSE(work.isFinished());
    work.startWork();
    EXPECT_TRUE(work.isFinished());
    EXPECT_EQ(work.parentWorkProvider(), parent);
    EXPECT_EQ(work.lastReceivedStatusCode(), 0);
    EXPECT_EQ(work.lastReceivedError(), 0);
    EXPECT_FALSE(work.hasTimedOut());
}

}  // namespace
