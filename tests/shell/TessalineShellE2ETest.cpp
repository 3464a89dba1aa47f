// Runs the built Tessaline executable headless in a temporary home, drives it with an event script
// (files opened, URLs, Lua acting as the scripting layer, quitting) and reads back the journal of
// what a person would have seen and what the scripting layer was asked.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/appkit/PrintInfo.h"
#include "platform/foundation/Journal.h"
#include "platform/foundation/PropertyList.h"
#include "tests/shell/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using platform::PropertyList;

// The application appends this to the catalogue name in the library window's title, so the
// expected title lines are the catalogue name followed by this suffix.
constexpr const char* kTitleSuffix = " - Orvex Quadrel Tessaline Vintara - Library";

// What one run left behind: the child's exit data, the journal lines (tab-separated, with the
// event name as the first field) and the preferences file as read after the run, or None when the
// file does not exist.
struct AppRun {
    shelltest::ChildResult child;
    std::vector<std::string> journal;
    PropertyList preferences;

    // Dumps the whole journal and then stderr, for use in failure messages.
    std::string dump() const {
        std::string all;
        for (const auto& line : journal) {
            all += line + "\n";
        }
        return all + "--- stderr ---\n" + child.standardError;
    }
    // `has` and `count` match whole lines exactly, arguments included.
    bool has(const std::string& line) const { return std::find(journal.begin(), journal.end(), line) != journal.end(); }
    long count(const std::string& line) const { return std::count(journal.begin(), journal.end(), line); }
    // Matches only the first field, so a line of that event counts whatever arguments it carries.
    bool hasEvent(const std::string& event) const {
        return std::any_of(journal.begin(), journal.end(),
                           [&](const std::string& l) { return platform::Journal::split(l)[0] == event; });
    }
    // Index of the first line equal to `line` at or after `from`, or -1.
    long indexOf(const std::string& line, long from = 0) const {
        // A negative `from` is clamped to 0, so a -1 left by an earlier miss can be passed back
        // in.
        for (size_t i = static_cast<size_t>(std::max(0L, from)); i < journal.size(); ++i) {
            if (journal[i] == line) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }
    // True when `lines` appear in this order (other lines may lie between).
    bool inOrder(const std::vector<std::string>& lines) const {
        long at = 0;
        for (const auto& l : lines) {
            at = indexOf(l, at);
            if (at < 0) {
                return false;
            }
            // The next search starts after the match, so a line listed twice must occur twice;
            // {"exit\t0", "exit\t0"} needs two exit lines. An empty list is always in order.
            ++at;
        }
        return true;
    }
};

// Each test gets a fresh temporary home in `home_`. SetUp stops the test at once when the built
// executable is missing.
class TessalineShellE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(shelltest::tessalineExecutable())) << shelltest::tessalineExecutable();
    }

    std::string home() const { return home_.str(); }
    // The default catalogue the application bootstraps when it is given no other.
    std::string catalogue() const { return home() + "/Pictures/Tessaline/Tessaline Catalog.tscat"; }
    std::string journalPath() const { return home() + "/journal.tsv"; }
    // The executable sits at bundle/Contents/<folder>/executable, so three parent_path calls climb
    // back up to the bundle directory.
    std::string bundlePath() const {
        return fs::path(shelltest::tessalineExecutable()).parent_path().parent_path().parent_path().string();
    }

    // Writes the event script that the child reads through VXSTANDIN_EVENTS and points HOME and
    // the XDG folders into the temporary home, so preferences, caches and the journal all land
    // there.
    std::map<std::string, std::string> environment(const std::string& events,
                                                   const std::map<std::string, std::string>& extra) {
        std::ofstream(home() + "/events.txt", std::ios::trunc) << events;
        // VXSTANDIN_RELAUNCH_EXEC defaults to "0". The tests that need a second application
        // process after a relaunch set it to "1".
        std::map<std::string, std::string> env{
            {"HOME", home()},
            {"XDG_CONFIG_HOME", home() + "/.config"},
            {"XDG_DATA_HOME", home() + "/.local/share"},
            {"XDG_CACHE_HOME", home() + "/.cache"},
            {"VXSTANDIN_JOURNAL", journalPath()},
            {"VXSTANDIN_EVENTS", home() + "/events.txt"},
            {"VXSTANDIN_RELAUNCH_EXEC", "0"},
        };
        // The extras are assigned after the defaults, so a test can override any of them.
        for (const auto& [k, v] : extra) {
            env[k] = v;
        }
        return env;
    }

    // Reads the journal and preferences fresh from disk. Calling it again for the same child picks
    // up lines written later by relaunched processes or relaunch scripts.
    AppRun finish(shelltest::ChildResult child) {
        AppRun run;
        run.child = std::move(child);
        run.journal = platform::Journal::readFile(journalPath());
        auto prefs =
            PropertyList::readDictionaryFile(home() + "/Library/Preferences/com.orvex.TessalineVintaraQX7.plist");
        // A missing preferences file becomes None, and indexing it then yields None for every key,
        // so checks such as `isNone()` still work.
        run.preferences = prefs ? PropertyList::dictionary(*prefs) : PropertyList();
        return run;
    }

    // Runs the application until it ends by itself (every script here ends with a quit or a
    // relaunch); a run that hangs is killed and fails the test.
    AppRun run(const std::string& events, const std::vector<std::string>& arguments = {},
               const std::map<std::string, std::string>& extra = {}) {
        return finish(shelltest::runChild(shelltest::tessalineExecutable(), arguments, environment(events, extra),
                                          std::chrono::seconds(60)));
    }

    // Waits, bounded, until the journal holds `line` `times` times.
    bool waitForJournal(const std::string& line, long times, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto lines = platform::Journal::readFile(journalPath());
            if (std::count(lines.begin(), lines.end(), line) >= times) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // A copy of the built bundle's Info.plist and resources (the executable stays where it is) with
    // the resources `replaced` (paths below Contents/Resources) replaced, for a run with
    // $VXSTANDIN_BUNDLE pointing at it; its path.
    std::string bundleWith(const testsupport::TempDir& into, const std::map<std::string, std::string>& replaced) {
        const fs::path copy = into.path() / "Tessaline.app";
        fs::create_directories(copy / "Contents");
        fs::copy(bundlePath() + "/Contents/Info.plist", copy / "Contents/Info.plist");
        // Resources are copied recursively before the replacements are written, so the
        // replacements overwrite the copies. A path such as "Lua/…" relies on that folder already
        // existing in the copy, because ofstream does not create folders.
        fs::copy(bundlePath() + "/Contents/Resources", copy / "Contents/Resources", fs::copy_options::recursive);
        for (const auto& [resource, contents] : replaced) {
            std::ofstream(copy / "Contents/Resources" / resource, std::ios::trunc) << contents;
        }
        return copy.string();
    }
    // The bundle with the main nib and the menu look-ups replaced.
    std::string bundleWithMenus(const testsupport::TempDir& into, const char* nib, const char* menuItems) {
        return bundleWith(into, {{"MainMenu.nib.plist", nib}, {"Lua/TessalineMenuItems.lua", menuItems}});
    }

    // Writes a preferences file under the current name, so the run finds existing current
    // preferences and no take-over of an older file resets anything.
    void writeCurrentPreferences(const PropertyList::Dictionary& values) {
        fs::create_directories(home() + "/Library/Preferences");
        ASSERT_TRUE(PropertyList::dictionary(values).writeFileAtomically(
            home() + "/Library/Preferences/com.orvex.TessalineVintaraQX7.plist"));
    }

    testsupport::TempDir home_;
};

