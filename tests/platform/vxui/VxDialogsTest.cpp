/*
 * Checks how VxDialogs_confirm picks an answer without showing a dialog. It uses answers queued by
 * the test or parsed from the VXSTANDIN_ANSWERS environment variable, in order, and returns 2 for
 * the second button once none are left. Each confirm is journaled with its four texts and its
 * answer. The fixture clears the variable and resets dialogs, commands and the journal around each
 * test, so no queue carries over.
 */
#include "platform/vxui/VxDialogs.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/foundation/Journal.h"
#include "platform/vxui/VxCommand.h"

namespace {

class VxDialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("VXSTANDIN_ANSWERS");
        vx::Dialogs::resetForTest();
        vx::Commands::resetForTest();
        platform::Journal::clearForTest();
    }
    void TearDown() override {
        ::unsetenv("VXSTANDIN_ANSWERS");
        vx::Dialogs::resetForTest();
        vx::Commands::resetForTest();
    }
};

int confirm() { return VxDialogs_confirm("Reset?", "All preferences...", "Reset Preferences", "Start Normally", 0); }

TEST_F(VxDialogsTest, UnansweredConfirmChoosesTheSecondButton) {
    EXPECT_EQ(2, confirm());
    EXPECT_EQ(std::vector<std::string>{"confirm\tReset?\tAll preferences...\tReset Preferences\tStart Normally\t2"},
              platform::Journal::linesForTest());
}

TEST_F(VxDialogsTest, QueuedAnswersAreUsedInOrder) {
    vx::Dialogs::queueConfirmAnswerForTest(1);
    vx::Dialogs::queueConfirmAnswerForTest(2);
    vx::Dialogs::queueConfirmAnswerForTest(7);  // anything but 1 is the second button
    EXPECT_EQ(1, confirm());
    EXPECT_EQ(2, confirm());
    EXPECT_EQ(2, confirm());
    EXPECT_EQ(2, confirm());
}

TEST_F(VxDialogsTest, AnswersFromTheEnvironment) {
    struct Case {
        const char* name;
        const char* env;
        std::vector<int> expected;
    };
    // Only confirm:N entries count, taken in order, and alert entries, non-numeric values and
    // empty entries are skipped. When the list runs out the answer is 2, so "confirm:2,confirm:1"
    // yields 2, 1, then 2.
    const Case cases[] = {
        {"one", "confirm:1", {1, 2}},
        {"two in order", "confirm:2,confirm:1", {2, 1, 2}},
        {"other dialogs skipped", "alert:1,confirm:1", {1, 2}},
        {"malformed ignored", "confirm:x,confirm:1,", {1, 2}},
        {"empty", "", {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("VXSTANDIN_ANSWERS", c.env, 1);
        // Reset after setenv so the answers come from the value just set.
        vx::Dialogs::resetForTest();
        std::vector<int> answers;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            answers.push_back(confirm());
        }
        EXPECT_EQ(c.expected, answers);
    }
}

TEST_F(VxDialogsTest, CommandsAreRecordedAndEnabledUnlessDisabled) {
    VxValue* newCatalog = VxValue_makeString("vx.file.new");
    // The extra retain is balanced by the second release at the end.
    VxValue_retain(newCatalog);
    VxCommand_performCommandID(newCatalog);
    // A null ID is not recorded, so exactly one performed entry is expected.
    VxCommand_performCommandID(nullptr);
    EXPECT_EQ(std::vector<std::string>{"vx.file.new"}, vx::Commands::performedForTest());
    EXPECT_TRUE(vx::Commands::isEnabled(newCatalog));
    vx::Commands::setEnabledForTest("vx.file.new", false);
    EXPECT_FALSE(vx::Commands::isEnabled(newCatalog));
    EXPECT_FALSE(vx::Commands::isEnabled(nullptr));
    VxValue_release(newCatalog);
    VxValue_release(newCatalog);
}

}  // namespace
