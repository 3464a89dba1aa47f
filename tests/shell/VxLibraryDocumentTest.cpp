/*
 * Exercises the library document: opening it through the application delegate, its title and
 * module choice, closing, actions and validation, printing and page layout, saving, undo, the
 * photo bin and the identity plate lookups. Most tests open the default library and drive the
 * document through its selectors, then read back effects from the fixture's journal and log. Tests
 * that loop over cases call TearDown and SetUp between them, so user defaults, documents and
 * scripts start fresh. Several tests rewrite the scripting layer's scripts before opening, which
 * tests the document against each answer a script might give.
 */
#include "shell/VxLibraryDocument.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "platform/appkit/EventScript.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/PrintInfo.h"
#include "platform/appkit/UndoManager.h"
#include "platform/appkit/View.h"
#include "platform/appkit/WindowController.h"
#include "platform/foundation/AssertionHandler.h"
#include "platform/foundation/RunLoop.h"
#include "platform/system/SystemControl.h"
#include "platform/vxkernel/LuaError.h"
#include "platform/vxsubstrate/LuaCall.h"
#include "platform/vxsubstrate/StartupTiming.h"
#include "platform/vxui/VxCommand.h"
#include "platform/vxui/VxDocumentView.h"
#include "tests/shell/ShellFixture.h"

