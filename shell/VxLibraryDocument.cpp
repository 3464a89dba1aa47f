/*
 * Holds the main window's catalogue document, which keeps almost no state itself and hands most
 * work to the scripting layer through Lua calls, with a bridge object standing for the document on
 * the Lua side. The store provider is built lazily from the file path by a Lua call, and the
 * identity-plate keys are observed in its variables; close removes those observers, then queues
 * the application's termination. The file URL can change only while _okToSetFileUrl is true, which
 * init and windowControllerDidLoadNib open just for bootstrapping. Menu actions listed in
 * commandActions become framework command IDs, used alike for validation, for responding to
 * selectors and for dispatch.
 */
#include "shell/VxLibraryDocument.h"

#include <map>
#include <vector>

#include "platform/appkit/Application.h"
#include "platform/appkit/PageLayout.h"
#include "platform/appkit/PrintInfo.h"
#include "platform/appkit/UndoManager.h"
#include "platform/appkit/View.h"
#include "platform/appkit/WindowController.h"
#include "platform/foundation/AssertionHandler.h"
#include "platform/foundation/ClassRegistry.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/system/SystemControl.h"
#include "platform/vxkernel/LuaUniverse.h"
#include "platform/vxsubstrate/LuaCall.h"
#include "platform/vxsubstrate/StartupTiming.h"
#include "platform/vxsubstrate/VxBridgeObject.h"
#include "platform/vxsubstrate/VxNamespace.h"
#include "platform/vxsubstrate/VxString.h"
#include "platform/vxsubstrate/VxToolkit.h"
#include "platform/vxsubstrate/VxVersionSetup.h"
#include "platform/vxui/VxAppController.h"
#include "platform/vxui/VxColor.h"
#include "platform/vxui/VxCommand.h"
#include "platform/vxui/VxFont.h"
#include "platform/vxui/VxView.h"
#include "shell/VxDuskmereAppController.h"

// What Lua holds for the document: a weak way back to it, so a script that keeps the object
// longer than the document lives gets an error instead of a freed document. The handler names the
// document registers with its observers name methods the scripting layer supplies.
class LibraryDocumentBridge : public VxBridgeObject {
public:
    const char* bridgeTypeName() const override { return "VxLibraryDocument"; }
    // The table holds only its null terminator row, so the bridge gives Lua no native methods.
    const VxBridgeMethod* bridgeMethods() const override {
        static const VxBridgeMethod kNone[] = {{nullptr, nullptr}};
        return kNone;
    }
};

namespace {

platform::ClassRegistrar<VxLibraryDocument> vxLibraryDocumentRegistrar("VxLibraryDocument");

// Set by init and cleared only by the destructor of the document it still names, so destroying an
// older document leaves a newer one in place.
VxLibraryDocument* gMostRecent = nullptr;

constexpr const char* kProductName = "Orvex Quadrel Tessaline Vintara";
// The user-default key for the module ID: moduleDidChange writes it on every change, and
// selectDefaultModule reads it back.
constexpr const char* kLastSelectedModule = "VxLibraryDocument_lastSelectedModule";

struct Observation {
    const char* key;
    const char* handler;
};
// Each key is watched in the store provider's variables, and its handler name is sent to the
// document's bridge; storeProvider registers all four rows in this order.
constexpr Observation kObservations[] = {
    {"Orvex_identityPlate", "identityPlateChanged"},
    {"Orvex_identityPlateModuleFont", "identityPlateModuleFontChanged"},
    {"Orvex_identityPlateModuleTextColor", "identityPlateModuleTextColorChanged"},
    {"Orvex_identityPlateModuleSelectedTextColor", "identityPlateModuleSelectedTextColorChanged"},
};

// Built on first use. The transparent comparator std::less<> lets find and count take a
// std::string_view selector without building a std::string.
const std::map<std::string, std::string, std::less<>>& commandActions() {
    static const std::map<std::string, std::string, std::less<>> table = {
        {"import:", "vx.file.import"},
        {"export:", "vx.file.export"},
        {"saveDocument:", "vx.file.save"},
        {"saveDocumentAs:", "vx.file.saveAs"},
        {"revertDocumentToSaved:", "vx.file.revert"},
        {"selectAll:", "vx.edit.select_all"},
        {"selectNone:", "vx.edit.select_none"},
        {"goForward:", "vx.view.goForward"},
        {"goBackward:", "vx.view.goBack"},
        {"copy:", "vx.edit.copy"},
        {"cut:", "vx.edit.cut"},
        {"paste:", "vx.edit.paste"},
    };
    return table;
}

void performCommand(const std::string& identifier) {
    // The string value is made here and released after the command runs, so each call owns and
    // frees exactly one value.
    VxValue* value = VxValue_makeString(identifier.c_str());
    VxCommand_performCommandID(value);
    VxValue_release(value);
}

VxDuskmereAppController* appController() {
    // Null when there is no shared controller or it is not this subclass; every caller checks for
    // null before bootstrapping.
    return dynamic_cast<VxDuskmereAppController*>(VxAppController::sharedInstance());
}

// Pushes the store provider's field "variables" as Lua indexes it: a table's field, or what the
// value's metatable answers; a value that cannot be indexed (nil) raises a Lua error. Stack: +1.
void pushVariables(lua_State* L, VxValue* provider) {
    VxLua_pushValue(L, provider);
    lua_getfield(L, -1, "variables");
    lua_remove(L, -2);
}

}  // namespace