TEST_F(TessalineShellE2ETest, CleanStartOpensTheDefaultCatalogueInItsWindow) {
    AppRun r = run("at 0.5 quit\n");
    ASSERT_EQ(r.child.exitStatus, 0) << r.dump();
    // The first-start sequence: register as role handler, show the splash, finish launching,
    // create the main window hooks, bootstrap and open the default catalogue, zoom and show its
    // window, then exit with status 0.
    EXPECT_TRUE(r.inOrder({
        "delegate\tVxDuskmereAppController",
        "LSSetDefaultRoleHandlerForContentType\tdyn.tscat\tcom.orvex.TessalineVintaraQX7\t0",
        "showSplash\tshown",
        "applicationDidFinishLaunching",
        "progress-centre",
        "afterMainWindowCreated\tfalse\tnil",
        "run",
        "beforeMainWindowCreated",
        "bootstrap\t" + catalogue(),
        "openDocument\t" + catalogue(),
        "window\tzoomed\tlibrary_window",
        "module\tcom.orvex.vx.library",
        "storeProvider\t" + catalogue(),
        "addPersistentObserver\tOrvex_identityPlate\tVxLibraryDocument\tidentityPlateChanged",
        "addPersistentObserver\tOrvex_identityPlateModuleFont\tVxLibraryDocument\tidentityPlateModuleFontChanged",
        "addPersistentObserver\tOrvex_identityPlateModuleTextColor\tVxLibraryDocument\tidentityPlateModuleTextColorChanged",
        "addPersistentObserver\tOrvex_identityPlateModuleSelectedTextColor\tVxLibraryDocument\t"
        "identityPlateModuleSelectedTextColorChanged",
        std::string("window\tshown\tlibrary_window\tTessaline Catalog") + kTitleSuffix,
        "exit\t0",
    })) << r.dump();
    // The window is zoomed exactly once on a first start, when no frame is saved yet; the
    // second-start test checks that the zoom is skipped once a frame exists.
    EXPECT_EQ(r.count("window\tzoomed\tlibrary_window"), 1);
    // The launch work removes three of the platform's trailing Edit menu items before the run loop
    // starts, and nothing else is removed.
    EXPECT_TRUE(r.inOrder({"menu removed\teditMenu\tEmoji & Symbols", "menu removed\teditMenu\tStart Dictation…",
                           "menu removed\teditMenu\tseparator", "run"}))
        << r.dump();
    EXPECT_EQ(std::count_if(r.journal.begin(), r.journal.end(),
                            [](const std::string& l) { return l.rfind("menu removed", 0) == 0; }),
              3);
    // "(null)" is the previous handler, because the temporary home has no role-handler registry
    // yet.
    EXPECT_NE(r.child.standardError.find("Launch Services updated for role dyn.tscat: was '(null)', and is now "
                                         "'com.orvex.TessalineVintaraQX7' result:0"),
              std::string::npos)
        << r.child.standardError;
    EXPECT_EQ(r.preferences["lastLSDefaultRoleHandler"], PropertyList::string("com.orvex.TessalineVintaraQX7"));
    EXPECT_EQ(r.preferences["VxLibraryDocument_lastSelectedModule"], PropertyList::string("com.orvex.vx.library"));
    // The window frame is saved under a key holding the catalogue path, which is what lets the
    // next start skip the zoom.
    EXPECT_FALSE(r.preferences["NSWindow Frame " + catalogue()].isNone());
}

TEST_F(TessalineShellE2ETest, SecondStartLeavesTheRoleHandlerAloneAndKeepsTheSavedFrame) {
    // The first run leaves its preferences behind; removing only its journal makes the second
    // run's journal hold only the second run's lines.
    ASSERT_EQ(run("at 0.5 quit\n").child.exitStatus, 0);
    fs::remove(journalPath());
    AppRun second = run("at 0.5 quit\n");
    ASSERT_EQ(second.child.exitStatus, 0) << second.dump();
    EXPECT_FALSE(second.hasEvent("LSSetDefaultRoleHandlerForContentType")) << second.dump();
    EXPECT_EQ(second.child.standardError.find("Launch Services updated"), std::string::npos);
    EXPECT_FALSE(second.has("window\tzoomed\tlibrary_window")) << second.dump();
    EXPECT_TRUE(second.has(std::string("window\tshown\tlibrary_window\tTessaline Catalog") + kTitleSuffix));
}

TEST_F(TessalineShellE2ETest, RoleHandlerOfAnotherApplicationIsReplacedOnce) {
    // Another application claimed catalogues; this bundle was never registered.
    fs::create_directories(home() + "/Library/Preferences");
    // This file acts as the role-handler registry of the run; seeding it with another bundle
    // identifier makes the launch replace that handler and log the old one.
    ASSERT_TRUE(PropertyList::dictionary({{"dyn.tscat", PropertyList::string("com.other.Viewer")}})
                    .writeFileAtomically(home() + "/Library/Preferences/vx-standin.launchservices.plist"));
    AppRun r = run("at 0.3 quit\n");
    ASSERT_EQ(r.child.exitStatus, 0) << r.dump();
    EXPECT_NE(r.child.standardError.find("was 'com.other.Viewer', and is now 'com.orvex.TessalineVintaraQX7' result:0"),
              std::string::npos)
        << r.child.standardError;
    auto registry = PropertyList::readDictionaryFile(home() + "/Library/Preferences/vx-standin.launchservices.plist");
    ASSERT_TRUE(registry);
    EXPECT_EQ(PropertyList::dictionary(*registry)["dyn.tscat"], PropertyList::string("com.orvex.TessalineVintaraQX7"));
}

TEST_F(TessalineShellE2ETest, SwitchesDecideTheCatalogueTheSplashAndTheLaunchValues) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool opensCatalogue;
        std::string openedTitle;  // window title prefix when a catalogue opens
        const char* splash;       // the showSplash line, or null when the splash is not asked for
        std::string afterMainWindow;
        std::vector<std::string> alsoExpected;
    };
    testsupport::TempDir other;
    // The other catalogue lies in its own temporary folder, apart from the home that each case
    // wipes.
    const std::string otherCatalogue = other.str() + "/Other.tscat";
    const Case cases[] = {
        // clang-format off
        {"-catalog with a path", {"-catalog", otherCatalogue}, true, "Other", nullptr, "afterMainWindowCreated\tfalse\tnil",
         {"bootstrap\t" + otherCatalogue}},
        {"-catalog with -stamina shows the splash", {"-stamina", "-catalog", otherCatalogue}, true, "Other",
         "showSplash\tshown", "afterMainWindowCreated\tfalse\tnil", {}},
        {"-runLint opens nothing at start", {"-runLint"}, false, "", "showSplash\tsuppressed",
         "afterMainWindowCreated\ttrue\tnil", {}},
        {"-upgradeToPath keeps the destination", {"-upgradeToPath", "/upgrade/dst"}, false, "", nullptr,
         "afterMainWindowCreated\ttrue\t/upgrade/dst", {}},
        {"-runLua runs the fragment", {"-runLua", "import('StandinJournal').record('fragment', 1 + 1)"}, true,
         "Tessaline Catalog", "showSplash\tshown", "afterMainWindowCreated\tfalse\tnil", {"fragment\t2"}},
        {"a failing -runLua fragment is ignored", {"-runLua", "error('broken fragment')"}, true, "Tessaline Catalog",
         "showSplash\tshown", "afterMainWindowCreated\tfalse\tnil", {}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Wiping the home makes every case a first start, so the splash and role-handler steps do
        // not depend on an earlier case.
        fs::remove_all(home_.path());
        fs::create_directories(home_.path());
        AppRun r = run("at 0.5 quit\n", c.arguments);
        ASSERT_EQ(r.child.exitStatus, 0) << r.dump();
        // A catalogue opens exactly when `opensCatalogue` is set; -runLint and -upgradeToPath open
        // nothing at start and report true to afterMainWindowCreated.
        EXPECT_EQ(r.hasEvent("openDocument"), c.opensCatalogue) << r.dump();
        if (c.opensCatalogue) {
            EXPECT_TRUE(r.has("window\tshown\tlibrary_window\t" + c.openedTitle + kTitleSuffix)) << r.dump();
        }
        // `splash` null means no showSplash line at all; otherwise the line must be the given one,
        // either "shown" or "suppressed".
        EXPECT_EQ(r.hasEvent("showSplash"), c.splash != nullptr) << r.dump();
        if (c.splash != nullptr) {
            EXPECT_TRUE(r.has(c.splash)) << r.dump();
        }
        EXPECT_TRUE(r.has(c.afterMainWindow)) << r.dump();
        for (const auto& line : c.alsoExpected) {
            EXPECT_TRUE(r.has(line)) << line << "\n" << r.dump();
        }
    }
}

