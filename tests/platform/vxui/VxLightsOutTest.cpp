/*
 * Drives the shared lights-out controller with one ordered table of key events, so each case
 * starts from the level the previous case left. Only a plain lowercase l is taken. Its key-down
 * moves the level through 1, 2 and 0 in turn and journals each new level, while its key-up is
 * taken without a change.
 */
#include "platform/vxui/VxLightsOut.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/Journal.h"
#include "platform/vxui/VxMenuMac.h"

namespace {

using platform::Event;

TEST(VxLightsOutTest, TheLKeyStepsThroughTheLevelsAndOtherKeysAreLeftAlone) {
    VxLightsOut::resetForTest();
    platform::Journal::clearForTest();
    VxLightsOut& lights = VxLightsOut::sharedInstance();
    struct Case {
        const char* name;
        Event event;
        bool down;
        bool taken;
        int level;
    };
    const Case cases[] = {
        {"l down: dimmed", {Event::Type::KeyDown, "l", 0}, true, true, 1},
        {"l up: taken, no change", {Event::Type::KeyUp, "l", 0}, false, true, 1},
        {"another key", {Event::Type::KeyDown, "x", 0}, true, false, 1},
        {"l with Command held is a menu key", {Event::Type::KeyDown, "l", kVxModifierCommand}, true, false, 1},
        {"capital L", {Event::Type::KeyDown, "L", 0}, true, false, 1},
        {"l down: lights out", {Event::Type::KeyDown, "l", 0}, true, true, 2},
        {"l down: lit again", {Event::Type::KeyDown, "l", 0}, true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // handleKeyEvent returns whether the key was consumed, so Command-l and capital L are
        // passed on and leave the level as it was.
        EXPECT_EQ(lights.handleKeyEvent(c.event, c.down), c.taken);
        EXPECT_EQ(lights.level(), c.level);
    }
    EXPECT_EQ(platform::Journal::linesForTest(),
              (std::vector<std::string>{"lightsOut\t1", "lightsOut\t2", "lightsOut\t0"}));
}

}  // namespace
