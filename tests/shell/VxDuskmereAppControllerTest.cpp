/*
 * Exercises the application controller through a shared shell fixture that provides the delegate,
 * the application, the document controller, the list of recorded exit codes and helpers that
 * search a tab-separated journal of platform calls. The tests cover relaunch under each
 * termination reply, Lua failures, image-capture shutdown, opening the default library (including
 * a bootstrap that gives no text and a reentrant call), opening files, tidying the Edit menu,
 * About-box values, tool-tip URLs, and reaching the interoperability folder when sandboxed.
 * Table-driven tests call TearDown then SetUp for each case, so every case starts from a fresh
 * fixture and a fresh Lua universe.
 */
#include "shell/VxDuskmereAppController.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/appkit/Menu.h"
#include "platform/foundation/Bookmark.h"
#include "platform/foundation/FileManager.h"
#include "platform/vxkernel/LuaError.h"
#include "platform/vxsubstrate/LuaCall.h"
#include "shell/VxLibraryDocument.h"
#include "tests/shell/ShellFixture.h"

namespace {

class VxDuskmereAppControllerTest : public ShellFixture {};

TEST_F(VxDuskmereAppControllerTest, RelaunchRefusedByTerminationClearsTheMarkAndStartsNothing) {
    struct Case {
        const char* name;
        platform::TerminateReply reply;
        // Only used when the reply is Later; it is the answer later passed to
        // replyToApplicationShouldTerminate.
        bool laterYes;  // the decision deferred with Later arrives as YES
        bool exits;
    };
    const Case cases[] = {
        {"cancel", platform::TerminateReply::Cancel, false, false},
        {"later, then no", platform::TerminateReply::Later, false, false},
        {"later, then yes: the application quits without relaunching", platform::TerminateReply::Later, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilding the fixture clears the relaunch mark, the journal and the exit list left by
        // the previous case.
        TearDown();
        SetUp();
        // Sets what the base class answers when termination is requested, so relaunch meets a
        // refusal or a deferral.
        VxAppController::setBaseTerminateReplyForTest(c.reply);
        delegate_->relaunch();
        EXPECT_FALSE(delegate_->relaunchStarted());
        EXPECT_FALSE(documentController_->relaunchStarted());
        if (c.reply == platform::TerminateReply::Later) {
            // A Later reply leaves termination pending until this answer; only a yes here leads to
            // an exit.
            application_->replyToApplicationShouldTerminate(c.laterYes);
        }
        // Preferences are synchronized in every case, even though no relaunch task is ever
        // started.
        EXPECT_TRUE(journalHas("synchronize"));
        EXPECT_FALSE(journalHasEvent("task"));
        // Exactly one exit is recorded for "later, then yes", and none for the other cases.
        EXPECT_EQ(exits_.size(), c.exits ? 1u : 0u);
    }
}

TEST_F(VxDuskmereAppControllerTest, AcceptedRelaunchStartsTheScriptWithTheBundlePath) {
    delegate_->relaunch();
    const std::string bundle = platform::Bundle::mainBundle().bundlePath();
    // The task journal line holds the executable, the relaunch script under the bundle's
    // resources, followed by its argument, the bundle path itself.
    EXPECT_TRUE(journalHas("task\t" + bundle + "/Contents/Resources/relaunch_tessaline.sh\t" + bundle));
    EXPECT_EQ(exits_, std::vector<int>{0});
}

TEST_F(VxDuskmereAppControllerTest, LuaErrorInSynchronizeLeavesTheMarkUnsetAndNothingTerminates) {
    writeScript("VxPreferences", "return { synchronize = function() error('disk full') end }");
    // The error raised inside synchronize propagates to the caller as a LuaError instead of being
    // swallowed.
    EXPECT_THROW(delegate_->relaunch(), vx::LuaError);
    EXPECT_FALSE(delegate_->relaunchStarted());
    EXPECT_FALSE(journalHasEvent("terminate"));
    // Temporary Lua states are closed even though relaunch exited by throwing.
    EXPECT_EQ(vx::LuaUniverse::openTemporaryStates(), 0);
}

TEST_F(VxDuskmereAppControllerTest, ImageCaptureIsShutDownWhenItsNamespaceExists) {
    writeScript("VxImageCapture",
                "return { shutdown = function() import('StandinJournal').record('imageCaptureShutdown') end }");
    // Termination with a null sender still runs the shutdown hook and records exit code 0.
    application_->terminate(nullptr);
    EXPECT_TRUE(journalHas("imageCaptureShutdown"));
    EXPECT_EQ(exits_, std::vector<int>{0});
}

TEST_F(VxDuskmereAppControllerTest, BootstrapThatGivesNoTextOpensFromTheActivePathLater) {
    ::setenv("VXSTANDIN_BOOTSTRAP_NUMBER", "1", 1);
    EXPECT_FALSE(delegate_->openDefaultLibrary());
    EXPECT_EQ(VxLibraryDocument::mostRecentLibraryDocument(), nullptr);
    // The bootstrap ran once; the next call takes the path the scripting layer has now.
    EXPECT_TRUE(delegate_->openDefaultLibrary());
    ::unsetenv("VXSTANDIN_BOOTSTRAP_NUMBER");
    ASSERT_NE(VxLibraryDocument::mostRecentLibraryDocument(), nullptr);
    EXPECT_EQ(VxLibraryDocument::mostRecentLibraryDocument()->fileURL(), defaultCatalogue());
    // The journal shows that the active-path query answered true with the default catalogue path.
    EXPECT_TRUE(journalHas("getActiveCatalogPathIfAvailable\ttrue\t" + defaultCatalogue()));
}

TEST_F(VxDuskmereAppControllerTest, OpenDefaultLibraryCalledWhileItRunsOpensNothing) {
    // The scripting layer re-enters the launch while the main window is being prepared (a nested
    // event loop would do the same).
    writeScript("TessalineStartup",
                "return { beforeMainWindowCreated = function() import('StandinApplication').reenter() end }");
    // These are static because the Lua callback below is a capture-less lambda, which can be
    // converted to a function pointer only if it captures nothing.
    static VxDuskmereAppController* delegate = nullptr;
    static bool nestedAnswer = false;
    delegate = delegate_;
    // The table ends with a pair of nulls, which marks the end of the list of functions to export.
    static const VxNamespaceFunction kReenter[] = {{"reenter",
                                                    [](lua_State*) {
                                                        nestedAnswer = delegate->openDefaultLibrary();
                                                        return 0;
                                                    }},
                                                   {nullptr, nullptr}};
    // Registers reenter under the namespace name that the startup script imports, so the script
    // can call back into the delegate.
    vx::runLua([](lua_State* L) { VxNamespace_exportFunctions(L, "StandinApplication", kReenter); });
    EXPECT_TRUE(delegate_->openDefaultLibrary());
    // The nested call answers true, yet only one document exists afterwards: a call made while
    // opening is already running opens nothing more.
    EXPECT_TRUE(nestedAnswer);
    EXPECT_EQ(documentController_->documents().size(), 1u);
}

TEST_F(VxDuskmereAppControllerTest, OpenedFilesWhoseToolkitAnswerIsNoListRaiseALuaError) {
    struct Case {
        const char* name;
        const char* second;  // the second result of installToolkits, as Lua
        bool raises;
    };
    // Only nil or a list is accepted as the second result; every other Lua type raises.
    const Case cases[] = {
        {"a number", "42", true},    {"a string", "'/pictures/a.jpg'", true},
        {"a boolean", "true", true}, {"a function", "print", true},
        {"nil", "nil", false},       {"a list", "{ '/pictures/a.jpg' }", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh universe, so that the namespace is read again.
        TearDown();
        SetUp();
        writeScript("VxToolkitLoader",
                    std::string("return { installToolkits = function() return false, ") + c.second + " end }");
        if (c.raises) {
            EXPECT_THROW(delegate_->doOpenFiles({"/pictures/a.jpg"}), vx::LuaError);
        } else {
            EXPECT_NO_THROW(delegate_->doOpenFiles({"/pictures/a.jpg"}));
        }
        // Temporary states are closed whether or not the call threw.
        EXPECT_EQ(vx::LuaUniverse::openTemporaryStates(), 0);
    }
}

TEST_F(VxDuskmereAppControllerTest, AnOpenedFileThatCannotBeOpenedIsSkippedSilently) {
    ASSERT_TRUE(delegate_->openDefaultLibrary());
    // Clearing the journal limits the checks below to what doOpenFiles does.
    platform::Journal::clearForTest();
    // A file of a type the application does not know: the document controller cannot open it.
    delegate_->doOpenFiles({"/notes/readme.txt"});
    // An open was attempted, but its failure produced no alert and added no document, leaving only
    // the default library.
    EXPECT_TRUE(journalHas("openDocument\t/notes/readme.txt"));
    EXPECT_FALSE(journalHasEvent("alert"));
    EXPECT_EQ(documentController_->documents().size(), 1u);
}

TEST_F(VxDuskmereAppControllerTest, EditMenuLosesThePlatformsTrailingItems) {
    using platform::MenuItem;
    const MenuItem copy{"Copy", "copy:", false, nullptr};
    const MenuItem separator{"", "", true, nullptr};
    const MenuItem dictation{"Start Dictation", "startDictation:", false, nullptr};
    const MenuItem palette{"Emoji & Symbols", "orderFrontCharacterPalette:", false, nullptr};
    struct Case {
        const char* name;
        std::vector<MenuItem> items;
        std::vector<std::string> remaining;  // titles, "-" for a separator
    };
    // The cases show the trimming rule: from the end, a trailing palette item is removed, then a
    // trailing dictation item, then one trailing separator. A palette that is no longer last after
    // dictation goes stays, and of two separators only one is removed.
    const Case cases[] = {
        {"palette, dictation, separator", {copy, separator, dictation, palette}, {"Copy"}},
        {"dictation only", {copy, separator, dictation}, {"Copy"}},
        {"palette before dictation stays", {copy, palette, dictation}, {"Copy", "Emoji & Symbols"}},
        {"a trailing separator alone", {copy, separator}, {"Copy"}},
        {"two separators: only the last goes", {copy, separator, separator}, {"Copy", "-"}},
        {"nothing to tidy", {copy}, {"Copy"}},
        {"empty menu", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto edit = std::make_shared<platform::Menu>("editMenu");
        for (const auto& item : c.items) {
            edit->addItem(item);
        }
        auto main = std::make_shared<platform::Menu>("MainMenu");
        // The Edit menu is reached as the submenu of the main-menu item titled "editMenu".
        main->addItem(MenuItem{"editMenu", "", false, edit});
        application_->setMainMenu(main);
        // The tidying happens when launching finishes, so the main menu has to be in place before
        // this call.
        delegate_->applicationDidFinishLaunching(*application_);
        std::vector<std::string> remaining;
        for (const auto& item : edit->items()) {
            remaining.push_back(item.separator ? "-" : item.title);
        }
        EXPECT_EQ(remaining, c.remaining);
    }
}

TEST_F(VxDuskmereAppControllerTest, AboutBoxValues) {
    EXPECT_EQ(delegate_->versionNumber(), "202208080927-8a575c91");
    EXPECT_EQ(delegate_->majorMinorVersion(), "Version 11.5");
    EXPECT_EQ(delegate_->betaNumber(), 0);
}

TEST_F(VxDuskmereAppControllerTest, ToolTipUrlOpensOnlyWebAddresses) {
    struct Case {
        const char* url;
        bool opened;
    };
    // Only the http and https schemes open, and the scheme is matched regardless of case; file,
    // custom schemes and an empty string do not open.
    const Case cases[] = {{"https://example.org/x", true},
                          {"http://example.org", true},
                          {"file:///etc/passwd", false},
                          {"tessaline://x", false},
                          {"", false},
                          {"HTTPS://EXAMPLE.ORG", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        platform::Journal::clearForTest();
        platform::MenuItem item("Online", "goToToolTipURL:");
        item.toolTip = c.url;
        // Chosen from the menu: the item is the sender, its tool tip the URL.
        EXPECT_TRUE(application_->performMenuItem(item));
        EXPECT_EQ(journalHas(std::string("openURL\t") + c.url), c.opened);
        // The action is reported as handled even when nothing opens.
        EXPECT_TRUE(journalHas("action\tgoToToolTipURL:\thandled"));
    }
    // A sender that is no menu item has no tool tip: nothing opens.
    platform::Journal::clearForTest();
    // With a null sender there is no tool tip to read, so no URL opens.
    EXPECT_TRUE(delegate_->performSelector("goToToolTipURL:", nullptr));
    EXPECT_FALSE(journalHasEvent("openURL"));
}

TEST_F(VxDuskmereAppControllerTest, SandboxedRunReachesTheInteroperabilityFolder) {
    namespace fs = std::filesystem;
    // MissingWithoutParent also leaves out the Application Support folder, so the folder cannot be
    // created inside it.
    enum class Folder { Present, Missing, MissingWithoutParent };
    enum class Kept { Nothing, Bookmark, StaleBookmark, Garbage };
    struct Case {
        const char* name;
        bool sandboxed;
        bool userEntry;
        Folder folder;
        Kept kept;
        std::vector<std::string> panelAnswers;
        // Names a platform call that FaultInjection makes fail for this case.
        const char* fault;  // a platform call made to fail, or null
        long panels;
        bool scriptRun;
        bool alert;
        bool accessStarted;
        bool bookmarkKept;  // a bookmark for the folder lies in the bookmark file afterwards
    };
    const Case cases[] = {
        // clang-format off
        {"folder present, nothing kept, panel cancelled", true, true, Folder::Present, Kept::Nothing, {}, nullptr, 1,
         false, false, false, false},
        {"folder present, nothing kept, access allowed", true, true, Folder::Present, Kept::Nothing, {"ok"}, nullptr,
         1, false, false, true, true},
        {"the panel's own choice does not change the folder", true, true, Folder::Present, Kept::Nothing,
         {"ok:/somewhere/else"}, nullptr, 1, false, false, true, true},
        {"a kept bookmark resolves without a panel", true, true, Folder::Present, Kept::Bookmark, {}, nullptr, 0,
         false, false, true, true},
        {"a stale bookmark asks again", true, true, Folder::Present, Kept::StaleBookmark, {"ok"}, nullptr, 1, false,
         false, true, true},
        {"a stale bookmark asked again and cancelled", true, true, Folder::Present, Kept::StaleBookmark, {}, nullptr,
         1, false, false, false, false},
        {"an unreadable bookmark file asks nothing", true, true, Folder::Present, Kept::Garbage, {"ok"}, nullptr, 0,
         false, false, false, false},
        {"a missing folder is made by the Finder script", true, true, Folder::Missing, Kept::Nothing, {"ok"}, nullptr,
         1, true, false, true, true},
        {"Finder unreachable: alert and nothing asked", true, true, Folder::Missing, Kept::Nothing, {"ok"},
         "executeAndReturnError", 0, true, true, false, false},
        {"no parent folder: the script's failure is ignored and nothing asked", true, true,
         Folder::MissingWithoutParent, Kept::Nothing, {"ok"}, nullptr, 0, true, false, false, false},
        {"a grant that cannot be written is still used", true, true, Folder::Present, Kept::Nothing, {"ok"},
         "writeDataAtomically", 1, false, false, true, false},
        {"no user database entry", true, false, Folder::Present, Kept::Nothing, {"ok"}, nullptr, 0, false, false,
         false, false},
        {"not sandboxed", false, true, Folder::Present, Kept::Nothing, {"ok"}, nullptr, 0, false, false, false, false},
        // clang-format on
    };
    // The folder lives under the real home, while the bookmark file is kept under home().
    const std::string support = realHome_.str() + "/Library/Application Support";
    const std::string folder = support + "/Orvex";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Removing Library lets each case build its own folder state from nothing.
        fs::remove_all(realHome_.path() / "Library");
        const std::string bookmarkFile = home() + "/rsmInteroperabilityBookmark";
        fs::remove(bookmarkFile);
        if (c.folder != Folder::MissingWithoutParent) {
            fs::create_directories(support);
        }
        if (c.folder == Folder::Present) {
            fs::create_directories(folder);
        }
        if (c.kept == Kept::Bookmark || c.kept == Kept::StaleBookmark) {
            // A security-scoped bookmark for the folder, written raw as the bookmark file's
            // contents.
            auto data = platform::Bookmark::bookmarkDataForPath(folder, platform::Bookmark::kCreationWithSecurityScope);
            ASSERT_TRUE(data);
            std::ofstream(bookmarkFile, std::ios::binary)
                .write(reinterpret_cast<const char*>(data->data()), static_cast<std::streamsize>(data->size()));
            if (c.kept == Kept::StaleBookmark) {
                // Another folder takes the place of the one the grant was for.
                fs::rename(folder, support + "/Orvex.old");
                fs::create_directories(folder);
            }
        }
        if (c.kept == Kept::Garbage) {
            // A file that is not bookmark data: the expected outcome is no panel and no bookmark
            // kept.
            std::ofstream(bookmarkFile) << "not a bookmark";
        }
        if (!c.userEntry) {
            platform::UserDatabase::setCurrentUserEntryForTest(std::nullopt);
        }
        vx::Workspace::setSandboxedForTest(c.sandboxed ? 1 : 0);
        for (const auto& answer : c.panelAnswers) {
            // Each queued answer is consumed by one open panel; a panel with no queued answer
            // counts as cancelled, and "ok:path" accepts with a different choice.
            platform::DialogAnswers::queueForTest("openpanel", answer);
        }
        if (c.fault != nullptr) {
            platform::FaultInjection::armForTest(c.fault, platform::FaultInjection::Kind::Fail);
        }
        platform::Journal::clearForTest();

        // The catalogue opens whatever became of the folder.
        EXPECT_TRUE(delegate_->openDefaultLibrary());
        EXPECT_NE(VxLibraryDocument::mostRecentLibraryDocument(), nullptr);

        long panels = 0;
        for (const auto& line : platform::Journal::linesForTest()) {
            if (platform::Journal::split(line)[0] == "openPanel") {
                ++panels;
                // The answer is the last tab-separated field; the rest of the line pins the
                // panel's start folder, its message, its button, and that it allows a single
                // directory without creating one.
                const std::string answer = line.substr(line.rfind('\t') + 1);
                EXPECT_EQ(line, "openPanel\t" + folder +
                                    "\tTessaline needs your access permission.\tAllow\tfiles:NO\tdirectories:YES\t"
                                    "create:NO\tmultiple:NO\t" +
                                    answer);
            }
        }
        EXPECT_EQ(panels, c.panels);
        // The folder-creation script runs only when the folder is missing.
        EXPECT_EQ(journalHasEvent("applescript"), c.scriptRun);
        if (c.scriptRun) {
            EXPECT_TRUE(journalHas("applescript\tFinder\tmake new folder\t" + support + "\tOrvex\t" +
                                   (c.alert ? "failed" : "ok")));
        }
        // The modal alert appears only when the script itself fails through the injected fault.
        EXPECT_EQ(journalHas("alert\tmodal\tTessaline needs an interoperability folder for sharing of settings with "
                             "other Rawsmith powered applications.\tPlease create the directory " +
                             folder + ", then click OK.\tOK\t1"),
                  c.alert);
        EXPECT_EQ(journalHas("securityScopedAccess\tstarted\t" + folder), c.accessStarted);
        // Matching the general event check as well shows that no securityScopedAccess line other
        // than "started" is written.
        EXPECT_EQ(journalHasEvent("securityScopedAccess"), c.accessStarted);
        // The access comes before the catalogue opens.
        if (c.accessStarted) {
            auto lines = platform::Journal::linesForTest();
            auto access = std::find(lines.begin(), lines.end(), "securityScopedAccess\tstarted\t" + folder);
            auto opened = std::find_if(lines.begin(), lines.end(),
                                       [](const std::string& l) { return l.rfind("openDocument\t", 0) == 0; });
            // Comparing positions shows that access starts before the first openDocument line.
            EXPECT_LT(access - lines.begin(), opened - lines.begin());
        }
        // The fault is disarmed first, so reading the bookmark file below is not affected by it.
        platform::FaultInjection::clearForTest();
        bool kept = false;
        if (auto bytes = platform::FileManager::defaultManager().contentsAtPath(bookmarkFile)) {
            // Starting stale at true means a resolve that never sets it does not count as kept.
            bool stale = true;
            // A bookmark is kept only if it resolves to this very folder and is not stale; a
            // failed write leaves it unkept while access is still used.
            kept = platform::Bookmark::resolveBookmarkData(std::vector<uint8_t>(bytes->begin(), bytes->end()),
                                                           platform::Bookmark::kResolutionWithSecurityScope, nullptr,
                                                           &stale) == std::optional<std::string>(folder) &&
                   !stale;
        }
        EXPECT_EQ(kept, c.bookmarkKept);
        // Written whole: no temporary file is left beside it.
        for (const auto& entry : fs::directory_iterator(home())) {
            EXPECT_EQ(entry.path().filename().string().rfind("rsmInteroperabilityBookmark.", 0), std::string::npos)
                << entry.path();
        }
    }
}

}  // namespace
