#include "platform/appkit/View.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/appkit/GraphicsContext.h"
#include "platform/foundation/Journal.h"

namespace platform {
namespace {

// Fills its dirty rectangle in two colours.
class TwoFills : public View {
public:
    using View::View;
    void drawRect(const Rect& dirty) override {
        SetFillColor(Color::calibratedWhite(0.25, 1));
        RectFill(dirty);
        SetFillColor(Color::calibratedRGB(1, 0, 0, 0.5));
        RectFill(Rect{1, 2, 3, 4});
    }
};

// Takes key events with the characters it is given; leaves the rest to the base.
class Taker : public View {
public:
    using View::View;
    void keyDown(const Event& e) override {
        if (e.characters == takes) {
            taken.push_back(e.characters);
        } else {
            View::keyDown(e);
        }
    }
    std::string takes;
    std::vector<std::string> taken;
};

TEST(ViewTest, DisplayRecordsAndJournalsEachFill) {
    Journal::clearForTest();
    TwoFills view("panel", Rect{10, 20, 300, 40});
    const auto fills = view.display();
    ASSERT_EQ(fills.size(), 2u);
    EXPECT_EQ(fills[0], (GraphicsContext::Fill{Color::calibratedWhite(0.25, 1), Rect{0, 0, 300, 40}}));
    EXPECT_EQ(fills[1], (GraphicsContext::Fill{Color{1, 0, 0, 0.5}, Rect{1, 2, 3, 4}}));
    EXPECT_EQ(Journal::linesForTest(), (std::vector<std::string>{"fill\tpanel\t0.25 0.25 0.25 1\t0 0 300 40",
                                                                 "fill\tpanel\t1 0 0 0.5\t1 2 3 4"}));
    // Outside a display nothing is current, and drawing goes nowhere.
    EXPECT_EQ(GraphicsContext::current(), nullptr);
    RectFill(Rect{0, 0, 1, 1});
}

TEST(ViewTest, KeyEventsGoUpTheSuperviewsUntilOneTakesThem) {
    Journal::clearForTest();
    auto top = std::make_shared<Taker>("top");
    top->takes = "t";
    auto inner = std::make_shared<View>("inner");
    top->addSubview(inner);
    Journal::clearForTest();
    inner->keyDown(Event{Event::Type::KeyDown, "t", 0});
    EXPECT_EQ(top->taken, std::vector<std::string>{"t"});
    inner->keyDown(Event{Event::Type::KeyDown, "x", 0});
    inner->keyUp(Event{Event::Type::KeyUp, "x", 0});
    EXPECT_EQ(Journal::linesForTest(), (std::vector<std::string>{"key\tunhandled\tdown\tx", "key\tunhandled\tup\tx"}));
}

}  // namespace
}  // namespace platform
