#pragma once

#include <optional>
#include <string>

#include "platform/appkit/ApplicationDelegate.h"

// The framework's application delegate, the base of the application's delegate.
//
// Its replies come from the framework's state, which a headless run does not have; each has the
// default a quiet session would give, and a test can set it:
// progressCenterActivityPreventsQuitting NO, applicationShouldExit YES, the base terminate reply
// "now".
//
// Terminating: the base applicationWillTerminate marks the main Lua universe as closing (from then on
// no native code calls into Lua) and closes it, after whatever the subclass did before calling it.
//
// Threads: main thread only.
class VxAppController : public platform::ApplicationDelegate {
public:
    VxAppController();
    ~VxAppController() override;

    std::string className() const override { return "VxAppController"; }

    // The application's delegate, or null while none of this class exists.
    static VxAppController* sharedInstance();

    // setScreenMode: 0 to 3 (normal, full screen with menus, full screen, lights out); other values
    // are refused and change nothing.
    void setScreenMode(int mode);
    int screenMode() const { return screenMode_; }

    virtual bool progressCenterActivityPreventsQuitting() const;
    virtual bool applicationShouldExit() const;

    platform::TerminateReply applicationShouldTerminate(platform::Application& application) override;
    void applicationWillTerminate(platform::Application& application) override;

    static void setProgressCenterActivityPreventsQuittingForTest(bool prevents);
    static void setApplicationShouldExitForTest(bool shouldExit);
    static void setBaseTerminateReplyForTest(platform::TerminateReply reply);
    static void resetForTest();

private:
    int screenMode_ = 0;
};
