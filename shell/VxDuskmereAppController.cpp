/*
 * Drives the application's launch, file opening and termination. init reads modifier keys and
 * command-line options into one process-wide LaunchState and the preferences, hands the resulting
 * flags to Lua and may show the splash; applicationDidFinishLaunching then installs the get-URL
 * handler and schedules the default catalogue to open from the run loop. openDefaultLibrary,
 * reached from that delayed step, the platform's untitled-file request or doOpenFiles, bootstraps
 * the catalogue once and guards itself with LaunchState flags. Opened files pass through Lua's
 * toolkit installer, the document controller and the import dialog; termination runs a shutdown
 * hook and, after relaunch, a relaunch script. Menu actions are dispatched by name through a
 * static table.
 */
#include "shell/VxDuskmereAppController.h"

#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>

#include "platform/appkit/Alert.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/DocumentController.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/OpenPanel.h"
#include "platform/appkit/Workspace.h"
#include "platform/foundation/AppleScript.h"
#include "platform/foundation/Bookmark.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/ClassRegistry.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Path.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/UserDatabase.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/system/KeyModifiers.h"
#include "platform/system/LaunchServices.h"
#include "platform/vxkernel/LuaChecks.h"
#include "platform/vxkernel/LuaUniverse.h"
#include "platform/vxsubstrate/BundleScript.h"
#include "platform/vxsubstrate/LuaCall.h"
#include "platform/vxsubstrate/StartupTiming.h"
#include "platform/vxsubstrate/VxNamespace.h"
#include "platform/vxsubstrate/VxString.h"
#include "platform/vxsubstrate/VxWorkspace.h"
#include "platform/vxui/VxDialogs.h"
#include "shell/VxLibraryDocument.h"

namespace {

// Makes the controller creatable by its class name through the platform class registry, at static
// initialisation.
platform::ClassRegistrar<VxDuskmereAppController> vxDuskmereAppControllerRegistrar("VxDuskmereAppController");

// Same '$$$/key=text' form as every other user-facing string here; these are only shown after
// passing through VxString_fromZString.
constexpr const char* kResetPreferencesTitle =
    "$$$/VxAppController/ResetPreferencesTitle=Reset Tessaline Vintara preferences?";
constexpr const char* kResetPreferencesDetail =
    "$$$/VxAppController/ResetPreferencesDetail=All preferences stored in Tessaline Vintara -> Preferences will be "
    "reset to their defaults. Your presets and plugins may be affected.";
// Returned unchanged by versionNumber; nothing else here reads it.
constexpr const char* kBuildIdentifier = "202208080927-8a575c91";
// init masks the current modifiers with this and compares against the whole value, so both keys
// must be held together; one alone does not ask.
constexpr uint32_t kResetModifiers = 0x0A00;  // Shift and Option

// One per process, main thread only.
struct LaunchState {
    // Set by the test, lint, quit and upgrade options; passed to Lua as SuppressAllLaunchDialogs
    // and also makes runImportDialogForFiles do nothing.
    bool suppressLaunchDialogs = false;
    // Value of -upgradeToPath; becomes UpgradeFileDst in Lua, nil when the option was not given.
    std::optional<std::string> upgradeDestination;
    // Set once bootstrapIfNeeded's Lua call has returned, whatever it found, so the bootstrap runs
    // at most once per process unless resetLaunchStateForTest clears it.
    bool bootstrapped = false;
    // True while openDefaultLibrary is at work; a second call made during that time returns at
    // once and reports success.
    bool opening = false;
};

// Function-local static: built on first use, so it does not depend on the order in which other
// files' statics are initialised.
LaunchState& launchState() {
    static LaunchState s;
    return s;
}

platform::UserDefaults& defaults() { return platform::UserDefaults::standardUserDefaults(); }

// The argument after the first occurrence of `option`: nullopt when the option is absent, an
// empty optional-inside when it is the last argument.
struct OptionValue {
    bool present = false;
    std::optional<std::string> value;
};

// Scans from index 1, skipping the program path, and only the first occurrence counts. Example:
// arguments {app, -catalog, /x.tscat} give present true and value /x.tscat; {app, -catalog} give
// present true and no value.
OptionValue optionValue(const std::string& option) {
    const auto& arguments = platform::ProcessInfo::processInfo().arguments();
    OptionValue result;
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == option) {
            result.present = true;
            if (i + 1 < arguments.size()) {
                result.value = arguments[i + 1];
            }
            return result;
        }
    }
    return result;
}

// Exact, case-sensitive match anywhere after the program path, so a value following another option
// that equals the text also counts.
bool hasArgument(const std::string& argument) {
    const auto& arguments = platform::ProcessInfo::processInfo().arguments();
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == argument) {
            return true;
        }
    }
    return false;
}

