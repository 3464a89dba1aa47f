#include "platform/appkit/View.h"

#include <algorithm>
#include <sstream>

#include "platform/foundation/Journal.h"

namespace platform {

View::View(std::string name, Rect frame) : name_(std::move(name)), frame_(frame) {}

void View::addSubview(const std::shared_ptr<View>& view) {
    if (!view || view.get() == this) {
        return;
    }
    view->removeFromSuperview();
    subviews_.push_back(view);
    view->superview_ = weak_from_this();
    std::ostringstream frame;
    frame << view->frame_.x << ' ' << view->frame_.y << ' ' << view->frame_.width << ' ' << view->frame_.height;
    Journal::record("view", {"added", view->name_, name_, frame.str(), std::to_string(view->autoresizingMask_)});
}

void View::removeFromSuperview() {
    std::shared_ptr<View> parent = superview_.lock();
    superview_.reset();
    if (parent) {
        auto& siblings = parent->subviews_;
        siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                      [this](const std::shared_ptr<View>& v) { return v.get() == this; }),
                       siblings.end());
    }
}

}  // namespace platform
