/*
 * Keeps the command layer's process-wide state in one function-local static: performed identifiers
 * in call order and a set of disabled ones. Performing appends and journals, setEnabled edits the
 * set, and isEnabled and menu validation read it, so a command counts as enabled unless it is in
 * the set.
 */
#include "platform/vxui/VxCommand.h"

#include <set>

#include "platform/foundation/Journal.h"

namespace {

struct CommandState {
    std::vector<std::string> performed;
    std::set<std::string> disabled;
};

CommandState& commandState() {
    static CommandState s;
    return s;
}

}  // namespace

void VxCommand_performCommandID(VxValue* commandId) {
    std::optional<std::string> id = vx::Value::string(commandId);
    if (!id) {
        return;
    }
    commandState().performed.push_back(*id);
    platform::Journal::record("command", {*id});
}

bool validateMenuItemFromVxCommand(const platform::MenuItem&, const VxValue* commandId) {
    return vx::Commands::isEnabled(commandId);
}

namespace vx {

bool Commands::isEnabled(const VxValue* commandId) {
    std::optional<std::string> id = Value::string(commandId);
    // A value that yields no text leaves the optional empty and is reported disabled.
    return id && commandState().disabled.count(*id) == 0;
}

std::vector<std::string> Commands::performedForTest() { return commandState().performed; }

void Commands::setEnabled(const std::string& identifier, bool enabled) {
    if (enabled) {
        commandState().disabled.erase(identifier);
    } else {
        commandState().disabled.insert(identifier);
    }
    platform::Journal::record("command enabled", {identifier, enabled ? "YES" : "NO"});
}

void Commands::setEnabledForTest(const std::string& identifier, bool enabled) { setEnabled(identifier, enabled); }

// Assigning a fresh state clears both the performed list and the disabled set.
void Commands::resetForTest() { commandState() = CommandState{}; }

}  // namespace vx
