#include "platform/vxui/VxDocument.h"

#include "platform/foundation/Journal.h"
#include "platform/vxsubstrate/VxToolkit.h"

VxDocument::VxDocument() = default;

VxValue* VxDocument::currentModule() const {
    auto it = _openModules.find(currentModuleID_);
    return it == _openModules.end() ? nullptr : it->second.get();
}

VxDocument::ValueHandle VxDocument::newModuleForToolkit(const std::string& toolkitId) {
    return ValueHandle(VxToolkit::toolkitForID(toolkitId), VxValue_release);
}

void VxDocument::setModuleWithToolkitID(const std::string& toolkitId) {
    if (_openModules.count(toolkitId) == 0) {
        ValueHandle module = newModuleForToolkit(toolkitId);
        if (!module) {
            return;
        }
        _openModules.emplace(toolkitId, std::move(module));
    }
    currentModuleID_ = toolkitId;
    platform::Journal::record("module", {toolkitId});
    moduleDidChange();
}

void VxDocument::windowControllerDidLoadNib(platform::WindowController&) {
    selectDefaultModule();
    storeProvider();
}