// The bridge lives as long as the document, and pushSelf hands this same object to Lua each time.
VxLibraryDocument::VxLibraryDocument() : bridge_(std::make_shared<LibraryDocumentBridge>()) {}

VxLibraryDocument::~VxLibraryDocument() {
    if (gMostRecent == this) {
        gMostRecent = nullptr;
    }
}

VxLibraryDocument* VxLibraryDocument::mostRecentLibraryDocument() { return gMostRecent; }

bool VxLibraryDocument::init() {
    if (!VxDocument::init()) {
        return false;
    }
    // Set only after the base init succeeds, so a failed init never becomes the most recent
    // document.
    gMostRecent = this;
    // Opened for bootstrapping. When a bootstrap path arrives, the base setter is called directly
    // and the guard is closed at once; otherwise the guard stays open until
    // windowControllerDidLoadNib closes it.
    _okToSetFileUrl = true;
    std::optional<std::string> path;
    if (VxDuskmereAppController* app = appController(); app != nullptr && app->bootstrapIfNeeded(path) && path) {
        VxDocument::setFileURL(*path);
        _okToSetFileUrl = false;
    }
    return true;
}

// Without a title for the current module, the result is the fixed localized window title.
// Otherwise the template gets a replacement list that starts with an empty entry, followed by the
// document name, the product text and the module title.
std::string VxLibraryDocument::displayName() const {
    std::optional<std::string> moduleTitle = VxToolkit::titleForToolkit(currentModuleID());
    if (!moduleTitle) {
        return VxString_fromZString("$$$/Tessaline/LibraryDocument/WindowTitle=Orvex Quadrel Tessaline Vintara");
    }
    std::string product = kProductName;
    const VxVersionRecord* version = VxVersion_getVersionInfo();
    // Example: with the build number shown and version 1, 2, 3 with build identifier "x7", the
    // product text becomes the name plus " (Prerelease) 1.2.3[x7]".
    if (VxVersion_showBuildNumber() != 0 && version != nullptr) {
        product += " (Prerelease) " + std::to_string(version->majorVersion) + "." +
                   std::to_string(version->minorVersion) + "." + std::to_string(version->thirdVersion) + "[" +
                   std::string(version->buildIdentifier) + "]";
    }
    std::string title = vx::ZString::stringWithZStringAndReplacements(
        "$$$/Tessaline/LibraryDocument/WindowTitleWithProductName=^1 - ^2 - ^3",
        {"", VxDocument::displayName(), product, *moduleTitle});
    if (isPerformanceLogsEnabled() != 0) {
        title += VxString_fromZString("$$$/Tessaline/Diagnostics/Enabled= [Diagnostics mode ON]");
    }
    // A missing value, or one below 1, adds nothing; only a reported translated process gets the
    // suffix.
    if (auto translated = platform::SystemControl::integerByName("sysctl.proc_translated");
        translated && *translated >= 1) {
        title += VxString_fromZString("$$$/Tessaline/RosettaMode/Enabled= [Rosetta/Emulation mode ON]");
    }
    return title;
}