// Does not return: the message is logged and the process exits with status 2, running only what
// std::exit runs (static destructors, atexit handlers).
[[noreturn]] void endWithUsageError(const char* message) {
    platform::Log::log(message);
    std::exit(2);
}

// Measured on the monotonic clock, so a change of the wall clock cannot make the interval
// negative.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Pushes one new array table with the paths at 1..n in order and returns 1, the count of pushed
// values that the argument callbacks of vx::callLua return. Example: {"/a", "/b"} gives {[1] =
// "/a", [2] = "/b"}.
int pushPaths(lua_State* L, const std::vector<std::string>& paths) {
    lua_createtable(L, static_cast<int>(paths.size()), 0);
    for (size_t i = 0; i < paths.size(); ++i) {
        VxLuaTable_setStringAtIndex(L, -1, static_cast<int>(i + 1), paths[i]);
    }
    return 1;
}

// Empty string when there is no shared document controller, so every comparison with a type name
// is then false.
std::string documentTypeFor(const std::string& path) {
    auto* controller = platform::DocumentController::sharedDocumentController();
    return controller == nullptr ? std::string() : controller->typeForContentsOfURL(path, nullptr);
}

}  // namespace

// Stops each timer still held so none fires into a destroyed controller, and removes the URL
// handler whose closure captures this.
VxDuskmereAppController::~VxDuskmereAppController() {
    for (const auto& timer : timers_) {
        timer->invalidate();
    }
    platform::AppleEventManager::sharedAppleEventManager().removeEventHandler(platform::kInternetEventClass,
                                                                              platform::kAEGetURL);
}

bool VxDuskmereAppController::init() {
    // Before the framework's init, so that a reset chosen here is in place before anything reads
    // the preferences.
    if ((GetCurrentKeyModifiers() & kResetModifiers) == kResetModifiers) {
        // Only an answer of 1 stores the reset flag; any other value leaves the preferences as
        // they are. The flag is only written here.
        int answer = VxDialogs_confirm(VxString_fromZString(kResetPreferencesTitle),
                                       VxString_fromZString(kResetPreferencesDetail),
                                       VxString_fromZString("$$$/VxAppController/ResetPreferences=Reset Preferences"),
                                       VxString_fromZString("$$$/VxAppController/StartNormally=Start Normally"), 0);
        if (answer == 1) {
            defaults().setBool("RESET_PREFERENCES", true);
        }
    }
    // A failed base init ends here, before any option is read or any Lua runs.
    if (!VxAppController::init()) {
        return false;
    }
    // Starts true; the options below can only turn it off.
    _shouldOpenUntitledFile = true;
    LaunchState& s = launchState();

    // Test, lint and immediate-quit runs open no catalogue at launch and ask Lua to hold back its
    // launch dialogs.
    if (hasArgument("-runAllUnitTests") || hasArgument("-runLint") || hasArgument("-quitImmediately")) {
        _shouldOpenUntitledFile = false;
        s.suppressLaunchDialogs = true;
    }

    bool upgradeRequested = false;
    OptionValue upgrade = optionValue("-upgradeToPath");
    if (upgrade.present) {
        // A trailing -upgradeToPath with no value after it ends the process.
        if (!upgrade.value) {
            endWithUsageError("-upgradeToPath must be a valid path.");
        }
        _shouldOpenUntitledFile = false;
        s.suppressLaunchDialogs = true;
        s.upgradeDestination = upgrade.value;
        // Kept locally so that the splash decision below can see it.
        upgradeRequested = true;
    }

    OptionValue catalog = optionValue("-catalog");
    // Stored in the same default that doOpenFiles writes for a dropped catalogue; its presence
    // also keeps the splash screen from showing below.
    if (catalog.present) {
        if (!catalog.value) {
            endWithUsageError("-catalog requires an absolute path to a catalog as a  parameter.");
        }
        platform::Log::log("Opening command line catalog: %@", {*catalog.value});
        defaults().setString("VxLibrary_openUserSelectedCatalogAtPath", *catalog.value);
    }

    const bool stamina = hasArgument("-stamina");

    // The -runLua fragment runs before registerStuff, so it runs before SuppressAllLaunchDialogs
    // and UpgradeFileDst are set in VxVersion.
    runLuaFromCommandLine();
    registerStuff();
    _setDefaultRoleHandlerForTSCAT();

    // -stamina always shows the splash; otherwise it shows only when the user has not turned it
    // off, no catalogue waits to be opened or relaunched into, and no upgrade was asked for.
    // Example: -catalog alone sets the first of those defaults, so no splash.
    if (stamina || (!defaults().boolForKey("noSplashScreenOnStartup") &&
                    defaults().objectForKey("VxLibrary_openUserSelectedCatalogAtPath").isNone() &&
                    defaults().objectForKey("VxLibrary_relaunchWithCatalogAtPath").isNone() && !upgradeRequested)) {
        showSplashScreen();
    }
    return true;
}

