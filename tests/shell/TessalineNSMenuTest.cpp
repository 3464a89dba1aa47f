/*
 * Checks how the localising menu class rewrites the titles and key equivalents of menus decoded
 * from a nib description. A Lua look-up script answers each title and key and records every call
 * in the journal. `item`, `menu` and `testBar` build property-list descriptions, `collect`
 * flattens a decoded menu into path rows, and the fixture's `lookups` reads back the arguments
 * each look-up was given. `SetUp` writes the script and clears the journal before each test, so a
 * test sees only its own look-ups. The tests cover the order menus wake in, titles given in code,
 * Lua errors coming out of menu methods, and a closing universe that must not be asked anything.
 */
#include "shell/TessalineNSMenu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/appkit/NibLoader.h"
#include "platform/vxkernel/LuaError.h"
#include "platform/vxui/VxMenuMac.h"
#include "tests/shell/ShellFixture.h"

namespace {

using PL = platform::PropertyList;

// The scripting layer's answers for the test menus; every look-up is journaled with its argument.
constexpr const char* kMenuItems = R"(
local J = import('StandinJournal')
local titles = {
    ["Bar"] = "&Menu Bar",
    ["File"] = "&File",
    ["Gone 1"] = "<exclude>",
    ["Gone 2"] = "<exclude>",
    ["After gone"] = "A&fter the gone ones",
    ["Gone with submenu"] = "<exclude>",
    ["Nested"] = "&Nested",
    ["Deep"] = "&Deep && dark",
    ["Kept key"] = "Kept &key",
    ["Boom title"] = "ignored",
}
local keys = {
    ["After gone"] = "Cmd+Shift+A",
    ["Kept key"] = "",
    ["Deep"] = "Ctrl+Opt+D",
    ["Plain"] = "Hyper+Q",
}
local M = {}
function M.lookupMenuTitle(t)
    J.record('lookupMenuTitle', t)
    if t == 'Boom title' then error('no title for ' .. t) end
    return titles[t]
end
function M.lookupMenuKey(t)
    J.record('lookupMenuKey', t)
    if t == 'Boom key' then error('no key for ' .. t) end
    return keys[t]
end
return M
)";

// Builds one item description. Separators, titled "-", get an empty action and every other item
// gets "act:". The key and its mask are written only when `key` is non-null, so nullptr leaves no
// key fields at all, which is not the same as an empty key. A submenu is attached only when one is
// given.
PL item(const std::string& title, PL submenu = PL(), const char* key = nullptr, int64_t mask = 0) {
    PL::Dictionary d{{"title", PL::string(title)}, {"action", PL::string(title == "-" ? "" : "act:")}};
    if (key != nullptr) {
        d["keyEquivalent"] = PL::string(key);
        d["keyEquivalentModifierMask"] = PL::integer(mask);
    }
    if (!submenu.isNone()) {
        d["submenu"] = submenu;
    }
    return PL::dictionary(std::move(d));
}

// Wraps items in a menu description whose class defaults to the localising menu; passing "NSMenu"
// gives a plain menu, which does no look-ups of its own.
PL menu(PL::Array items, const char* cls = "TessalineNSMenu") {
    return PL::dictionary({{"class", PL::string(cls)}, {"items", PL::array(std::move(items))}});
}

// Bar: File (Gone 1, Gone 2, After gone, Gone with submenu (Hidden), Nested (Deep), Kept key, Plain).
// The excluded item's submenu is a plain menu, so only a walk could reach its item.
PL testBar(const char* nestedClass = "TessalineNSMenu") {
    // `nestedClass` sets the class of Nested's submenu. "Kept key" carries "k" with the command
    // mask and the script answers "" for it; "Plain" carries "p" with mask 0 and the script
    // answers "Hyper+Q". The expected rows then require that the empty answer keeps the nib key
    // and that the Plain answer leaves no key.
    PL file =
        menu({item("Gone 1"), item("Gone 2"), item("After gone"),
              item("Gone with submenu", menu({item("Hidden")}, "NSMenu")),
              item("Nested", menu({item("Deep")}, nestedClass)),
              item("Kept key", PL(), "k", static_cast<int64_t>(kVxModifierCommand)), item("Plain", PL(), "p", 0)});
    // The bar carries its own title, so its title look-up ("Bar" to "&Menu Bar") is made while the
    // nib is decoded and is expected to come out as "Menu Bar".
    PL::Dictionary bar{{"class", PL::string("TessalineNSMenu")},
                       {"title", PL::string("Bar")},
                       {"items", PL::array({item("File", file)})}};
    return PL::dictionary(std::move(bar));
}

// One flattened item: its slash-joined title path, its key and its modifier mask. The defaulted ==
// lets whole vectors of rows be compared in one EXPECT_EQ.
struct Row {
    std::string path;
    std::string key;
    uint64_t mask;
    bool operator==(const Row&) const = default;
};

