/*
 * Holds the lights-out level in a singleton that is never destroyed and steps it through the
 * levels.
 */
#include "platform/vxui/VxLightsOut.h"

#include <string>

#include "platform/foundation/Journal.h"

namespace {

constexpr int kLevels = 3;

}  // namespace

VxLightsOut& VxLightsOut::sharedInstance() {
    static auto* instance = new VxLightsOut;
    return *instance;
}

bool VxLightsOut::handleKeyEvent(const platform::Event& event, bool wasKeyDown) {
    if (event.characters != "l" || event.modifierFlags != 0) {
        return false;
    }
    if (wasKeyDown) {
        // Wraps modulo kLevels: from level 2 the next key down gives 0.
        level_ = (level_ + 1) % kLevels;
        platform::Journal::record("lightsOut", {std::to_string(level_)});
    }
    // Key up of the same key also returns true, so the view receives neither half of the press.
    return true;
}

void VxLightsOut::resetForTest() { sharedInstance().level_ = 0; }