// Errors from the fragment are ignored, so bad command-line Lua does not stop the launch.
void VxDuskmereAppController::runLuaFromCommandLine() {
    OptionValue lua = optionValue("-runLua");
    if (lua.present) {
        if (!lua.value) {
            endWithUsageError("No Lua to run provided!");
        }
        const std::string fragment = *lua.value;
        vx::callLua("VxCommandLine", "runLuaFragment",
                    [&](lua_State* L) {
                        lua_pushstring(L, fragment.c_str());
                        return 1;
                    },
                    0, nullptr, {nullptr, vx::OnLuaError::Ignore});
    }
    // Only sets the global UNIT_TEST_EVENT_LOOP to the string ENABLED; nothing here starts the
    // tests.
    if (hasArgument("-runAllUnitTests")) {
        vx::runLua([](lua_State* L) {
            lua_pushstring(L, "ENABLED");
            lua_setfield(L, LUA_GLOBALSINDEX, "UNIT_TEST_EVENT_LOOP");
        });
    }
}

void VxDuskmereAppController::registerStuff() {
    const LaunchState& s = launchState();
    // VxNamespace_import leaves the namespace table on top of the stack, which is why each field
    // is set at index -2 right after its value is pushed.
    vx::runLua([&](lua_State* L) {
        VxNamespace_import(L, "VxVersion");
        lua_pushboolean(L, s.suppressLaunchDialogs ? 1 : 0);
        lua_setfield(L, -2, "SuppressAllLaunchDialogs");
        if (s.upgradeDestination) {
            lua_pushstring(L, s.upgradeDestination->c_str());
        } else {
            lua_pushnil(L);
        }
        lua_setfield(L, -2, "UpgradeFileDst");
    });
}

// Runs its work once per bundle identifier: the last identifier handled is stored, so later
// launches of the same bundle return before any Launch Services call.
void VxDuskmereAppController::_setDefaultRoleHandlerForTSCAT() {
    const std::string bundleId = platform::Bundle::mainBundle().bundleIdentifier();
    if (defaults().stringForKey("lastLSDefaultRoleHandler") == bundleId) {
        return;
    }
    // Stored before Launch Services is asked, so whatever the outcome the step is not repeated for
    // this identifier.
    defaults().setString("lastLSDefaultRoleHandler", bundleId);
    // The content type is derived from the tscat filename extension, conforming to generic data.
    const std::string type = UTTypeCreatePreferredIdentifierForTag(kUTTagClassFilenameExtension, "tscat", kUTTypeData);
    std::optional<std::string> handler = LSCopyDefaultRoleHandlerForContentType(type, kLSRolesAll);
    // Already the handler, compared without regard to case: nothing is changed or logged.
    if (handler && ::strcasecmp(handler->c_str(), bundleId.c_str()) == 0) {
        return;
    }
    // The result code is only logged; nothing depends on it.
    int result = LSSetDefaultRoleHandlerForContentType(type, kLSRolesAll, bundleId);
    platform::Log::log("Launch Services updated for role %@: was '%@', and is now '%@' result:%d",
                       {type, handler ? *handler : std::string("(null)"), bundleId, std::to_string(result)});
}

void VxDuskmereAppController::showSplashScreen() {
    // Errors in the splash script are ignored so that the launch goes on.
    vx::callLua("VxAboutBox", "showSplash", {nullptr, vx::OnLuaError::Ignore});
}

// Drops timers that have already fired or been invalidated before adding the new one, so timers_
// does not grow with each call.
void VxDuskmereAppController::performAfterDelay(std::chrono::nanoseconds delay, std::function<void()> work) {
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                                 [](const std::shared_ptr<platform::RunLoopTimer>& t) { return !t->isValid(); }),
                  timers_.end());
    timers_.push_back(platform::RunLoop::main().performAfterDelay(
        std::chrono::duration_cast<platform::RunLoop::Duration>(delay), std::move(work)));
}

