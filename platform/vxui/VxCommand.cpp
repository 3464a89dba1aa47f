#include "platform/vxui/VxCommand.h"

#include <set>

#include "platform/foundation/Journal.h"

namespace {

struct CommandState {
    std::vector<std::string> performed;
    std::set<std::string> disabled;
};

CommandState& state() {
    static CommandState s;
    return s;
}

}  // namespace

void VxCommand_performCommandID(VxValue* commandId) {
    std::optional<std::string> id = vx::Value::string(commandId);
    if (!id) {
        return;
    }
    state().performed.push_back(*id);
    platform::Journal::record("command", {*id});
}

bool validateMenuItemFromVxCommand(const platform::MenuItem&, const VxValue* commandId) {
    return vx::Commands::isEnabled(commandId);
}

namespace vx {

bool Commands::isEnabled(const VxValue* commandId) {
    std::optional<std::string> id = Value::string(commandId);
    return id && state().disabled.count(*id) == 0;
}

std::vector<std::string> Commands::performedForTest() {
    return state().performed;
}

void Commands::setEnabled(const std::string& identifier, bool enabled) {
    if (enabled) {
        state().disabled.erase(identifier);
    } else {
        state().disabled.insert(identifier);
    }
    platform::Journal::record("command enabled", {identifier, enabled ? "YES" : "NO"});
}

void Commands::setEnabledForTest(const std::string& identifier, bool enabled) {
    setEnabled(identifier, enabled);
}

void Commands::resetForTest() {
    state() = CommandState{};
}

}  // namespace vx
