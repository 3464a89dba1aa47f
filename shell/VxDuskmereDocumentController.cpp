/*
 * Keeps one catalogue per process. Opening a second catalogue goes from
 * makeDocumentWithContentsOfURL to openLibrary, which asks Lua's
 * VxLibrary.shouldRelaunchForLibrary, stores the path in user defaults and relaunches through the
 * application delegate. presentError then swallows the marker error that the diverted opening
 * returns. Relaunch state belongs to VxDuskmereAppController. The file also exports the Lua
 * namespace VxApplication, whose functions reach the shared controller and do nothing, or answer
 * NO, without it.
 */
#include "shell/VxDuskmereDocumentController.h"

#include <chrono>

#include "platform/appkit/Application.h"
#include "platform/appkit/Document.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/ClassRegistry.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/vxkernel/LuaBoundary.h"
#include "platform/vxkernel/LuaChecks.h"
#include "platform/vxkernel/LuaUniverse.h"
#include "platform/vxsubstrate/LuaCall.h"
#include "platform/vxsubstrate/VxNamespace.h"
#include "platform/vxsubstrate/VxString.h"
#include "platform/vxsubstrate/VxToolkit.h"
#include "platform/vxui/VxCommand.h"
#include "platform/vxui/VxDialogs.h"
#include "shell/VxDuskmereAppController.h"
#include "shell/VxLibraryDocument.h"

namespace {

// Lets the class be found by its name.
platform::ClassRegistrar<VxDuskmereDocumentController> vxDuskmereDocumentControllerRegistrar(
    "VxDuskmereDocumentController");

// Null when there is no delegate or it is of another class, so every caller checks.
VxDuskmereAppController* appController() {
    return dynamic_cast<VxDuskmereAppController*>(VxAppController::sharedInstance());
}

VxDuskmereDocumentController* sharedController() {
    return dynamic_cast<VxDuskmereDocumentController*>(platform::DocumentController::sharedDocumentController());
}

}  // namespace

VxDuskmereDocumentController::VxDuskmereDocumentController() { journalCreation(); }

bool VxDuskmereDocumentController::includeDebugMenu() const {
    return !platform::UserDefaults::standardUserDefaults().boolForKey("disableIDE");
}

void VxDuskmereDocumentController::noteNewRecentDocument(platform::Document& document) {
    // A document without shouldAddToRecentDocumentsList is added; only an explicit NO keeps it
    // out.
    if (document.respondsToSelector("shouldAddToRecentDocumentsList") && !document.shouldAddToRecentDocumentsList()) {
        return;
    }
    VxDocumentController::noteNewRecentDocument(document);
}

void VxDuskmereDocumentController::relaunch() {
    // Without such a delegate nothing happens.
    if (VxDuskmereAppController* app = appController()) {
        app->relaunch();
    }
}

bool VxDuskmereDocumentController::relaunchStarted() const {
    VxDuskmereAppController* app = appController();
    return app != nullptr && app->relaunchStarted();
}

bool VxDuskmereDocumentController::openLibrary(const std::optional<std::string>& path, bool isNew) {
    // A new catalogue, or one opened while the main Lua universe closes, relaunches without
    // asking.
    if (!isNew && !VxLuaUniverse_mainClosing()) {
        bool agreed = false;
        // The path goes to Lua as a string or nil; a false or nil answer leaves agreed NO, and
        // then nothing is stored.
        vx::callLua(
            "VxLibrary", "shouldRelaunchForLibrary",
            [&](lua_State* L) {
                VxLua_pushNativeString(L, path ? std::optional<std::string_view>(*path) : std::nullopt);
                return 1;
            },
            1, [&](lua_State* L, int first) { agreed = lua_toboolean(L, first) != 0; });
        if (!agreed) {
            return false;
        }
    }
    // The relaunched process opens the path kept under this key; with no path an empty property
    // list is stored.
    platform::UserDefaults::standardUserDefaults().setObject(
        "VxLibrary_relaunchWithCatalogAtPath", path ? platform::PropertyList::string(*path) : platform::PropertyList());
    // The answer is YES even when no delegate exists to relaunch.
    relaunch();
    return true;
}