void VxDuskmereAppController::applicationDidFinishLaunching(platform::Application& application) {
    // Created before the base's launch handling and the afterMainWindowCreated hook, so the
    // ProgressCenter global exists before those later steps run.
    createProgressCenter();
    VxAppController::applicationDidFinishLaunching(application);
    vx::callLua("TessalineStartup", "afterMainWindowCreated");
    // Installed only after the base's launch work; getUrl runs through runReportingExceptions
    // under its action name.
    platform::AppleEventManager::sharedAppleEventManager().setEventHandler(
        platform::kInternetEventClass, platform::kAEGetURL,
        [this](const platform::AppleEventDescriptor& event, platform::AppleEventDescriptor& reply) {
            platform::Application::runReportingExceptions("getUrl:withReplyEvent:", [&] { getUrl(event, reply); });
        });
    // Opening the default catalogue waits 100 ms on the run loop. A file-open request scheduled
    // with zero delay runs first, and if it opens a catalogue, openDefaultLibrary clears
    // _shouldOpenUntitledFile and this step does nothing.
    performAfterDelay(std::chrono::milliseconds(100), [this] {
        platform::Application::runReportingExceptions("maybeOpenUntitledFile:", [this] { maybeOpenUntitledFile(); });
    });

    // The platform adds character-palette and dictation items at the end of the Edit menu; the
    // application has no use for them.
    const platform::MenuItem* edit =
        application.mainMenu() == nullptr ? nullptr : application.mainMenu()->itemWithTitle("editMenu");
    if (edit != nullptr && edit->submenu) {
        platform::Menu& menu = *edit->submenu;
        // Each action is removed only if it is the last item when checked: with the palette last
        // and dictation just before it both go, while the opposite order removes only dictation.
        for (const char* action : {"orderFrontCharacterPalette:", "startDictation:"}) {
            if (!menu.items().empty() && menu.items().back().action == action) {
                menu.removeItemAtIndex(menu.items().size() - 1);
            }
        }
        // Then one trailing separator, if there is one, so the menu does not end on a divider.
        if (!menu.items().empty() && menu.items().back().separator) {
            menu.removeItemAtIndex(menu.items().size() - 1);
        }
    }
}

// Loads ProgressCenter.lua from the bundle only when the global ProgressCenter is nil, so a second
// call does nothing.
void VxDuskmereAppController::createProgressCenter() {
    bool missing = false;
    vx::runLua([&](lua_State* L) {
        lua_getfield(L, LUA_GLOBALSINDEX, "ProgressCenter");
        missing = lua_isnil(L, -1);
    });
    if (missing) {
        runScript("ProgressCenter.lua");
    }
}

void VxDuskmereAppController::runScript(const std::string& name) {
    vx::runLuaScript(platform::Bundle::mainBundle(), name);
}

// Delayed launch step: opens the catalogue only if nothing since init has cleared the flag.
void VxDuskmereAppController::maybeOpenUntitledFile() {
    if (_shouldOpenUntitledFile) {
        openDefaultLibrary();
    }
}

// The platform's question is answered from the same flag that init and openDefaultLibrary set.
bool VxDuskmereAppController::applicationShouldOpenUntitledFile(platform::Application&) {
    return _shouldOpenUntitledFile;
}

bool VxDuskmereAppController::applicationOpenUntitledFile(platform::Application&) { return openDefaultLibrary(); }

// The time is recorded on both normal return paths, the early one included.
bool VxDuskmereAppController::openDefaultLibrary() {
    const auto start = std::chrono::steady_clock::now();
    LaunchState& s = launchState();
    // A call while another is still opening reports success without opening a second catalogue,
    // and stops the delayed step from trying again.
    if (s.opening) {
        _shouldOpenUntitledFile = false;
        recordTimeInterval("OpenDefaultCatalogTime", secondsSince(start));
        return true;
    }
    s.opening = true;
    // A Lua error on the way must not leave the flag set: every later attempt would then report
    // an opened catalogue without opening anything, and the catalogue could never be opened.
    struct ClearOpeningOnError {
        LaunchState& state;
        // Counts exceptions already in flight at construction, so the destructor clears the flag
        // only when a new exception leaves this function; on a normal return the flag is cleared
        // at the end.
        int exceptions = std::uncaught_exceptions();
        ~ClearOpeningOnError() {
            if (std::uncaught_exceptions() > exceptions) {
                state.opening = false;
            }
        }
    } clearOnError{s};

    // No Lua startup hook and no sandbox step while the main Lua universe is closing.
    if (!VxLuaUniverse_mainClosing()) {
        vx::callLua("TessalineStartup", "beforeMainWindowCreated");
        bool sandboxed = false;
        vx::runLua([&](lua_State* L) {
            VxWorkspace_isApplicationSandboxed_L(L);
            sandboxed = lua_toboolean(L, -1) != 0;
        });
        // Only a sandboxed process sets up the interoperability folder through a security-scoped
        // bookmark.
        if (sandboxed) {
            makeInteroperabilityFolderReachable();
        }
    }

    _shouldOpenUntitledFile = false;
    bool result = false;
    std::optional<std::string> path;
    // Only the first call in the process can get a path from the bootstrap; if that first call
    // finds none, nothing is opened. Later calls ask Lua for the active catalogue instead.
    if (bootstrapIfNeeded(path)) {
        if (!path && !VxLuaUniverse_mainClosing()) {
            // The argument true is passed as is; an answer that is not a string leaves path empty,
            // so nothing is opened.
            vx::callLua(
                "VxLibrary", "getActiveCatalogPathIfAvailable",
                [](lua_State* L) {
                    lua_pushboolean(L, 1);
                    return 1;
                },
                1,
                [&](lua_State* L, int first) {
                    if (lua_type(L, first) == LUA_TSTRING) {
                        path = lua_tostring(L, first);
                    }
                });
        }
        // With no shared document controller, document stays null and the result is false, with no
        // log line.
        if (path) {
            platform::Error error;
            auto* controller = platform::DocumentController::sharedDocumentController();
            std::shared_ptr<platform::Document> document =
                controller == nullptr ? nullptr : controller->openDocumentWithContentsOfURL(*path, true, &error);
            if (!document && controller != nullptr) {
                platform::Log::log("openDocumentWithContentsOfURL failed for main window: %@\n",
                                   {error.localizedDescription()});
            }
            result = document != nullptr;
        }
    }
    // Cleared here on the normal path; the guard above covers exceptions.
    s.opening = false;
    recordTimeInterval("OpenDefaultCatalogTime", secondsSince(start));
    return result;
}

