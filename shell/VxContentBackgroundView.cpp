/*
 * Registers the view by its class name, paints every dirty area with one cached grey, and offers
 * each key press and release to the shared lights-out handler before the base view sees it.
 */
#include "shell/VxContentBackgroundView.h"

#include "platform/foundation/ClassRegistry.h"
#include "platform/vxui/VxLightsOut.h"

namespace {

platform::ClassRegistrar<VxContentBackgroundView> vxContentBackgroundViewRegistrar("VxContentBackgroundView");

}  // namespace

const platform::Color& VxContentBackgroundView::backgroundColor() {
    static const platform::Color color = platform::Color::calibratedWhite(0.5, 1.0);
    return color;
}

void VxContentBackgroundView::keyDown(const platform::Event& event) {
    // true marks a press and false a release; an event the handler takes is not passed on to the
    // base view.
    if (!VxLightsOut::sharedInstance().handleKeyEvent(event, true)) {
        platform::View::keyDown(event);
    }
}

void VxContentBackgroundView::keyUp(const platform::Event& event) {
    if (!VxLightsOut::sharedInstance().handleKeyEvent(event, false)) {
        platform::View::keyUp(event);
    }
}

void VxContentBackgroundView::drawRect(const platform::Rect& dirtyRect) {
    platform::SetFillColor(backgroundColor());
    platform::RectFill(dirtyRect);
}
