#pragma once

#include <string>
#include <vector>

#include "platform/vxsubstrate/VxValue.h"

// The framework's command layer: command identifiers ("vx.file.new") performed and validated.
// Headless, a command is recorded (journal "command\t<identifier>") and every command is enabled
// unless a test disabled it. Main thread only.

// Performs the command whose identifier `commandId` holds; a value that is not text performs
// nothing.
void VxCommand_performCommandID(VxValue* commandId);

namespace vx {

class Commands {
public:
    // Whether the command is enabled (the answer menu validation gives).
    static bool isEnabled(const VxValue* commandId);
    static std::vector<std::string> performedForTest();
    static void setEnabledForTest(const std::string& identifier, bool enabled);
    static void resetForTest();
};

}  // namespace vx