void VxLibraryDocument::setFileURL(const std::string& path) {
    // Outside bootstrapping, every change is logged and dropped, so the document stays on its
    // first catalogue path.
    if (!_okToSetFileUrl) {
        platform::Log::log("Refusing to change file URL to %@", {path});
        return;
    }
    VxDocument::setFileURL(path);
}

void VxLibraryDocument::moduleDidChange() {
    // Window titles include the module title (see displayName), so each window is retitled before
    // the base hears of the change.
    for (const auto& controller : windowControllers()) {
        controller->synchronizeWindowTitleWithDocumentName();
    }
    platform::UserDefaults::standardUserDefaults().setString(kLastSelectedModule, currentModuleID());
    VxDocument::moduleDidChange();
}

void VxLibraryDocument::selectDefaultModule() {
    const std::string defaultId = defaultModuleID();
    std::optional<std::string> last = platform::UserDefaults::standardUserDefaults().stringForKey(kLastSelectedModule);
    // No stored module, or the default itself, needs only the default selected.
    if (!last || *last == defaultId) {
        setModuleWithToolkitID(defaultId);
        return;
    }
    // The default module is still built and stored, replacing any entry with the same ID, and
    // every document view gets a view for it before a different module is selected.
    if (ValueHandle module = newModuleForToolkit(defaultId)) {
        VxValue* made = module.get();
        _openModules.insert_or_assign(defaultId, std::move(module));
        for (const auto& view : _documentViews) {
            view->assureViewForModule(made, defaultId);
        }
    }
    // The handle releases the toolkit value; a null or nil toolkit means the stored ID is unknown
    // now, and the default is selected instead.
    ValueHandle lastToolkit(VxToolkit::toolkitForID(*last), VxValue_release);
    setModuleWithToolkitID(lastToolkit && VxValue_isNil(lastToolkit.get()) == 0 ? *last : defaultId);
}

// Lua receives the shared bridge, never the document, so a script that outlives the document
// cannot reach freed memory.
void VxLibraryDocument::pushSelf(lua_State* L) { VxBridgeObject_push_imp(L, bridge_); }

VxValue* VxLibraryDocument::storeProvider() {
    // Once made, the provider is returned as cached. While the main Lua universe is closing,
    // nothing is built and the cached value, possibly null, is returned.
    if (_storeProvider || VxLuaUniverse_mainClosing()) {
        return _storeProvider.get();
    }
    const std::string path = fileURL();
    vx::callLua(
        "VxLibrary", "storeProviderForLibraryPath",
        [&](lua_State* L) {
            lua_pushlstring(L, path.data(), path.size());
            return 1;
        },
        1, [&](lua_State* L, int first) { _storeProvider.reset(VxLua_toValue(L, first)); });
    // Registered right after the provider is made; close removes them again through the provider's
    // variables.
    for (const Observation& row : kObservations) {
        vx::callLua(
            "VxObservations", "addPersistentObserver",
            [&](lua_State* L) {
                pushVariables(L, _storeProvider.get());
                lua_pushstring(L, row.key);
                pushSelf(L);
                lua_pushstring(L, row.handler);
                // Four arguments: the variables table, the watched key, the bridge and the
                // handler's name.
                return 4;
            },
            0, nullptr);
    }
    return _storeProvider.get();
}