bool VxDuskmereDocumentController::presentError(const platform::Error& error) {
    // Other codes in that domain go to the base like any other error.
    if (error.domain() == kRelaunchErrorDomain && error.code() == 0) {
        return true;
    }
    return VxDocumentController::presentError(error);
}

std::shared_ptr<platform::Document> VxDuskmereDocumentController::makeDocumentWithContentsOfURL(
    const std::string& path, const std::string& type, platform::Error* error) {
    // Only a non-empty catalogue path is diverted, and only while a catalogue document exists; the
    // first catalogue of a process is made by the base.
    if (type == VxLibraryDocument::kDocumentType && VxLibraryDocument::mostRecentLibraryDocument() != nullptr &&
        !path.empty()) {
        // The answer is ignored: agreed or declined, no document is made and the marker goes back,
        // so a declined switch shows no error either.
        openLibrary(path, false);
        if (error != nullptr) {
            *error = platform::Error(kRelaunchErrorDomain, 0);
        }
        return nullptr;
    }
    return VxDocumentController::makeDocumentWithContentsOfURL(path, type, error);
}

void VxDuskmereDocumentController::newDocument(platform::Object*) {
    // The sender is ignored; the command system creates the document.
    VxValue* command = VxValue_makeString("vx.file.new");
    VxCommand_performCommandID(command);
    VxValue_release(command);
}

bool VxDuskmereDocumentController::respondsToSelector(std::string_view selector) const {
    // Adds newDocument: to the selectors the base answers for.
    return selector == "newDocument:" || VxDocumentController::respondsToSelector(selector);
}

bool VxDuskmereDocumentController::performSelector(std::string_view selector, platform::Object* sender) {
    if (selector == "newDocument:") {
        newDocument(sender);
        return true;
    }
    return VxDocumentController::performSelector(selector, sender);
}

void VxDuskmereDocumentController::relaunchRosetta() {
    // Zero delay still defers: termination is asked for on a later run loop pass, after the script
    // below is launched.
    platform::RunLoop::main().performAfterDelay(platform::RunLoop::Duration::zero(), [] {
        if (platform::Application* app = platform::Application::shared()) {
            app->terminate(nullptr);
        }
    });
    const platform::Bundle& bundle = platform::Bundle::mainBundle();
    // The bundle's script gets the bundle path and "x86-64" as its arguments.
    platform::Task::launchDetached(bundle.pathForResource("relaunch_tessaline_rosetta", "sh"),
                                   {bundle.bundlePath(), "x86-64"});
}

void VxDuskmereDocumentController::resetPreferencesAndRelaunch() {
    int answer = VxDialogs_confirm(
        VxString_fromZString("$$$/VxAppController/ResetPreferencesTitle=Reset Tessaline Vintara preferences?"),
        VxString_fromZString(
            "$$$/VxAppController/ResetPreferencesDetail=All preferences stored in Tessaline Vintara -> "
            "Preferences will be reset to their defaults. Your presets and plugins may be affected."),
        VxString_fromZString("$$$/VxAppController/ResetPreferencesAndRelaunch=Reset Preferences and Relaunch"),
        VxString_fromZString("$$$/VxAppController/Cancel=Cancel"), 0);
    // Only an answer of 1 stores the flag and relaunches; any other answer changes nothing.
    if (answer == 1) {
        platform::UserDefaults::standardUserDefaults().setBool("RESET_PREFERENCES", true);
        // Without a shared controller the flag is stored but no relaunch follows.
        if (VxDuskmereDocumentController* controller = sharedController()) {
            controller->relaunch();
        }
    }
}

