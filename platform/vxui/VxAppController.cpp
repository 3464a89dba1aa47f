/*
 * Tracks the shared controller and the answers it gives at quit time, held in file-wide state that
 * tests can set. Terminating closes the main Lua universe.
 */
#include "platform/vxui/VxAppController.h"

#include "platform/foundation/Journal.h"
#include "platform/vxkernel/LuaUniverse.h"

namespace {

// Main thread only.
struct ControllerState {
    VxAppController* shared = nullptr;
    bool progressPreventsQuitting = false;
    bool shouldExit = true;
    // The defaults allow quitting at once: no progress blocks it, exit is wanted, and the reply is
    // Now.
    platform::TerminateReply baseReply = platform::TerminateReply::Now;
};

ControllerState& controllerState() {
    static ControllerState s;
    return s;
}

}  // namespace

// The most recently constructed controller becomes the shared one.
VxAppController::VxAppController() { controllerState().shared = this; }

VxAppController::~VxAppController() {
    // Clears only when this is still the shared one, so destroying an older controller leaves a
    // newer one in place.
    if (controllerState().shared == this) {
        controllerState().shared = nullptr;
    }
}

VxAppController* VxAppController::sharedInstance() { return controllerState().shared; }

void VxAppController::setScreenMode(int mode) {
    // Modes outside 0 to 3 are ignored and not journaled.
    if (mode < 0 || mode > 3) {
        return;
    }
    screenMode_ = mode;
    platform::Journal::record("screenMode", {std::to_string(mode)});
}

bool VxAppController::progressCenterActivityPreventsQuitting() const {
    return controllerState().progressPreventsQuitting;
}

bool VxAppController::applicationShouldExit() const { return controllerState().shouldExit; }

platform::TerminateReply VxAppController::applicationShouldTerminate(platform::Application&) {
    return controllerState().baseReply;
}

void VxAppController::applicationWillTerminate(platform::Application&) { VxLuaUniverse_closeMainUniverse(); }

void VxAppController::setProgressCenterActivityPreventsQuittingForTest(bool prevents) {
    controllerState().progressPreventsQuitting = prevents;
}

void VxAppController::setApplicationShouldExitForTest(bool shouldExit) { controllerState().shouldExit = shouldExit; }

void VxAppController::setBaseTerminateReplyForTest(platform::TerminateReply reply) {
    controllerState().baseReply = reply;
}

void VxAppController::resetForTest() {
    VxAppController* shared = controllerState().shared;
    // Restores the defaults but keeps the shared pointer, so the existing controller stays
    // reachable.
    controllerState() = ControllerState{};
    controllerState().shared = shared;
}
