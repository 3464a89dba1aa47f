#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform {

// A rectangle in points, origin at the lower left.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
};

// A view: a rectangle of a window with subviews. Headless nothing is drawn; adding a subview is
// journaled as "view\tadded\t<subview>\t<superview>\t<x> <y> <width> <height>\t<autoresizing mask>".
//
// Threads: main thread only. Lifetime: a view owns its subviews; a subview refers back to its
// superview without owning it.
class View : public std::enable_shared_from_this<View> {
public:
    // Autoresizing mask bits.
    static constexpr unsigned kWidthSizable = 2;
    static constexpr unsigned kHeightSizable = 16;

    explicit View(std::string name, Rect frame = {});

    const std::string& name() const { return name_; }
    const Rect& frame() const { return frame_; }
    void setFrame(const Rect& frame) { frame_ = frame; }
    // The frame in the view's own coordinates.
    Rect bounds() const { return Rect{0, 0, frame_.width, frame_.height}; }
    unsigned autoresizingMask() const { return autoresizingMask_; }
    void setAutoresizingMask(unsigned mask) { autoresizingMask_ = mask; }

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
