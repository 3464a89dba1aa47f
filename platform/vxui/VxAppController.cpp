#include "platform/vxui/VxAppController.h"

#include "platform/foundation/Journal.h"
#include "platform/vxkernel/LuaUniverse.h"

namespace {

// Main thread only.
struct ControllerState {
    VxAppController* shared = nullptr;
    bool progressPreventsQuitting = false;
    bool shouldExit = true;
    platform::TerminateReply baseReply = platform::TerminateReply::Now;
};

ControllerState& state() {
    static ControllerState s;
    return s;
}

}  // namespace

VxAppController::VxAppController() {
    state().shared = this;
}

VxAppController::~VxAppController() {
    if (state().shared == this) {
        state().shared = nullptr;
    }
}

VxAppController* VxAppController::sharedInstance() {
    return state().shared;
}

void VxAppController::setScreenMode(int mode) {
    if (mode < 0 || mode > 3) {
        return;
    }
    screenMode_ = mode;
    platform::Journal::record("screenMode", {std::to_string(mode)});
}

bool VxAppController::progressCenterActivityPreventsQuitting() const {
    return state().progressPreventsQuitting;
}

bool VxAppController::applicationShouldExit() const {
    return state().shouldExit;
}

platform::TerminateReply VxAppController::applicationShouldTerminate(platform::Application&) {
    return state().baseReply;
}

void VxAppController::applicationWillTerminate(platform::Application&) {
    VxLuaUniverse_closeMainUniverse();
}

void VxAppController::setProgressCenterActivityPreventsQuittingForTest(bool prevents) {
    state().progressPreventsQuitting = prevents;
}

void VxAppController::setApplicationShouldExitForTest(bool shouldExit) {
    state().shouldExit = shouldExit;
}

void VxAppController::setBaseTerminateReplyForTest(platform::TerminateReply reply) {
    state().baseReply = reply;
}

void VxAppController::resetForTest() {
    VxAppController* shared = state().shared;
    state() = ControllerState{};
    state().shared = shared;
}
