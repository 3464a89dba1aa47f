/*
 * Runs the headless application's life. makeFromBundle builds the application object, its main
 * menu and its delegate from the bundle's Info keys and nib description. NSApplicationMain then
 * installs the event script, finishes launching, starts the signal watcher and runs the main loop
 * until stop. Termination asks the delegate's applicationShouldTerminate; a Later answer stays
 * pending until replyToApplicationShouldTerminate, and finishing syncs user defaults and calls a
 * replaceable exit function. Menu actions go to the first target that responds, from the front
 * document down to the application itself, and each step is journaled.
 */
#include "platform/appkit/Application.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/appkit/Document.h"
#include "platform/appkit/DocumentController.h"
#include "platform/appkit/EventScript.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/NibLoader.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/ClassRegistry.h"
#include "platform/foundation/Journal.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Path.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"

namespace platform {

namespace {

// Set by each constructor; a destructor clears it only while it still names that instance.
Application* gSharedApplication = nullptr;

std::function<void(int)>& processExit() {
    // Allocated once and never freed, so the exit function can still be called late in the
    // process.
    static auto* exitFunction = new std::function<void(int)>([](int status) { std::exit(status); });
    return *exitFunction;
}

// Journaled as digits: Cancel is 0, Now is 1, Later is 2, and "?" marks a value outside the enum.
const char* replyName(TerminateReply reply) {
    switch (reply) {
        case TerminateReply::Cancel:
            return "0";
        case TerminateReply::Now:
            return "1";
        case TerminateReply::Later:
            return "2";
    }
    return "?";
}

// Terminal signals become a terminate on the main loop. They are blocked in the main thread (and
// so in every thread started later) and taken by one watcher thread with sigwait, which may post
// safely; a second signal means the person wants out now.
void watchTerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    bool any = false;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal the starter chose to ignore (a background job's SIGINT, nohup's SIGHUP) stays
        // ignored.
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            sigaddset(&set, sig);
            any = true;
        }
    }
    // With no signal left to watch, or if blocking fails, no watcher starts and the signals keep
    // their default action.
    if (!any || pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        return;
    }
    std::thread([set] {
        int received = 0;
        while (true) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) {
                return;
            }
            // A second signal exits without journaling or asking the delegate, with the shell's
            // code 128 plus the number: SIGINT (2) gives 130.
            if (++received > 1) {
                ::_exit(128 + sig);
            }
            Journal::record("signal", {sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP"});
            // The watcher thread only posts; terminate and the delegate code it calls run on the
            // main loop.
            Application::postTerminate();
        }
    }).detach();
}

}  // namespace

// events_ joins the main loop only while run is inside its loop.
Application::Application() : events_(RunLoopSource::create(nullptr)) { gSharedApplication = this; }

Application::~Application() {
    events_->invalidate();
    if (gSharedApplication == this) {
        gSharedApplication = nullptr;
    }
}

Application* Application::shared() { return gSharedApplication; }

void Application::setDelegate(std::unique_ptr<ApplicationDelegate> delegate) { delegate_ = std::move(delegate); }

// Only std::exception is caught and logged, after which launching continues; other throws
// propagate.
void Application::runReportingExceptions(const char* what, const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        Log::log("Exception in %@: %@", {what, e.what()});
    }
}

// The order is fixed: will-finish, the launch files, did-finish, then the menu bar journal, so the
// delegate can change the menu before it is recorded.
void Application::finishLaunching() {
    Journal::record("applicationWillFinishLaunching");
    if (delegate_) {
        runReportingExceptions("applicationWillFinishLaunching:",
                               [this] { delegate_->applicationWillFinishLaunching(*this); });
    }
    if (!launchFiles_.empty()) {
        // A moved-from vector has an unspecified state, so it is cleared explicitly.
        std::vector<std::string> files = std::move(launchFiles_);
        launchFiles_.clear();
        runReportingExceptions("application:openFiles:", [&] { openFiles(files); });
    }
    Journal::record("applicationDidFinishLaunching");
    if (delegate_) {
        runReportingExceptions("applicationDidFinishLaunching:",
                               [this] { delegate_->applicationDidFinishLaunching(*this); });
    }
    if (mainMenu_) {
        journalMenu(*mainMenu_, "");
    }
}

// Paths join titles with "/", and separators appear as "-", e.g. "File/-" for a separator in the
// File menu.
void Application::journalMenu(const Menu& menu, const std::string& path) {
    for (const MenuItem& item : menu.items()) {
        const std::string itemPath = path + (item.separator ? std::string("-") : item.title);
        Journal::record("menubar",
                        {itemPath, item.keyEquivalent, std::to_string(item.keyEquivalentModifierMask), item.action});
        if (item.submenu) {
            journalMenu(*item.submenu, itemPath + "/");
        }
    }
}

void Application::openFiles(const std::vector<std::string>& paths) {
    Journal::recordFields("openFiles", paths);
    if (delegate_) {
        delegate_->applicationOpenFiles(*this, paths);
    }
}