void VxDuskmereAppController::makeInteroperabilityFolderReachable() {
    // The real home of the user, not the sandbox's. Without a user database entry, or without a
    // home in it, there is no folder of this user to share: an empty home would make the folder a
    // system-wide one, which is nobody's to create or grant.
    std::optional<platform::UserDatabase::Entry> user = platform::UserDatabase::entryForCurrentUser();
    if (!user || !user->homeDirectory || user->homeDirectory->empty()) {
        return;
    }
    const std::string supportFolder = *user->homeDirectory + "/Library/Application Support";
    const std::string folder = supportFolder + "/Orvex";
    // The bookmark file sits under Path::homeDirectory, the process's own home, not under the
    // user-database home used for the folder.
    const std::string bookmarkFile = platform::Path::homeDirectory() + "/rsmInteroperabilityBookmark";
    platform::FileManager& files = platform::FileManager::defaultManager();

    // Folder and bookmark both present go straight to resolving; a missing folder is made first,
    // and a missing bookmark is then asked for through the open panel.
    const bool existed = files.fileExistsAtPath(folder);
    std::optional<std::vector<uint8_t>> data;
    if (std::optional<std::string> stored = files.contentsAtPath(bookmarkFile)) {
        data.emplace(stored->begin(), stored->end());
    }
    if (!existed || !data) {
        if (!existed) {
            platform::Error error;
            // The folder is made through a Finder AppleScript; if that fails the person is asked
            // to create it and click OK, and the check below decides whether to go on.
            if (!platform::AppleScript::finderMakeNewFolder(supportFolder, "Orvex").executeAndReturnError(&error)) {
                platform::Alert alert;
                alert.setMessageText(VxString_fromZString(
                    "$$$/VxAppController/SharedAcces/NeedLocation=Tessaline needs an interoperability folder for "
                    "sharing of settings with other Rawsmith powered applications."));
                alert.addButtonWithTitle(VxString_fromZString("$$$/VxAppController/SharedAcces/OK=OK"));
                alert.setInformativeText(vx::ZString::stringWithZStringAndReplacements(
                    "$$$/VxAppController/SharedAcces/CreateLocation=Please create the directory ^0, then click OK.",
                    {folder}));
                alert.runModal();
            }
        }
        // Still missing after the script or the alert: nothing more is done for this launch.
        if (!files.fileExistsAtPath(folder)) {
            return;
        }
        if (!data) {
            data = requestInteroperabilityFolderAccess(folder, bookmarkFile);
            if (!data) {
                return;
            }
        }
    }
    // A stale bookmark that still resolves is used as is; only a stale one that fails to resolve
    // asks the person again, and the second resolution does not look at staleness.
    bool stale = false;
    std::optional<std::string> url =
        platform::Bookmark::resolveBookmarkData(*data, platform::Bookmark::kResolutionWithSecurityScope, nullptr,
                                                &stale);
    if (!url && stale) {
        data = requestInteroperabilityFolderAccess(folder, bookmarkFile);
        if (!data) {
            return;
        }
        url = platform::Bookmark::resolveBookmarkData(*data, platform::Bookmark::kResolutionWithSecurityScope, nullptr,
                                                      nullptr);
    }
    // No URL at this point, such as a failed resolution that is not stale, means no access is
    // started.
    if (url) {
        // Access lasts for the life of the process; it is never stopped.
        platform::Bookmark::startAccessingSecurityScopedResource(*url);
    }
}

