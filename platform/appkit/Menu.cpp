#include "platform/appkit/Menu.h"

#include "platform/foundation/Journal.h"

namespace platform {

std::shared_ptr<Menu> Menu::fromPropertyList(const std::string& title, const PropertyList& items) {
    auto menu = std::make_shared<Menu>(title);
    const PropertyList::Array* entries = items.arrayValue();
    if (entries == nullptr) {
        return menu;
    }
    for (const PropertyList& entry : *entries) {
        MenuItem item;
        const PropertyList titleValue = entry["title"];
        const PropertyList actionValue = entry["action"];
        const PropertyList separatorValue = entry["separator"];
        const PropertyList submenuValue = entry["submenu"];
        if (titleValue.stringValue() != nullptr) {
            item.title = *titleValue.stringValue();
        }
        if (actionValue.stringValue() != nullptr) {
            item.action = *actionValue.stringValue();
        }
        item.separator = separatorValue.booleanValue() != nullptr && *separatorValue.booleanValue();
        if (submenuValue.arrayValue() != nullptr) {
            item.submenu = fromPropertyList(item.title, submenuValue);
        }
        menu->addItem(std::move(item));
    }
    return menu;
}

const MenuItem* Menu::itemWithTitle(const std::string& title) const {
    for (const auto& item : items_) {
        if (item.title == title) {
            return &item;
        }
    }
    return nullptr;
}

void Menu::removeItemAtIndex(size_t index) {
    if (index >= items_.size()) {
        return;
    }
    const MenuItem& item = items_[index];
    Journal::record("menu removed", {title_, item.separator ? std::string("separator")
                                                            : item.title.empty() ? item.action : item.title});
    items_.erase(items_.begin() + static_cast<long>(index));
}

}  // namespace platform