namespace {

// Each function: (stack effect) arguments in, results out.

// openLibrary(path, isNew) -> boolean; a path that is not text counts as nil.
int openLibrary_L(lua_State* L) {
    return vx::luaBoundary(L, [L] {
        // The second argument counts as YES unless it is nil or false.
        std::optional<std::string> path = VxLua_toNativeString(L, 1);
        const bool isNew = lua_toboolean(L, 2) != 0;
        VxDuskmereDocumentController* controller = sharedController();
        lua_pushboolean(L, controller != nullptr && controller->openLibrary(path, isNew) ? 1 : 0);
        return 1;
    });
}

// noteNewRecentDocument(path) -> nothing
int noteNewRecentDocument_L(lua_State* L) {
    return vx::luaBoundary(L, [L] {
        std::optional<std::string> path = VxLua_toNativeString(L, 1);
        // A non-string path or a missing controller is ignored.
        if (VxDuskmereDocumentController* controller = sharedController(); controller != nullptr && path) {
            controller->noteNewRecentDocumentURL(*path);
        }
        return 0;
    });
}

int noteNewDocumentPath_L(lua_State*) { return 0; }

int relaunch_L(lua_State* L) {
    return vx::luaBoundary(L, [] {
        if (VxDuskmereDocumentController* controller = sharedController()) {
            controller->relaunch();
        }
        return 0;
    });
}

int relaunchRosetta_L(lua_State* L) {
    return vx::luaBoundary(L, [] {
        // Static: needs no shared controller.
        VxDuskmereDocumentController::relaunchRosetta();
        return 0;
    });
}

int relaunchStarted_L(lua_State* L) {
    return vx::luaBoundary(L, [L] {
        VxDuskmereDocumentController* controller = sharedController();
        // NO without a controller, or before the delegate starts a relaunch.
        lua_pushboolean(L, controller != nullptr && controller->relaunchStarted() ? 1 : 0);
        return 1;
    });
}

// setScreenModeImpl(name) -> nothing; names compare exactly, anything else is the normal mode.
int setScreenModeImpl_L(lua_State* L) {
    return vx::luaBoundary(L, [L] {
        std::optional<std::string> name = VxLua_toNativeString(L, 1);
        int mode = 0;
        // An absent name is an empty optional, equal to no string, so nil gives 0; "fullscreen"
        // gives 2.
        if (name == "fullscreenWithMenu") {
            mode = 1;
        } else if (name == "fullscreen") {
            mode = 2;
        } else if (name == "fullscreenPreview") {
            mode = 3;
        }
        // Goes to the framework's delegate of any subclass.
        if (VxAppController* app = VxAppController::sharedInstance()) {
            app->setScreenMode(mode);
        }
        return 0;
    });
}

int getLanguage_L(lua_State* L) {
    // Both language functions hand the stack to the toolkit unchanged.
    return vx::luaBoundary(L, [L] { return VxToolkit::getAppLanguage_L(L); });
}

int setLanguage_L(lua_State* L) {
    return vx::luaBoundary(L, [L] { return VxToolkit::setAppLanguage_L(L); });
}

int resetPreferencesAndRelaunch_L(lua_State* L) {
    return vx::luaBoundary(L, [] {
        VxDuskmereDocumentController::resetPreferencesAndRelaunch();
        return 0;
    });
}

}  // namespace

extern "C" int VxApplication_load(lua_State* L) {
    // The null entry ends the table.
    static const VxNamespaceFunction kFunctions[] = {
        {"openLibrary", openLibrary_L},
        {"noteNewRecentDocument", noteNewRecentDocument_L},
        {"noteNewDocumentPath", noteNewDocumentPath_L},
        {"relaunch", relaunch_L},
        {"relaunchRosetta", relaunchRosetta_L},
        {"relaunchStarted", relaunchStarted_L},
        {"setScreenModeImpl", setScreenModeImpl_L},
        {"getLanguage", getLanguage_L},
        {"setLanguage", setLanguage_L},
        {"resetPreferencesAndRelaunch", resetPreferencesAndRelaunch_L},
        {nullptr, nullptr},
    };
    VxNamespace_exportFunctions(L, "VxApplication", kFunctions);
    return 0;
}
