/*
 * Tests the application delegate's lifecycle. Termination closes the Lua universe, and later
 * callLua calls return false. A termination asked for inside a Lua call waits until that call
 * returns. Screen modes are range checked, default replies can be overridden by tests, and the
 * first document controller becomes the shared one. SetUp resets all shared singletons and writes
 * Probe.lua to a temporary script folder. It then initialises the substrate before creating the
 * main universe, and it replaces process exit with a recorder so terminate cannot end the test
 * run.
 */
#include "platform/vxui/VxAppController.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "platform/appkit/Application.h"
#include "platform/vxkernel/LuaUniverse.h"
#include "platform/vxsubstrate/LuaCall.h"
#include "platform/vxsubstrate/VxNamespace.h"
#include "platform/vxsubstrate/VxSubstrate.h"
#include "platform/vxui/VxApplication.h"
#include "platform/vxui/VxDocumentController.h"
#include "tests/support/TempDir.h"

namespace {

class VxAppControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        vx::LuaUniverse::resetForTest();
        vx::Substrate::resetForTest();
        VxAppController::resetForTest();
        vx::Namespaces::setScriptFolderForTest(scripts_.str());
        std::ofstream(scripts_ / "Probe.lua") << "return { run = function() RUNS = (RUNS or 0) + 1 end }";
        VxSubstrate_init();
        VxLuaUniverse_createMainUniverse(nullptr);
        // exitStatus_ stays -1 unless terminate reaches the exit hook.
        platform::Application::setProcessExitForTest([this](int status) { exitStatus_ = status; });
    }
    void TearDown() override {
        // Restores a real exit so later tests do not write into this destroyed fixture.
        platform::Application::setProcessExitForTest([](int status) { std::exit(status); });
        VxAppController::resetForTest();
        vx::LuaUniverse::resetForTest();
        vx::Substrate::resetForTest();
        vx::Namespaces::setScriptFolderForTest("");
    }

    testsupport::ScopedHome home_;
    testsupport::TempDir scripts_;
    int exitStatus_ = -1;
};

TEST_F(VxAppControllerTest, TerminatingClosesTheUniverseAndLaterCallsAreSkipped) {
    VxApplication app;
    app.setDelegate(std::make_unique<VxAppController>());
    // Installing the delegate makes it the shared instance.
    EXPECT_EQ(app.delegate(), VxAppController::sharedInstance());
    EXPECT_TRUE(vx::callLua("Probe", "run"));
    app.terminate(nullptr);
    EXPECT_EQ(0, exitStatus_);
    EXPECT_NE(0, VxLuaUniverse_mainClosing());
    EXPECT_EQ(nullptr, vx::LuaUniverse::main());
    EXPECT_FALSE(vx::callLua("Probe", "run"));
}

// A delegate whose termination is asked for from inside a Lua call, the way a relaunch asks for it.
class ClosingFromLua : public VxAppController {};

TEST_F(VxAppControllerTest, TerminatingFromInsideLuaClosesAfterTheCallReturns) {
    VxApplication app;
    app.setDelegate(std::make_unique<ClosingFromLua>());
    bool stillOpenInside = false;
    bool ranInside = true;
    // terminate is called while a Lua call is running: the state stays open but refuses new calls,
    // and it is gone once runLua returns.
    EXPECT_TRUE(vx::runLua([&](lua_State* L) {
        app.terminate(nullptr);
        stillOpenInside = vx::LuaUniverse::main() != nullptr;
        // The state the call runs on is still there, but no new call starts.
        ranInside = vx::callLua("Probe", "run");
        lua_pushinteger(L, 1);
    }));
    EXPECT_TRUE(stillOpenInside);
    EXPECT_FALSE(ranInside);
    EXPECT_EQ(nullptr, vx::LuaUniverse::main());
}

TEST_F(VxAppControllerTest, ScreenModesOutsideTheRangeAreRefused) {
    VxAppController controller;
    struct Case {
        int mode;
        int expected;
    };
    // 0, 2 and 3 are accepted, while 4 and -1 leave the previous mode, 2, in place.
    const Case cases[] = {{2, 2}, {4, 2}, {-1, 2}, {0, 0}, {3, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        controller.setScreenMode(c.mode);
        EXPECT_EQ(c.expected, controller.screenMode());
    }
}

TEST_F(VxAppControllerTest, RepliesHaveQuietDefaultsAndTestsCanChangeThem) {
    VxApplication app;
    VxAppController controller;
    EXPECT_FALSE(controller.progressCenterActivityPreventsQuitting());
    EXPECT_TRUE(controller.applicationShouldExit());
    EXPECT_EQ(platform::TerminateReply::Now, controller.applicationShouldTerminate(app));
    // The test setters are static, so they change the replies of every controller, including the
    // one already made.
    VxAppController::setProgressCenterActivityPreventsQuittingForTest(true);
    VxAppController::setApplicationShouldExitForTest(false);
    VxAppController::setBaseTerminateReplyForTest(platform::TerminateReply::Later);
    EXPECT_TRUE(controller.progressCenterActivityPreventsQuitting());
    EXPECT_FALSE(controller.applicationShouldExit());
    EXPECT_EQ(platform::TerminateReply::Later, controller.applicationShouldTerminate(app));
}

TEST_F(VxAppControllerTest, FirstDocumentControllerIsTheSharedOne) {
    EXPECT_EQ(nullptr, platform::DocumentController::sharedDocumentController());
    auto first = std::make_unique<VxDocumentController>();
    // A second controller does not replace the shared one, and destroying the first clears it
    // while the second still lives.
    VxDocumentController second;
    EXPECT_EQ(first.get(), platform::DocumentController::sharedDocumentController());
    first.reset();
    EXPECT_EQ(nullptr, platform::DocumentController::sharedDocumentController());
}

}  // namespace