void VxLibraryDocument::windowControllerDidLoadNib(platform::WindowController& controller) {
    controller.setShouldCascadeWindows(false);
    // The guard is open only around the bootstrap, so the overriding setFileURL accepts that one
    // path, and it is closed afterwards whatever happened.
    _okToSetFileUrl = true;
    std::optional<std::string> bootstrapPath;
    if (VxDuskmereAppController* app = appController();
        app != nullptr && app->bootstrapIfNeeded(bootstrapPath) && bootstrapPath) {
        setFileURL(*bootstrapPath);
    }
    _okToSetFileUrl = false;
    // The file in force now, after a bootstrap may have changed it.
    const std::string path = fileURL();
    bool savedFrame = false;
    if (!path.empty()) {
        // The saved frame is looked up under "NSWindow Frame " plus the path, before the path
        // becomes the autosave name.
        savedFrame = !platform::UserDefaults::standardUserDefaults().objectForKey("NSWindow Frame " + path).isNone();
        controller.setWindowFrameAutosaveName(path);
    }
    // A window with no path, or with no saved frame for its path, is zoomed instead of restored.
    if (path.empty() || !savedFrame) {
        controller.performZoom();
    }
    adjustCreatedWindow(controller);
    VxDocument::windowControllerDidLoadNib(controller);
}

void VxLibraryDocument::adjustCreatedWindow(platform::WindowController& controller) {
    installPhotoBinViewIntoWindow(controller);
}

// The Lua-made view goes in only when both it and the outlet exist; it then fills the outlet's
// bounds and resizes along with it.
void VxLibraryDocument::installPhotoBinViewIntoWindow(platform::WindowController&) {
    std::shared_ptr<platform::View> view;
    vx::callLua(
        "VxPhotoBin", "makeFinalizedPhotoBinView",
        [&](lua_State* L) {
            pushSelf(L);
            return 1;
        },
        1, [&](lua_State* L, int first) { view = NSViewForView(L, first); });
    if (view && _photoBinView) {
        view->setFrame(_photoBinView->bounds());
        view->setAutoresizingMask(_photoBinView->autoresizingMask());
        _photoBinView->addSubview(view);
    }
}

void VxLibraryDocument::setOutlet(const std::string& name, std::shared_ptr<platform::View> view) {
    // Only this outlet name is kept; any other name is ignored.
    if (name == "_photoBinView") {
        _photoBinView = std::move(view);
    }
}

bool VxLibraryDocument::writeWithBackupToFile(const std::string&, const std::string&,
                                              platform::SaveOperationType saveOperationType) {
    // Any operation other than the plain save is reported through the assertion handler; nothing
    // is written in either case.
    if (saveOperationType != platform::SaveOperationType::Save) {
        platform::AssertionHandler::currentHandler().handleFailureInMethod(
            "writeWithBackupToFile:ofType:saveOperation:", this, __FILE__, __LINE__,
            platform::Log::format("Invalid parameter not satisfying: %@", {"saveOperationType == NSSaveOperation"}));
    }
    return true;
}

void VxLibraryDocument::setUndoManager(std::shared_ptr<platform::UndoManager> manager) {
    // A null manager reaches the base untouched, with no limit set.
    if (manager) {
        manager->setLevelsOfUndo(kUndoLevels);
    }
    VxDocument::setUndoManager(std::move(manager));
}

void VxLibraryDocument::printDocument(platform::Object*) {
    VxValue* module = currentModule();
    // When the module has no printDocument method, printing falls back to switching to the print
    // module.
    if (VxValue_hasMethod(module, "printDocument") != 0) {
        VxValue_callMethod(module, "printDocument");
    } else {
        setModuleWithToolkitID(kPrintModuleID);
    }
}

void VxLibraryDocument::runPageLayout(platform::Object*) {
    const platform::PropertyList saved = platform::UserDefaults::standardUserDefaults().objectForKey("savedPrintInfo");
    // A saved value that is not data, or does not unarchive, leaves the shared print info as it
    // was.
    if (const std::vector<uint8_t>* bytes = saved.dataValue()) {
        if (std::optional<platform::PrintInfo> info = platform::PrintInfo::unarchive(*bytes)) {
            platform::PrintInfo::setSharedPrintInfo(*info);
        }
    }
    // The sheet ends on a later turn; by then the document may have closed.
    std::weak_ptr<platform::Document> weak = weak_from_this();
    platform::PageLayout().beginSheetWithPrintInfo(
        platform::PrintInfo::sharedPrintInfo(), windowForSheet(), [weak](long returnCode) {
            if (auto document = weak.lock()) {
                // The cast holds because the weak pointer came from this document.
                static_cast<VxLibraryDocument&>(*document).pageLayoutDidEnd(returnCode);
            }
        });
}

