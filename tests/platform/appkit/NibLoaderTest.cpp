/*
 * Checks how NibLoader turns property-list descriptions into objects. It picks the class from the
 * "class" key through the ClassRegistry, falls back to the requested default class, and decodes
 * menus, menu items and views. It keeps the objects it makes so that a later awakeFromNib call can
 * wake each one. RecordingMenu writes to a shared events list when its initialiser starts and ends
 * and when it is woken, which lets the tests see the order of decoding and waking. menuDescription
 * and item build the dictionaries the tests feed in.
 */
#include "platform/appkit/NibLoader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/appkit/Menu.h"
#include "platform/appkit/View.h"
#include "platform/foundation/ClassRegistry.h"
#include "platform/foundation/Log.h"
#include "platform/vxui/VxMenuMac.h"

namespace platform {
namespace {

using PL = PropertyList;

// A function-local static list shared by every RecordingMenu; each test clears it before relying
// on it.
std::vector<std::string>& events() {
    static std::vector<std::string> list;
    return list;
}

// A menu that records when it is initialised and woken, by title.
class RecordingMenu : public Menu {
public:
    std::string className() const override { return "RecordingMenu"; }
    // Records the title from the coder before the base initialiser runs and from title() after it,
    // so nested submenus appear between a menu's begin and end lines. Returning false for the
    // title "refused" makes the loader drop the object.
    bool initWithCoder(NibCoder& coder) override {
        events().push_back("init begins " + coder.decodeString("title"));
        const bool ok = Menu::initWithCoder(coder);
        events().push_back("init ends " + title());
        return ok && coder.decodeString("title") != "refused";
    }
    void awakeFromNib() override { events().push_back("awake " + title()); }
};

// Not something a nib can make.
class NotDecodable : public Object {};

ClassRegistrar<RecordingMenu> recordingRegistrar("RecordingMenu");
ClassRegistrar<NotDecodable> notDecodableRegistrar("NotDecodable");

// cls defaults to RecordingMenu so that nested menus record too.
PL menuDescription(const std::string& title, PL::Array items, const char* cls = "RecordingMenu") {
    return PL::dictionary(
        {{"class", PL::string(cls)}, {"title", PL::string(title)}, {"items", PL::array(std::move(items))}});
}
// The submenu key is set only when a submenu is given, so a plain item has none.
PL item(const std::string& title, PL submenu = PL()) {
    PL::Dictionary d{{"title", PL::string(title)}};
    if (!submenu.isNone()) {
        d["submenu"] = submenu;
    }
    return PL::dictionary(std::move(d));
}

TEST(NibLoaderTest, ObjectsAreMadeByClassAndWokenParentFirstOnceTheNibIsComplete) {
    events().clear();
    NibLoader loader;
    auto bar = loader.decodeAs<Menu>(
        menuDescription("bar", {item("File", menuDescription("File", {item("Recent", menuDescription("Recent", {}))})),
                                item("Edit", menuDescription("Edit", {}))}),
        "NSMenu");
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->className(), "RecordingMenu");
    // Each submenu is fully initialised inside its parent's initialiser, depth first, and no awake
    // line appears during decoding.
    EXPECT_EQ(events(),
              (std::vector<std::string>{"init begins bar", "init begins File", "init begins Recent", "init ends Recent",
                                        "init ends File", "init begins Edit", "init ends Edit", "init ends bar"}))
        << "nothing wakes while the nib is being made";
    events().clear();
    // Waking visits a parent before its children, in description order. A second call finds
    // nothing left to wake.
    loader.awakeFromNib();
    EXPECT_EQ(events(), (std::vector<std::string>{"awake bar", "awake File", "awake Recent", "awake Edit"}));
    events().clear();
    loader.awakeFromNib();
    EXPECT_TRUE(events().empty()) << "each object wakes once";
    // The four kept objects are the menus bar, File, Recent and Edit; their items are not counted.
    EXPECT_EQ(loader.objects().size(), 4u);
}

TEST(NibLoaderTest, UnknownOrUnsuitableClassesGiveTheDefaultAndARefusedInitDropsTheObject) {
    std::vector<std::string> logged;
    Log::setCaptureForTest([&](const std::string& m) { logged.push_back(m); });
    struct Case {
        const char* name;
        PL description;
        const char* madeClass;  // nullptr: nothing made
        const char* log;        // nullptr: nothing logged
    };
    // With no class key the default is used without a log. A class that is unknown, or registered
    // but not decodable, logs the same message and falls back to NSMenu. A description that is not
    // a dictionary, or an initialiser that returns false, gives nullptr and logs nothing.
    const Case cases[] = {
        {"no class: the default", PL::dictionary({{"title", PL::string("t")}}), "NSMenu", nullptr},
        {"an unknown class", menuDescription("t", {}, "NoSuchMenu"), "NSMenu",
         "Unknown class NoSuchMenu in Interface Builder file, creating generic object instead"},
        {"a class a nib cannot make", menuDescription("t", {}, "NotDecodable"), "NSMenu",
         "Unknown class NotDecodable in Interface Builder file, creating generic object instead"},
        {"no dictionary", PL::string("menu"), nullptr, nullptr},
        {"an initialiser that gives nil", menuDescription("refused", {}), nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        events().clear();
        NibLoader loader;
        auto made = loader.decodeAs<Menu>(c.description, "NSMenu");
        ASSERT_EQ(made != nullptr, c.madeClass != nullptr);
        if (made) {
            EXPECT_EQ(made->className(), c.madeClass);
        }
        EXPECT_EQ(logged, c.log ? std::vector<std::string>{c.log} : std::vector<std::string>{});
        loader.awakeFromNib();
        // A refused object is never woken and is not kept among the loader's objects.
        EXPECT_EQ(std::count(events().begin(), events().end(), "awake refused"), 0);
        EXPECT_EQ(loader.objects().size(), made ? 1u : 0u);
    }
    // Removes the capture, whose lambda refers to this test's local vector, before that vector
    // goes out of scope.
    Log::setCaptureForTest(nullptr);
}

TEST(NibLoaderTest, MenuItemsCarryTheirKeysMasksToolTipsAndSubmenus) {
    NibLoader loader;
    // Six entries give five items, because the trailing string is skipped. A submenu given as a
    // bare array, or as a dictionary without a title, takes its item's title, and a negative
    // modifier mask is read as zero.
    const PL description = PL::dictionary({
        {"title", PL::string("bar")},
        {"items",
         PL::array({
             PL::dictionary({{"title", PL::string("Copy")},
                             {"action", PL::string("copy:")},
                             {"keyEquivalent", PL::string("c")},
                             {"keyEquivalentModifierMask", PL::integer(static_cast<int64_t>(kVxModifierCommand))},
                             {"toolTip", PL::string("Copies")}}),
             PL::dictionary({{"separator", PL::boolean(true)}}),
             PL::dictionary({{"title", PL::string("Old form")}, {"submenu", PL::array({item("Inner")})}}),
             PL::dictionary({{"title", PL::string("Untitled submenu")},
                             {"submenu", PL::dictionary({{"items", PL::array({item("Deep")})}})}}),
             PL::dictionary({{"title", PL::string("Bad mask")}, {"keyEquivalentModifierMask", PL::integer(-4)}}),
             PL::string("not an item"),
         })},
    });
    auto bar = loader.decodeAs<Menu>(description, "NSMenu");
    ASSERT_TRUE(bar);
    ASSERT_EQ(bar->numberOfItems(), 5u);
    const MenuItem& copy = bar->items()[0];
    EXPECT_EQ(copy.title, "Copy");
    EXPECT_EQ(copy.action, "copy:");
    EXPECT_EQ(copy.keyEquivalent, "c");
    EXPECT_EQ(copy.keyEquivalentModifierMask, kVxModifierCommand);
    EXPECT_EQ(copy.toolTip, "Copies");
    EXPECT_TRUE(bar->items()[1].separator);
    ASSERT_TRUE(bar->items()[2].submenu);
    EXPECT_EQ(bar->items()[2].submenu->title(), "Old form");
    EXPECT_EQ(bar->items()[2].submenu->items()[0].title, "Inner");
    ASSERT_TRUE(bar->items()[3].submenu);
    EXPECT_EQ(bar->items()[3].submenu->title(), "Untitled submenu");
    EXPECT_EQ(bar->items()[3].submenu->items()[0].title, "Deep");
    EXPECT_EQ(bar->items()[4].keyEquivalentModifierMask, 0u);
}

TEST(NibLoaderTest, ViewsTakeTheirNameFrameAndMask) {
    NibLoader loader;
    // The frame string is "x y width height". The bounds have the same size at origin zero.
    auto named = loader.decodeAs<View>(PL::dictionary({{"name", PL::string("content")},
                                                       {"frame", PL::string("1 2 300 40")},
                                                       {"autoresizingMask", PL::integer(18)}}),
                                       "NSView");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->name(), "content");
    EXPECT_EQ(named->frame(), (Rect{1, 2, 300, 40}));
    EXPECT_EQ(named->bounds(), (Rect{0, 0, 300, 40}));
    EXPECT_EQ(named->autoresizingMask(), 18u);
    // A view without a name is named after its class. A negative size leaves the frame empty, and
    // tag and opacity keep their defaults of -1 and false.
    auto plain = loader.decodeAs<View>(PL::dictionary({{"frame", PL::string("0 0 -1 5")}}), "NSView");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->name(), "NSView");
    EXPECT_EQ(plain->frame(), Rect{}) << "a negative size is no frame";
    EXPECT_EQ(plain->tag(), -1);
    EXPECT_FALSE(plain->isOpaque());
    // A view made by a nib can hold subviews that know their way back to it.
    auto child = std::make_shared<View>("child");
    named->addSubview(child);
    EXPECT_EQ(child->superview(), named);
}

}  // namespace
}  // namespace platform