TEST_F(TessalineShellE2ETest, SwitchWithoutItsArgumentEndsWithStatusTwo) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* message;
    };
    const Case cases[] = {
        {"-runLua last", {"-runLua"}, "No Lua to run provided!"},
        {"-upgradeToPath last", {"-upgradeToPath"}, "-upgradeToPath must be a valid path."},
        {"-catalog last", {"-catalog"}, "-catalog requires an absolute path to a catalog as a  parameter."},
        {"-catalog after another switch",
         {"-runLint", "-catalog"},
         "-catalog requires an absolute path to a catalog as a  parameter."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The quit at 5 seconds is only a bound, because a switch missing its argument must end
        // the process with status 2 before the run loop, which the absent "run" line confirms.
        AppRun r = run("at 5 quit\n", c.arguments);
        EXPECT_EQ(r.child.exitStatus, 2) << r.dump();
        EXPECT_NE(r.child.standardError.find(c.message), std::string::npos) << r.child.standardError;
        EXPECT_FALSE(r.has("run")) << r.dump();
    }
}

TEST_F(TessalineShellE2ETest, ShiftAndOptionAskToResetPreferences) {
    struct Case {
        const char* name;
        const char* modifiers;
        const char* answers;
        bool asked;
        bool reset;
    };
    const Case cases[] = {
        {"Reset Preferences chosen", "shift+option", "confirm:1", true, true},
        {"Start Normally chosen", "shift+option", "confirm:2", true, false},
        {"the same bits as a number", "0x0A00", "confirm:1", true, true},
        {"Shift alone asks nothing", "shift", "confirm:1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A current preference file, so that the take-over of an earlier version resets nothing.
        writeCurrentPreferences({{"Kept", PropertyList::string("yes")}});
        fs::remove(journalPath());
        AppRun r =
            run("at 0.3 quit\n", {}, {{"VXSTANDIN_KEY_MODIFIERS", c.modifiers}, {"VXSTANDIN_ANSWERS", c.answers}});
        ASSERT_EQ(r.child.exitStatus, 0) << r.dump();
        const std::string prompt =
            "confirm\tReset Tessaline Vintara preferences?\tAll preferences stored in Tessaline Vintara -> Preferences "
            "will be reset to their defaults. Your presets and plugins may be affected.\tReset Preferences\tStart "
            "Normally\t";
        // The journal records the prompt with the chosen button appended: "1" for Reset
        // Preferences and "2" for Start Normally.
        EXPECT_EQ(r.has(prompt + "1") || r.has(prompt + "2"), c.asked) << r.dump();
        EXPECT_EQ(r.preferences["RESET_PREFERENCES"] == PropertyList::boolean(true), c.reset) << r.dump();
        if (c.asked) {
            // The question is asked before the splash is shown.
            EXPECT_LT(r.indexOf(prompt + (c.reset ? "1" : "2")), r.indexOf("showSplash\tshown"));
        }
    }
}

TEST_F(TessalineShellE2ETest, UrlEventsReachHandleUrlAsPlainText) {
    // Quotes, a switch name, a semicolon and shell substitution inside a URL must reach the
    // handler unchanged, as one plain-text argument.
    const std::string tricky = "tessaline://develop?id=42&x=\"-runLua\" error(1);$(touch x)";
    AppRun r = run("at 0.3 url 'tessaline://develop?id=42'\nat 0.35 url '" + tricky + "'\nat 0.5 quit\n", {}, {});
    ASSERT_EQ(r.child.exitStatus, 0) << r.dump();
    EXPECT_TRUE(r.inOrder({"url\ttessaline://develop?id=42", "url\t" + tricky})) << r.dump();

    // A URL handed over at launch waits for the handler.
    fs::remove(journalPath());
    // A URL given at launch is delivered only after afterMainWindowCreated, once the handler
    // exists.
    AppRun atLaunch = run("at 0.3 quit\n", {"--standin-url=tessaline://import?x=1"});
    ASSERT_EQ(atLaunch.child.exitStatus, 0) << atLaunch.dump();
    EXPECT_TRUE(atLaunch.inOrder({"afterMainWindowCreated\tfalse\tnil", "url\ttessaline://import?x=1"}))
        << atLaunch.dump();
}

TEST_F(TessalineShellE2ETest, OpenedFilesFollowTheTable) {
    struct Case {
        const char* name;
        std::string events;
        std::vector<std::string> arguments;
        std::vector<std::string> expectedInOrder;
        std::vector<std::string> absentEvents;
        std::vector<std::string> absentLines;
    };
    const std::string a = "/pictures/a.jpg";
    const std::string b = "/pictures/b.PNG";
    const std::string other = "/catalogues/Other.tscat";
    // "launch-open" hands files over before the launch ends, so a single catalogue becomes the
    // default catalogue; "open" at a later time sends images to toolkit installation and the
    // import dialog instead of opening them as documents.
    const Case cases[] = {
        {"one catalogue before any document becomes the default catalogue",
         "launch-open " + other + "\nat 0.5 quit\n",
         {},
         {"openFiles\t" + other, "replyToOpenOrPrint\t0", "bootstrap\t" + other,
          "window\tshown\tlibrary_window\tOther" + std::string(kTitleSuffix)},
         {"installToolkits", "runImportDialogForFiles"},
         {}},
        {"images only go to the import dialog",
         "at 0.3 open " + a + " " + b + "\nat 0.5 quit\n",
         {},
         {"openFiles\t" + a + "\t" + b, "replyToOpenOrPrint\t0", "installToolkits\t" + a + "\t" + b,
          "runImportDialogForFiles\t" + a + "\t" + b},
         {},
         {"openDocument\t" + a, "openDocument\t" + b}},
        {"images while launch dialogs are suppressed",
         "at 0.3 open " + a + "\nat 0.5 quit\n",
         {"-runLint"},
         {"openFiles\t" + a, "beforeMainWindowCreated", "installToolkits\t" + a},
         {"runImportDialogForFiles"},
         {}},
        {"an empty list",
         "at 0.3 open\nat 0.5 quit\n",
         {},
         {"openFiles", "replyToOpenOrPrint\t0"},
         {"installToolkits", "runImportDialogForFiles"},
         {}},
        {"a toolkit that needs a restart",
         "at 0.3 open /toolkits/x.tstoolkit\nat 5 quit\n",
         {},
         {"installToolkits\t/toolkits/x.tstoolkit", "mustRestartDialog", "terminate", "exit\t0"},
         {"runImportDialogForFiles", "event"},
         {}},
    };
    // Each case wipes the home so it starts as a first start.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_.path());
        fs::create_directories(home_.path());
        AppRun r = run(c.events, c.arguments);
        ASSERT_EQ(r.child.exitStatus, 0) << r.dump();
        EXPECT_TRUE(r.inOrder(c.expectedInOrder)) << r.dump();
        for (const auto& e : c.absentEvents) {
            // "event" is a marker meaning the scripted quit was never handled as an event, because
            // the toolkit that needs a restart ended the application first.
            if (e == "event") {
                EXPECT_FALSE(r.has("event\tquit")) << r.dump();
            } else {
                EXPECT_FALSE(r.hasEvent(e)) << e << "\n" << r.dump();
            }
        }
        for (const auto& l : c.absentLines) {
            EXPECT_FALSE(r.has(l)) << l << "\n" << r.dump();
        }
        // None of the cases may show an alert.
        EXPECT_FALSE(r.hasEvent("alert")) << r.dump();
    }
}