// Walks depth first in pre-order, so a submenu's rows follow its parent's row with "parent/"
// prepended; Deep under Nested under File becomes "File/Nested/Deep & dark". The bar's own title
// is never part of a path, because the walk starts at the bar's items.
void collect(const platform::Menu& menu, const std::string& prefix, std::vector<Row>& rows) {
    for (const auto& i : menu.items()) {
        rows.push_back(Row{prefix + i.title, i.keyEquivalent, i.keyEquivalentModifierMask});
        if (i.submenu) {
            collect(*i.submenu, prefix + i.title + "/", rows);
        }
    }
}

// Lets gtest print rows as "path [key mask]" when a vector comparison fails.
std::ostream& operator<<(std::ostream& out, const Row& r) {
    return out << r.path << " [" << r.key << " " << r.mask << "]";
}

class TessalineNSMenuTest : public ShellFixture {
protected:
    // The script is written under the module name the menu class imports, before anything is
    // decoded, and the journal is emptied so earlier tests leave no lines behind.
    void SetUp() override {
        ShellFixture::SetUp();
        writeScript("TessalineMenuItems", kMenuItems);
        platform::Journal::clearForTest();
    }

    // Gathers, in journal order, the first argument of each line whose first field is `function`.
    // A line without an argument adds "", so the count still equals the number of calls.
    std::vector<std::string> lookups(const char* function) const {
        std::vector<std::string> args;
        for (const auto& l : platform::Journal::linesForTest()) {
            auto f = platform::Journal::split(l);
            if (f[0] == function) {
                args.push_back(f.size() > 1 ? f[1] : "");
            }
        }
        return args;
    }
};

