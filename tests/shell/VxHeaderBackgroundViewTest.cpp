/*
 * Checks what the header background view draws and how it is created by class name. Drawing goes
 * through a recording graphics context, and its fills are compared with an expected list of colour
 * and rectangle pairs. A second test builds the header and footer views through the class registry
 * and checks their tags, opacity and drawing.
 */
#include "shell/VxHeaderBackgroundView.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/appkit/GraphicsContext.h"
#include "platform/foundation/ClassRegistry.h"
#include "platform/foundation/Journal.h"

namespace {

using platform::Color;
using platform::GraphicsContext;
using platform::Rect;

TEST(VxHeaderBackgroundViewTest, DrawsTheBandTheLineAndItsTwoTicks) {
    struct Case {
        const char* name;
        Rect frame;
        Rect dirty;
        std::vector<GraphicsContext::Fill> fills;
    };
    const Color band = Color::calibratedWhite(0.0, 0.9);
    const Color line = Color::calibratedWhite(0.2, 1.0);
    // Expected fills: a 25-high band across the full width, a 1-high line inset 15 on each side at
    // y 2, then a 2-high tick at each end of it. For width 300 the line is 300 - 2*15 = 270 wide
    // and the right tick sits at 15 + 270 - 1 = 284; for 1440 the numbers are 1410 and 1424.
    const Case cases[] = {
        {"300 by 40",
         {0, 0, 300, 40},
         {0, 0, 300, 40},
         {{band, {0, 0, 300, 25}}, {line, {15, 2, 270, 1}}, {line, {15, 0, 1, 2}}, {line, {284, 0, 1, 2}}}},
        {"a dirty part still draws the whole header",
         {50, 700, 300, 40},
         {10, 10, 5, 5},
         {{band, {0, 0, 300, 25}}, {line, {15, 2, 270, 1}}, {line, {15, 0, 1, 2}}, {line, {284, 0, 1, 2}}}},
        {"1440 by 40",
         {0, 0, 1440, 40},
         {0, 0, 1440, 40},
         {{band, {0, 0, 1440, 25}}, {line, {15, 2, 1410, 1}}, {line, {15, 0, 1, 2}}, {line, {1424, 0, 1, 2}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh view is made for each case. The second case's origin at 50,700 does not shift
        // the fills, which are in the view's own coordinates, and its small dirty rectangle does
        // not clip them.
        VxHeaderBackgroundView view;
        view.setFrame(c.frame);
        GraphicsContext context;
        {
            // The scope makes the context current only around the draw call, so the fills are read
            // after it closes.
            GraphicsContext::Scope scope(context);
            view.drawRect(c.dirty);
        }
        // The fills are compared as a list, so an extra, missing or reordered fill fails the case.
        EXPECT_EQ(context.fills(), c.fills);
    }
}

TEST(VxHeaderBackgroundViewTest, IsMadeByNameAndAnswersItsTag) {
    auto view = platform::ClassRegistry::createAs<platform::View>("VxHeaderBackgroundView");
    ASSERT_TRUE(view);
    // Both expectations check the same tag, written once in decimal and once in hex.
    EXPECT_EQ(view->tag(), 2147483629);
    EXPECT_EQ(view->tag(), 0x7FFFFFED);
    EXPECT_FALSE(view->isOpaque());
    auto footer = platform::ClassRegistry::createAs<platform::View>("VxFooterBackgroundView");
    ASSERT_TRUE(footer);
    EXPECT_EQ(footer->tag(), -1);
    footer->setFrame(Rect{0, 0, 300, 40});
    // Clearing the journal before display means the empty result depends only on what the footer
    // itself draws.
    platform::Journal::clearForTest();
    EXPECT_TRUE(footer->display().empty()) << "the footer draws nothing of its own";
}

}  // namespace