TEST_F(TessalineShellE2ETest, OpeningAnotherCatalogueRelaunchesIntoIt) {
    const std::string other = home() + "/Pictures/B.tscat";
    // The relaunched process reads this script, through VXSTANDIN_EVENTS_AFTER_RELAUNCH, and quits
    // by itself.
    std::ofstream(home() + "/quit.txt") << "at 0.5 quit\n";
    AppRun first = run("at 0.3 open '" + other + "'\nat 10 quit\n", {},
                       {{"VXSTANDIN_RELAUNCH_EXEC", "1"}, {"VXSTANDIN_EVENTS_AFTER_RELAUNCH", home() + "/quit.txt"}});
    ASSERT_EQ(first.child.exitStatus, 0) << first.dump();
    // The second process ends by its own quit; wait for it, bounded.
    ASSERT_TRUE(waitForJournal("exit\t0", 2)) << finish(first.child).dump();
    // The first AppRun was read when the first process ended, so it is read again here to include
    // the relaunched process's lines.
    AppRun all = finish(first.child);
    const std::string relaunchLine = "relaunch\t" + bundlePath();
    EXPECT_TRUE(all.inOrder({
        std::string("window\tshown\tlibrary_window\tTessaline Catalog") + kTitleSuffix,
        "openFiles\t" + other,
        "installToolkits\t" + other,
        "openDocument\t" + other,
        "shouldRelaunchForLibrary\t" + other,
        "synchronize",
        "applicationShouldTerminate\t1",
        "task\t" + bundlePath() + "/Contents/Resources/relaunch_tessaline.sh\t" + bundlePath(),
        "exit\t0",
        relaunchLine,
        "NSApplicationMain",
        "bootstrap\t" + other,
        "window\tshown\tlibrary_window\tB" + std::string(kTitleSuffix),
        "exit\t0",
    })) << all.dump();
    // One window per process, no error shown, no import of the catalogue, and the relaunch line only
    // after the first process had ended.
    EXPECT_EQ(std::count_if(all.journal.begin(), all.journal.end(),
                            [](const std::string& l) { return l.rfind("window\tshown", 0) == 0; }),
              2);
    EXPECT_FALSE(all.hasEvent("alert")) << all.dump();
    EXPECT_FALSE(all.hasEvent("runImportDialogForFiles"));
    // The first "exit\t0" belongs to the first process, so the relaunch line must come after it.
    EXPECT_LT(all.indexOf("exit\t0"), all.indexOf(relaunchLine));
    // The path was handed over and used up by the new process.
    EXPECT_TRUE(all.preferences["VxLibrary_relaunchWithCatalogAtPath"].isNone()) << all.dump();
}

TEST_F(TessalineShellE2ETest, AProcessARelaunchStartedRelaunchesInTurn) {
    const std::string second = home() + "/Pictures/B.tscat";
    const std::string third = home() + "/Pictures/C.tscat";
    // Every process a relaunch starts reads this script: the second opens C and relaunches into it;
    // the third, which shows C already, opens nothing new and quits.
    std::ofstream(home() + "/after.txt") << "at 0.3 open '" + third + "'\nat 5 quit\n";
    AppRun first = run("at 0.3 open '" + second + "'\nat 10 quit\n", {},
                       {{"VXSTANDIN_RELAUNCH_EXEC", "1"}, {"VXSTANDIN_EVENTS_AFTER_RELAUNCH", home() + "/after.txt"}});
    ASSERT_EQ(first.child.exitStatus, 0) << first.dump();
    // The later processes end by their own quit; wait for them, bounded.
    ASSERT_TRUE(waitForJournal("exit\t0", 3)) << finish(first.child).dump();
    AppRun all = finish(first.child);
    const std::string relaunchLine = "relaunch\t" + bundlePath();
    EXPECT_TRUE(all.inOrder({
        std::string("window\tshown\tlibrary_window\tTessaline Catalog") + kTitleSuffix,
        relaunchLine,
        "window\tshown\tlibrary_window\tB" + std::string(kTitleSuffix),
        relaunchLine,
        "window\tshown\tlibrary_window\tC" + std::string(kTitleSuffix),
        "exit\t0",
    })) << all.dump();
    EXPECT_EQ(all.count(relaunchLine), 2) << all.dump();
}

