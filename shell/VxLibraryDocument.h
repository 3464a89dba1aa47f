#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <lua.hpp>

#include "platform/appkit/Color.h"
#include "platform/appkit/Font.h"
#include "platform/vxui/VxDocument.h"

namespace platform {
class UndoManager;
class View;
}  // namespace platform

class LibraryDocumentBridge;

// The document that shows the process's one catalogue in the main window. It holds no data of its
// own: the catalogue lives in the scripting layer, reached through a store provider, and its edit,
// file and navigation actions are commands of the framework. Closing it ends the application.
//
// Threads: main thread only. Lifetime: owned by the shared document controller; the class keeps a
// plain pointer to the most recent one, cleared by its destructor.
class VxLibraryDocument : public VxDocument {
public:
    static constexpr const char* kDocumentType = "LibraryDocument";
    static constexpr const char* kDefaultModuleID = "com.orvex.vx.library";
    static constexpr const char* kPrintModuleID = "com.orvex.vx.print";
    static constexpr unsigned long kUndoLevels = 100;

    VxLibraryDocument();
    ~VxLibraryDocument() override;

    std::string className() const override { return "VxLibraryDocument"; }
    bool respondsToSelector(std::string_view selector) const override;
    bool performSelector(std::string_view selector, platform::Object* sender) override;

    static VxLibraryDocument* mostRecentLibraryDocument();

    bool init() override;
    std::string documentType() const { return kDocumentType; }
    std::string windowNibName() const override { return "library_window"; }
    std::string defaultModuleID() const { return kDefaultModuleID; }
    std::string displayName() const override;
    void setFileURL(const std::string& path) override;
    bool readFromFile(const std::string&, const std::string&) override { return true; }
    // The catalogue is never dirty.
    void updateChangeCount(int) override {}
    bool shouldPutInWindowWithOwner() const { return false; }
    // Saving is the scripting layer's business: nothing is written. Only the plain save may ask;
    // any other operation is a broken precondition, reported through the assertion handler (which
    // raises platform::InternalInconsistencyException).
    bool writeWithBackupToFile(const std::string& path, const std::string& type,
                               platform::SaveOperationType saveOperationType) override;
    // Limits the undo manager to kUndoLevels levels, then the base.
    void setUndoManager(std::shared_ptr<platform::UndoManager> manager) override;
    void setOutlet(const std::string& name, std::shared_ptr<platform::View> view) override;

    // printDocument: the current module prints when it can, otherwise the print module takes over.
    void printDocument(platform::Object* sender);
    // runPageLayout: the page-layout sheet over the shared print information, restored from and
    // kept in the user default "savedPrintInfo".
    void runPageLayout(platform::Object* sender);
    // pageLayoutDidEnd:returnCode:contextInfo:
    void pageLayoutDidEnd(long returnCode);

    // The identity-plate look-ups of the module picker. Each runs on the caller's Lua state (the
    // caller is running Lua): a Lua error raises in that state; on return the stack top is where it
    // was.
    // setIdentityPlateModuleFont:state:
    void setIdentityPlateModuleFont(const platform::Font& font, lua_State* L);
    // identityPlateModuleFont: nothing when the scripting layer has no font.
    std::optional<platform::Font> identityPlateModuleFont(lua_State* L);
    // setIdentityPlateModuleTextColor:state: and setIdentityPlateModuleSelectedTextColor:state:
    void setIdentityPlateModuleTextColor(const platform::Color& color, lua_State* L);
    void setIdentityPlateModuleSelectedTextColor(const platform::Color& color, lua_State* L);
    // identityPlateModuleTextColor: and identityPlateModuleSelectedTextColor: nothing when the
    // scripting layer has no colour.
    std::optional<platform::Color> identityPlateModuleTextColor(lua_State* L);
    std::optional<platform::Color> identityPlateModuleSelectedTextColor(lua_State* L);

    void moduleDidChange() override;
    void selectDefaultModule() override;
    VxValue* storeProvider() override;
    void windowControllerDidLoadNib(platform::WindowController& controller) override;
    void adjustCreatedWindow(platform::WindowController& controller);
    void installPhotoBinViewIntoWindow(platform::WindowController& controller);

    // validateMenuItem: the command layer's answer for an item sending one of the command actions,
    // the base's (validateUserInterfaceItem) otherwise. validateUserInterfaceItem: NO for the
    // save and revert actions, the base's answer otherwise.
    bool validateMenuItem(const platform::MenuItem& item) override;
    bool validateUserInterfaceItem(std::string_view action) const override;

    void adjustIdentityPlateSettings(platform::Object* sender);
    void editWatermarkingSettings(platform::Object* sender);

    void canCloseDocument(const std::function<void(platform::Document&, bool)>& then) override;
    void close() override;

    // The outlet the photo-bin view goes into (null until the window's nib connected it).
    const std::shared_ptr<platform::View>& photoBinViewForTest() const { return _photoBinView; }

private:
    void pushSelf(lua_State* L);
    void setColor(const char* function, const void* cacheKey, const platform::Color& color, lua_State* L);
    std::optional<platform::Color> color(const char* function, const void* cacheKey, lua_State* L);

    std::shared_ptr<platform::View> _photoBinView;

    bool _okToSetFileUrl = false;
    ValueHandle _storeProvider{nullptr, VxValue_release};
    std::shared_ptr<LibraryDocumentBridge> bridge_;
};