void Application::replyToOpenOrPrint(int reply) { Journal::record("replyToOpenOrPrint", {std::to_string(reply)}); }

void Application::reopen() {
    Journal::record("reopen");
    if (delegate_ && delegate_->applicationShouldOpenUntitledFile(*this)) {
        delegate_->applicationOpenUntitledFile(*this);
    }
}

// Only the last document in the controller's list counts as the front one; then the delegate, the
// controller and the application are tried in turn.
Object* Application::targetForAction(const std::string& selector) {
    if (DocumentController* controller = DocumentController::sharedDocumentController()) {
        if (!controller->documents().empty() && controller->documents().back()->respondsToSelector(selector)) {
            return controller->documents().back().get();
        }
    }
    if (delegate_ && delegate_->respondsToSelector(selector)) {
        return delegate_.get();
    }
    if (DocumentController* controller = DocumentController::sharedDocumentController();
        controller != nullptr && controller->respondsToSelector(selector)) {
        return controller;
    }
    if (respondsToSelector(selector)) {
        return this;
    }
    return nullptr;
}

bool Application::performMenuItem(const MenuItem& item) {
    // The item as it was chosen: the action may change the menu it lies in.
    MenuItem sender = item;
    Object* target = item.action.empty() ? nullptr : targetForAction(item.action);
    if (target == nullptr) {
        Journal::record("action", {item.action, "unhandled"});
        return false;
    }
    // The target may go away while its action runs (closing the front document).
    std::shared_ptr<Document> keep;
    if (auto* document = dynamic_cast<Document*>(target)) {
        // Empty when the document is not owned by a shared_ptr; then nothing extends its life.
        keep = document->weak_from_this().lock();
    }
    // The target validates against the copy, and a refused item is journaled as disabled without
    // running the action.
    if (auto* validating = dynamic_cast<MenuItemValidation*>(target);
        validating != nullptr && !validating->validateMenuItem(sender)) {
        Journal::record("action", {item.action, "disabled"});
        return false;
    }
    const bool handled = target->performSelector(item.action, &sender);
    Journal::record("action", {item.action, handled ? "handled" : "unhandled"});
    return handled;
}

namespace {

const MenuItem* findByAction(const Menu& menu, const std::string& action) {
    for (const MenuItem& item : menu.items()) {
        if (!item.separator && item.action == action) {
            return &item;
        }
        if (item.submenu) {
            if (const MenuItem* found = findByAction(*item.submenu, action)) {
                return found;
            }
        }
    }
    return nullptr;
}

}  // namespace

// An empty path returns nullptr, and so does a path that goes on past an item with no submenu.
const MenuItem* Application::mainMenuItemWithPath(const std::vector<std::string>& path) const {
    const Menu* menu = mainMenu_.get();
    const MenuItem* item = nullptr;
    for (const std::string& title : path) {
        if (menu == nullptr) {
            return nullptr;
        }
        item = menu->itemWithTitle(title);
        if (item == nullptr) {
            return nullptr;
        }
        menu = item->submenu.get();
    }
    return item;
}

const MenuItem* Application::mainMenuItemWithAction(const std::string& action) const {
    return mainMenu_ ? findByAction(*mainMenu_, action) : nullptr;
}

// The application answers only "terminate:".
bool Application::respondsToSelector(std::string_view selector) const { return selector == "terminate:"; }

bool Application::performSelector(std::string_view selector, Object* sender) {
    if (selector == "terminate:") {
        terminate(sender);
        return true;
    }
    return false;
}

void Application::run() {
    RunLoop& loop = RunLoop::main();
    loop.addSource(events_, RunLoop::kCommonModes);
    running_ = true;
    stopRequested_ = false;
    Journal::record("run");
    // runInMode may return without stop being asked for (another stop of the main loop), so the
    // loop runs again until stopRequested_ is set.
    while (!stopRequested_) {
        loop.runInMode(RunLoop::kDefaultMode, RunLoop::kForever);
    }
    running_ = false;
    loop.removeSource(events_, RunLoop::kCommonModes);
}

void Application::stop() {
    // The flag is set before the loop is stopped, so the while in run ends when runInMode returns.
    stopRequested_ = true;
    RunLoop::main().stop();
}

// Without a delegate the answer is Now. Cancel ends the request, Later leaves waitingForReply_
// set, so further terminates are ignored until the reply comes.
void Application::terminate(Object* sender) {
    if (waitingForReply_) {
        return;  // a decision is already pending
    }
    Journal::record("terminate");
    TerminateReply reply = delegate_ ? delegate_->applicationShouldTerminate(*this) : TerminateReply::Now;
    Journal::record("applicationShouldTerminate", {replyName(reply)});
    switch (reply) {
        case TerminateReply::Cancel:
            return;
        case TerminateReply::Later:
            waitingForReply_ = true;
            return;
        case TerminateReply::Now:
            finishTerminating();
            return;
    }
}

