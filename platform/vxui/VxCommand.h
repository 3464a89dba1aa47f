#pragma once

#include <string>
#include <vector>

#include "platform/vxsubstrate/VxValue.h"

// The framework's command layer: command identifiers ("vx.file.new") performed and validated.
// Headless, a command is recorded (journal "command\t<identifier>") and every command is enabled
// unless the scripting layer (or a test) disabled it. Main thread only.

// Performs the command whose identifier `commandId` holds; a value that is not text performs
// nothing.
void VxCommand_performCommandID(VxValue* commandId);

namespace platform {
class MenuItem;
}  // namespace platform

// Menu validation through the command layer: YES when the command `commandId` names is enabled.
// (The framework may also adjust the item; headless there is nothing to adjust.)
bool validateMenuItemFromVxCommand(const platform::MenuItem& item, const VxValue* commandId);

namespace vx {

class Commands {
public:
    // Whether the command is enabled (the answer menu validation gives).
    static bool isEnabled(const VxValue* commandId);
    // The scripting layer turns a command off (and on again); journaled as
    // "command enabled	<identifier>	<YES|NO>".
    static void setEnabled(const std::string& identifier, bool enabled);
    static std::vector<std::string> performedForTest();
    static void setEnabledForTest(const std::string& identifier, bool enabled);
    static void resetForTest();
};

}  // namespace vx
