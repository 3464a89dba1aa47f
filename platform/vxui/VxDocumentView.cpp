#include "platform/vxui/VxDocumentView.h"

#include "platform/foundation/Journal.h"

void VxDocumentView::assureViewForModule(VxValue* module, const std::string& key) {
    const bool made = views_.count(key) == 0;
    if (made) {
        views_.emplace(key, std::make_shared<platform::View>(name_ + "/" + key));
    }
    platform::Journal::record("assureViewForModule", {name_, key, made ? "made" : "kept"});
}