TEST_F(TessalineShellE2ETest, VxApplicationFromLua) {
    const std::string record = "local J = import('StandinJournal') local A = import('VxApplication') ";
    const std::string bundle = bundlePath();
    struct Case {
        const char* name;
        std::string lua;
        std::string answers;
        std::vector<std::string> expectedInOrder;
        std::vector<std::string> absentLines;
        // An empty string means no relaunch path may be stored; otherwise it is the path the
        // preferences must hold.
        std::optional<std::string> storedRelaunchPath;  // "" means none stored
        bool reset;
    };
    const std::string p = "/catalogues/New.tscat";
    // In the screen-mode case the names map to 1, 2 and 3, while the miscased 'FullScreen' and the
    // number 7 both map to 0.
    const Case cases[] = {
        // clang-format off
        {"openLibrary of a new catalogue asks nothing and relaunches", record + "A.openLibrary('" + p + "', true)", "",
         {"synchronize", "task\t" + bundle + "/Contents/Resources/relaunch_tessaline.sh\t" + bundle, "exit\t0",
          "relaunch\t" + bundle},
         {"shouldRelaunchForLibrary\t" + p}, p, false},
        {"openLibrary refused by the scripting layer",
         record + "J.record('result', A.openLibrary('" + catalogue() + "', false), A.relaunchStarted())", "",
         {"shouldRelaunchForLibrary\t" + catalogue(), "result\tfalse\tfalse"},
         {"synchronize"}, "", false},
        {"openLibrary with a number as path", record + "A.openLibrary(42, true)", "",
         {"synchronize", "exit\t0"}, {}, "", false},
        {"relaunch", record + "A.relaunch()", "", {"synchronize", "applicationShouldTerminate\t1", "exit\t0",
                                                    "relaunch\t" + bundle}, {}, "", false},
        {"relaunchRosetta starts its script at once and leaves the mark alone",
         record + "A.relaunchRosetta() J.record('started', A.relaunchStarted())", "",
         {"task\t" + bundle + "/Contents/Resources/relaunch_tessaline_rosetta.sh\t" + bundle + "\tx86-64",
          "started\tfalse", "terminate", "exit\t0", "rosetta\t" + bundle + "\tx86-64"},
         {"synchronize"}, "", false},
        {"resetPreferencesAndRelaunch confirmed", record + "A.resetPreferencesAndRelaunch()", "confirm:1",
         {"confirm\tReset Tessaline Vintara preferences?\tAll preferences stored in Tessaline Vintara -> Preferences "
          "will be reset to their defaults. Your presets and plugins may be affected.\tReset Preferences and "
          "Relaunch\tCancel\t1",
          "synchronize", "exit\t0", "relaunch\t" + bundle},
         {}, "", true},
        {"resetPreferencesAndRelaunch cancelled", record + "A.resetPreferencesAndRelaunch() J.record('still running')",
         "confirm:2", {"still running", "event\tquit", "exit\t0"}, {"synchronize"}, "", false},
        {"screen modes",
         record + "for _, m in ipairs({'fullscreenWithMenu', 'fullscreen', 'fullscreenPreview', 'FullScreen'}) do "
                  "A.setScreenModeImpl(m) end A.setScreenModeImpl(7)",
         "", {"screenMode\t1", "screenMode\t2", "screenMode\t3", "screenMode\t0", "screenMode\t0", "exit\t0"}, {}, "",
         false},
        {"the other functions answer", record + "A.noteNewRecentDocument('/x.tscat') A.noteNewDocumentPath({}) "
                                                "J.record('language', type(A.getLanguage()))",
         "", {"language\tstring"}, {"lua error"}, "", false},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_.path());
        fs::create_directories(home_.path());
        // A current preference file, so that only the case itself can ask for a reset.
        writeCurrentPreferences({{"Kept", PropertyList::string("yes")}});
        std::map<std::string, std::string> extra;
        if (!c.answers.empty()) {
            extra["VXSTANDIN_ANSWERS"] = c.answers;
        }
        // The fragment goes into a double-quoted argument of the event script, so every '"' and
        // '\' gets a leading backslash; `J.record("a")` becomes `J.record(\"a\")`, while fragments
        // with single quotes pass through unchanged.
        std::string escaped;
        for (char ch : c.lua) {
            if (ch == '"' || ch == '\\') {
                escaped.push_back('\\');
            }
            escaped.push_back(ch);
        }
        AppRun s = run("at 0.4 lua \"" + escaped + "\"\nat 1.5 quit\n", {}, extra);
        ASSERT_EQ(s.child.exitStatus, 0) << s.dump();
        // A relaunch script writes its line after the process has gone: wait for the line of every
        // script the run started (also those a case does not look at), so that none lands in the
        // next case's journal.
        auto startsWith = [](const std::string& line, const char* prefix) { return line.rfind(prefix, 0) == 0; };
        // Counts the relaunch scripts this run started, whether for a plain relaunch or for the
        // architecture switch, by their task lines.
        const auto scripts = std::count_if(s.journal.begin(), s.journal.end(), [&](const std::string& l) {
            return startsWith(l, "task\t") && l.find("/relaunch_tessaline") != std::string::npos;
        });
        if (scripts > 0) {
            ASSERT_TRUE(testsupport::eventually(
                [&] {
                    const auto lines = platform::Journal::readFile(journalPath());
                    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
                               return startsWith(l, "relaunch\t") || startsWith(l, "rosetta\t");
                           }) >= scripts;
                },
                std::chrono::seconds(30)))
                << s.dump();
            // Re-reads the journal so that the lines the scripts wrote after the process ended are
            // checked too.
            s = finish(s.child);
        }
        EXPECT_TRUE(s.inOrder(c.expectedInOrder)) << s.dump();
        for (const auto& l : c.absentLines) {
            // An absent entry may be either a whole line or an event name, so both kinds of match
            // are ruled out.
            EXPECT_FALSE(s.has(l) || s.hasEvent(l)) << l << "\n" << s.dump();
        }
        if (c.storedRelaunchPath && !c.storedRelaunchPath->empty()) {
            EXPECT_EQ(s.preferences["VxLibrary_relaunchWithCatalogAtPath"],
                      PropertyList::string(*c.storedRelaunchPath));
        } else {
            EXPECT_TRUE(s.preferences["VxLibrary_relaunchWithCatalogAtPath"].isNone()) << s.dump();
        }
        EXPECT_EQ(s.preferences["RESET_PREFERENCES"] == PropertyList::boolean(true), c.reset);
    }
}

TEST_F(TessalineShellE2ETest, TheApplicationLeavesTheAllocatorItsOwnSettings) {
    // A block far above the allocator's own threshold for blocks of their own: with its settings
    // left alone it lies in a mapping of its own, beside the heap, while the application holds it.
    const std::string lua =
        "local J = import('StandinJournal') local big = string.rep('x', 24 * 1048576) local own = false "
        "for line in io.lines('/proc/self/maps') do "
        "local from, to, perms, path = line:match('^(%x+)-(%x+) (%S+) %S+ %S+ %S+%s*(.*)$') "
        "if perms == 'rw-p' and path == '' and tonumber(to, 16) - tonumber(from, 16) >= #big then own = true end "
        "end J.record('block', own and 'own mapping' or 'heap', #big)";
    // The fragment uses only single quotes and no backslashes, so it is placed between double
    // quotes without escaping.
    AppRun r = run("at 0.4 lua \"" + lua + "\"\nat 1.5 quit\n");
    ASSERT_EQ(r.child.exitStatus, 0) << r.dump();
    // The block is 24 * 1048576 = 25165824 bytes, and it must lie in an anonymous read-write
    // mapping at least that large.
    EXPECT_TRUE(r.has("block\town mapping\t25165824")) << r.dump();
}

TEST_F(TessalineShellE2ETest, ClosingTheCatalogueWindowEndsTheApplication) {
    AppRun r = run("at 0.4 close-window\nat 5 quit\n");
    ASSERT_EQ(r.child.exitStatus, 0) << r.dump();
    // Closing the catalogue window removes the document's observers, closes the window and then
    // ends the application without the scripted quit.
    EXPECT_TRUE(r.inOrder({std::string("window\tshown\tlibrary_window\tTessaline Catalog") + kTitleSuffix,
                           "event\tclose-window", "removeObserver\tprovider\tVxLibraryDocument",
                           "removeObserver\tvariables\tVxLibraryDocument", "window\tclosed\tlibrary_window",
                           "terminate", "exit\t0"}))
        << r.dump();
    EXPECT_FALSE(r.has("event\tquit"));
}

TEST_F(TessalineShellE2ETest, LuaErrorBeforeTheMainWindowLeavesTheCatalogueOpenable) {
    // The first beforeMainWindowCreated raises and is logged; the reopen event runs it again, and
    // the catalogue then bootstraps and its window is shown.
    AppRun r = run("at 0.4 reopen\nat 0.8 quit\n", {}, {{"VXSTANDIN_FAIL_BEFORE_MAIN_WINDOW", "1"}});
    ASSERT_EQ(r.child.exitStatus, 0) << r.dump();
    EXPECT_NE(r.child.standardError.find("beforeMainWindowCreated failed"), std::string::npos) << r.child.standardError;
    EXPECT_TRUE(r.inOrder({"beforeMainWindowCreated", "reopen", "beforeMainWindowCreated", "bootstrap\t" + catalogue(),
                           std::string("window\tshown\tlibrary_window\tTessaline Catalog") + kTitleSuffix}))
        << r.dump();
}

TEST_F(TessalineShellE2ETest, MenuActionsReachTheScriptingLayerAndTheWorkspace) {
    AppRun r =
        run("at 0.4 action showAboutBox:\nat 0.41 action showPreferences:\nat 0.42 action checkForUpdate:\n"
            "at 0.43 action goToTessalineURL:\nat 0.44 action copy:\nat 0.45 action newDocument:\n"
            "at 0.46 action showHelp:\nat 0.47 action helpWelcomeToTessaline:\nat 0.48 action goToFindExtensionsURL:\n"
            "at 0.49 action noSuchAction:\nat 0.8 quit\n");
    ASSERT_EQ(r.child.exitStatus, 0) << r.dump();
    // Each action reaches its handler in the order it was sent; copy: and newDocument: go through
    // commands, and an unknown selector is journaled as unhandled.
    EXPECT_TRUE(r.inOrder({"showAbout", "action\tshowAboutBox:\thandled", "showPrefsWindow", "checkVersionNow",
                           "openURL\thttps://www.orvex.example/go/tessaline_about_inproduct_en",
                           "command\tvx.edit.copy", "action\tcopy:\thandled", "command\tvx.file.new",
                           "DisplayOrvexHelpClientPage\thome\t0", "openPage_home\tsuccess", "startIntro",
                           "openURL\thttps://www.orvex.example/go/tessaline_exchange",
                           "action\tnoSuchAction:\tunhandled"}))
        << r.dump();
}