namespace {

class VxLibraryDocumentTest : public ShellFixture {
protected:
    // Opens the default catalogue and returns the most recently made library document, which is
    // null if opening failed; callers assert on it.
    VxLibraryDocument* open() {
        EXPECT_TRUE(delegate_->openDefaultLibrary());
        return VxLibraryDocument::mostRecentLibraryDocument();
    }
};

TEST_F(VxLibraryDocumentTest, FileUrlChangesAreRefusedOnceTheWindowHasLoaded) {
    VxLibraryDocument* document = open();
    ASSERT_NE(document, nullptr);
    // The window has loaded by the time open returns, so this change is refused and logged, and
    // the URL stays the default catalogue.
    document->setFileURL("/elsewhere/Other.tscat");
    EXPECT_EQ(document->fileURL(), defaultCatalogue());
    EXPECT_TRUE(logged("Refusing to change file URL to /elsewhere/Other.tscat"));
    // The catalogue keeps its own recent list; the platform's stays empty.
    EXPECT_TRUE(documentController_->recentDocumentURLs().empty());
    // Even a URL noted directly is not kept in the platform's list.
    documentController_->noteNewRecentDocumentURL("/x.tscat");
    EXPECT_TRUE(documentController_->recentDocumentURLs().empty());
}

TEST_F(VxLibraryDocumentTest, DefaultModuleFollowsTheLastSelectedOne) {
    struct Case {
        const char* name;
        const char* last;  // null: none stored
        std::string current;
        size_t modules;
    };
    const Case cases[] = {
        {"nothing stored", nullptr, "com.orvex.vx.library", 1},
        {"the library module", "com.orvex.vx.library", "com.orvex.vx.library", 1},
        {"another module", "com.orvex.vx.develop", "com.orvex.vx.develop", 2},
        {"a toolkit that no longer exists", "com.orvex.vx.gone", "com.orvex.vx.library", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting the fixture for each case discards the previous document and the stored module
        // default.
        TearDown();
        SetUp();
        if (c.last != nullptr) {
            platform::UserDefaults::standardUserDefaults().setString("VxLibraryDocument_lastSelectedModule", c.last);
        }
        VxLibraryDocument* document = open();
        ASSERT_NE(document, nullptr);
        EXPECT_EQ(document->currentModuleID(), c.current);
        // The library module is open in every case; a valid stored module other than it adds a
        // second one.
        EXPECT_EQ(document->_openModules.size(), c.modules);
        // The stored default is rewritten with the module actually chosen, so a module that no
        // longer exists is replaced by the library one.
        EXPECT_EQ(platform::UserDefaults::standardUserDefaults().stringForKey("VxLibraryDocument_lastSelectedModule"),
                  c.current);
    }
}

TEST_F(VxLibraryDocumentTest, TitleCarriesPrereleaseDiagnosticsAndTranslation) {
    // Test hooks turn on the build number, the diagnostics marker and the translation marker in
    // the title.
    vx::VersionSetup::setShowBuildNumberForTest(1);
    vx::StartupTiming::setPerformanceLogsEnabledForTest(1);
    platform::SystemControl::setProcTranslatedForTest(1);
    VxLibraryDocument* document = open();
    ASSERT_NE(document, nullptr);
    // The title has the catalogue name, then the application name with its build, then the module
    // title, and last one bracketed marker for each mode turned on.
    EXPECT_EQ(document->displayName(),
              "Tessaline Catalog - Orvex Quadrel Tessaline Vintara (Prerelease) 11.5.0[202208080927-8a575c91] - "
              "Library [Diagnostics mode ON] [Rosetta/Emulation mode ON]");
    // A module title change reaches the window.
    document->setModuleWithToolkitID("com.orvex.vx.print");
    EXPECT_EQ(document->windowControllers().front()->windowTitle(),
              "Tessaline Catalog - Orvex Quadrel Tessaline Vintara (Prerelease) 11.5.0[202208080927-8a575c91] - "
              "Print [Diagnostics mode ON] [Rosetta/Emulation mode ON]");
    // The hooks are set back to the values shown here, so later tests see the plain title.
    vx::VersionSetup::setShowBuildNumberForTest(0);
    vx::StartupTiming::setPerformanceLogsEnabledForTest(-1);
    platform::SystemControl::setProcTranslatedForTest(std::nullopt);
}

TEST_F(VxLibraryDocumentTest, PlaceholdersInTheFileNameStayAsTheyAre) {
    // The user-selected catalogue path replaces the default catalogue. Its name keeps ^2 and ^3 as
    // typed instead of treating them as substitution markers, and the extension is dropped.
    platform::UserDefaults::standardUserDefaults().setString("VxLibrary_openUserSelectedCatalogAtPath",
                                                             "/c/My ^2 and ^3.tscat");
    VxLibraryDocument* document = open();
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(document->displayName(), "My ^2 and ^3 - Orvex Quadrel Tessaline Vintara - Library");
}

TEST_F(VxLibraryDocumentTest, DocumentClosesOnlyWhenNothingPreventsQuitting) {
    struct Case {
        const char* name;
        bool progressPrevents;
        bool shouldExit;
        bool closes;
    };
    const Case cases[] = {
        {"nothing prevents it", false, true, true},
        {"progress activity", true, true, false},
        {"the application should not exit", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        VxLibraryDocument* document = open();
        ASSERT_NE(document, nullptr);
        // Either hook alone keeps the document open, and the two observers are removed only when
        // it closes.
        VxAppController::setProgressCenterActivityPreventsQuittingForTest(c.progressPrevents);
        VxAppController::setApplicationShouldExitForTest(c.shouldExit);
        document->windowControllers().front()->performClose();
        EXPECT_EQ(documentController_->documents().empty(), c.closes);
        EXPECT_EQ(journalHas("removeObserver\tprovider\tVxLibraryDocument"), c.closes);
        EXPECT_EQ(journalHas("removeObserver\tvariables\tVxLibraryDocument"), c.closes);
    }
}

TEST_F(VxLibraryDocumentTest, ObserversWatchTheStoreProvidersVariablesAsLuaIndexesThem) {
    struct Case {
        const char* name;
        const char* provider;  // as Lua; `vars` is the provider's variables
        const char* observed;  // what the observers were given; null when taking the field raises
    };
    const Case cases[] = {
        {"a table", "{ variables = vars }", "the variables"},
        {"a value whose metatable gives the field", "proxy", "the variables"},
        {"text, whose library has no such field", "'a provider'", "nil"},
        {"nil, which has no fields", "nil", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // A replacement observation script records the key it was given. It also records the
        // variables' name for a table, or tostring of anything else.
        writeScript("VxObservations",
                    "local J = import('StandinJournal') return { addPersistentObserver = function(variables, key) "
                    "J.record('observed', key, type(variables) == 'table' and variables.name or tostring(variables)) "
                    "end, removeObserver = function() end }");
        std::ifstream in(scripts_ / "VxLibrary.lua");
        std::string library((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string made = "return { path = path, variables = {} }";
        // The provider line is found first, so the test fails here if the library script no longer
        // builds its provider that way.
        ASSERT_NE(library.find(made), std::string::npos);
        // The replacement defines vars, and a proxy userdata whose metatable's __index table holds
        // variables. It then returns the case's provider expression in place of the plain table.
        library.replace(library.find(made), made.size(),
                        "local vars = { name = 'the variables' } local proxy = newproxy(true) "
                        "getmetatable(proxy).__index = { variables = vars } return " +
                            std::string(c.provider));
        writeScript("VxLibrary", library);
        // Indexing nil raises, so opening fails with a Lua error before any observer is added.
        if (c.observed == nullptr) {
            EXPECT_THROW(delegate_->openDefaultLibrary(), vx::LuaError);
            EXPECT_FALSE(journalHasEvent("observed"));
            continue;
        }
        // A string indexes through the string library table, which has no variables field, so the
        // observers are given nil. The proxy reaches vars through its metatable, just as the plain
        // table does.
        ASSERT_NE(open(), nullptr);
        EXPECT_TRUE(journalHas(std::string("observed\tOrvex_identityPlate\t") + c.observed)) << c.observed;
    }
}

TEST_F(VxLibraryDocumentTest, TheWindowFrameIsSavedUnderTheCatalogueTheWindowShows) {
    // The document is made before the bootstrap that names the catalogue has run for its window, so
    // loading the window changes its file: the frame belongs to the catalogue it changes to.
    auto& defaults = platform::UserDefaults::standardUserDefaults();
    platform::Error error;
    // The document is made without windows, so its file is still the default catalogue.
    std::shared_ptr<platform::Document> document =
        documentController_->makeDocumentWithContentsOfURL(defaultCatalogue(), "LibraryDocument", &error);
    ASSERT_NE(document, nullptr);
    ASSERT_EQ(document->fileURL(), defaultCatalogue());
    const std::string shown = home() + "/Pictures/Shown.tscat";
    // The relaunch path is set after the document exists and before its window loads. The saved
    // frame is stored under the window-frame key for that path.
    VxDuskmereAppController::resetLaunchStateForTest();
    defaults.setString("VxLibrary_relaunchWithCatalogAtPath", shown);
    defaults.setString("NSWindow Frame " + shown, "10 10 800 600 0 0 1440 900 ");
    platform::Journal::clearForTest();
    document->makeWindowControllers();
    ASSERT_EQ(document->windowControllers().size(), 1u);
    // Loading the window runs the bootstrap, which moves the document to the relaunch catalogue.
    // The autosave name follows the new file, so the frame saved for it is applied instead of a
    // zoomed window.
    document->windowControllers().front()->loadWindowIfNeeded();
    EXPECT_EQ(document->fileURL(), shown);
    EXPECT_EQ(document->windowControllers().front()->windowFrameAutosaveName(), shown);
    EXPECT_FALSE(journalHas("window\tzoomed\tlibrary_window")) << "the frame saved for it is used";
}

TEST_F(VxLibraryDocumentTest, ActionsPerformTheirCommands) {
    VxLibraryDocument* document = open();
    ASSERT_NE(document, nullptr);
    // These are selector-to-command pairs: each selector performed must record its command in the
    // journal. Note that goBackward: maps to the command named goBack.
    const std::pair<const char*, const char*> table[] = {
        {"import:", "vx.file.import"},
        {"export:", "vx.file.export"},
        {"saveDocument:", "vx.file.save"},
        {"saveDocumentAs:", "vx.file.saveAs"},
        {"revertDocumentToSaved:", "vx.file.revert"},
        {"selectAll:", "vx.edit.select_all"},
        {"selectNone:", "vx.edit.select_none"},
        {"goForward:", "vx.view.goForward"},
        {"goBackward:", "vx.view.goBack"},
        {"copy:", "vx.edit.copy"},
        {"cut:", "vx.edit.cut"},
        {"paste:", "vx.edit.paste"},
    };
    for (const auto& [action, command] : table) {
        SCOPED_TRACE(action);
        platform::Journal::clearForTest();
        EXPECT_TRUE(document->performSelector(action, nullptr));
        EXPECT_TRUE(journalHas(std::string("command\t") + command));
    }
    // validateUserInterfaceItem refuses saveDocument: and saveDocumentTo:, even though
    // saveDocument: performs its command. validateMenuItem, by contrast, asks the command layer
    // for command actions.
    EXPECT_FALSE(document->validateUserInterfaceItem("saveDocument:"));
    EXPECT_FALSE(document->validateUserInterfaceItem("saveDocumentTo:"));
    EXPECT_TRUE(document->validateUserInterfaceItem("copy:"));
    // Disabling paste's command turns its menu item off but leaves copy's on.
    vx::Commands::setEnabledForTest("vx.edit.paste", false);
    EXPECT_FALSE(document->validateMenuItem(platform::MenuItem("Paste", "paste:")));
    EXPECT_TRUE(document->validateMenuItem(platform::MenuItem("Copy", "copy:")));
    // Resetting clears the enabled overrides for the tests that follow.
    vx::Commands::resetForTest();
}

TEST_F(VxLibraryDocumentTest, MenuItemsAreValidatedByTheCommandLayerOrTheBase) {
    VxLibraryDocument* document = open();
    ASSERT_NE(document, nullptr);
    struct Case {
        const char* action;
        const char* command;  // null: not a command action
        bool enabledWhileOn;  // the command (if any) enabled
    };
    const Case cases[] = {
        {"import:", "vx.file.import", true},
        {"export:", "vx.file.export", true},
        {"saveDocument:", "vx.file.save", true},
        {"saveDocumentAs:", "vx.file.saveAs", true},
        {"revertDocumentToSaved:", "vx.file.revert", true},
        {"selectAll:", "vx.edit.select_all", true},
        {"selectNone:", "vx.edit.select_none", true},
        {"goForward:", "vx.view.goForward", true},
        {"goBackward:", "vx.view.goBack", true},
        {"copy:", "vx.edit.copy", true},
        {"cut:", "vx.edit.cut", true},
        {"paste:", "vx.edit.paste", true},
        // Not commands: the base decides, through validateUserInterfaceItem.
        {"saveDocumentTo:", nullptr, false},
        {"printDocument:", nullptr, true},
        {"runPageLayout:", nullptr, true},
    };
    // Each command action is checked with its command on and then off. The command is turned back
    // on before the next case, so cases do not affect each other.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        const platform::MenuItem item("Item", c.action);
        EXPECT_EQ(document->validateMenuItem(item), c.enabledWhileOn);
        if (c.command != nullptr) {
            vx::Commands::setEnabledForTest(c.command, false);
            EXPECT_FALSE(document->validateMenuItem(item));
            vx::Commands::setEnabledForTest(c.command, true);
        }
    }
    // Turning off a command only matters for its own action.
    vx::Commands::setEnabledForTest("vx.edit.copy", false);
    EXPECT_TRUE(document->validateMenuItem(platform::MenuItem("Print", "printDocument:")));
    vx::Commands::resetForTest();
}

TEST_F(VxLibraryDocumentTest, ACommandTheScriptingLayerTurnedOffDoesNotRunFromTheMenuOrTheEventScript) {
    VxLibraryDocument* document = open();
    ASSERT_NE(document, nullptr);
    auto edit = std::make_shared<platform::Menu>("Edit");
    edit->addItem(platform::MenuItem("Paste", "paste:"));
    auto bar = std::make_shared<platform::Menu>("MainMenu");
    // The menu bar gets an Edit submenu holding Paste, so the event script's menu path Edit then
    // Paste can find the item.
    bar->addItem(platform::MenuItem("Edit", "", false, edit));
    application_->setMainMenu(bar);
    // Sets paste's state through the scripting layer's commands module rather than the C++ hook,
    // so the document must honour state set from Lua.
    const auto setEnabled = [](bool enabled) {
        vx::runLua([&](lua_State* L) {
            VxNamespace_importEntry(L, "StandinCommands", "setEnabled");
            lua_pushstring(L, "vx.edit.paste");
            lua_pushboolean(L, enabled ? 1 : 0);
            lua_call(L, 2, 0);
        });
    };
    struct Case {
        const char* name;
        std::function<void()> choose;
    };
    const Case ways[] = {
        {"chosen from the menu", [&] { application_->performMenuItem(edit->items()[0]); }},
        {"the event script's action",
         [&] {
             platform::EventScript::perform(*application_, {0, "action", {"paste:"}});
         }},
        {"the event script's menu path",
         [&] {
             platform::EventScript::perform(*application_, {0, "menu", {"Edit", "Paste"}});
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        // Each way runs disabled first, then enabled, and the journal is cleared in between so
        // each check sees only the current choice.
        for (bool enabled : {false, true}) {
            SCOPED_TRACE(enabled ? "enabled" : "disabled");
            setEnabled(enabled);
            platform::Journal::clearForTest();
            way.choose();
            EXPECT_EQ(journalHas("command\tvx.edit.paste"), enabled);
            // The action is journaled either way: as handled when it ran, and as disabled when the
            // command was off.
            EXPECT_TRUE(journalHas(enabled ? "action\tpaste:\thandled" : "action\tpaste:\tdisabled"));
        }
    }
    vx::Commands::resetForTest();
}

TEST_F(VxLibraryDocumentTest, EveryDocumentViewGetsAViewForTheDefaultModule) {
    // A stored module other than the library one gives selectDefaultModule a module to prepare
    // ahead.
    platform::UserDefaults::standardUserDefaults().setString("VxLibraryDocument_lastSelectedModule",
                                                             "com.orvex.vx.develop");
    VxLibraryDocument* document = open();
    ASSERT_NE(document, nullptr);
    // The window's own document view, made when its nib loaded.
    ASSERT_EQ(document->_documentViews.size(), 1u);
    // Loading the nib made the window's document view together with its library module view.
    EXPECT_TRUE(journalHas("assureViewForModule\tlibrary_window\tcom.orvex.vx.library\tmade"));
    EXPECT_TRUE(document->_documentViews[0]->hasViewForKey("com.orvex.vx.library"));
    // Another document view (a second window of the document): every one is asked.
    document->_documentViews.push_back(std::make_shared<VxDocumentView>("secondary"));
    platform::Journal::clearForTest();
    document->selectDefaultModule();
    // The view that already had the library view keeps it, while the new one gets one made. The
    // current module stays the stored one.
    EXPECT_TRUE(journalHas("assureViewForModule\tlibrary_window\tcom.orvex.vx.library\tkept"));
    EXPECT_TRUE(journalHas("assureViewForModule\tsecondary\tcom.orvex.vx.library\tmade"));
    EXPECT_EQ(document->currentModuleID(), "com.orvex.vx.develop");
    // With the default module as the last one, no module is made ahead and no view is asked for.
    platform::UserDefaults::standardUserDefaults().setString("VxLibraryDocument_lastSelectedModule",
                                                             "com.orvex.vx.library");
    platform::Journal::clearForTest();
    // When the stored module is the library itself, no view is asked for at all.
    document->selectDefaultModule();
    EXPECT_FALSE(journalHasEvent("assureViewForModule"));
}

TEST_F(VxLibraryDocumentTest, PrintingSwitchesToThePrintModuleWhichThenPrints) {
    VxLibraryDocument* document = open();
    ASSERT_NE(document, nullptr);
    platform::Journal::clearForTest();
    // The library module cannot print: the print module takes over.
    EXPECT_TRUE(document->performSelector("printDocument:", nullptr));
    EXPECT_EQ(document->currentModuleID(), "com.orvex.vx.print");
    EXPECT_TRUE(journalHas("module\tcom.orvex.vx.print"));
    EXPECT_FALSE(journalHasEvent("printDocument"));
    // The print module prints, and stays.
    platform::Journal::clearForTest();
    // Now in the print module, the same request prints and does not switch again.
    EXPECT_TRUE(document->performSelector("printDocument:", nullptr));
    EXPECT_EQ(document->currentModuleID(), "com.orvex.vx.print");
    EXPECT_TRUE(journalHas("printDocument\tPrint"));
    EXPECT_FALSE(journalHasEvent("module"));
}

TEST_F(VxLibraryDocumentTest, PageLayoutRestoresAndKeepsThePrintInformation) {
    using platform::PrintInfo;
    using platform::PropertyList;
    PrintInfo landscape;
    landscape.orientation = PrintInfo::Orientation::Landscape;
    landscape.paperName = "iso-a4";
    landscape.paperWidth = 595;
    landscape.paperHeight = 842;
    // portraitA4 has the same paper as landscape and differs only in orientation, for the case
    // where OK changes it.
    PrintInfo portraitA4 = landscape;
    portraitA4.orientation = PrintInfo::Orientation::Portrait;
    const auto bytesOf = [](const std::string& text) { return PropertyList::data({text.begin(), text.end()}); };
    // A keyed archive whose contents are not print settings, so unarchiving it must fail.
    const std::string foreign =
        PropertyList::dictionary({{"$archiver", PropertyList::string("NSKeyedArchiver")},
                                  {"$objects", PropertyList::array({PropertyList::string("NSPrintInfo")})}})
            .toBinary();
    struct Case {
        const char* name;
        PropertyList saved;  // none: nothing saved
        const char* answer;  // null: nothing queued (the sheet is cancelled)
        std::string shown;   // the sheet's paper and orientation
        long returnCode;
        PrintInfo stored;
    };
    // When nothing readable is saved, the sheet shows letter paper in portrait. With no queued
    // answer the sheet is cancelled and returns 0, while OK returns 1.
    const Case cases[] = {
        {"nothing saved, cancelled", PropertyList(), nullptr, "na-letter\tportrait", 0, PrintInfo{}},
        {"saved settings come back and stay when cancelled", PropertyList::data(landscape.archivedData()), "cancel",
         "iso-a4\tlandscape", 0, landscape},
        {"saved settings changed with OK", PropertyList::data(landscape.archivedData()), "ok:portrait",
         "iso-a4\tlandscape", 1, portraitA4},
        {"a foreign archive is ignored", bytesOf(foreign), nullptr, "na-letter\tportrait", 0, PrintInfo{}},
        {"bytes that are no archive are ignored", bytesOf("garbage"), nullptr, "na-letter\tportrait", 0, PrintInfo{}},
        {"a value that is no data is ignored", PropertyList::string("landscape"), nullptr, "na-letter\tportrait", 0,
         PrintInfo{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // An empty property list stands for nothing saved; the other cases store data or a string.
        platform::UserDefaults::standardUserDefaults().setObject("savedPrintInfo", c.saved);
        if (c.answer != nullptr) {
            platform::DialogAnswers::queueForTest("pagelayout", c.answer);
        }
        VxLibraryDocument* document = open();
        ASSERT_NE(document, nullptr);
        EXPECT_TRUE(document->performSelector("runPageLayout:", nullptr));
        EXPECT_TRUE(journalHas("pageLayout\tshown\tTessaline Catalog - Orvex Quadrel Tessaline Vintara - Library\t" +
                               c.shown));
        // The sheet ends on a later turn of the event loop.
        EXPECT_FALSE(journalHas("pageLayout\tended\t" + std::to_string(c.returnCode)));
        // Running the main run loop briefly lets the sheet end, and the stored value is written
        // then.
        platform::RunLoop::main().runInMode(platform::RunLoop::kDefaultMode, 0.2);
        EXPECT_TRUE(journalHas("pageLayout\tended\t" + std::to_string(c.returnCode)));
        // In every case here, data is stored once the sheet ends. It holds the shown settings when
        // cancelled, the changed ones on OK, and default settings when the saved value could not
        // be read.
        const PropertyList stored = platform::UserDefaults::standardUserDefaults().objectForKey("savedPrintInfo");
        ASSERT_NE(stored.dataValue(), nullptr);
        EXPECT_EQ(PrintInfo::unarchive(*stored.dataValue()), std::optional<PrintInfo>(c.stored));
    }
}

TEST_F(VxLibraryDocumentTest, PageLayoutEndingAfterTheDocumentClosedStoresNothing) {
    VxLibraryDocument* document = open();
    ASSERT_NE(document, nullptr);
    // Closing before the run loop turns means the sheet ends for a closed document: it still ends
    // with 0, but nothing is written to the defaults.
    document->runPageLayout(nullptr);
    document->close();
    platform::RunLoop::main().runInMode(platform::RunLoop::kDefaultMode, 0.2);
    EXPECT_TRUE(journalHas("pageLayout\tended\t0"));
    EXPECT_TRUE(platform::UserDefaults::standardUserDefaults().objectForKey("savedPrintInfo").isNone());
}

TEST_F(VxLibraryDocumentTest, OnlyThePlainSaveMayWriteAndNothingIsWritten) {
    VxLibraryDocument* document = open();
    ASSERT_NE(document, nullptr);
    const std::string target = home() + "/written.tscat";
    struct Case {
        const char* name;
        platform::SaveOperationType operation;
        bool accepted;
    };
    const Case cases[] = {
        {"save", platform::SaveOperationType::Save, true},
        {"save as", platform::SaveOperationType::SaveAs, false},
        {"save to", platform::SaveOperationType::SaveTo, false},
        {"autosave", platform::SaveOperationType::Autosave, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Journal::clearForTest();
        // Only a plain save is accepted and returns true. Every other operation fails an
        // assertion, which throws an internal inconsistency exception and is journaled.
        if (c.accepted) {
            EXPECT_TRUE(document->writeWithBackupToFile(target, "LibraryDocument", c.operation));
            EXPECT_FALSE(journalHasEvent("assertion"));
        } else {
            try {
                document->writeWithBackupToFile(target, "LibraryDocument", c.operation);
                ADD_FAILURE() << "no assertion";
            } catch (const platform::InternalInconsistencyException& e) {
                EXPECT_STREQ(e.what(), "Invalid parameter not satisfying: saveOperationType == NSSaveOperation");
            }
            EXPECT_TRUE(
                journalHas("assertion\tVxLibraryDocument\twriteWithBackupToFile:ofType:saveOperation:\t"
                           "Invalid parameter not satisfying: saveOperationType == NSSaveOperation"));
        }
        // No file appears at the target in any case, not even for the accepted save.
        EXPECT_FALSE(std::filesystem::exists(target));
    }
}

TEST_F(VxLibraryDocumentTest, UndoManagerIsLimitedToAHundredLevels) {
    VxLibraryDocument* document = open();
    ASSERT_NE(document, nullptr);
    // The window gave the document its undo manager as it loaded.
    ASSERT_NE(document->undoManager(), nullptr);
    // The limit of 100 is set on the window's manager and on any manager assigned later; assigning
    // null leaves the document with none.
    EXPECT_EQ(document->undoManager()->levelsOfUndo(), 100u);
    auto manager = std::make_shared<platform::UndoManager>();
    document->setUndoManager(manager);
    EXPECT_EQ(manager->levelsOfUndo(), 100u);
    EXPECT_EQ(document->undoManager(), manager);
    document->setUndoManager(nullptr);
    EXPECT_EQ(document->undoManager(), nullptr);
}

TEST_F(VxLibraryDocumentTest, PhotoBinViewFillsItsPlaceInTheWindow) {
    struct Case {
        const char* name;
        const char* script;  // the photo bin's script; null keeps the bundle's (no view)
        bool installed;
    };
    const Case cases[] = {
        {"no view from the scripting layer", nullptr, false},
        {"a view",
         "return { makeFinalizedPhotoBinView = function(d) return import('StandinViews').make('photoBin') end }", true},
        {"something that is no view", "return { makeFinalizedPhotoBinView = function(d) return {} end }", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Without a replacement script, the bundle's photo bin script gives no view.
        if (c.script != nullptr) {
            writeScript("VxPhotoBin", c.script);
        }
        VxLibraryDocument* document = open();
        ASSERT_NE(document, nullptr);
        const std::shared_ptr<platform::View>& holder = document->photoBinViewForTest();
        ASSERT_NE(holder, nullptr);
        // The holder keeps its place in the window, 1440 by 120, whether or not a view was
        // installed.
        EXPECT_EQ(holder->frame(), (platform::Rect{0, 0, 1440, 120}));
        ASSERT_EQ(holder->subviews().size(), c.installed ? 1u : 0u);
        if (c.installed) {
            const auto& view = holder->subviews().front();
            // An installed view fills the holder's bounds and takes its autoresizing mask; a table
            // that is not a view is not installed.
            EXPECT_EQ(view->frame(), holder->bounds());
            EXPECT_EQ(view->autoresizingMask(), holder->autoresizingMask());
            EXPECT_TRUE(journalHas("view\tadded\tphotoBin\t_photoBinView\t0 0 1440 120\t2"));
        }
    }
}

TEST_F(VxLibraryDocumentTest, IdentityPlateLookupsGoThroughTheModulePicker) {
    VxLibraryDocument* document = open();
    ASSERT_NE(document, nullptr);
    const platform::Font font{"Helvetica Neue", 14};
    const platform::Color text = platform::Color::calibratedRGB(1, 0.5, 0.25, 1);
    const platform::Color selected = platform::Color::calibratedWhite(0.75, 0.5);
    vx::runLua([&](lua_State* L) {
        // A value pushed by the caller checks that the lookups leave the stack as they found it.
        lua_pushstring(L, "caller's value");
        const int top = lua_gettop(L);
        // Nothing set yet: nothing comes back.
        EXPECT_EQ(document->identityPlateModuleFont(L), std::nullopt);
        EXPECT_EQ(document->identityPlateModuleTextColor(L), std::nullopt);
        EXPECT_EQ(document->identityPlateModuleSelectedTextColor(L), std::nullopt);
        document->setIdentityPlateModuleFont(font, L);
        document->setIdentityPlateModuleTextColor(text, L);
        document->setIdentityPlateModuleSelectedTextColor(selected, L);
        EXPECT_EQ(document->identityPlateModuleFont(L), std::optional<platform::Font>(font));
        EXPECT_EQ(document->identityPlateModuleTextColor(L), std::optional<platform::Color>(text));
        EXPECT_EQ(document->identityPlateModuleSelectedTextColor(L), std::optional<platform::Color>(selected));
        EXPECT_EQ(lua_gettop(L), top);
        EXPECT_STREQ(lua_tostring(L, -1), "caller's value");
    });
    EXPECT_TRUE(journalHas("setModuleFont\tVxLibraryDocument\tHelvetica Neue\t14"));
    EXPECT_TRUE(journalHas("setModuleTextColor\tVxLibraryDocument\t1 0.5 0.25 1"));
    // The selected colour is given as a grey with alpha and journaled as its red, green and blue
    // parts plus alpha.
    EXPECT_TRUE(journalHas("setModuleSelectedTextColor\tVxLibraryDocument\t0.75 0.75 0.75 0.5"));
    EXPECT_TRUE(journalHas("moduleSelectedTextColor\tVxLibraryDocument"));
}

TEST_F(VxLibraryDocumentTest, IdentityPlateLookupErrorRaisesInTheCallersState) {
    // The module picker's font lookup raises, and the error must reach the caller's Lua state as a
    // Lua error carrying the message.
    writeScript("ModulePickerUtils", "return { moduleFont = function(d) error('no plate') end }");
    VxLibraryDocument* document = open();
    ASSERT_NE(document, nullptr);
    try {
        vx::runLua([&](lua_State* L) { document->identityPlateModuleFont(L); });
        ADD_FAILURE() << "no error";
    } catch (const vx::LuaError& e) {
        EXPECT_NE(std::string(e.what()).find("no plate"), std::string::npos) << e.what();
    }
    // No temporary Lua state is left open after the error.
    EXPECT_EQ(vx::LuaUniverse::openTemporaryStates(), 0);
}

}  // namespace
