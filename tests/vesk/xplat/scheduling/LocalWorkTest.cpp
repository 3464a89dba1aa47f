#include "vesk/xplat/scheduling/LocalWork.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/vesk/StaticProvider.h"

namespace {

// What its transfer reads from a unit that sends nothing: 200 once its step came to its end, none
// when the step stopped at the question whether to stop (asked by stopWork, as a cancellation
// asks every running unit), and no finish at all when the step threw (the transfer records that).
TEST(LocalWorkTest, TheStatusSaysWhetherTheStepCameToItsEnd) {
    enum class Step { Ends, StopsWhenAsked, Throws };
    const struct Row {
        const char* name;
        Step step;
        bool stopFirst;
        bool finished;
        int status;
    } rows[] = {
        {"a step that ends", Step::Ends, false, true, 200},
        {"a step that ends although asked to stop", Step::Ends, true, true, 200},
        {"a step that stops when asked", Step::StopsWhenAsked, true, true, 0},
        {"a step that is not asked to stop", Step::StopsWhenAsked, false, true, 200},
        {"a step that throws", Step::Throws, false, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto parent = std::make_shared<vesktest::StaticProvider>(3, 0, 1);
        vesk::LocalWork work(parent, [&](const std::function<bool()>& stopAsked) {
            if (row.step == Step::Throws) {
                throw std::runtime_error("the step failed");
            }
            return row.step == Step::Ends || !stopAsked();
        });
        if (row.stopFirst) {
            work.stopWork();
        }
        if (row.step == Step::Throws) {
            EXPECT_THROW(work.startWork(), std::runtime_error);
        } else {
            work.startWork();
        }
        EXPECT_EQ(work.isFinished(), row.finished);
        EXPECT_EQ(work.lastReceivedStatusCode(), row.status);
        EXPECT_EQ(work.lastReceivedError(), VESK_ERROR_NONE);
        EXPECT_EQ(work.parentWorkProvider(), parent);
        EXPECT_FALSE(work.hasTimedOut());
    }
}

}  // namespace
