#include "shell/VxDuskmereAppController.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/appkit/Menu.h"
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
        TearDown();
        SetUp();
        VxAppController::setBaseTerminateReplyForTest(c.reply);
        delegate_->relaunch();
        EXPECT_FALSE(delegate_->relaunchStarted());
        EXPECT_FALSE(documentController_->relaunchStarted());
        if (c.reply == platform::TerminateReply::Later) {
            application_->replyToApplicationShouldTerminate(c.laterYes);
        }
        EXPECT_TRUE(journalHas("synchronize"));
        EXPECT_FALSE(journalHasEvent("task"));
        EXPECT_EQ(exits_.size(), c.exits ? 1u : 0u);
    }
}

TEST_F(VxDuskmereAppControllerTest, AcceptedRelaunchStartsTheScriptWithTheBundlePath) {
    delegate_->relaunch();
    const std::string bundle = platform::Bundle::mainBundle().bundlePath();
    EXPECT_TRUE(journalHas("task\t" + bundle + "/Contents/Resources/relaunch_tessaline.sh\t" + bundle));
    EXPECT_EQ(exits_, std::vector<int>{0});
}

TEST_F(VxDuskmereAppControllerTest, LuaErrorInSynchronizeLeavesTheMarkUnsetAndNothingTerminates) {
    writeScript("VxPreferences", "return { synchronize = function() error('disk full') end }");
    EXPECT_THROW(delegate_->relaunch(), vx::LuaError);
    EXPECT_FALSE(delegate_->relaunchStarted());
    EXPECT_FALSE(journalHasEvent("terminate"));
    EXPECT_EQ(vx::LuaUniverse::openTemporaryStates(), 0);
}

TEST_F(VxDuskmereAppControllerTest, ImageCaptureIsShutDownWhenItsNamespaceExists) {
    writeScript("VxImageCapture",
                "return { shutdown = function() import('StandinJournal').record('imageCaptureShutdown') end }");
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
    EXPECT_TRUE(journalHas("getActiveCatalogPathIfAvailable\ttrue\t" + defaultCatalogue()));
}

TEST_F(VxDuskmereAppControllerTest, OpenDefaultLibraryCalledWhileItRunsOpensNothing) {
    // The scripting layer re-enters the launch while the main window is being prepared (a nested
    // event loop would do the same).
    writeScript("TessalineStartup",
                "return { beforeMainWindowCreated = function() import('StandinApplication').reenter() end }");
    static VxDuskmereAppController* delegate = nullptr;
    static bool nestedAnswer = false;
    delegate = delegate_;
    static const VxNamespaceFunction kReenter[] = {
        {"reenter",
         [](lua_State*) {
             nestedAnswer = delegate->openDefaultLibrary();
             return 0;
         }},
        {nullptr, nullptr}};
    vx::runLua([](lua_State* L) { VxNamespace_exportFunctions(L, "StandinApplication", kReenter); });
    EXPECT_TRUE(delegate_->openDefaultLibrary());
    EXPECT_TRUE(nestedAnswer);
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
        main->addItem(MenuItem{"editMenu", "", false, edit});
        application_->setMainMenu(main);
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
    const Case cases[] = {{"https://example.org/x", true}, {"http://example.org", true},
                          {"file:///etc/passwd", false},   {"tessaline://x", false},
                          {"", false},                    {"HTTPS://EXAMPLE.ORG", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        platform::Journal::clearForTest();
        delegate_->goToToolTipURL(c.url);
        EXPECT_EQ(journalHas(std::string("openURL\t") + c.url), c.opened);
    }
}

}  // namespace