// The menus of a test nib: two excluded items in a row, an excluded item with a submenu, an empty
// key look-up, a nested submenu and the Edit menu with the platform's trailing items. Every look-up
// is journaled with the nib title it was given.
constexpr const char* kTestMenuNib = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>delegate</key><string>VxDuskmereAppController</string>
  <key>mainMenu</key>
  <dict>
    <key>class</key><string>TessalineNSMenu</string>
    <key>title</key><string>MainMenu</string>
    <key>items</key>
    <array>
      <dict>
        <key>title</key><string>File</string>
        <key>submenu</key>
        <dict>
          <key>class</key><string>TessalineNSMenu</string>
          <key>items</key>
          <array>
            <dict><key>title</key><string>Gone 1</string><key>action</key><string>gone1:</string></dict>
            <dict><key>title</key><string>Gone 2</string><key>action</key><string>gone2:</string></dict>
            <dict><key>title</key><string>After</string><key>action</key><string>after:</string></dict>
            <dict><key>title</key><string>Gone with submenu</string>
              <key>submenu</key><array><dict><key>title</key><string>Hidden</string></dict></array></dict>
            <dict><key>title</key><string>Recent</string>
              <key>submenu</key>
              <dict>
                <key>class</key><string>TessalineNSMenu</string>
                <key>items</key>
                <array>
                  <dict><key>title</key><string>Deeper</string>
                    <key>submenu</key>
                    <dict>
                      <key>class</key><string>TessalineNSMenu</string>
                      <key>items</key>
                      <array><dict><key>title</key><string>Deepest</string><key>action</key><string>deepest:</string></dict></array>
                    </dict>
                  </dict>
                </array>
              </dict>
            </dict>
            <dict><key>title</key><string>Kept key</string><key>action</key><string>kept:</string>
              <key>keyEquivalent</key><string>k</string><key>keyEquivalentModifierMask</key><integer>1048576</integer></dict>
          </array>
        </dict>
      </dict>
      <dict>
        <key>title</key><string>editMenu</string>
        <key>submenu</key>
        <dict>
          <key>class</key><string>TessalineNSMenu</string>
          <key>items</key>
          <array>
            <dict><key>title</key><string>Copy</string><key>action</key><string>copy:</string></dict>
            <dict><key>title</key><string>Paste</string><key>action</key><string>paste:</string></dict>
            <dict><key>separator</key><true/></dict>
            <dict><key>title</key><string>Start Dictation…</string><key>action</key><string>startDictation:</string></dict>
            <dict><key>title</key><string>Emoji &amp; Symbols</string><key>action</key><string>orderFrontCharacterPalette:</string></dict>
          </array>
        </dict>
      </dict>
    </array>
  </dict>
</dict>
</plist>
)";

// Look-ups for the test nib, each journaled with the nib title it was given. A title equal to
// $VXTEST_FAILING_TITLE raises; os.getenv returns nil when the variable is unset, so no title
// matches and nothing raises unless a test sets it.
constexpr const char* kTestMenuItems = R"(
local J = import('StandinJournal')
local titles = { ["Gone 1"] = "<exclude>", ["Gone 2"] = "<exclude>", ["Gone with submenu"] = "<exclude>",
                 ["After"] = "A&fter the gone ones", ["Deepest"] = "Deepest &item", ["File"] = "&File",
                 ["Copy"] = "&Copy", ["Paste"] = "&Paste", ["Boom"] = "x" }
local keys = { ["After"] = "Cmd+Shift+A", ["Kept key"] = "", ["Deepest"] = "Ctrl+D", ["Copy"] = "Cmd+C",
               ["Paste"] = "Cmd+V" }
local M = {}
function M.lookupMenuTitle(t)
    J.record('lookupMenuTitle', t)
    if t == os.getenv('VXTEST_FAILING_TITLE') then error('no title for ' .. t) end
    return titles[t]
end
function M.lookupMenuKey(t) J.record('lookupMenuKey', t) return keys[t] end
return M
)";

TEST_F(TessalineShellE2ETest, TheMenuBarIsBuiltFromTheNibAndLocalisedOnce) {
    testsupport::TempDir bundleDir;
    const std::string bundle = bundleWithMenus(bundleDir, kTestMenuNib, kTestMenuItems);
    AppRun r = run("at 0.3 quit\n", {}, {{"VXSTANDIN_BUNDLE", bundle}});
    ASSERT_EQ(r.child.exitStatus, 0) << r.dump();
    std::vector<std::string> bar;
    // Counts key look-ups per nib title, so a title that is walked twice shows a count of 2.
    std::map<std::string, int> keyLookups;
    for (const auto& line : r.journal) {
        const auto f = platform::Journal::split(line);
        if (f[0] == "menubar") {
            bar.push_back(line);
        } else if (f[0] == "lookupMenuKey") {
            // A journal line with no argument is counted under "", which is how the separator's
            // empty title appears.
            ++keyLookups[f.size() > 1 ? f[1] : ""];
        }
    }
    const std::string cmd = "1048576";
    // Excluded items and everything under them are gone. Start Dictation, Emoji & Symbols and the
    // separator were localised first and then removed by the launch work, so they appear among the
    // key look-ups below but not in the bar.
    EXPECT_EQ(bar, (std::vector<std::string>{
                       "menubar\tFile\t\t0\t",
                       "menubar\tFile/After the gone ones\ta\t1179648\tafter:",
                       "menubar\tFile/Recent\t\t0\t",
                       "menubar\tFile/Recent/Deeper\t\t0\t",
                       "menubar\tFile/Recent/Deeper/Deepest item\td\t262144\tdeepest:",
                       "menubar\tFile/Kept key\tk\t" + cmd + "\tkept:",
                       "menubar\teditMenu\t\t0\t",
                       "menubar\teditMenu/Copy\tc\t" + cmd + "\tcopy:",
                       "menubar\teditMenu/Paste\tv\t" + cmd + "\tpaste:",
                   }))
        << r.dump();
    // Each item kept was walked once; excluded ones and what they held never had a key asked for.
    // (The Edit menu's separator is an item too, with an empty title.)
    EXPECT_EQ(keyLookups, (std::map<std::string, int>{{"", 1},
                                                      {"After", 1},
                                                      {"Copy", 1},
                                                      {"Deeper", 1},
                                                      {"Deepest", 1},
                                                      {"Emoji & Symbols", 1},
                                                      {"File", 1},
                                                      {"Kept key", 1},
                                                      {"Paste", 1},
                                                      {"Recent", 1},
                                                      {"Start Dictation…", 1},
                                                      {"editMenu", 1}}))
        << r.dump();
    // The excluded item's submenu is never walked, so its item's title is never asked for.
    EXPECT_FALSE(r.has("lookupMenuTitle\tHidden")) << r.dump();
    // Titles of menus while the nib is made, items once the delegate exists and the nib wakes, all
    // before the launch work that finds the Edit menu by its title.
    EXPECT_TRUE(r.inOrder({"lookupMenuTitle\tFile", "delegate\tVxDuskmereAppController", "lookupMenuKey\tPaste",
                           "applicationDidFinishLaunching", "menu removed\teditMenu\tEmoji & Symbols",
                           "menubar\tFile\t\t0\t", "run"}))
        << r.dump();
}

