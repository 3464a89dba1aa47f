/*
 * Implements the view tree. Views own their subviews through shared pointers and point back weakly
 * to the superview. Key events climb that chain until a view takes them, and display draws into a
 * private context and journals each fill.
 */
#include "platform/appkit/View.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "platform/foundation/ClassRegistry.h"
#include "platform/foundation/Journal.h"

namespace platform {

namespace {

ClassRegistrar<View> viewRegistrar("NSView");

}  // namespace

View::View(std::string name, Rect frame) : name_(std::move(name)), frame_(frame) {}

std::optional<Rect> View::parseFrame(const std::string& text) {
    Rect r;
    char extra = 0;
    // sscanf returns 5 when anything but white space follows the four numbers, so "0 0 100 50 x"
    // is refused. "0 0 -1 5" fails the size check, and the negated comparisons refuse NaN sizes
    // too.
    if (std::sscanf(text.c_str(), "%lf %lf %lf %lf %c", &r.x, &r.y, &r.width, &r.height, &extra) != 4 ||
        !(r.width >= 0) || !(r.height >= 0)) {
        return std::nullopt;
    }
    return r;
}

bool View::initWithCoder(NibCoder& coder) {
    name_ = coder.decodeString("name");
    if (name_.empty()) {
        // className() is virtual, so an unnamed view of a subclass takes the subclass's class
        // name.
        name_ = className();
    }
    if (std::optional<Rect> frame = parseFrame(coder.decodeString("frame"))) {
        frame_ = *frame;
    }
    // Negative masks are ignored, and the mask keeps its previous value.
    if (std::optional<int64_t> mask = coder.decodeInteger("autoresizingMask"); mask && *mask >= 0) {
        autoresizingMask_ = static_cast<unsigned>(*mask);
    }
    return true;
}

std::vector<GraphicsContext::Fill> View::display() {
    GraphicsContext context;
    {
        GraphicsContext::Scope scope(context);
        drawRect(bounds());
    }
    for (const auto& fill : context.fills()) {
        Journal::record("fill", {name_, GraphicsContext::describe(fill.color), GraphicsContext::describe(fill.rect)});
    }
    return context.fills();
}

void View::keyDown(const Event& event) {
    if (std::shared_ptr<View> parent = superview()) {
        parent->keyDown(event);
        return;
    }
    Journal::record("key", {"unhandled", "down", event.characters});
}

void View::keyUp(const Event& event) {
    if (std::shared_ptr<View> parent = superview()) {
        parent->keyUp(event);
        return;
    }
    Journal::record("key", {"unhandled", "up", event.characters});
}

void View::addSubview(const std::shared_ptr<View>& view) {
    if (!view || view.get() == this) {
        return;
    }
    // Leaving the old superview first keeps a view in a single subview list. Re-adding a view to
    // the same parent moves it to the end.
    view->removeFromSuperview();
    subviews_.push_back(view);
    // weak_from_this is empty unless this view is owned by a shared_ptr, so only such a superview
    // is recorded as the back reference.
    view->superview_ = weak_from_this();
    Journal::record("view", {"added", view->name_, name_, GraphicsContext::describe(view->frame_),
                             std::to_string(view->autoresizingMask_)});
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