void VxLibraryDocument::pageLayoutDidEnd(long) {
    // Kept whatever the answer: a cancelled sheet keeps what was in force.
    const std::vector<uint8_t> archive = platform::PrintInfo::sharedPrintInfo().archivedData();
    // Stored as property-list data under the same key that runPageLayout reads back.
    platform::UserDefaults::standardUserDefaults().setObject("savedPrintInfo", platform::PropertyList::data(archive));
}

namespace {

// Cache keys of the identity-plate look-ups, one per function.
const char kSetModuleFontKey = 'a';
// Only the addresses are passed as cache keys, and separate objects always have distinct
// addresses; the letter values are not read here.
const char kModuleFontKey = 'b';
const char kSetModuleTextColorKey = 'c';
const char kModuleTextColorKey = 'd';
const char kSetModuleSelectedTextColorKey = 'e';
const char kModuleSelectedTextColorKey = 'f';

}  // namespace

void VxLibraryDocument::setIdentityPlateModuleFont(const platform::Font& font, lua_State* L) {
    // The saved top is restored at the end, dropping the imported function's leftovers; a Lua
    // error from lua_call propagates in the caller's state.
    const int top = lua_gettop(L);
    VxNamespace_importEntryWithCache(L, "ModulePickerUtils", "setModuleFont", &kSetModuleFontKey);
    pushSelf(L);
    VxFont_push(L, font);
    lua_call(L, 2, 0);
    lua_settop(L, top);
}

std::optional<platform::Font> VxLibraryDocument::identityPlateModuleFont(lua_State* L) {
    const int top = lua_gettop(L);
    VxNamespace_importEntryWithCache(L, "ModulePickerUtils", "moduleFont", &kModuleFontKey);
    pushSelf(L);
    lua_call(L, 1, 1);
    // Read before the stack is reset, because the result sits at the top of the stack.
    std::optional<platform::Font> font = VxUI_nativeFont(L, -1);
    lua_settop(L, top);
    return font;
}

// Shared by the two colour setters, which differ only in the function name and its cache key.
void VxLibraryDocument::setColor(const char* function, const void* cacheKey, const platform::Color& color,
                                 lua_State* L) {
    const int top = lua_gettop(L);
    VxNamespace_importEntryWithCache(L, "ModulePickerUtils", function, cacheKey);
    pushSelf(L);
    VxLua_pushCObject(L, VxColor_newFromNSColor(color));
    lua_call(L, 2, 0);
    lua_settop(L, top);
}

std::optional<platform::Color> VxLibraryDocument::color(const char* function, const void* cacheKey, lua_State* L) {
    const int top = lua_gettop(L);
    VxNamespace_importEntryWithCache(L, "ModulePickerUtils", function, cacheKey);
    pushSelf(L);
    lua_call(L, 1, 1);
    std::shared_ptr<VxColor> object = VxColor_fromCObject(L, -1);
    lua_settop(L, top);
    // A result that is not a colour object gives nothing rather than a default colour.
    if (!object) {
        return std::nullopt;
    }
    return VxColor_asNSColor(*object);
}

void VxLibraryDocument::setIdentityPlateModuleTextColor(const platform::Color& color, lua_State* L) {
    setColor("setModuleTextColor", &kSetModuleTextColorKey, color, L);
}

void VxLibraryDocument::setIdentityPlateModuleSelectedTextColor(const platform::Color& color, lua_State* L) {
    setColor("setModuleSelectedTextColor", &kSetModuleSelectedTextColorKey, color, L);
}

std::optional<platform::Color> VxLibraryDocument::identityPlateModuleTextColor(lua_State* L) {
    return color("moduleTextColor", &kModuleTextColorKey, L);
}

std::optional<platform::Color> VxLibraryDocument::identityPlateModuleSelectedTextColor(lua_State* L) {
    return color("moduleSelectedTextColor", &kModuleSelectedTextColorKey, L);
}