std::optional<std::vector<uint8_t>> VxDuskmereAppController::requestInteroperabilityFolderAccess(
    const std::string& folderPath, const std::string& bookmarkPath) {
    // Opens at the folder and allows only a single existing directory to be chosen.
    platform::OpenPanel panel;
    panel.setDirectoryURL(folderPath);
    panel.setCanChooseFiles(false);
    panel.setCanChooseDirectories(true);
    panel.setCanCreateDirectories(false);
    panel.setAllowsMultipleSelection(false);
    panel.setPrompt(VxString_fromZString("$$$/VxAppController/SharedAcces/Grant=Allow"));
    panel.setTitle(
        VxString_fromZString("$$$/VxAppController/SharedAcces/Explanation=Tessaline needs your access permission."));
    // Cancelling gives nothing, and the caller then leaves the folder unreachable for this launch.
    if (panel.runModal() != platform::OpenPanel::kOK) {
        return std::nullopt;
    }
    // The grant is kept for the interoperability folder itself, whatever the person picked.
    std::optional<std::vector<uint8_t>> data =
        platform::Bookmark::bookmarkDataForPath(folderPath, platform::Bookmark::kCreationWithSecurityScope);
    if (!data) {
        return std::nullopt;
    }
    platform::Error error;
    // A failed write is only logged: the grant still serves this launch, but with no bookmark file
    // the person is asked again at the next sandboxed launch.
    if (!platform::FileManager::defaultManager().writeDataAtomically(bookmarkPath,
                                                                     std::string(data->begin(), data->end()), &error)) {
        platform::Log::log("Cannot keep the interoperability folder access in %@: %@",
                           {bookmarkPath, error.localizedDescription()});
    }
    return data;
}

bool VxDuskmereAppController::bootstrapIfNeeded(std::optional<std::string>& path) {
    LaunchState& s = launchState();
    // Cleared on entry, so the caller never sees a value it passed in.
    path.reset();
    // Second and later calls report true with no path, which makes openDefaultLibrary ask Lua for
    // the active catalogue.
    if (s.bootstrapped) {
        return true;
    }
    vx::callLua("VxLibrary", "bootstrapActiveCatalog", nullptr, 2, [&](lua_State* L, int first) {
        // The bootstrap answers a success flag and a path; only a true flag with a string path
        // counts. Example: (true, "/c.tscat") gives that path, while (true, nil) or (false,
        // "/c.tscat") give none and a false result.
        if (lua_toboolean(L, first) && lua_type(L, first + 1) == LUA_TSTRING) {
            path = lua_tostring(L, first + 1);
        }
    });
    // Set only after the Lua call returns, so an error raised by it leaves the bootstrap to be
    // tried again.
    s.bootstrapped = true;
    return path.has_value();
}

void VxDuskmereAppController::applicationOpenFiles(platform::Application& application,
                                                   const std::vector<std::string>& paths) {
    // The work runs on the next run-loop pass and success is replied at once; paths is copied into
    // the closure because the caller's vector need not outlive this call.
    performAfterDelay(platform::RunLoop::Duration::zero(), [this, paths] {
        platform::Application::runReportingExceptions("doOpenFiles:", [&] { doOpenFiles(paths); });
    });
    application.replyToOpenOrPrint(0);
}

void VxDuskmereAppController::doOpenFiles(const std::vector<std::string>& paths) {
    // With no library document open yet, a single library file becomes the catalogue to open; any
    // other set of files first opens the default catalogue.
    if (VxLibraryDocument::mostRecentLibraryDocument() == nullptr) {
        if (paths.size() == 1 && isLibraryPath(paths[0])) {
            std::string path = paths[0];
            // A relative path is made absolute against the working directory and normalised:
            // "cats/../x.tscat" in "/u" becomes "/u/x.tscat". If getcwd fails, the path is stored
            // as given.
            if (path.empty() || path[0] != '/') {
                char cwd[4096];
                if (::getcwd(cwd, sizeof cwd) != nullptr) {
                    path = std::filesystem::path(std::string(cwd) + "/" + path).lexically_normal().string();
                }
            }
            defaults().setString("VxLibrary_openUserSelectedCatalogAtPath", path);
            // Returning here keeps the loop below from handing the same file to the document
            // controller a second time.
            openDefaultLibrary();
            return;
        }
        openDefaultLibrary();
    }

    std::vector<std::string> importList;
    if (!paths.empty()) {
        // installToolkits(paths, true) answers a restart flag and a list of paths; library
        // documents are dropped from that list and the rest go to the import dialog.
        vx::runLua([&](lua_State* L) {
            VxNamespace_importEntry(L, "VxToolkitLoader", "installToolkits");
            pushPaths(L, paths);
            lua_pushboolean(L, 1);
            lua_call(L, 2, 2);
            // When the toolkits need a restart, the restart dialog runs and the application is
            // asked to terminate.
            if (lua_toboolean(L, -2)) {
                VxNamespace_importEntry(L, "VxToolkitLoader", "mustRestartDialog");
                lua_call(L, 0, 0);
                if (platform::Application* app = platform::Application::shared()) {
                    app->terminate(nullptr);
                }
            }
            // A nil second answer means nothing to import; otherwise it must be a table, or
            // luaL_checktype raises, and it is read from index 1 up to the first nil.
            if (!lua_isnil(L, -1)) {
                const int list = lua_gettop(L);
                luaL_checktype(L, list, LUA_TTABLE);
                for (int i = 1;; ++i) {
                    lua_rawgeti(L, list, i);
                    if (lua_isnil(L, -1)) {
                        lua_pop(L, 1);
                        break;
                    }
                    std::string entry = VxLua_checkNativeString(L, -1);
                    lua_pop(L, 1);
                    if (documentTypeFor(entry) != "LibraryDocument") {
                        importList.push_back(entry);
                    }
                }
            }
        });
    }

    // Each path that is not an image document is also handed to the document controller, whatever
    // Lua did with it; image documents are not opened here.
    for (const auto& path : paths) {
        if (!isImagePath(path)) {
            if (auto* controller = platform::DocumentController::sharedDocumentController()) {
                // A file that cannot be opened is skipped without a word: the error is given a
                // place and not looked at, so no alert is raised for it.
                platform::Error ignored;
                controller->openDocumentWithContentsOfURL(path, true, &ignored);
            }
        }
    }
    // The import dialog comes last, after every opening above.
    if (!importList.empty()) {
        runImportDialogForFiles(importList);
    }
}

