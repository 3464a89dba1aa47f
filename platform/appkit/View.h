#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Event.h"
#include "platform/appkit/Geometry.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/NibCoder.h"
#include "platform/foundation/Object.h"

namespace platform {

// A view: a rectangle of a window with subviews, which draws itself and receives key events.
// Headless nothing reaches a screen; what a person would see is journaled:
//   "view\tadded\t<subview>\t<superview>\t<x> <y> <width> <height>\t<autoresizing mask>"
//   "fill\t<view>\t<r> <g> <b> <a>\t<x> <y> <width> <height>"   each fill of display()
//   "key\tunhandled\t<down|up>\t<characters>"                     a key event no view took
//
// Views come from nibs too (NibLoader): a view's description has "class" (NSView by default),
// "name", "frame" ("<x> <y> <width> <height>") and "autoresizingMask".
//
// Threads: main thread only. Lifetime: a view owns its subviews; a subview refers back to its
// superview without owning it.
class View : public Object, public NibDecodable, public std::enable_shared_from_this<View> {
public:
    // Autoresizing mask bits.
    static constexpr unsigned kWidthSizable = 2;
    static constexpr unsigned kHeightSizable = 16;

    View() = default;
    explicit View(std::string name, Rect frame = {});

    std::string className() const override { return "NSView"; }
    // The name (the class name when the description gives none), the frame and the mask.
    bool initWithCoder(NibCoder& coder) override;
    // "<x> <y> <width> <height>" with non-negative sizes; nothing otherwise.
    static std::optional<Rect> parseFrame(const std::string& text);

    const std::string& name() const { return name_; }
    const Rect& frame() const { return frame_; }
    void setFrame(const Rect& frame) { frame_ = frame; }
    // The frame in the view's own coordinates.
    Rect bounds() const { return Rect{0, 0, frame_.width, frame_.height}; }
    unsigned autoresizingMask() const { return autoresizingMask_; }
    void setAutoresizingMask(unsigned mask) { autoresizingMask_ = mask; }
    // The view's tag; -1 unless a class answers another.
    virtual long tag() const { return -1; }
    // Whether the view fills every point it draws; NO by default.
    virtual bool isOpaque() const { return false; }

    // Draws the part `dirtyRect` of the view into the current graphics context. The base draws
    // nothing.
    virtual void drawRect(const Rect& dirtyRect) {}
    // Draws the whole view (drawRect with its bounds) into a context of its own, journals the fills
    // and returns them.
    std::vector<GraphicsContext::Fill> display();

    // Key events: the base passes them on to the superview; a view without one leaves the event
    // unhandled.
    virtual void keyDown(const Event& event);
    virtual void keyUp(const Event& event);

    // Adds `view` last; a view that had another superview leaves it.
    void addSubview(const std::shared_ptr<View>& view);
    void removeFromSuperview();
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    std::shared_ptr<View> superview() const { return superview_.lock(); }

private:
    std::string name_;
    Rect frame_;
    unsigned autoresizingMask_ = 0;
    std::vector<std::shared_ptr<View>> subviews_;
    std::weak_ptr<View> superview_;
};

}  // namespace platform