TEST_F(TessalineShellE2ETest, LuaErrorsDuringTheLaunchAreLoggedAndTheApplicationGoesOn) {
    const std::string menus = "MainMenu.nib.plist";
    const std::string menuItems = "Lua/TessalineMenuItems.lua";
    struct Case {
        const char* name;
        std::map<std::string, std::string> replaced;
        const char* failingTitle;  // the menu look-up that raises, if any
        std::string logged;
        bool windowShown;  // the launch step that raised opens the catalogue when it ends well
    };
    // The VxVersion replacement raises only on its first load, using a global flag, so the
    // delegate's init fails while later loads go through. "MainMenu" makes the bar's own title
    // raise during initWithCoder, and "Deepest" makes an item raise during awakeFromNib.
    const Case cases[] = {
        {"the delegate's init",
         // Fails at its first load only, in the delegate's init.
         {{"Lua/VxVersion.lua",
           "if not VXTEST_FAILED_ONCE then VXTEST_FAILED_ONCE = true error('not ready') end "
           "return {}"}},
         nullptr,
         "Exception in init: ",
         true},
        {"a menu's initWithCoder",
         {{menus, kTestMenuNib}, {menuItems, kTestMenuItems}},
         "MainMenu",
         "Exception in initWithCoder:: ",
         true},
        {"a menu's awakeFromNib",
         {{menus, kTestMenuNib}, {menuItems, kTestMenuItems}},
         "Deepest",
         "Exception in awakeFromNib: ",
         true},
        {"applicationDidFinishLaunching",
         {{"Lua/TessalineStartup.lua",
           "local M = {} function M.afterMainWindowCreated() error('no main window hook') end "
           "function M.beforeMainWindowCreated() end return M"}},
         nullptr,
         "Exception in applicationDidFinishLaunching:: ",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(journalPath());
        testsupport::TempDir bundleDir;
        // Each case runs on its own copied bundle that holds only the replacements that case
        // needs.
        std::map<std::string, std::string> extra{{"VXSTANDIN_BUNDLE", bundleWith(bundleDir, c.replaced)}};
        if (c.failingTitle != nullptr) {
            extra["VXTEST_FAILING_TITLE"] = c.failingTitle;
        }
        AppRun r = run("at 0.5 quit\n", {}, extra);
        // A signal of 0 means the process ended by itself, with no crash from the raised error.
        EXPECT_EQ(r.child.signal, 0) << r.dump();
        EXPECT_EQ(r.child.exitStatus, 0) << r.dump();
        EXPECT_NE(r.child.standardError.find(c.logged), std::string::npos) << r.dump();
        // The launch goes on through finishing, the run loop and a normal exit, whichever step
        // raised.
        EXPECT_TRUE(r.inOrder({"applicationDidFinishLaunching", "run", "exit\t0"})) << r.dump();
        EXPECT_EQ(r.hasEvent("window"), c.windowShown) << r.dump();
    }
}

TEST_F(TessalineShellE2ETest, TheBundlesMenusAndWindowAreLocalisedAndDrawn) {
    AppRun r = run("at 0.5 quit\n");
    ASSERT_EQ(r.child.exitStatus, 0) << r.dump();
    // Menu lines from the built bundle, with titles, key equivalents, masks and actions as
    // localised by the bundle's own look-up script.
    for (const char* line :
         {"menubar\tTessaline/About Tessaline Vintara\t\t0\tshowAboutBox:",
          "menubar\tTessaline/Quit Tessaline Vintara\tq\t1048576\tterminate:",
          "menubar\tFile/Page Setup…\tp\t1179648\trunPageLayout:", "menubar\teditMenu/Paste\tv\t1048576\tpaste:",
          "menubar\tHelp/Tessaline Vintara Online\t\t0\tgoToToolTipURL:"}) {
        EXPECT_TRUE(r.has(line)) << line << "\n" << r.dump();
    }
    // After the window is shown, the header is filled first, then its separator line and two
    // ticks, then the content.
    EXPECT_TRUE(r.inOrder({std::string("window\tshown\tlibrary_window\tTessaline Catalog") + kTitleSuffix,
                           "fill\theader\t0 0 0 0.9\t0 0 1440 25", "fill\theader\t0.2 0.2 0.2 1\t15 2 1410 1",
                           "fill\theader\t0.2 0.2 0.2 1\t15 0 1 2", "fill\theader\t0.2 0.2 0.2 1\t1424 0 1 2",
                           "fill\tcontent\t0.5 0.5 0.5 1\t0 0 1440 740"}))
        << r.dump();
    EXPECT_FALSE(r.has("fill\tfooter")) << "the footer draws nothing of its own";
}

TEST_F(TessalineShellE2ETest, MenuChoicesAreValidatedAndReachTheirTargets) {
    AppRun r =
        run("at 0.4 lua \"import('StandinCommands').setEnabled('vx.edit.paste', false)\"\n"
            "at 0.41 menu editMenu Paste\n"
            "at 0.42 action paste:\n"
            "at 0.43 lua \"import('StandinCommands').setEnabled('vx.edit.paste', true)\"\n"
            "at 0.44 menu editMenu Paste\n"
            "at 0.45 menu Help 'Tessaline Vintara Online'\n"
            "at 0.46 menu Help 'Tessaline Vintara Help'\n"
            "at 0.47 menu Help 'No Such Item'\n"
            "at 0.8 menu Tessaline 'Quit Tessaline Vintara'\n");
    ASSERT_EQ(r.child.exitStatus, 0) << r.dump();
    // With paste disabled, both the menu choice and the direct action are journaled as disabled
    // and no command runs. Once paste is enabled again, the menu choice runs the command exactly
    // once. A Help item that does not exist is reported as not found.
    EXPECT_TRUE(r.inOrder({"command enabled\tvx.edit.paste\tNO", "action\tpaste:\tdisabled", "action\tpaste:\tdisabled",
                           "command enabled\tvx.edit.paste\tYES", "command\tvx.edit.paste", "action\tpaste:\thandled",
                           "openURL\thttps://helpx.orvex.example/tessaline/online.html",
                           "action\tgoToToolTipURL:\thandled", "DisplayOrvexHelpClientPage\thome\t0",
                           "openPage_home\tsuccess", "menu not found\tHelp\tNo Such Item", "terminate", "exit\t0"}))
        << r.dump();
    // Exactly one paste command, so neither of the disabled attempts ran it.
    EXPECT_EQ(r.count("command\tvx.edit.paste"), 1) << r.dump();
}

TEST_F(TessalineShellE2ETest, ReachabilityOfARealPortReachesTheScriptingLayer) {
    testsupport::LoopbackListener server;
    // The fragment makes a queue and a reachability watcher for the listener's port. The watcher's
    // callback drains the queue and journals each change's isReachable value.
    const std::string watch =
        "at 0.2 lua \"Q = import('VxTransitQueue').new() "
        "R = import('VxReachability').new(Q, function() while true do local c = Q:pop() if c == nil then break end "
        "import('StandinJournal').record('isReachable', c.isReachable) end end, 'http://127.0.0.1:" +
        std::to_string(server.port()) +
        "/sync')\"\n"
        // A safety net: the test ends the run itself.
        "at 60 quit\n";
    shelltest::StartedChild child =
        shelltest::startChild(shelltest::tessalineExecutable(), {},
                              environment(watch, {{"VXSTANDIN_REACHABILITY_INTERVAL", "0.05"}}));
    ASSERT_GT(child.pid, 0);
    // Each wait runs only if the one before succeeded, so a failure does not add further full
    // timeouts. The third wait needs a second "true" line after the listener is listening again.
    const bool first = waitForJournal("isReachable\ttrue", 1);
    server.close();
    const bool second = first && waitForJournal("isReachable\tfalse", 1);
    const bool third = second && server.listen() && waitForJournal("isReachable\ttrue", 2);
    ::kill(child.pid, SIGTERM);
    // SIGTERM must lead to exit status 0, which the check below requires.
    AppRun r = finish(shelltest::waitChild(child, std::chrono::seconds(30)));
    EXPECT_TRUE(first && second && third) << r.dump();
    EXPECT_EQ(r.child.exitStatus, 0) << r.dump();
    EXPECT_TRUE(r.inOrder({"isReachable\ttrue", "isReachable\tfalse", "isReachable\ttrue"})) << r.dump();
}

TEST_F(TessalineShellE2ETest, SandboxedRunAsksForTheInteroperabilityFolderOnce) {
    // The user database's home of the run: a temporary folder apart from HOME, never the real one.
    testsupport::TempDir realHome;
    const std::string support = realHome.str() + "/Library/Application Support";
    const std::string folder = support + "/Orvex";
    const std::string panel = "openPanel\t" + folder +
                              "\tTessaline needs your access permission.\tAllow\tfiles:NO\tdirectories:YES\tcreate:NO\t"
                              "multiple:NO\t";
    const std::string access = "securityScopedAccess\tstarted\t" + folder;
    const std::string window = std::string("window\tshown\tlibrary_window\tTessaline Catalog") + kTitleSuffix;
    struct Case {
        const char* name;
        bool folderPresent;
        std::map<std::string, std::string> extra;
        std::vector<std::string> expectedInOrder;
        std::vector<std::string> absentEvents;
    };
    // The cases depend on their order: "access allowed" stores the grant that "the kept grant"
    // then resolves without showing a panel.
    const Case cases[] = {
        // clang-format off
        {"folder present, panel cancelled: the catalogue opens all the same", true, {},
         {"beforeMainWindowCreated", panel + "cancel", window}, {"securityScopedAccess", "alert"}},
        {"access allowed", true, {{"VXSTANDIN_ANSWERS", "openpanel:ok"}},
         {"beforeMainWindowCreated", panel + "ok", "bookmark\tmade\t" + folder, access, window}, {"alert"}},
        {"the kept grant: no panel", true, {}, {"beforeMainWindowCreated", "bookmark\tresolved\t" + folder, access,
                                                window},
         {"openPanel", "alert"}},
        {"folder missing and Finder unreachable: alert, nothing asked", false,
         {{"VXSTANDIN_FAULTS", "executeAndReturnError=fail"}, {"VXSTANDIN_ANSWERS", "openpanel:ok"}},
         {"applescript\tFinder\tmake new folder\t" + support + "\tOrvex\tfailed",
          "alert\tmodal\tTessaline needs an interoperability folder for sharing of settings with other Rawsmith "
          "powered applications.\tPlease create the directory " + folder + ", then click OK.\tOK\t1",
          window},
         {"openPanel", "securityScopedAccess"}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(journalPath());
        // The kept grant names the very folder the run before granted: a folder made anew is
        // another folder (the grant would be stale), so that case keeps it.
        if (std::string(c.name) != "the kept grant: no panel") {
            fs::remove_all(realHome.path() / "Library");
        }
        fs::create_directories(support);
        if (c.folderPresent) {
            fs::create_directories(folder);
        }
        std::map<std::string, std::string> extra = c.extra;
        // Sandboxed runs look for the folder under VXSTANDIN_USER_HOME, which is kept apart from
        // the run's own HOME.
        extra["VXSTANDIN_SANDBOXED"] = "1";
        extra["VXSTANDIN_USER_HOME"] = realHome.str();
        AppRun r = run("at 0.5 quit\n", {}, extra);
        ASSERT_EQ(r.child.exitStatus, 0) << r.dump();
        EXPECT_TRUE(r.inOrder(c.expectedInOrder)) << r.dump();
        for (const auto& e : c.absentEvents) {
            EXPECT_FALSE(r.hasEvent(e)) << e << "\n" << r.dump();
        }
        // Whatever the case, the panel is shown at most once.
        EXPECT_LE(std::count_if(r.journal.begin(), r.journal.end(),
                                [](const std::string& l) { return l.rfind("openPanel", 0) == 0; }),
                  1);
    }
    // The grant lies in the application's own home.
    EXPECT_TRUE(fs::exists(home() + "/rsmInteroperabilityBookmark"));
}

TEST_F(TessalineShellE2ETest, PrintAndPageLayoutFromTheMenus) {
    using platform::PrintInfo;
    PrintInfo landscape;
    landscape.orientation = PrintInfo::Orientation::Landscape;
    // Archived landscape settings act as the saved page layout; the foreign bytes are data that do
    // not unarchive as print settings.
    const std::vector<uint8_t> saved = landscape.archivedData();
    const std::string foreign = "bplist00 not an archive of print settings";
    const std::string printTitle = "Tessaline Catalog - Orvex Quadrel Tessaline Vintara - Print";
    struct Case {
        const char* name;
        PropertyList savedPrintInfo;
        std::string answers;
        std::string shown;
        long returnCode;
        PrintInfo stored;
    };
    PrintInfo portrait;
    // A cancelled layout keeps the saved landscape settings; a foreign value is ignored and
    // default portrait settings are shown and stored; OK with portrait replaces the saved
    // landscape settings.
    const Case cases[] = {
        {"saved settings come back, cancelled", PropertyList::data(saved), "pagelayout:cancel", "na-letter\tlandscape",
         0, landscape},
        {"a foreign value is ignored", PropertyList::data({foreign.begin(), foreign.end()}), "", "na-letter\tportrait",
         0, portrait},
        {"changed with OK", PropertyList::data(saved), "pagelayout:ok:portrait", "na-letter\tlandscape", 1, portrait},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_.path());
        fs::create_directories(home_.path());
        // Saved print settings are written next to the current-preferences marker, so the run
        // reads them at start.
        writeCurrentPreferences({{"Kept", PropertyList::string("yes")}, {"savedPrintInfo", c.savedPrintInfo}});
        std::map<std::string, std::string> extra;
        if (!c.answers.empty()) {
            extra["VXSTANDIN_ANSWERS"] = c.answers;
        }
        AppRun r =
            run("at 0.4 action printDocument:\nat 0.45 action printDocument:\nat 0.5 action runPageLayout:\n"
                "at 0.9 quit\n",
                {}, extra);
        ASSERT_EQ(r.child.exitStatus, 0) << r.dump();
        // Printing is run twice and then the page layout, which is shown with the print window's
        // title and the paper and orientation, and then ends with `returnCode`.
        EXPECT_TRUE(r.inOrder({"module\tcom.orvex.vx.print", "action\tprintDocument:\thandled", "printDocument\tPrint",
                               "action\tprintDocument:\thandled", "pageLayout\tshown\t" + printTitle + "\t" + c.shown,
                               "action\trunPageLayout:\thandled", "pageLayout\tended\t" + std::to_string(c.returnCode),
                               "exit\t0"}))
            << r.dump();
        const PropertyList storedValue = r.preferences["savedPrintInfo"];
        const std::vector<uint8_t>* stored = storedValue.dataValue();
        ASSERT_NE(stored, nullptr) << r.dump();
        // Whatever the case, a data value must be stored, and it must unarchive to the expected
        // settings.
        EXPECT_EQ(PrintInfo::unarchive(*stored), std::optional<PrintInfo>(c.stored));
    }
}

TEST_F(TessalineShellE2ETest, PhotoBinViewIsInstalledInTheCatalogueWindow) {
    AppRun r = run("at 0.4 quit\n", {}, {{"VXSTANDIN_PHOTO_BIN_VIEW", "1"}});
    ASSERT_EQ(r.child.exitStatus, 0) << r.dump();
    // The photo bin view is made for the library document and added to the window before the
    // window is shown.
    EXPECT_TRUE(r.inOrder({"makeFinalizedPhotoBinView\tVxLibraryDocument",
                           "view\tadded\tphotoBin\t_photoBinView\t0 0 1440 120\t2",
                           std::string("window\tshown\tlibrary_window\tTessaline Catalog") + kTitleSuffix}))
        << r.dump();
}

}  // namespace
