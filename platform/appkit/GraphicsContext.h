#pragma once

#include <string>
#include <vector>

#include "platform/appkit/Color.h"
#include "platform/appkit/Geometry.h"

namespace platform {

// Where drawing goes. Headless nothing reaches a screen: a context records what is drawn (each fill
// with its colour and rectangle, in the drawing view's coordinates), so tests and the journal can
// read it back.
//
// A context is current while its Scope lives (scopes nest; the innermost wins). Drawing outside
// every scope goes nowhere.
//
// Threads: main thread only, like all drawing.
class GraphicsContext {
public:
    struct Fill {
        Color color;
        Rect rect;
        bool operator==(const Fill&) const = default;
    };

    // Makes `context` the current one for the scope's life.
    class Scope {
    public:
        explicit Scope(GraphicsContext& context);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        GraphicsContext* previous_;
    };

    // The current context, or null outside every scope.
    static GraphicsContext* current();

    void setFillColor(const Color& color) { fillColor_ = color; }
    const Color& fillColor() const { return fillColor_; }
    void fillRect(const Rect& rect) { fills_.push_back(Fill{fillColor_, rect}); }
    const std::vector<Fill>& fills() const { return fills_; }

    // "<r> <g> <b> <a>" and "<x> <y> <width> <height>", as the journal writes them.
    static std::string describe(const Color& color);
    static std::string describe(const Rect& rect);

private:
    Color fillColor_{0, 0, 0, 1};
    std::vector<Fill> fills_;
};

// NSRectFill: fills `rect` with the current context's fill colour.
void RectFill(const Rect& rect);
// [color set]: makes `color` the current context's fill colour.
void SetFillColor(const Color& color);

}  // namespace platform
