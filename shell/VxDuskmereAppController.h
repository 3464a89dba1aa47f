#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/appkit/AppleEventManager.h"
#include "platform/foundation/RunLoopTimer.h"
#include "platform/vxui/VxAppController.h"

// The application's delegate, named by the main nib: it applies the command-line switches at
// launch, opens the one catalogue of the process, answers files and URLs the system hands over,
// runs the application and help menu actions, and relaunches the application on request.
//
// Process-wide launch state (suppressing launch dialogs, the upgrade destination, whether the
// active catalogue was bootstrapped, whether the default catalogue is being opened) lives in the
// source file, one per process.
//
// Threads: main thread only. Lifetime: made by the application at launch and kept until the
// process ends.
class VxDuskmereAppController : public VxAppController {
public:
    std::string className() const override { return "VxDuskmereAppController"; }
    bool respondsToSelector(std::string_view selector) const override;
    bool performSelector(std::string_view selector, platform::Object* sender) override;

    // init: the reset prompt (before the framework's init), the switches, the Lua registrations,
    // the role handler and the splash screen. Ends the process with status 2 when "-runLua",
    // "-upgradeToPath" or "-catalog" lacks its argument.
    bool init() override;
    ~VxDuskmereAppController() override;

    void runLuaFromCommandLine();
    void registerStuff();
    void _setDefaultRoleHandlerForTSCAT();
    // showSplashScreen:
    void showSplashScreen();

    void applicationDidFinishLaunching(platform::Application& application) override;
    void createProgressCenter();
    // runScript: a script of the bundle that holds this class (the main bundle).
    void runScript(const std::string& name);
    // maybeOpenUntitledFile: (the start-up timer)
    void maybeOpenUntitledFile();
    bool applicationShouldOpenUntitledFile(platform::Application& application) override;
    bool applicationOpenUntitledFile(platform::Application& application) override;
    // YES when a catalogue document was opened.
    bool openDefaultLibrary();
    // bootstrapIfNeeded: YES with the path the first time the active catalogue bootstraps; YES
    // without a path on later calls; NO when the bootstrap gave no path.
    bool bootstrapIfNeeded(std::optional<std::string>& path);
    // Asks the person for access to the interoperability folder `folderPath` (an open panel at it)
    // and keeps the grant as bookmark data in `bookmarkPath`. The bookmark data, or nothing when
    // the panel was not answered with OK or no bookmark could be made.
    std::optional<std::vector<uint8_t>> requestInteroperabilityFolderAccess(const std::string& folderPath,
                                                                            const std::string& bookmarkPath);

    // application:openFiles: and what it schedules.
    void applicationOpenFiles(platform::Application& application, const std::vector<std::string>& paths) override;
    void doOpenFiles(const std::vector<std::string>& paths);
    bool isImagePath(const std::string& path) const;
    bool isLibraryPath(const std::string& path) const;
    void runImportDialogForFiles(const std::vector<std::string>& paths);
    // getUrl:withReplyEvent:
    void getUrl(const platform::AppleEventDescriptor& event, platform::AppleEventDescriptor& reply);

    void relaunch();
    bool relaunchStarted() const { return _initiatedRelaunch; }
    platform::TerminateReply applicationShouldTerminate(platform::Application& application) override;
    void applicationWillTerminate(platform::Application& application) override;
    void performRelaunchScript();

    std::string versionNumber() const;
    std::string majorMinorVersion() const;
    int betaNumber() const { return 0; }

    // Menu actions (each takes the sender).
    void showAboutBox(platform::Object* sender);
    void showWelcome(platform::Object* sender);
    void showPreferences(platform::Object* sender);
    void showHelp(platform::Object* sender);
    void checkForUpdate(platform::Object* sender);
    void helpWelcomeToTessaline(platform::Object* sender);
    void goToWhatsNewURL(platform::Object* sender);
    void goToTessalineURL(platform::Object* sender);
    void goToHelpResourcesURL(platform::Object* sender);
    void goToFindExtensionsURL(platform::Object* sender);
    // The URL is the sender's tool tip (a menu item's); a sender without one opens nothing.
    void goToToolTipURL(platform::Object* sender);

    // Forgets the process-wide launch state (in-process tests).
    static void resetLaunchStateForTest();

private:
    // In a sandboxed run: makes the folder shared with the maker's other applications reachable,
    // asking the person for access when no grant is kept.
    void makeInteroperabilityFolderReachable();
    // Runs `work` on the main run loop after `delay`, for as long as this delegate exists.
    void performAfterDelay(std::chrono::nanoseconds delay, std::function<void()> work);

    bool _shouldOpenUntitledFile = false;
    bool _initiatedRelaunch = false;
    // Timers that call back into this delegate; invalidated when it goes.
    std::vector<std::shared_ptr<platform::RunLoopTimer>> timers_;
};