TEST_F(TessalineNSMenuTest, ANibsMenusAreLocalisedOnceWhateverTheOrderTheyWakeIn) {
    struct Case {
        const char* name;
        const char* nestedClass;
        bool childrenFirst;  // the submenus wake before their parents
    };
    // The reversed case wakes each submenu before the menu that holds it, so a parent's walk meets
    // children that are already localised.
    const Case cases[] = {
        {"parents wake first", "TessalineNSMenu", false},
        {"children wake first", "TessalineNSMenu", true},
        {"a plain submenu is walked with its parent", "NSMenu", false},
    };
    // Excluded items and the excluded item's submenu are absent. Single "&" marks are dropped and
    // "&&" becomes one "&". "Cmd+Shift+A" turns into key "a" with the command and shift bits.
    // Nested has no key, because the script gives it none.
    const std::vector<Row> expected = {
        {"File", "", 0},
        {"File/After the gone ones", "a", kVxModifierCommand | kVxModifierShift},
        {"File/Nested", "", 0},
        {"File/Nested/Deep & dark", "d", kVxModifierControl | kVxModifierOption},
        {"File/Kept key", "k", kVxModifierCommand},
        {"File/Plain", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case clears the journal so that the look-up lists below count only this case's
        // decoding and waking.
        platform::Journal::clearForTest();
        platform::NibLoader loader;
        // Decoding runs initWithCoder on every menu in the description; this is when the menus'
        // own titles are localised, before anything wakes.
        auto bar = loader.decodeAs<TessalineNSMenu>(testBar(c.nestedClass), "NSMenu");
        ASSERT_TRUE(bar);
        // Menu titles are localised while the nib is made: the bar's and the submenus' own.
        EXPECT_EQ(bar->title(), "Menu Bar");
        EXPECT_EQ(bar->items()[0].submenu->title(), "File");
        if (c.childrenFirst) {
            // Waking the loader's objects in reverse order puts children first. The dynamic_cast
            // to a reference throws std::bad_cast for an object that is not NibDecodable.
            auto objects = loader.objects();
            std::reverse(objects.begin(), objects.end());
            for (const auto& o : objects) {
                dynamic_cast<platform::NibDecodable&>(*o).awakeFromNib();
            }
        } else {
            loader.awakeFromNib();
        }
        std::vector<Row> rows;
        collect(*bar, "", rows);
        EXPECT_EQ(rows, expected);
        // Every item was looked up with its nib title, once; excluded ones never had their key or
        // their submenu looked up.
        std::vector<std::string> keyLookups = lookups("lookupMenuKey");
        std::sort(keyLookups.begin(), keyLookups.end());
        EXPECT_EQ(keyLookups, (std::vector<std::string>{"After gone", "Deep", "File", "Kept key", "Nested", "Plain"}));
        std::vector<std::string> titleLookups = lookups("lookupMenuTitle");
        std::sort(titleLookups.begin(), titleLookups.end());
        // Each item is looked up once by its nib title, and each localising menu also looks up its
        // own title at decode. That is why "File" and "Nested" appear twice: once as items and
        // once as the titles of their menus.
        std::vector<std::string> expectedTitles = {"After gone", "Bar",    "Deep",   "File",
                                                   "File",       "Gone 1", "Gone 2", "Gone with submenu",
                                                   "Kept key",   "Nested", "Nested", "Plain"};
        // When Nested's submenu is a plain menu, only the item look-up of "Nested" remains, so one
        // copy is removed from the expected list.
        if (std::string(c.nestedClass) == "NSMenu") {
            // A plain menu does not look up its own title.
            expectedTitles.erase(std::find(expectedTitles.begin(), expectedTitles.end(), "Nested"));
        }
        std::sort(expectedTitles.begin(), expectedTitles.end());
        EXPECT_EQ(titleLookups, expectedTitles);
        EXPECT_EQ(std::count(titleLookups.begin(), titleLookups.end(), "Hidden"), 0);
        // Waking again changes nothing and asks nothing.
        platform::Journal::clearForTest();
        // Waking the bar a second time must make no look-up, for instance it must not try to look
        // up "Menu Bar", its already localised title.
        bar->awakeFromNib();
        EXPECT_TRUE(lookups("lookupMenuTitle").empty());
    }
}

// Menus made in code look up their titles in initWithTitle. "Nested" gives "&Nested", shown as
// "Nested". "Not listed" gets nil back and keeps the title it was given. "Deep" gives "&Deep &&
// dark", shown as "Deep & dark".
TEST_F(TessalineNSMenuTest, TitlesGivenInCodeAreLocalisedToo) {
    TessalineNSMenu localised;
    ASSERT_TRUE(localised.initWithTitle("Nested"));
    EXPECT_EQ(localised.title(), "Nested");
    TessalineNSMenu unknown;
    ASSERT_TRUE(unknown.initWithTitle("Not listed"));
    EXPECT_EQ(unknown.title(), "Not listed");
    TessalineNSMenu deep;
    ASSERT_TRUE(deep.initWithTitle("Deep"));
    EXPECT_EQ(deep.title(), "Deep & dark");
}

// A raising look-up comes out as vx::LuaError. The menu's own title raises from initWithCoder
// during decoding, while an item's title or key raises from awakeFromNib.
TEST_F(TessalineNSMenuTest, LuaErrorsInALookUpRaiseOutOfTheMenuMethod) {
    struct Case {
        const char* name;
        PL description;
        bool duringInit;
        const char* message;
    };
    const Case cases[] = {
        {"the menu's own title",
         PL::dictionary({{"class", PL::string("TessalineNSMenu")}, {"title", PL::string("Boom title")}}), true,
         "no title for Boom title"},
        {"an item's title", menu({item("Boom title")}), false, "no title for Boom title"},
        {"an item's key", menu({item("Boom key")}), false, "no key for Boom key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::NibLoader loader;
        try {
            auto made = loader.decodeAs<TessalineNSMenu>(c.description, "NSMenu");
            // If decoding went through, only a case meant to fail at wake may continue to the
            // wake.
            ASSERT_FALSE(c.duringInit) << "initWithCoder should have raised";
            loader.awakeFromNib();
            // Reaching this line means the wake went through without raising.
            ADD_FAILURE() << "awakeFromNib should have raised";
        } catch (const vx::LuaError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // No temporary Lua state may stay open after an error, which checks that the look-up path
        // closes its state when it raises as well.
        EXPECT_EQ(vx::LuaUniverse::openTemporaryStates(), 0);
    }
}

// While the main universe is closing, no look-up is made. Titles stay as in the nib and nothing is
// excluded, so all 10 rows remain: File, Gone 1, Gone 2, After gone, Gone with submenu, Hidden,
// Nested, Deep, Kept key and Plain.
TEST_F(TessalineNSMenuTest, NothingIsLookedUpWhileTheMainUniverseCloses) {
    VxLuaUniverse_beginClosing();
    platform::NibLoader loader;
    auto bar = loader.decodeAs<TessalineNSMenu>(testBar(), "NSMenu");
    ASSERT_TRUE(bar);
    loader.awakeFromNib();
    EXPECT_EQ(bar->title(), "Bar");
    std::vector<Row> rows;
    collect(*bar, "", rows);
    ASSERT_EQ(rows.size(), 10u) << "nothing excluded";
    EXPECT_EQ(rows[0], (Row{"File", "", 0}));
    // Row 8 is Kept key, which still has its nib key "k" and the command mask, because no key
    // look-up ran.
    EXPECT_EQ(rows[8], (Row{"File/Kept key", "k", kVxModifierCommand}));
    EXPECT_TRUE(lookups("lookupMenuTitle").empty());
}

}  // namespace