bool VxLibraryDocument::validateMenuItem(const platform::MenuItem& item) {
    auto it = commandActions().find(item.action);
    if (it == commandActions().end()) {
        return VxDocument::validateMenuItem(item);
    }
    // A fresh command value is made for each validation and released by the handle.
    ValueHandle command(VxValue_makeString(it->second.c_str()), VxValue_release);
    return validateMenuItemFromVxCommand(item, command.get());
}

bool VxLibraryDocument::validateUserInterfaceItem(std::string_view action) const {
    // saveDocumentTo: is not in the command table, yet it is disabled along with the save and
    // revert actions.
    if (action == "revertDocumentToSaved:" || action == "saveDocument:" || action == "saveDocumentAs:" ||
        action == "saveDocumentTo:") {
        return false;
    }
    return VxDocument::validateUserInterfaceItem(action);
}

void VxLibraryDocument::adjustIdentityPlateSettings(platform::Object*) {
    vx::callLua(
        "VxIdentityPlates", "showMainDialog",
        [&](lua_State* L) {
            pushSelf(L);
            return 1;
        },
        0, nullptr);
}

void VxLibraryDocument::editWatermarkingSettings(platform::Object*) { vx::callLua("VxWatermarking", "showDialog"); }

bool VxLibraryDocument::respondsToSelector(std::string_view selector) const {
    // Lists the same selectors that performSelector handles, so anything answered here is also
    // dispatched there.
    return commandActions().count(selector) > 0 || selector == "adjustIdentityPlateSettings:" ||
           selector == "editWatermarkingSettings:" || selector == "printDocument:" || selector == "runPageLayout:" ||
           VxDocument::respondsToSelector(selector);
}

bool VxLibraryDocument::performSelector(std::string_view selector, platform::Object* sender) {
    // The command table is checked first, so a command selector never reaches the named handlers
    // or the base.
    if (auto it = commandActions().find(selector); it != commandActions().end()) {
        performCommand(it->second);
        return true;
    }
    if (selector == "adjustIdentityPlateSettings:") {
        adjustIdentityPlateSettings(sender);
        return true;
    }
    if (selector == "editWatermarkingSettings:") {
        editWatermarkingSettings(sender);
        return true;
    }
    if (selector == "printDocument:") {
        printDocument(sender);
        return true;
    }
    if (selector == "runPageLayout:") {
        runPageLayout(sender);
        return true;
    }
    return VxDocument::performSelector(selector, sender);
}

void VxLibraryDocument::canCloseDocument(const std::function<void(platform::Document&, bool)>& then) {
    VxAppController* app = VxAppController::sharedInstance();
    // Example: with no app controller the document may close. Otherwise it closes only when no
    // progress activity blocks quitting and the controller agrees to exit.
    const bool shouldClose =
        app == nullptr || (!app->progressCenterActivityPreventsQuitting() && app->applicationShouldExit());
    // An empty callback gets no answer; the answer is given before this method returns.
    if (then) {
        then(*this, shouldClose);
    }
}

void VxLibraryDocument::close() {
    // While Lua is closing, no observers are removed. Otherwise storeProvider may build the
    // provider, and register its observers, just before they are removed here.
    if (!VxLuaUniverse_mainClosing()) {
        VxValue* provider = storeProvider();
        vx::callLua(
            "VxObservations", "removeObserver",
            [&](lua_State* L) {
                VxLua_pushValue(L, provider);
                pushSelf(L);
                return 2;
            },
            0, nullptr);
        // Removes the document as an observer of the variables table, where storeProvider
        // registered it.
        vx::callLua(
            "VxObservations", "removeObserver",
            [&](lua_State* L) {
                pushVariables(L, provider);
                pushSelf(L);
                return 2;
            },
            0, nullptr);
    }
    VxDocument::close();
    // Termination is queued on the main run loop, so the base close finishes before the
    // application is asked to end.
    platform::RunLoop::main().perform([] {
        if (platform::Application* app = platform::Application::shared()) {
            app->terminate(nullptr);
        }
    });
}