// A reply with nothing pending is ignored; NO clears the pending state, so a later terminate asks
// the delegate again.
void Application::replyToApplicationShouldTerminate(bool shouldTerminate) {
    if (!waitingForReply_) {
        return;
    }
    waitingForReply_ = false;
    Journal::record("replyToApplicationShouldTerminate", {shouldTerminate ? "YES" : "NO"});
    if (shouldTerminate) {
        finishTerminating();
    }
}

void Application::finishTerminating() {
    Journal::record("applicationWillTerminate");
    if (delegate_) {
        delegate_->applicationWillTerminate(*this);
    }
    // Defaults are written before the exit function runs, since std::exit does not return.
    UserDefaults::standardUserDefaults().synchronize();
    Journal::record("exit", {"0"});
    // A copy is called, so a replacement of the exit function during the call does not destroy the
    // function that is running; a test's function may return, and then so does this.
    auto exitFunction = processExit();
    exitFunction(0);
}

// If no application exists when the posted block runs, nothing happens.
void Application::postTerminate() {
    RunLoop::main().perform([] {
        if (Application* app = Application::shared()) {
            app->terminate(nullptr);
        }
    });
}

void Application::setProcessExitForTest(std::function<void(int status)> exitFunction) {
    // An empty function restores std::exit.
    processExit() = exitFunction ? std::move(exitFunction) : [](int status) { std::exit(status); };
}

std::unique_ptr<Application> Application::makeFromBundle(const Bundle& bundle) {
    std::unique_ptr<Application> application;
    const PropertyList principal = bundle.objectForInfoDictionaryKey("NSPrincipalClass");
    const std::string principalName = principal.stringValue() ? *principal.stringValue() : std::string();
    if (!principalName.empty()) {
        // An unknown principal class is logged and replaced by a plain Application.
        application = ClassRegistry::createAs<Application>(principalName);
        if (!application) {
            Log::log("Unable to find class: %@, using NSApplication instead.", {principalName});
        }
    }
    if (!application) {
        application = std::make_unique<Application>();
    }
    Journal::record("application", {application->className()});

    const PropertyList nib = bundle.objectForInfoDictionaryKey("NSMainNibFile");
    if (const std::string* nibName = nib.stringValue()) {
        std::string nibPath = bundle.pathForResource(*nibName, "nib.plist");
        // An empty resource path gives nullopt without reading; a nib that does not load yields
        // nullptr, and NSApplicationMain then returns 1.
        auto description = nibPath.empty() ? std::nullopt : PropertyList::readDictionaryFile(nibPath);
        if (!description) {
            Log::log("Unable to load nib file: %@, exiting", {*nibName});
            return nullptr;
        }
        // The nib's objects are made first, the menus and then the delegate; awakeFromNib goes to
        // the menus once all of them exist.
        NibLoader loader;
        PropertyList menu = PropertyList::dictionary(*description)["mainMenu"];
        // A mainMenu written as a bare array of items is wrapped as a dictionary titled
        // "MainMenu"; any other form leaves the application without a main menu.
        if (menu.arrayValue() != nullptr) {
            menu = PropertyList::dictionary({{"title", PropertyList::string("MainMenu")}, {"items", menu}});
        }
        if (menu.dictionaryValue() != nullptr) {
            Application::runReportingExceptions("initWithCoder:", [&] {
                application->setMainMenu(loader.decodeAs<Menu>(menu, "NSMenu"));
            });
        }
        const PropertyList delegateClass = PropertyList::dictionary(*description)["delegate"];
        if (const std::string* name = delegateClass.stringValue()) {
            auto delegate = ClassRegistry::createAs<ApplicationDelegate>(*name);
            if (!delegate) {
                Log::log("Unknown class %@ in Interface Builder file at path %@.", {*name, nibPath});
            } else {
                Journal::record("delegate", {*name});
                bool initialised = true;  // a delegate whose init raised is kept, as after a later error
                // initialised keeps true if init throws, so only an init returning false drops the
                // delegate.
                Application::runReportingExceptions("init", [&] { initialised = delegate->init(); });
                if (initialised) {
                    application->setDelegate(std::move(delegate));
                } else {
                    Journal::record("delegate init returned nil", {*name});
                }
            }
        }
        Application::runReportingExceptions("awakeFromNib", [&] { loader.awakeFromNib(); });
    }
    return application;
}

int NSApplicationMain(int argc, char** argv) {
    Journal::record("NSApplicationMain");
    std::unique_ptr<Application> application = Application::makeFromBundle(Bundle::mainBundle());
    if (!application) {
        return 1;
    }

    EventScript::install(*application);
    application->finishLaunching();

    // Only the exact value "1" counts; the terminate is posted, so it runs on the loop's first
    // turn after launch.
    if (const char* quit = std::getenv("VXSTANDIN_QUIT_AFTER_LAUNCH"); quit != nullptr && std::strcmp(quit, "1") == 0) {
        Application::postTerminate();
    }
    // The watcher starts after launching, so a signal during launch still takes its default
    // action.
    watchTerminationSignals();
    application->run();

    // Only a stop() brings the loop back; the application object stays for exit-time code.
    application.release();
    return 0;
}

}  // namespace platform
