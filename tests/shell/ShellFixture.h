/*
 * Gives shell tests an in-process application whose global state is restored for each test. SetUp
 * copies scripts and bundle files into temporary folders and resets the shared registries the
 * shell reads. It then starts the version, the substrate and the main universe in that order, and
 * only after that builds the document controller and the application with its delegate. TearDown
 * destroys the application before the document controller and removes the test hooks. Helpers let
 * a test replace a script and look for journal lines or captured log messages.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/AppleEventManager.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/DialogAnswers.h"
#include "platform/appkit/PrintInfo.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FaultInjection.h"
#include "platform/foundation/Journal.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDatabase.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/vxkernel/Kernel.h"
#include "platform/vxkernel/LuaUniverse.h"
#include "platform/vxsubstrate/VxNamespace.h"
#include "platform/vxsubstrate/VxSubstrate.h"
#include "platform/vxsubstrate/VxToolkit.h"
#include "platform/vxsubstrate/VxVersionSetup.h"
#include "platform/vxsubstrate/VxWorkspace.h"
#include "platform/vxui/VxAppController.h"
#include "platform/vxui/VxDialogs.h"
#include "shell/VxDuskmereAppController.h"
#include "shell/VxDuskmereDocumentController.h"
#include "shell/VxVersion.h"
#include "tests/support/ProjectPaths.h"
#include "tests/support/TempDir.h"

// The shell in-process: a started substrate with a fresh main universe that reads the bundle's own
// scripts (copied, so a test may replace one), a test bundle with the application's Info.plist and
// relaunch scripts that do nothing, a temporary home, the application with the delegate, and the
// shared document controller. Quitting is recorded instead of ending the test process.
class ShellFixture : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        const fs::path source = testsupport::projectSourceDir();
        fs::copy(source / "shell/bundle/Resources/Lua", scripts_.path(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        const fs::path bundle = bundle_.path() / "Tessaline.app";
        fs::create_directories(bundle / "Contents/Resources");
        fs::copy(source / "shell/bundle/Info.plist", bundle / "Contents/Info.plist",
                 fs::copy_options::overwrite_existing);
        fs::copy(source / "shell/bundle/Resources/library_window.nib.plist",
                 bundle / "Contents/Resources/library_window.nib.plist", fs::copy_options::overwrite_existing);
        for (const char* script : {"relaunch_tessaline.sh", "relaunch_tessaline_rosetta.sh"}) {
            // owner_all makes each script runnable, and since each one only exits 0, anything that
            // runs it succeeds without relaunching.
            std::ofstream(bundle / "Contents/Resources" / script) << "#!/bin/sh\nexit 0\n";
            fs::permissions(bundle / "Contents/Resources" / script, fs::perms::owner_all);
        }
        // Set before the resets and init calls below, so anything they read from the main bundle
        // comes from this copy.
        platform::Bundle::setMainBundleForTest(bundle.string());
        platform::ProcessInfo::processInfo().setArgumentsForTest({"Tessaline"});
        platform::UserDefaults::resetStandardUserDefaultsForTest();
        platform::Journal::clearForTest();
        platform::AppleEventManager::sharedAppleEventManager().resetForTest();
        vx::LuaUniverse::resetForTest();
        vx::Substrate::resetForTest();
        vx::Kernel::resetForTest();
        // The script folder is set before the main universe is created at the end of SetUp, so the
        // universe loads the copied scripts.
        vx::Namespaces::setScriptFolderForTest(scripts_.str());
        vx::Dialogs::resetForTest();
        platform::DialogAnswers::resetForTest();
        platform::PrintInfo::resetSharedForTest();
        platform::FaultInjection::clearForTest();
        // Whatever an earlier test posted to the main loop (a close's terminate, an open on the
        // next turn) must not run inside this one.
        platform::RunLoop::main().discardPostedBlocksForTest();
        // The real home of the user is never reached: the user database names a temporary one.
        platform::UserDatabase::setCurrentUserEntryForTest(platform::UserDatabase::Entry{realHome_.str()});
        // 0 forces the case where the app is not sandboxed, and TearDown sets it back to -1.
        vx::Workspace::setSandboxedForTest(0);
        VxToolkit::resetForTest();
        VxAppController::resetForTest();
        VxDuskmereAppController::resetLaunchStateForTest();
        vx::VersionSetup::resetForTest();
        // The version, substrate and main universe are started after all the resets, so they begin
        // from the cleared state.
        VxVersion_init();
        VxSubstrate_init();
        VxLuaUniverse_createMainUniverse(nullptr);
        // Each status a quit asks for is appended to exits_, so a test can check it.
        platform::Application::setProcessExitForTest([this](int status) { exits_.push_back(status); });
        platform::Log::setCaptureForTest([this](const std::string& m) { logged_.push_back(m); });

        // The document controller is made before the application and delegate, and TearDown
        // destroys them in the reverse order.
        documentController_ = std::make_unique<VxDuskmereDocumentController>();
        application_ = std::make_unique<platform::Application>();
        auto delegate = std::make_unique<VxDuskmereAppController>();
        // Kept as a raw pointer because ownership passes to the application, so it is valid only
        // while application_ lives.
        delegate_ = delegate.get();
        // An ASSERT in SetUp stops the test when the delegate fails to initialize.
        ASSERT_TRUE(delegate->init());
        application_->setDelegate(std::move(delegate));
    }

    void TearDown() override {
        // Destroyed while the exit and log hooks are still installed.
        application_.reset();
        documentController_.reset();
        platform::Application::setProcessExitForTest(nullptr);
        platform::Log::setCaptureForTest(nullptr);
        VxAppController::resetForTest();
        vx::LuaUniverse::resetForTest();
        vx::Substrate::resetForTest();
        vx::Namespaces::setScriptFolderForTest("");
        platform::UserDefaults::resetStandardUserDefaultsForTest();
        platform::FaultInjection::clearForTest();
        platform::DialogAnswers::resetForTest();
        platform::UserDatabase::clearForTest();
        vx::Workspace::setSandboxedForTest(-1);
    }

    void writeScript(const std::string& ns, const std::string& source) {
        // trunc replaces the whole copied script for namespace ns, whose file name is the
        // namespace plus .lua.
        std::ofstream(scripts_ / (ns + ".lua"), std::ios::trunc) << source;
    }
    bool journalHas(const std::string& line) const {
        auto lines = platform::Journal::linesForTest();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool journalHasEvent(const std::string& event) const {
        for (const auto& l : platform::Journal::linesForTest()) {
            // Compares only the first field from Journal::split, the event name, so any arguments
            // match.
            if (platform::Journal::split(l)[0] == event) {
                return true;
            }
        }
        return false;
    }
    bool logged(const std::string& message) const {
        return std::find(logged_.begin(), logged_.end(), message) != logged_.end();
    }
    std::string home() const { return home_.path().string(); }
    // Built from the scoped home, so it never points into the real user's folders.
    std::string defaultCatalogue() const { return home() + "/Pictures/Tessaline/Tessaline Catalog.tscat"; }

    testsupport::ScopedHome home_;
    // What the user database reports as the home folder, kept apart from home_.
    testsupport::TempDir realHome_;
    testsupport::TempDir scripts_;
    testsupport::TempDir bundle_;
    std::unique_ptr<VxDuskmereDocumentController> documentController_;
    std::unique_ptr<platform::Application> application_;
    VxDuskmereAppController* delegate_ = nullptr;
    std::vector<int> exits_;
    std::vector<std::string> logged_;
};
