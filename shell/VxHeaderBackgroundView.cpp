#include "shell/VxHeaderBackgroundView.h"

#include "platform/foundation/ClassRegistry.h"

namespace {

platform::ClassRegistrar<VxHeaderBackgroundView> vxHeaderBackgroundViewRegistrar("VxHeaderBackgroundView");

}  // namespace

void VxHeaderBackgroundView::drawRect(const platform::Rect&) {
    const platform::Rect b = bounds();
    // The band 15 points short of the full height, then the line and its ticks in a lighter grey.
    platform::SetFillColor(platform::Color::calibratedWhite(0.0, 0.9));
    platform::RectFill(platform::Rect{b.x, b.y, b.width, b.height - 15});
    platform::SetFillColor(platform::Color::calibratedWhite(0.2, 1.0));
    platform::RectFill(platform::Rect{b.x + 15, 2, b.width - 30, 1});
    platform::RectFill(platform::Rect{b.x + 15, 0, 1, 2});
    // At the line's last point.
    platform::RectFill(platform::Rect{b.x + b.width - 16, 0, 1, 2});
}
