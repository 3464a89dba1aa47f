/*
 * Keeps the current drawing context as one process-wide pointer that Scope sets and restores, and
 * sends the free drawing functions to it; describe formats colours and rectangles as
 * space-separated numbers.
 */
#include "platform/appkit/GraphicsContext.h"

#include <sstream>

namespace platform {

namespace {

GraphicsContext* gCurrent = nullptr;

}  // namespace

// Saving the previous pointer lets scopes nest; they have to end in reverse order for each to
// restore the right context.
GraphicsContext::Scope::Scope(GraphicsContext& context) : previous_(gCurrent) { gCurrent = &context; }

GraphicsContext::Scope::~Scope() { gCurrent = previous_; }

GraphicsContext* GraphicsContext::current() { return gCurrent; }

std::string GraphicsContext::describe(const Color& color) {
    std::ostringstream out;
    out << color.red << ' ' << color.green << ' ' << color.blue << ' ' << color.alpha;
    return out.str();
}

std::string GraphicsContext::describe(const Rect& rect) {
    std::ostringstream out;
    out << rect.x << ' ' << rect.y << ' ' << rect.width << ' ' << rect.height;
    return out.str();
}

// With no current context the fill is dropped without a trace.
void RectFill(const Rect& rect) {
    if (GraphicsContext* context = GraphicsContext::current()) {
        context->fillRect(rect);
    }
}

void SetFillColor(const Color& color) {
    if (GraphicsContext* context = GraphicsContext::current()) {
        context->setFillColor(color);
    }
}

}  // namespace platform
