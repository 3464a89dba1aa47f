#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Document.h"
#include "platform/vxsubstrate/VxValue.h"
#include "platform/vxui/VxDocumentView.h"

// The framework's document base: a document shown as a set of modules (toolkits: library, print,
// ...), one of them current.
//
// After a window of the document has loaded (windowControllerDidLoadNib), the framework gives the
// window a document view (one per window, named after the window's nib), selects the first module
// (selectDefaultModule) and reaches the document's store (storeProvider), in that order;
// subclasses call this base method last.
//
// Threads: main thread only.
class VxDocument : public platform::Document {
public:
    // A kept Lua value, released when the holder goes.
    using ValueHandle = std::unique_ptr<VxValue, void (*)(VxValue*)>;

    VxDocument();
    std::string className() const override { return "VxDocument"; }

    const std::string& currentModuleID() const { return currentModuleID_; }
    // The current module's value (nil when none).
    VxValue* currentModule() const;
    // Makes the module of the toolkit (not yet current); null for an unknown toolkit.
    ValueHandle newModuleForToolkit(const std::string& toolkitId);
    // Switches to the module (made when not yet open) and calls moduleDidChange.
    // Journaled as "module\t<identifier>".
    void setModuleWithToolkitID(const std::string& toolkitId);
    virtual void moduleDidChange() {}

    virtual void selectDefaultModule() {}
    virtual VxValue* storeProvider() { return nullptr; }

    void windowControllerDidLoadNib(platform::WindowController& controller) override;

    // Open modules by key.
    std::map<std::string, ValueHandle> _openModules;
    // The views that show the document's modules, one per window.
    std::vector<std::shared_ptr<VxDocumentView>> _documentViews;

private:
    std::string currentModuleID_;
};
