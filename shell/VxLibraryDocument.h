#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/vxui/VxDocument.h"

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

    void moduleDidChange() override;
    void selectDefaultModule() override;
    VxValue* storeProvider() override;
    void windowControllerDidLoadNib(platform::WindowController& controller) override;
    void adjustCreatedWindow(platform::WindowController& controller);
    void installPhotoBinViewIntoWindow(platform::WindowController& controller);

    // validateMenuItem: for an item with this action; validateUserInterfaceItem: for other items.
    bool validateMenuItem(std::string_view action) const;
    bool validateUserInterfaceItem(std::string_view action) const;

    void adjustIdentityPlateSettings(platform::Object* sender);
    void editWatermarkingSettings(platform::Object* sender);

    void canCloseDocument(const std::function<void(platform::Document&, bool)>& then) override;
    void close() override;

    bool okToSetFileUrlForTest() const { return _okToSetFileUrl; }

private:
    void pushSelf(lua_State* L);

    bool _okToSetFileUrl = false;
    ValueHandle _storeProvider{nullptr, VxValue_release};
    std::shared_ptr<LibraryDocumentBridge> bridge_;
};
