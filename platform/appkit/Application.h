#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/appkit/ApplicationDelegate.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/RunLoopSource.h"

namespace platform {

class Bundle;
class Menu;
class MenuItem;

// The application object: the one per process that runs the event loop on the main run loop and
// takes the decision to terminate with its delegate.
//
// Headless: there is no window server. The event loop is the main run loop in its default mode,
// kept alive by the application's own event source; work reaches it as run-loop posts, timers and
// sources (signals from the terminal, posts from other threads).
//
// Terminating: terminate() asks the delegate (applicationShouldTerminate). Cancel keeps running;
// Later waits for replyToApplicationShouldTerminate(); Now (or a YES reply) tells the delegate
// applicationWillTerminate, writes the user defaults and ends the process with status 0 through
// the process-exit function, which tests replace to watch it instead of dying. Each step is
// journaled ("terminate", "applicationShouldTerminate\t<0|1|2>", "applicationWillTerminate",
// "exit\t0").
//
// Threads: main thread only, except postTerminate(), which any thread (or a signal watcher) may
// call to have terminate() run on the main loop's next turn.
// Lifetime: made by NSApplicationMain (or a test) and kept until the process ends; shared() is
// the most recently made application.
class Application : public Object {
public:
    Application();
    ~Application() override;

    std::string className() const override { return "NSApplication"; }

    // The application object of the principal class `bundle` names (NSPrincipalClass; the plain
    // Application when the name is missing or no registered application class), with the delegate
    // its main nib description names (Resources/<NSMainNibFile>.nib.plist, key "delegate"), made
    // by name and initialised (a delegate whose init() answers false is dropped). Null when the
    // bundle names a main nib that cannot be read. An exception out of a step (the main menu's
    // decoding, the delegate's init, awakeFromNib) is reported as runReportingExceptions says and
    // the launch goes on; a delegate whose init raised is kept.
    static std::unique_ptr<Application> makeFromBundle(const Bundle& bundle);

    // The application of the process, or null before one was made.
    static Application* shared();

    ApplicationDelegate* delegate() const { return delegate_.get(); }
    // The main menu the main nib describes (key "mainMenu": a menu description, see Menu, or an
    // array standing for the items of a plain menu); null when it describes none. The nib's objects
    // are made (the menus, then the delegate, which is initialised) before awakeFromNib goes to
    // the menus.
    Menu* mainMenu() const { return mainMenu_.get(); }
    void setMainMenu(std::shared_ptr<Menu> menu) { mainMenu_ = std::move(menu); }
    void setDelegate(std::unique_ptr<ApplicationDelegate> delegate);

    // Sends applicationWillFinishLaunching, the files handed over at launch (setLaunchFiles) and
    // applicationDidFinishLaunching to the delegate, each under runReportingExceptions; then
    // journals the menu bar as a person sees it now, one line per item: "menubar\t<titles from the
    // bar down, joined by "/"; "-" for a separator>\t<key equivalent>\t<modifier mask>\t<action>".
    virtual void finishLaunching();
    void setLaunchFiles(std::vector<std::string> paths) { launchFiles_ = std::move(paths); }

    // Files handed over by the system: to the delegate's applicationOpenFiles. Journaled as
    // "openFiles\t<paths...>".
    void openFiles(const std::vector<std::string>& paths);
    // The delegate's answer to openFiles (0 success). Journaled as "replyToOpenOrPrint\t<reply>".
    void replyToOpenOrPrint(int reply);
    // The application re-activated with no window: the untitled-file questions to the delegate.
    void reopen();
    // The first that responds to `selector`: the front document, the delegate, the shared document
    // controller, the application itself (terminate:); null when none does.
    Object* targetForAction(const std::string& selector);
    // A person chooses `item`: its target (targetForAction) is asked first whether the item is
    // enabled when it validates menu items (MenuItemValidation); an enabled item sends its action
    // with the item as sender. False when nothing ran (disabled, or no target).
    // Journaled as "action\t<selector>\t<handled|unhandled|disabled>".
    bool performMenuItem(const MenuItem& item);
    // The main menu's item reached through the titles `path` (a title per level), or null.
    const MenuItem* mainMenuItemWithPath(const std::vector<std::string>& path) const;
    // The main menu's first item (depth first) that sends `action`, or null.
    const MenuItem* mainMenuItemWithAction(const std::string& action) const;

    bool respondsToSelector(std::string_view selector) const override;
    bool performSelector(std::string_view selector, Object* sender) override;
    // Runs the event loop until stop() or the end of the process.
    virtual void run();
    void stop();
    bool isRunning() const { return running_; }

    virtual void terminate(Object* sender);
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    bool isWaitingForTerminateReply() const { return waitingForReply_; }
    // Any thread: terminate on the main loop's next turn.
    static void postTerminate();

    // Runs `work` as the framework runs a launch step or the handler of an event: an exception that
    // escapes it is logged as "Exception in <what>: <its text>" and the application goes on, so an
    // error of the scripting layer during the launch is no more fatal than one later.
    static void runReportingExceptions(const char* what, const std::function<void()>& work);

    // The process-exit function used once termination is decided (default: std::exit).
    static void setProcessExitForTest(std::function<void(int status)> processExit);

private:
    void finishTerminating();
    static void journalMenu(const Menu& menu, const std::string& path);

    std::unique_ptr<ApplicationDelegate> delegate_;
    std::shared_ptr<RunLoopSource> events_;
    std::vector<std::string> launchFiles_;
    std::shared_ptr<Menu> mainMenu_;
    bool running_ = false;
    bool stopRequested_ = false;
    bool waitingForReply_ = false;
};

// Makes the application and its delegate from the main bundle (Application::makeFromBundle),
// finishes launching and runs the event loop. Returns 0 when the loop was stopped; a decided
// termination ends the process inside.
//
// Headless inputs: the event script and the stand-in arguments (EventScript);
// $VXSTANDIN_QUIT_AFTER_LAUNCH = "1" terminates on the first turn after launch; SIGINT, SIGTERM and
// SIGHUP terminate on the next turn (a second one ends the process at once); a signal the process
// was started with ignored stays ignored.
int NSApplicationMain(int argc, char** argv);

}  // namespace platform
