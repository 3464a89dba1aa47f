#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/appkit/View.h"
#include "platform/vxsubstrate/VxValue.h"

// One of a framework document's views that show modules (the main window's content, and any other
// window of the document): for each module it holds the module's view under a key, made when first
// asked for.
//
// Threads: main thread only. Lifetime: owned by its document.
class VxDocumentView {
public:
    explicit VxDocumentView(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }

    // assureViewForModule:withKey: makes the view of `module` under `key` unless one is there.
    // Journaled as "assureViewForModule\t<document view>\t<key>\t<made|kept>".
    void assureViewForModule(VxValue* module, const std::string& key);
    bool hasViewForKey(const std::string& key) const { return views_.count(key) != 0; }

private:
    std::string name_;
    std::map<std::string, std::shared_ptr<platform::View>> views_;
};
