/*
 * Checks that a menu item validated against a command ID is enabled unless that ID was switched
 * off, and that a null ID is disabled. The command registry is reset before and after the test so
 * its enabled states do not leak into other tests.
 */
#include "platform/vxui/VxCommand.h"

#include <gtest/gtest.h>

#include "platform/appkit/Menu.h"
#include "platform/foundation/Journal.h"
#include "platform/vxsubstrate/VxValue.h"
#include "tests/platform/vxsubstrate/SubstrateFixture.h"

namespace {

class VxCommandTest : public SubstrateFixture {};

TEST_F(VxCommandTest, MenuValidationAnswersWhetherTheCommandIsEnabled) {
    vx::Commands::resetForTest();
    platform::Journal::clearForTest();
    const platform::MenuItem item("Paste", "paste:");
    VxValue* paste = VxValue_makeString("vx.edit.paste");
    VxValue* copy = VxValue_makeString("vx.edit.copy");
    EXPECT_TRUE(validateMenuItemFromVxCommand(item, paste));
    vx::Commands::setEnabled("vx.edit.paste", false);
    EXPECT_FALSE(validateMenuItemFromVxCommand(item, paste));
    EXPECT_TRUE(validateMenuItemFromVxCommand(item, copy)) << "only that command is off";
    EXPECT_FALSE(validateMenuItemFromVxCommand(item, nullptr)) << "no command, nothing to enable";
    vx::Commands::setEnabled("vx.edit.paste", true);
    EXPECT_TRUE(validateMenuItemFromVxCommand(item, paste));
    // Only the two setEnabled calls are journaled, each with the new state as NO or YES, so
    // validating a menu item writes nothing.
    EXPECT_EQ(platform::Journal::linesForTest(),
              (std::vector<std::string>{"command enabled\tvx.edit.paste\tNO", "command enabled\tvx.edit.paste\tYES"}));
    VxValue_release(paste);
    VxValue_release(copy);
    vx::Commands::resetForTest();
}

}  // namespace
