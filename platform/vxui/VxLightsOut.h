#pragma once

#include "platform/appkit/Event.h"

// The framework's lights-out mode: the interface around the photo dims in steps, so that only the
// photo stays lit. Views offer it their key events first.
//
// Headless it is a model of its key handling: the key "l" without modifiers moves to the next
// level (0 lit, 1 dimmed, 2 lights out, then lit again) on key down, and the key up of that key is
// taken as well; every other key is left to the view. A change is journaled as
// "lightsOut\t<level>".
//
// Threads: main thread only.
class VxLightsOut {
public:
    static VxLightsOut& sharedInstance();

    // handleKeyEvent:wasKeyDown: YES when lights-out mode took the event.
    bool handleKeyEvent(const platform::Event& event, bool wasKeyDown);
    int level() const { return level_; }

    static void resetForTest();

private:
    int level_ = 0;
};