bool VxDuskmereAppController::isImagePath(const std::string& path) const {
    const std::string type = documentTypeFor(path);
    // The filenames pasteboard type counts as an image here as well.
    return type == "ImageDocument" || type == "NSFilenamesPboardType";
}

bool VxDuskmereAppController::isLibraryPath(const std::string& path) const {
    return documentTypeFor(path) == "LibraryDocument";
}

void VxDuskmereAppController::runImportDialogForFiles(const std::vector<std::string>& paths) {
    // The same suppression that test, lint, quit and upgrade runs set for launch dialogs also
    // applies to this dialog.
    if (launchState().suppressLaunchDialogs) {
        return;
    }
    vx::callLua(
        "VxImportSessionUI", "runImportDialogForFiles", [&](lua_State* L) { return pushPaths(L, paths); }, 0, nullptr);
}

void VxDuskmereAppController::getUrl(const platform::AppleEventDescriptor& event, platform::AppleEventDescriptor&) {
    // The URL is the event's direct-object string; the reply descriptor is left untouched.
    const std::string url = event.stringValueForParameter(platform::keyDirectObject);
    vx::callLua(
        "TessalineCustomUrlHandling", "handleUrl",
        [&](lua_State* L) {
            lua_pushlstring(L, url.data(), url.size());
            return 1;
        },
        0, nullptr);
}

void VxDuskmereAppController::relaunch() {
    // Preferences are synchronised before asking to quit; _initiatedRelaunch tells
    // applicationWillTerminate to start the relaunch script.
    vx::callLua("VxPreferences", "synchronize");
    _initiatedRelaunch = true;
    if (platform::Application* app = platform::Application::shared()) {
        app->terminate(this);
    }
}

platform::TerminateReply VxDuskmereAppController::applicationShouldTerminate(platform::Application& application) {
    platform::TerminateReply reply = VxAppController::applicationShouldTerminate(application);
    // Any answer other than Now drops the relaunch request, so a quit that goes ahead afterwards
    // does not relaunch.
    if (reply != platform::TerminateReply::Now) {
        _initiatedRelaunch = false;
    }
    return reply;
}

void VxDuskmereAppController::applicationWillTerminate(platform::Application& application) {
    vx::runLua([](lua_State* L) {
        // The VxImageCapture namespace is optional: when it is absent nothing is called.
        if (VxNamespace_importOptional(L, "VxImageCapture") != 0) {
            lua_getfield(L, -1, "shutdown");
            // A namespace without the function has nothing to shut down.
            if (lua_isfunction(L, -1)) {
                lua_call(L, 0, 0);
            }
        }
    });
    // The relaunch script is started before the base's termination work.
    if (_initiatedRelaunch) {
        performRelaunchScript();
    }
    VxAppController::applicationWillTerminate(application);
}

void VxDuskmereAppController::performRelaunchScript() {
    const platform::Bundle& bundle = platform::Bundle::mainBundle();
    // Launched detached, with the bundle path as its only argument.
    platform::Task::launchDetached(bundle.pathForResource("relaunch_tessaline", "sh"), {bundle.bundlePath()});
}

std::string VxDuskmereAppController::versionNumber() const { return kBuildIdentifier; }

