/*
 * Keeps the document's modules open by toolkit identifier and tracks the current one; a module is
 * made only on first switch and reused afterwards. After each window loads, a view is added for
 * each nib name not seen before, then the default module is selected and the store reached.
 */
#include "platform/vxui/VxDocument.h"

#include <algorithm>

#include "platform/appkit/WindowController.h"
#include "platform/foundation/Journal.h"
#include "platform/vxsubstrate/VxToolkit.h"

VxDocument::VxDocument() = default;

VxValue* VxDocument::currentModule() const {
    auto it = _openModules.find(currentModuleID_);
    return it == _openModules.end() ? nullptr : it->second.get();
}

VxDocument::ValueHandle VxDocument::newModuleForToolkit(const std::string& toolkitId) {
    // The deleter is VxValue_release, so the toolkit value is released when the handle leaves
    // _openModules or is dropped.
    return ValueHandle(VxToolkit::toolkitForID(toolkitId), VxValue_release);
}

void VxDocument::setModuleWithToolkitID(const std::string& toolkitId) {
    if (_openModules.count(toolkitId) == 0) {
        ValueHandle module = newModuleForToolkit(toolkitId);
        // An unknown toolkit returns here, leaving the current module, its identifier and the
        // journal unchanged.
        if (!module) {
            return;
        }
        _openModules.emplace(toolkitId, std::move(module));
    }
    currentModuleID_ = toolkitId;
    platform::Journal::record("module", {toolkitId});
    moduleDidChange();
}

void VxDocument::windowControllerDidLoadNib(platform::WindowController& controller) {
    const std::string& name = controller.windowNibName();
    const bool known = std::any_of(_documentViews.begin(), _documentViews.end(),
                                   [&](const std::shared_ptr<VxDocumentView>& v) { return v->name() == name; });
    if (!known) {
        _documentViews.push_back(std::make_shared<VxDocumentView>(name));
    }
    selectDefaultModule();
    storeProvider();
}
