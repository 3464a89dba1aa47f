/*
 * Checks that the content background view fills exactly the rectangle it is asked to draw with one
 * shared, opaque mid-grey, and that it reports itself opaque with tag -1. It also checks how key
 * events are routed: the lights-out singleton consumes some of them, and the rest are forwarded up
 * the responder chain to the view's superview. The key test resets the lights-out singleton before
 * and after it, so its level starts from a known value and leaks into no other test.
 */
#include "shell/VxContentBackgroundView.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/GraphicsContext.h"
#include "platform/foundation/Journal.h"
#include "platform/vxui/VxLightsOut.h"
#include "platform/vxui/VxMenuMac.h"

namespace {

using platform::Event;

// The platform's next responder: records the key events the content view passed on.
class NextResponder : public platform::View {
public:
    NextResponder() : platform::View("window") {}
    // Each entry is prefixed with "down " or "up ", so a test can compare both the kind and the
    // order of the events that were forwarded.
    void keyDown(const Event& e) override { received.push_back("down " + e.characters); }
    void keyUp(const Event& e) override { received.push_back("up " + e.characters); }
    std::vector<std::string> received;
};

TEST(VxContentBackgroundViewTest, FillsWhatIsDirtyWithItsOpaqueGrey) {
    VxContentBackgroundView view;
    // The frame differs from the dirty rectangle, so the expected fill shows that drawing follows
    // drawRect's argument and not the frame.
    view.setFrame(platform::Rect{0, 120, 1440, 740});
    platform::GraphicsContext context;
    {
        // The scope makes this context the current one, so drawRect draws into it; the fills are
        // read after the scope closes.
        platform::GraphicsContext::Scope scope(context);
        view.drawRect(platform::Rect{10, 20, 30, 40});
    }
    const auto grey = platform::Color::calibratedWhite(0.5, 1.0);
    EXPECT_EQ(context.fills(), (std::vector<platform::GraphicsContext::Fill>{{grey, {10, 20, 30, 40}}}));
    // Comparing addresses rather than values shows that every call returns the same colour object.
    EXPECT_EQ(&VxContentBackgroundView::backgroundColor(), &VxContentBackgroundView::backgroundColor())
        << "made once and kept";
    EXPECT_TRUE(view.isOpaque());
    EXPECT_EQ(view.tag(), -1);
}

TEST(VxContentBackgroundViewTest, KeysLightsOutTakesNeverReachThePlatformsHandling) {
    // Starting from a reset level is what makes the single "l" press in the first case yield level
    // 1.
    VxLightsOut::resetForTest();
    auto window = std::make_shared<NextResponder>();
    auto view = std::make_shared<VxContentBackgroundView>();
    // Becoming the view's superview makes the window its next responder, which is where forwarded
    // keys are recorded.
    window->addSubview(view);
    struct Case {
        const char* name;
        Event event;
        std::vector<std::string> passedOn;
        int lightsOutLevel;
    };
    // The level stays at 1 in every case: the "l" key-up, the forwarded keys and Command-l all
    // leave it unchanged, and Command-l is forwarded rather than taken.
    const Case cases[] = {
        {"l down: lights-out mode takes it", {Event::Type::KeyDown, "l", 0}, {}, 1},
        {"l up: taken too", {Event::Type::KeyUp, "l", 0}, {}, 1},
        {"x down: passed on", {Event::Type::KeyDown, "x", 0}, {"down x"}, 1},
        {"x up: passed on", {Event::Type::KeyUp, "x", 0}, {"up x"}, 1},
        {"Command-l: a menu key, passed on", {Event::Type::KeyDown, "l", kVxModifierCommand}, {"down l"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing per case means each expectation covers only that case's event.
        window->received.clear();
        if (c.event.type == Event::Type::KeyDown) {
            view->keyDown(c.event);
        } else {
            view->keyUp(c.event);
        }
        EXPECT_EQ(window->received, c.passedOn);
        EXPECT_EQ(VxLightsOut::sharedInstance().level(), c.lightsOutLevel);
    }
    VxLightsOut::resetForTest();
}

}  // namespace