std::string VxDuskmereAppController::majorMinorVersion() const {
    // The two numbers fill the ^0 and ^1 places of the version text.
    return vx::ZString::stringWithZStringAndReplacements("$$$/VxApplicationMac/AboutBox/Version=Version ^0.^1",
                                                         {std::to_string(11), std::to_string(5)});
}

void VxDuskmereAppController::showAboutBox(platform::Object*) {
    // Lua errors are ignored for the about box, unlike the other Lua-backed actions below, which
    // use callLua's default handling.
    vx::callLua("VxAboutBox", "showAbout", {nullptr, vx::OnLuaError::Ignore});
}

void VxDuskmereAppController::showWelcome(platform::Object*) { vx::callLua("VxWelcome", "show"); }

void VxDuskmereAppController::showPreferences(platform::Object*) {
    vx::callLua("TessalinePreferences", "showPrefsWindow");
}

void VxDuskmereAppController::showHelp(platform::Object*) { vx::callLua("VxHelp", "openPage_home"); }

void VxDuskmereAppController::checkForUpdate(platform::Object*) {
    vx::callLua("VxVersionController", "checkVersionNow");
}

void VxDuskmereAppController::helpWelcomeToTessaline(platform::Object*) {
    vx::callLua("VxWelcomeController", "startIntro");
}

void VxDuskmereAppController::goToWhatsNewURL(platform::Object*) {
    vx::callLua("VxVersionController", "goToWhatsNewInTessalineURL");
}

void VxDuskmereAppController::goToTessalineURL(platform::Object*) {
    platform::Workspace::sharedWorkspace().openURL(VxString_fromZString(
        "$$$/VxVersionController/UpdateSite=https://www.orvex.example/go/tessaline_about_inproduct_en"));
}

void VxDuskmereAppController::goToHelpResourcesURL(platform::Object*) {
    platform::Workspace::sharedWorkspace().openURL(
        VxString_fromZString("$$$/VxTessalineApp/HelpResourcesOnlineURL=https://helpx.orvex.example/tessaline.html"));
}

void VxDuskmereAppController::goToFindExtensionsURL(platform::Object*) {
    platform::Workspace::sharedWorkspace().openURL(
        VxString_fromZString("$$$/VxTessalineApp/FindExtensionsURL=https://www.orvex.example/go/tessaline_exchange"));
}

void VxDuskmereAppController::goToToolTipURL(platform::Object* sender) {
    // The URL is the clicked menu item's tooltip; a sender that is not a menu item does nothing.
    if (const auto* item = dynamic_cast<const platform::MenuItem*>(sender)) {
        platform::Workspace::sharedWorkspace().openURL(item->toolTip);
    }
}

namespace {

using Action = void (VxDuskmereAppController::*)(platform::Object*);

// Maps each action name to its member function; std::less<> lets string_view look-ups work without
// building a std::string.
const std::map<std::string, Action, std::less<>>& actions() {
    static const std::map<std::string, Action, std::less<>> table = {
        {"showAboutBox:", &VxDuskmereAppController::showAboutBox},
        {"showWelcome:", &VxDuskmereAppController::showWelcome},
        {"showPreferences:", &VxDuskmereAppController::showPreferences},
        {"showHelp:", &VxDuskmereAppController::showHelp},
        {"checkForUpdate:", &VxDuskmereAppController::checkForUpdate},
        {"helpWelcomeToTessaline:", &VxDuskmereAppController::helpWelcomeToTessaline},
        {"goToWhatsNewURL:", &VxDuskmereAppController::goToWhatsNewURL},
        {"goToTessalineURL:", &VxDuskmereAppController::goToTessalineURL},
        {"goToHelpResourcesURL:", &VxDuskmereAppController::goToHelpResourcesURL},
        {"goToFindExtensionsURL:", &VxDuskmereAppController::goToFindExtensionsURL},
        {"goToToolTipURL:", &VxDuskmereAppController::goToToolTipURL},
    };
    return table;
}

}  // namespace

bool VxDuskmereAppController::respondsToSelector(std::string_view selector) const {
    // True for names in the table, otherwise whatever the base class answers.
    return actions().count(selector) > 0 || VxAppController::respondsToSelector(selector);
}

bool VxDuskmereAppController::performSelector(std::string_view selector, platform::Object* sender) {
    // Table actions run here and report true; any other name goes to the base unchanged.
    auto it = actions().find(selector);
    if (it == actions().end()) {
        return VxAppController::performSelector(selector, sender);
    }
    (this->*(it->second))(sender);
    return true;
}

// Returns every launch flag to its starting value, so tests can run the launch steps again in one
// process.
void VxDuskmereAppController::resetLaunchStateForTest() { launchState() = LaunchState{}; }
