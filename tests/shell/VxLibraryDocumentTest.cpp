#include "shell/VxLibraryDocument.h"

#include <gtest/gtest.h>

#include "platform/appkit/WindowController.h"
#include "platform/system/SystemControl.h"
#include "platform/vxui/VxCommand.h"
#include "platform/vxsubstrate/StartupTiming.h"
#include "tests/shell/ShellFixture.h"

namespace {

class VxLibraryDocumentTest : public ShellFixture {
protected:
    VxLibraryDocument* open() {
        EXPECT_TRUE(delegate_->openDefaultLibrary());
        return VxLibraryDocument::mostRecentLibraryDocument();
    }
};

TEST_F(VxLibraryDocumentTest, FileUrlChangesAreRefusedOnceTheWindowHasLoaded) {
    VxLibraryDocument* document = open();
    ASSERT_NE(document, nullptr);
    document->setFileURL("/elsewhere/Other.tscat");
    EXPECT_EQ(document->fileURL(), defaultCatalogue());
    EXPECT_TRUE(logged("Refusing to change file URL to /elsewhere/Other.tscat"));
    // The catalogue keeps its own recent list; the platform's stays empty.
    EXPECT_TRUE(documentController_->recentDocumentURLs().empty());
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
        TearDown();
        SetUp();
        if (c.last != nullptr) {
            platform::UserDefaults::standardUserDefaults().setString("VxLibraryDocument_lastSelectedModule", c.last);
        }
        VxLibraryDocument* document = open();
        ASSERT_NE(document, nullptr);
        EXPECT_EQ(document->currentModuleID(), c.current);
        EXPECT_EQ(document->_openModules.size(), c.modules);
        EXPECT_EQ(platform::UserDefaults::standardUserDefaults().stringForKey("VxLibraryDocument_lastSelectedModule"),
                  c.current);
    }
}

TEST_F(VxLibraryDocumentTest, TitleCarriesPrereleaseDiagnosticsAndTranslation) {
    vx::VersionSetup::setShowBuildNumberForTest(1);
    vx::StartupTiming::setPerformanceLogsEnabledForTest(1);
    platform::SystemControl::setProcTranslatedForTest(1);
    VxLibraryDocument* document = open();
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(document->displayName(),
              "Tessaline Catalog - Orvex Quadrel Tessaline Vintara (Prerelease) 11.5.0[202208080927-8a575c91] - "
              "Library [Diagnostics mode ON] [Rosetta/Emulation mode ON]");
    // A module title change reaches the window.
    document->setModuleWithToolkitID("com.orvex.vx.print");
    EXPECT_EQ(document->windowControllers().front()->windowTitle(),
              "Tessaline Catalog - Orvex Quadrel Tessaline Vintara (Prerelease) 11.5.0[202208080927-8a575c91] - "
              "Print [Diagnostics mode ON] [Rosetta/Emulation mode ON]");
    vx::VersionSetup::setShowBuildNumberForTest(0);
    vx::StartupTiming::setPerformanceLogsEnabledForTest(-1);
    platform::SystemControl::setProcTranslatedForTest(std::nullopt);
}

TEST_F(VxLibraryDocumentTest, PlaceholdersInTheFileNameStayAsTheyAre) {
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
        VxAppController::setProgressCenterActivityPreventsQuittingForTest(c.progressPrevents);
        VxAppController::setApplicationShouldExitForTest(c.shouldExit);
        document->windowControllers().front()->performClose();
        EXPECT_EQ(documentController_->documents().empty(), c.closes);
        EXPECT_EQ(journalHas("removeObserver\tprovider\tVxLibraryDocument"), c.closes);
        EXPECT_EQ(journalHas("removeObserver\tvariables\tVxLibraryDocument"), c.closes);
    }
}

TEST_F(VxLibraryDocumentTest, ActionsPerformTheirCommands) {
    VxLibraryDocument* document = open();
    ASSERT_NE(document, nullptr);
    const std::pair<const char*, const char*> table[] = {
        {"import:", "vx.file.import"},       {"export:", "vx.file.export"},          {"saveDocument:", "vx.file.save"},
        {"saveDocumentAs:", "vx.file.saveAs"}, {"revertDocumentToSaved:", "vx.file.revert"},
        {"selectAll:", "vx.edit.select_all"}, {"selectNone:", "vx.edit.select_none"},
        {"goForward:", "vx.view.goForward"}, {"goBackward:", "vx.view.goBack"},      {"copy:", "vx.edit.copy"},
        {"cut:", "vx.edit.cut"},             {"paste:", "vx.edit.paste"},
    };
    for (const auto& [action, command] : table) {
        SCOPED_TRACE(action);
        platform::Journal::clearForTest();
        EXPECT_TRUE(document->performSelector(action, nullptr));
        EXPECT_TRUE(journalHas(std::string("command\t") + command));
    }
    EXPECT_FALSE(document->validateUserInterfaceItem("saveDocument:"));
    EXPECT_FALSE(document->validateUserInterfaceItem("saveDocumentTo:"));
    EXPECT_TRUE(document->validateUserInterfaceItem("copy:"));
    vx::Commands::setEnabledForTest("vx.edit.paste", false);
    EXPECT_FALSE(document->validateMenuItem("paste:"));
    EXPECT_TRUE(document->validateMenuItem("copy:"));
    vx::Commands::resetForTest();
}

}  // namespace
